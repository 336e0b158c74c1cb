// The component descriptions of the scene, its operations, the route
// records and the language-model records: written as JSON and compared with
// their checked-in documents, the collectors' lists in their exact order,
// and the assembled API description's operations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/pipeline/engine_catalog_schema.h"
#include "app/project/project_summary_schema.h"
#include "base/json/writer.h"
#include "core/font/font_schemas.h"
#include "core/protocol/op_schemas.h"
#include "core/protocol/scene_schemas.h"
#include "rpc/api/api_description.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/tests/openapi_check_script.h"
#include "rpc/tests/python_script.h"
#include "rpc/tests/schema_golden.h"
#include "rpc/wire/route_schemas.h"

namespace velumi::json {
namespace {

using schema_testing::golden;
using schema_testing::golden_path;
using schema_testing::names;

// The list starts with T's own name, followed by what its collector appends; the expected lists
// below therefore begin with the root.
template <DescribedType T>
ComponentList registered() {
  ComponentList list;
  register_component<T>(list);
  return list;
}

// Each document holds every component that registering its root reaches,
// keyed by name: maps, externally tagged unions, nullable references that
// carry descriptions, enumerations, text with line breaks and em dashes.
TEST(SchemaDescriptions, MatchTheCheckedInDocuments) {
  struct Row {
    const char* file;
    Components components;
  };
  const Row rows[] = {
      {"scene.json", components_of<core::Scene>()},
      {"op.json", components_of<core::Op>()},
      {"llm_catalog.json", components_of<rpc::wire::LlmCatalog>()},
      {"llm_load_request.json", components_of<rpc::wire::LlmLoadRequest>()},
      {"list_projects_response.json", components_of<rpc::wire::ListProjectsResponse>()},
      {"start_pipeline_request.json", components_of<rpc::wire::StartPipelineRequest>()},
      {"export_project_request.json", components_of<rpc::wire::ExportProjectRequest>()},
      {"font_face_info.json", components_of<core::FontFaceInfo>()},
      {"google_font_catalog.json", components_of<core::GoogleFontCatalog>()},
      {"history_result.json", components_of<rpc::wire::HistoryResult>()},
  };
  for (const Row& r : rows) {
    const Value actual = r.components.to_json();
    // Any value of the variable, even an empty one, turns writing on. The file is written before
    // it is read back, so in that mode the comparison only shows that the text survives a round
    // trip through the reader. The temporary stream is closed by the end of the statement, so the
    // reader finds the whole document.
    if (std::getenv("VELUMI_WRITE_GOLDEN")) std::ofstream(golden_path(r.file), std::ios::binary) << to_text(actual);
    const Value expected = golden(r.file);
    EXPECT_EQ(actual, expected) << r.file << "\nactual:   " << to_text(actual) << "\nexpected: " << to_text(expected);
  }
}

// The router's routes and those of the language-model and account groups,
// whose descriptions are ready before their handlers.
rpc::ApiDescription whole_description() {
  // Shared by both calls below and never cleared, so a name reported by the first call shows up in
  // the second check too. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  std::vector<std::string> missing;
  rpc::ApiDescription description = rpc::api_description(rpc::RpcState::create(nullptr), &missing);
  EXPECT_EQ(missing, std::vector<std::string>{});
  // These eight join the router's 37 routes, which gives the 45 operations counted in the last
  // test. A route that moves into the router has to leave this list, and that count has to be kept
  // in step.
  const std::vector<rpc::Route> pending = {
      {"GET", "/llm/current", "get_current_llm", {}},
      {"PUT", "/llm/current", "put_current_llm", {}},
      {"DELETE", "/llm/current", "delete_current_llm", {}},
      {"GET", "/llm/catalog", "get_catalog", {}},
      {"GET", "/ai/codex/auth/status", "get_codex_auth_status", {}},
      {"POST", "/ai/codex/auth/device-code", "start_codex_device_login", {}},
      {"DELETE", "/ai/codex/auth/session", "delete_codex_session", {}},
      {"POST", "/ai/codex/images", "start_codex_image_generation", {}},
  };
  description.merge(rpc::describe_routes(pending, &missing));
  EXPECT_EQ(missing, std::vector<std::string>{});
  return description;
}

TEST(SchemaDescriptions, CollectorsAppendInMemberOrderWithRepeats) {
  struct Row {
    const char* root;
    ComponentList list;
    std::vector<std::string> expected;
  };
  // The root comes first, then its members' types, then what each of those adds. LlmCatalog gives
  // itself, "LlmCatalogModel" and "LlmProviderCatalog"; then the model's "LlmTarget" and
  // "LlmTargetKind"; then the provider's status, its own "LlmCatalogModel" and that model's two
  // names, nine in all. EngineCatalog repeats its entry eight times, once for each of its lists.
  const Row rows[] = {
      {"LlmCatalog",
       registered<rpc::wire::LlmCatalog>(),
       {"LlmCatalog", "LlmCatalogModel", "LlmProviderCatalog", "LlmTarget", "LlmTargetKind",
        "LlmProviderCatalogStatus", "LlmCatalogModel", "LlmTarget", "LlmTargetKind"}},
      {"LlmState", registered<rpc::wire::LlmState>(), {"LlmState", "LlmStateStatus", "LlmTarget", "LlmTargetKind"}},
      {"LlmLoadRequest",
       registered<rpc::wire::LlmLoadRequest>(),
       {"LlmLoadRequest", "LlmTarget", "LlmGenerationOptions", "LlmTargetKind"}},
      {"EngineCatalog",
       registered<app::pipeline::EngineCatalog>(),
       {"EngineCatalog", "EngineCatalogEntry", "EngineCatalogEntry", "EngineCatalogEntry", "EngineCatalogEntry",
        "EngineCatalogEntry", "EngineCatalogEntry", "EngineCatalogEntry", "EngineCatalogEntry"}},
      {"FontFaceInfo", registered<core::FontFaceInfo>(), {"FontFaceInfo", "FontSource"}},
      {"GoogleFontCatalog",
       registered<core::GoogleFontCatalog>(),
       {"GoogleFontCatalog", "GoogleFontEntry", "GoogleFontVariant"}},
      {"MetaInfo", registered<rpc::wire::MetaInfo>(), {"MetaInfo"}},
      {"ProjectSummary", registered<app::ProjectSummary>(), {"ProjectSummary"}},
      {"ListProjectsResponse", registered<rpc::wire::ListProjectsResponse>(), {"ListProjectsResponse", "ProjectSummary"}},
      {"ExportProjectRequest",
       registered<rpc::wire::ExportProjectRequest>(),
       {"ExportProjectRequest", "ExportFormat", "PageId"}},
      {"StartPipelineRequest",
       registered<rpc::wire::StartPipelineRequest>(),
       {"StartPipelineRequest", "PageId", "Region", "NodeId", "ReadingOrder"}},
      {"Scene",
       registered<core::Scene>(),
       {"Scene", "ProjectMeta", "Page", "ProjectStyle", "PageId", "Node", "NodeId", "Transform", "NodeKind",
        "ImageData", "TextData", "MaskData", "ImageRole", "BlobRef", "TextDirection", "TextDirection", "TextStyle",
        "FontPrediction", "BlobRef", "Transform", "TextShaderEffect", "TextStrokeStyle", "TextAlign", "TopFont",
        "NamedFontPrediction", "TextDirection", "MaskRole", "BlobRef"}},
      {"NodePatch",
       registered<core::NodePatch>(),
       {"NodePatch", "Transform", "NodeDataPatch", "TextDataPatch", "ImageDataPatch", "MaskDataPatch",
        "TextDirection", "TextDirection", "TextStyle", "FontPrediction", "BlobRef", "Transform", "TextShaderEffect",
        "TextStrokeStyle", "TextAlign", "TopFont", "NamedFontPrediction", "TextDirection", "BlobRef", "BlobRef"}},
  };
  for (const Row& r : rows) EXPECT_EQ(names(r.list), r.expected) << r.root;

  // The operation registers its members' types; a batch's nested operations
  // refer back to "Op" without the collector running into itself.
  ComponentList op = registered<core::Op>();
  // Only the types named directly by the operation's variants are pinned in order, 23 names with
  // repeats. "Op" stands once, at the front, although a batch holds further operations.
  const std::vector<std::string> first = {"Op", "ProjectMetaPatch", "ProjectMetaPatch", "Page", "PageId", "Page",
                                          "PageId", "PagePatch", "PagePatch", "PageId", "PageId", "PageId", "Node",
                                          "PageId", "NodeId", "Node", "PageId", "NodeId", "NodePatch", "NodePatch",
                                          "PageId", "NodeId", "NodeId"};
  const std::vector<std::string> op_names = names(op);
  // Keeps begin() + 23 inside the list below. It is strict because the nested types must still
  // follow the direct ones.
  ASSERT_GT(op_names.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(op_names.begin(), op_names.begin() + first.size()), first);
  Components distinct;
  distinct.put_all(op);
  // The opening names hold 8 distinct types, so the nested ones add 21 more. This count is the
  // check here on the part of the list that is not spelled out.
  EXPECT_EQ(distinct.size(), 29u);
}

TEST(SchemaDescriptions, ReadingOrderIsOneEnumerationForTheApiAndTheAgentTools) {
  // The text pins the spelling and order of the three values; the next line ties the same schema
  // to the component used by the API description, so the two cannot drift apart.
  EXPECT_EQ(to_text(rpc::wire::reading_order_json_schema()), R"({"type":"string","enum":["rtl","ltr","custom"]})");
  EXPECT_EQ(rpc::wire::reading_order_json_schema(), Described<rpc::wire::ReadingOrder>::schema().to_json());
  EXPECT_EQ(to_text(core::identifier_json_schema()), R"({"type":"string","format":"uuid"})");
}

// Instances the descriptions must accept or refuse, checked by python3-jsonschema
// against the components of the whole API description.
TEST(SchemaDescriptions, InstancesAreAcceptedOrRefusedAsTheRecordsReadThem) {
  // The quotes belong to the strings, so the identifiers can be joined straight into the JSON
  // texts below.
  const std::string page = R"("01a2834d-af6b-749a-bd40-ccf86d5afeea")";
  const std::string node = R"("01a2834d-af6b-749a-bd40-ccf93c9cd128")";
  const std::string empty_page = R"({"id":)" + page + R"(,"name":"p","width":1,"height":1,"nodes":{}})";
  // The removed page is carried whole in "prev_page", next to its index. The variant further down
  // leaves it out and must be refused.
  const std::string remove_page = R"({"removePage":{"id":)" + page + R"(,"prev_page":)" + empty_page +
                                  R"(,"prev_index":0}})";
  const std::string update_page = R"({"updatePage":{"id":)" + page + R"(,"patch":{"name":"n"}}})";
  const std::string remove_page_without_prev = R"({"removePage":{"id":)" + page + R"(,"prev_index":0}})";
  // A batch inside a batch takes the checker through the reference from "Op" back to itself. The
  // inner one has no operations, which is accepted too.
  const std::string batch = R"({"batch":{"ops":[{"batch":{"ops":[],"label":"inner"}},)" + update_page +
                            R"(],"label":"outer"}})";
  // Leaves out "transform", which a node may do; a transform that is present must be complete, as
  // the refused "Transform" case without "x" shows.
  const std::string node_without_transform =
      R"({"id":)" + node + R"(,"visible":true,"kind":{"mask":{"role":"segment","blob":"ab"}}})";
  const std::string image_node =
      R"({"id":)" + node + R"(,"visible":true,"kind":{"image":{"role":"source","blob":"ab","naturalWidth":1,"naturalHeight":1}}})";
  // Each entry is a component name, an instance as raw JSON text and whether it must be accepted.
  // Many refused cases differ from an accepted one in a single point: the second "EngineCatalog"
  // lacks only "ocr", and the third "FontFaceInfo" lacks "cached", while "category" may be absent
  // or null. "not-a-uuid" and "yesterday" are valid strings, so they are refused only if the
  // checker enforces formats, which JSON Schema validators often treat as mere notes.
  const std::vector<std::pair<std::string, std::pair<std::string, bool>>> cases = {
      // Language-model records.
      {"LlmState", {R"({"status":"empty"})", true}},
      {"LlmState", {R"({"status":"empty","target":null,"error":null})", true}},
      {"LlmState", {R"({"status":"busy"})", false}},
      {"LlmLoadRequest", {R"({"target":{"kind":"local","modelId":"m"}})", true}},
      {"LlmLoadRequest", {R"({"target":{"kind":"provider","modelId":"m"},"options":{"maxTokens":null}})", true}},
      {"LlmLoadRequest", {R"({"target":{"kind":"local","modelId":"m"},"options":{"maxTokens":-1}})", false}},
      {"LlmProviderCatalogStatus", {R"("missing_configuration")", true}},
      {"LlmProviderCatalogStatus", {R"("missingConfiguration")", false}},
      // Catalogue, metadata and project records.
      {"FontFaceInfo", {R"({"familyName":"F","postScriptName":"P","source":"google","category":null,"cached":true})", true}},
      {"FontFaceInfo", {R"({"familyName":"F","postScriptName":"P","source":"system","cached":false})", true}},
      {"FontFaceInfo", {R"({"familyName":"F","postScriptName":"P","source":"system"})", false}},
      {"EngineCatalog",
       {R"({"detectors":[],"fontDetectors":[],"segmenters":[],"bubbleSegmenters":[],"ocr":[],"translators":[],"inpainters":[],"renderers":[]})",
        true}},
      {"EngineCatalog",
       {R"({"detectors":[],"fontDetectors":[],"segmenters":[],"bubbleSegmenters":[],"translators":[],"inpainters":[],"renderers":[]})",
        false}},
      {"ProjectSummary", {R"({"id":"a","name":"A","path":"/p"})", true}},
      {"ProjectSummary", {R"({"id":"a","name":"A","path":"/p","updatedAtMs":-1})", false}},
      {"Region", {R"({"x":0,"y":0,"width":0,"height":0})", true}},
      {"Region", {R"({"x":-1,"y":0,"width":0,"height":0})", false}},
      {"ReadingOrder", {R"("custom")", true}},
      {"ReadingOrder", {R"("RTL")", false}},
      {"ExportProjectRequest", {R"({"format":"psd"})", true}},
      {"ExportProjectRequest", {R"({"format":"psd","pages":null,"defaultFont":null})", true}},
      {"ExportProjectRequest", {R"({"format":"zip"})", false}},
      {"GoogleFontVariant", {R"({"style":"normal","weight":1000,"filename":"a.ttf"})", true}},
      {"GoogleFontCatalog", {R"({"fonts":[]})", true}},
      // Scene records and operations.
      {"Node", {node_without_transform, true}},
      {"Node", {image_node, true}},
      {"Transform", {R"({"y":0,"width":1,"height":1})", false}},
      {"Page", {empty_page, true}},
      {"Page", {R"({"id":"not-a-uuid","name":"p","width":1,"height":1,"nodes":{}})", false}},
      {"NodeKind", {R"({"text":{}})", true}},
      {"NodeKind", {R"({"picture":{}})", false}},
      {"Op", {update_page, true}},
      {"Op", {remove_page, true}},
      {"Op", {remove_page_without_prev, false}},
      {"Op", {batch, true}},
      {"Op", {R"({"addPage":{"page":)" + empty_page + R"(,"at":-1}})", false}},
      {"NodePatch", {R"({"transform":{"x":1,"y":2,"width":3,"height":4}})", true}},
      {"TextDataPatch", {R"({"translation":null,"lockLayoutBox":null})", true}},
      {"ProjectMeta", {R"({"name":"n","createdAt":"2026-12-17T09:20:36.128Z","updatedAt":"2026-12-17T09:20:36Z"})", true}},
      {"ProjectMeta", {R"({"name":"n","createdAt":"yesterday","updatedAt":"2026-12-17T09:20:36Z"})", false}},
      {"HistoryResult", {R"({"epoch":null})", true}},
      {"HistoryResult", {R"({"epoch":3})", true}},
  };
  // The process id keeps test processes that run at the same time from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velumi-schema-cases-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the document is flushed and closed before the script starts.
  std::ofstream(dir / "document.json", std::ios::binary) << to_text(whole_description().to_json());
  {
    // The enclosing block closes this stream before the script runs; without it the last cases
    // could still sit in the buffer.
    std::ofstream out(dir / "cases.jsonl", std::ios::binary);
    // One JSON object per line. The instance is inserted as it stands, not as a quoted string, so
    // it must be valid JSON without line breaks: the refused reading order becomes
    // {"component":"ReadingOrder","instance":"RTL","valid":false}.
    for (const auto& [component, c] : cases)
      out << R"({"component":")" << component << R"(","instance":)" << c.first
          << R"(,"valid":)" << (c.second ? "true" : "false") << "}\n";
  }
  // Filled in by run_python_script below, while the script's output comes back as the return
  // value.
  int status = 0;
  const std::string output =
      rpc::testing::run_python_script(rpc::testing::openapi_check_script(), dir, status, "openapi_check.py");
  // The directory can go before the checks, since they need only the status and the captured
  // output.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // A zero status alone would also fit a script that read too few lines, so the count it reports
  // must equal the number of cases.
  EXPECT_NE(output.find("checked " + std::to_string(cases.size()) + " cases"), std::string::npos) << output;
}

// Every operation's shape (ids, parameters, bodies, responses and texts)
// against the checked-in paths object of the whole API.
TEST(ApiOperations, MatchTheCheckedInPaths) {
  // Kept in a local because the pointer found below refers into it.
  const Value document = whole_description().to_json();
  const Value* paths = document.find("paths");
  ASSERT_TRUE(paths);
  // With the variable set, the document is rewritten first and then compared with itself, as for
  // the component documents above.
  if (std::getenv("VELUMI_WRITE_GOLDEN")) std::ofstream(golden_path("paths.json"), std::ios::binary) << to_text(*paths);
  const Value expected = golden("paths.json");
  EXPECT_EQ(*paths, expected) << "actual:   " << to_text(*paths);
}

TEST(ApiOperations, EachRegistersTheRecordsItNamesInOrder) {
  struct Row {
    const char* operation;
    std::vector<std::string> components;
  };
  // The request's types come before the response's, each followed by its nested types.
  // patch_config shows both halves: "ConfigPatch" with its four parts, then "AppConfig" with its
  // four, ten names. An empty list means the operation registers nothing, not that it refers to
  // nothing.
  const Row rows[] = {
      {"get_page_thumbnail", {}},
      {"create_pages", {"CreatePagesResponse", "PageId"}},
      {"create_pages_from_paths", {"CreatePagesFromPathsRequest", "CreatePagesResponse", "PageId"}},
      {"list_projects", {"ListProjectsResponse", "ProjectSummary"}},
      {"create_project", {"CreateProjectRequest", "ProjectSummary"}},
      {"delete_project", {}},
      {"import_project", {"ProjectSummary"}},
      {"put_current_project", {"OpenProjectRequest", "ProjectSummary"}},
      {"delete_current_project", {}},
      {"export_current_project", {"ExportProjectRequest", "ExportFormat", "PageId"}},
      {"get_config", {"AppConfig", "DataConfig", "HttpConfig", "PipelineConfig", "ProviderConfig"}},
      {"patch_config",
       {"ConfigPatch", "DataConfigPatch", "HttpConfigPatch", "PipelineConfigPatch", "ProviderPatch", "AppConfig",
        "DataConfig", "HttpConfig", "PipelineConfig", "ProviderConfig"}},
      {"set_provider_secret", {"ProviderSecretRequest"}},
      {"reorder_text_nodes", {"ReadingOrder"}},
      {"add_image_layer", {"AddImageLayerResponse", "NodeId"}},
      {"put_mask", {"PutMaskResponse", "NodeId", "BlobRef"}},
      {"get_meta", {"MetaInfo"}},
      {"get_current_llm", {"LlmState", "LlmStateStatus", "LlmTarget", "LlmTargetKind"}},
      {"delete_current_llm", {}},
      {"start_codex_image_generation",
       {"CodexImageGenerationOptions", "PageId", "CodexImageGenerationResponse"}},
      {"start_pipeline", {"StartPipelineRequest", "PageId", "Region", "NodeId", "ReadingOrder", "StartPipelineResponse"}},
      {"list_operations", {"ListOperationsResponse", "JobSummary", "JobStatus"}},
      {"list_downloads", {"ListDownloadsResponse", "DownloadProgress", "DownloadStatus"}},
      {"start_download", {"StartDownloadRequest", "StartDownloadResponse"}},
  };
  for (const Row& r : rows) {
    // An unknown name gives a result that tests false, as the last line of this test shows, so it
    // must be checked before it is used.
    auto described = rpc::describe_operation(r.operation);
    ASSERT_TRUE(described) << r.operation;
    // The list is compared as collected, so a changed order or an added repeat fails even if the
    // set of names stays the same.
    EXPECT_EQ(names(described->components), r.components) << r.operation;
  }
  // The scene route registers the snapshot, then the scene and its parts;
  // the history's apply route the operation first and its result last.
  const auto scene = rpc::describe_operation("get_scene_json");
  ASSERT_TRUE(scene);
  const std::vector<std::string> scene_names = names(scene->components);
  // Keeps begin() + 2 inside the list.
  ASSERT_GE(scene_names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(scene_names.begin(), scene_names.begin() + 2),
            (std::vector<std::string>{"SceneSnapshot", "Scene"}));
  const auto apply = rpc::describe_operation("apply_command");
  ASSERT_TRUE(apply);
  // Only the two ends are pinned; the long run of the operation's types between them has its own
  // test above.
  EXPECT_EQ(apply->components.front().name, "Op");
  EXPECT_EQ(apply->components.back().name, "HistoryResult");
  EXPECT_FALSE(rpc::describe_operation("no_such_handler"));
}

TEST(ApiOperations, TheDocumentHoldsEveryReferencedComponentOnce) {
  const rpc::ApiDescription description = whole_description();
  // The thumbnail refers to "PageId" without registering it; other routes do.
  EXPECT_TRUE(description.components().find("PageId"));
  // Checked before use, as the schema is read through the pointer below.
  const Schema* snapshot = description.components().find("SceneSnapshot");
  ASSERT_TRUE(snapshot);
  // An epoch is an integer from 0 upwards; the bound is part of the schema, so a negative one is
  // refused.
  EXPECT_EQ(to_text(snapshot->find_property("epoch")->to_json()), R"({"type":"integer","format":"int64","minimum":0})");
  // 37 routes of the router and 8 of the language-model and account groups.
  EXPECT_EQ(description.operation_count(), 45u);
  // Methods are looked up in lower case, although the routes above name them in upper case.
  EXPECT_TRUE(description.find("/llm/current", "put"));
  EXPECT_TRUE(description.find("/pages/{page_id}/reorder-text-nodes", "post"));
  // Paths are held without the "/api/v1" prefix, so a lookup that includes it finds nothing, even
  // though the configuration's operations are described.
  EXPECT_FALSE(description.find("/api/v1/config", "get"));
}

}  // namespace
}  // namespace velumi::json
