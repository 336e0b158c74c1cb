/*
 * Describes the JSON form of the API's requests and replies as schemas. For each type,
 * Described<T>::schema() builds the description, naming other described types through ref, and
 * schemas() collects the types so named. The descriptions are written by hand and nothing here
 * derives them from the readers and writers, so a change to a member's name, type or presence
 * there has to be repeated here. Enumerations are described by their spellings, which must equal
 * the names the JSON code uses.
 */
#include "rpc/wire/route_schemas.h"

#include "app/pipeline/engine_catalog_schema.h"
#include "app/project/project_summary_schema.h"
#include "core/protocol/scene_schemas.h"

namespace velumi::json {
namespace {

namespace wire = rpc::wire;
using core::NodeId;
using core::PageId;
using llm::LlmCatalogModel;
using llm::LlmTarget;
using wire::ExportFormat;
using wire::LlmGenerationOptions;
using wire::LlmProviderCatalog;
using wire::LlmProviderCatalogStatus;
using wire::LlmStateStatus;
using wire::ReadingOrder;
using wire::Region;

// Allows null besides the given form. Whether the key may be missing is a separate matter, set by
// choosing optional() over member(); most optional members below use both.
Schema maybe(Schema s) { return Schema::nullable(std::move(s)); }

// Shared by the replies that carry nothing but the id of the started operation, so that they stay
// alike.
Schema operation_id_reply() { return Schema::object().member("operationId", Schema::string()); }

}  // namespace

// Mirrors write_catalog_model: all three members are always written, hence no optional ones.
Schema Described<LlmCatalogModel>::schema() {
  return Schema::object()
      .member("target", ref<LlmTarget>())
      .member("name", Schema::string())
      .member("languages", Schema::array(Schema::string()));
}
// Lists the types that schema() names with ref. The two belong together: a ref added above needs
// its type added here, or this record no longer brings along the component it points to.
void Described<LlmCatalogModel>::schemas(ComponentList& out) { collect<LlmTarget>(out); }

// Looser than the writer: `target` and `error` may be missing or null by this schema, while
// serialize_llm_state writes both keys each time and uses null for an absent value.
Schema Described<wire::LlmState>::schema() {
  return Schema::object()
      .member("status", ref<LlmStateStatus>())
      .optional("target", maybe(ref<LlmTarget>()))
      .optional("error", maybe(Schema::string()));
}
void Described<wire::LlmState>::schemas(ComponentList& out) { collect<LlmStateStatus, LlmTarget>(out); }

// A string enumeration refers to no other type, so its collecting function stays empty; the same
// holds for records made only of strings, numbers and booleans.
Schema Described<LlmStateStatus>::schema() { return Schema::string_enum({"empty", "loading", "ready", "failed"}); }
void Described<LlmStateStatus>::schemas(ComponentList&) {}

// Only the target is required. The options may be missing or null as a whole, and each option
// inside them may be so too, which allows {"options":{}}.
Schema Described<wire::LlmLoadRequest>::schema() {
  return Schema::object().member("target", ref<LlmTarget>()).optional("options", maybe(ref<LlmGenerationOptions>()));
}
void Described<wire::LlmLoadRequest>::schemas(ComponentList& out) {
  collect<LlmTarget, LlmGenerationOptions>(out);
}

// Temperature is a floating-point number and the token limit an unsigned 32-bit integer, so a
// limit of 1.5 or -1 does not fit the described form.
Schema Described<LlmGenerationOptions>::schema() {
  return Schema::object()
      .optional("temperature", maybe(Schema::f64()))
      .optional("maxTokens", maybe(Schema::u32()))
      .optional("customSystemPrompt", maybe(Schema::string()));
}
void Described<LlmGenerationOptions>::schemas(ComponentList&) {}

// Both lists are required and may be empty, as serialize_llm_catalog writes the two keys even when
// there is nothing to list.
Schema Described<wire::LlmCatalog>::schema() {
  return Schema::object()
      .member("localModels", Schema::array(ref<LlmCatalogModel>()))
      .member("providers", Schema::array(ref<LlmProviderCatalog>()));
}
void Described<wire::LlmCatalog>::schemas(ComponentList& out) { collect<LlmCatalogModel, LlmProviderCatalog>(out); }

// Follows the member order of write_provider. `baseUrl` and `error` are the two that can be null;
// the writer still puts out their keys.
Schema Described<LlmProviderCatalog>::schema() {
  return Schema::object()
      .member("id", Schema::string())
      .member("name", Schema::string())
      .member("requiresApiKey", Schema::boolean())
      .member("requiresBaseUrl", Schema::boolean())
      .member("hasApiKey", Schema::boolean())
      .optional("baseUrl", maybe(Schema::string()))
      .member("status", ref<LlmProviderCatalogStatus>())
      .optional("error", maybe(Schema::string()))
      .member("models", Schema::array(ref<LlmCatalogModel>()));
}
// LlmCatalogModel is collected here as well as by the catalogue, because this record names it
// itself and must not depend on who else does.
void Described<LlmProviderCatalog>::schemas(ComponentList& out) {
  collect<LlmProviderCatalogStatus, LlmCatalogModel>(out);
}

// These spellings repeat those of text_of(LlmProviderCatalogStatus) in the reply writers; a new
// status needs both places.
Schema Described<LlmProviderCatalogStatus>::schema() {
  return Schema::string_enum({"ready", "missing_configuration", "discovery_failed"});
}
void Described<LlmProviderCatalogStatus>::schemas(ComponentList&) {}

Schema Described<wire::MetaInfo>::schema() {
  return Schema::object().member("version", Schema::string()).member("mlDevice", Schema::string());
}
void Described<wire::MetaInfo>::schemas(ComponentList&) {}

// Unsigned 32-bit, as the reader takes them with read_u32, so negative or fractional coordinates
// are outside the form.
Schema Described<Region>::schema() {
  return Schema::object()
      .member("x", Schema::u32())
      .member("y", Schema::u32())
      .member("width", Schema::u32())
      .member("height", Schema::u32());
}
void Described<Region>::schemas(ComponentList&) {}

// Repeats reading_order_names by hand. The reader accepts exactly the names of that table, so a
// spelling added there stays undescribed until it is added here.
Schema Described<ReadingOrder>::schema() { return Schema::string_enum({"rtl", "ltr", "custom"}); }
void Described<ReadingOrder>::schemas(ComponentList&) {}

// Describes the object form, with all ten members the reader knows in that form; only `steps` is
// required. The shorter array form that the reader also takes is not expressed here. Descriptions
// mostly sit on the nullable wrapper, but the one for `region` sits on the reference inside it, so
// moving that call changes the schema produced.
Schema Described<wire::StartPipelineRequest>::schema() {
  return Schema::object()
      .member("steps", Schema::array(Schema::string()))
      .optional("pages", maybe(Schema::array(ref<PageId>())))
      .optional("region", maybe(ref<Region>().with_description(
                              "Optional bounding-box hint for inpainter engines (repair-brush).")))
      .optional("textNodeIds", maybe(Schema::array(ref<NodeId>()))
                                   .with_description(
                                       "Optional text-node ids for engines that can operate on individual blocks."))
      .optional("targetLanguage", maybe(Schema::string()))
      .optional("systemPrompt", maybe(Schema::string()))
      .optional("defaultFont", maybe(Schema::string()))
      .optional("readingOrder", maybe(ref<ReadingOrder>()))
      .optional("undoWithEdit", maybe(Schema::boolean()).with_description(
                                    "The render that follows an edit: undone and redone together with it."))
      .optional("editEpoch",
                maybe(Schema::u64()).with_description(
                    "The epoch of the edit that set this render off: the render joins that edit's undo step, "
                    "whatever changes came meanwhile."));
}
// PageId and NodeId are referenced from inside arrays and still count: what matters is that
// schema() names them, not how deep.
void Described<wire::StartPipelineRequest>::schemas(ComponentList& out) {
  collect<PageId, Region, NodeId, ReadingOrder>(out);
}

Schema Described<wire::StartPipelineResponse>::schema() { return operation_id_reply(); }
void Described<wire::StartPipelineResponse>::schemas(ComponentList&) {}

// The same four spellings as export_format_names, against which the reader matches the request.
Schema Described<ExportFormat>::schema() { return Schema::string_enum({"vlm", "psd", "rendered", "inpainted"}); }
void Described<ExportFormat>::schemas(ComponentList&) {}

// `pages` takes null or a missing key for the whole project. An empty array also fits the schema
// but is a different value, since the reader hands it on as a list with no pages.
Schema Described<wire::ExportProjectRequest>::schema() {
  return Schema::object()
      .member("format", ref<ExportFormat>())
      .optional("pages", maybe(Schema::array(ref<PageId>()))
                             .with_description("Optional subset of pages; defaults to every page."))
      .optional("defaultFont",
                maybe(Schema::string()).with_description("Optional global font override (from UI preferences)."));
}
void Described<wire::ExportProjectRequest>::schemas(ComponentList& out) { collect<ExportFormat, PageId>(out); }

// The rule that the directory must exist is carried as descriptive text only; the schema itself
// accepts any string.
Schema Described<wire::OpenProjectRequest>::schema() {
  return Schema::object().member(
      "id", Schema::string().with_description("`.vlmproj/` directory basename (no extension). Must exist under the\n"
                                              "managed projects directory."));
}
void Described<wire::OpenProjectRequest>::schemas(ComponentList&) {}

Schema Described<wire::CreateProjectRequest>::schema() { return Schema::object().member("name", Schema::string()); }
void Described<wire::CreateProjectRequest>::schemas(ComponentList&) {}

Schema Described<wire::ProviderSecretRequest>::schema() {
  return Schema::object().member("secret", Schema::string());
}
void Described<wire::ProviderSecretRequest>::schemas(ComponentList&) {}

// `replace` may be left out but is not wrapped in maybe, matching the reader, which passes a
// present value directly to read_bool.
Schema Described<wire::CreatePagesFromPathsRequest>::schema() {
  return Schema::object().member("paths", Schema::array(Schema::string())).optional("replace", Schema::boolean());
}
void Described<wire::CreatePagesFromPathsRequest>::schemas(ComponentList&) {}

Schema Described<wire::CreatePagesResponse>::schema() {
  return Schema::object().member("pages", Schema::array(ref<PageId>()));
}
void Described<wire::CreatePagesResponse>::schemas(ComponentList& out) { collect<PageId>(out); }

Schema Described<wire::AddImageLayerResponse>::schema() { return Schema::object().member("node", ref<NodeId>()); }
void Described<wire::AddImageLayerResponse>::schemas(ComponentList& out) { collect<NodeId>(out); }

// Both members are required: the reply names the mask's node together with the blob, and neither
// can be null.
Schema Described<wire::PutMaskResponse>::schema() {
  return Schema::object().member("node", ref<NodeId>()).member("blob", ref<core::BlobRef>());
}
void Described<wire::PutMaskResponse>::schemas(ComponentList& out) { collect<NodeId, core::BlobRef>(out); }

Schema Described<wire::ListProjectsResponse>::schema() {
  return Schema::object().member("projects", Schema::array(ref<app::ProjectSummary>()));
}
void Described<wire::ListProjectsResponse>::schemas(ComponentList& out) { collect<app::ProjectSummary>(out); }

// The description is the last call of the chain and so belongs to the whole object, not to the
// `scene` member before it.
Schema Described<wire::SceneSnapshot>::schema() {
  return Schema::object()
      .member("epoch", Schema::u64())
      .member("scene", ref<core::Scene>())
      .with_description("JSON-shaped scene snapshot for the UI (no binary-snapshot decoder in JS).");
}
void Described<wire::SceneSnapshot>::schemas(ComponentList& out) { collect<core::Scene>(out); }

// The epoch is nullable because null is an answer in its own right, telling the client that
// nothing was undone or redone; 0 would read as a real epoch.
Schema Described<wire::HistoryResult>::schema() {
  return Schema::object().optional(
      "epoch", maybe(Schema::u64()).with_description("New epoch. `None` only for a no-op undo/redo at the stack boundary."));
}
void Described<wire::HistoryResult>::schemas(ComponentList&) {}

Schema Described<wire::CodexImageGenerationResponse>::schema() { return operation_id_reply(); }
void Described<wire::CodexImageGenerationResponse>::schemas(ComponentList&) {}

// The jobs are wrapped in an object, like the project and download lists, so the top level is
// never a bare array.
Schema Described<wire::ListOperationsResponse>::schema() {
  return Schema::object().member("operations", Schema::array(ref<app::JobSummary>()));
}
void Described<wire::ListOperationsResponse>::schemas(ComponentList& out) { collect<app::JobSummary>(out); }

Schema Described<wire::ListDownloadsResponse>::schema() {
  return Schema::object().member("downloads", Schema::array(ref<app::DownloadProgress>()));
}
void Described<wire::ListDownloadsResponse>::schemas(ComponentList& out) { collect<app::DownloadProgress>(out); }

Schema Described<wire::StartDownloadRequest>::schema() { return Schema::object().member("modelId", Schema::string()); }
void Described<wire::StartDownloadRequest>::schemas(ComponentList&) {}

// Has the same single member as operation_id_reply() but spells it out, because the description
// applies to this route alone: here the id is the `modelId` of the request handed back, so the two
// strings are equal.
Schema Described<wire::StartDownloadResponse>::schema() {
  return Schema::object().member(
      "operationId",
      Schema::string().with_description("The package identifier itself: reusing it keeps operation ids meaningful\n"
                                        "for clients that watch the download's progress events."));
}
void Described<wire::StartDownloadResponse>::schemas(ComponentList&) {}

}  // namespace velumi::json

namespace velumi::rpc::wire {

// Gives the reading order as a plain JSON value for callers that do not work with Schema. It is
// built from the same description the routes use, so a spelling changed there changes here too.
json::Value reading_order_json_schema() { return json::Described<ReadingOrder>::schema().to_json(); }

}  // namespace velumi::rpc::wire
