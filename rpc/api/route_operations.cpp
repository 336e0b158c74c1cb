// The OpenAPI operation of every API route, by operation id (the handler's
// name), with the components each one registers: the request record first,
// then the reply record, each followed by what its collector appends.

#include <functional>
#include <map>

#include "app/pipeline/engine_catalog_schema.h"
#include "app/project/project_summary_schema.h"
#include "core/font/font_schemas.h"
#include "core/protocol/op_schemas.h"
#include "core/protocol/scene_schemas.h"
#include "rpc/api/api_description.h"
#include "rpc/wire/codex_schema.h"
#include "rpc/wire/config_patch_schema.h"
#include "rpc/wire/event_schema.h"
#include "rpc/wire/route_schemas.h"
#include "app/config/app_config_schema.h"

namespace velumi::rpc {
namespace {

using json::Schema;

// Builds one route's description in the order the operation names things.
class Describe {
 public:
  // The id repeats the table key under which the entry is stored. Nothing compares the two, so a
  // renamed handler needs both changed.
  explicit Describe(std::string operation_id) { d_.operation.operation_id = std::move(operation_id); }

  Describe& summary(std::string text) {
    d_.operation.summary = std::move(text);
    return *this;
  }
  Describe& description(std::string text) {
    d_.operation.description = std::move(text);
    return *this;
  }
  // Path parameters are marked required without a choice, as OpenAPI demands of them. The name has
  // to match the placeholder in the route's path template.
  Describe& path(std::string name, std::optional<std::string> description, Schema schema) {
    d_.operation.parameters.push_back({std::move(name), "path", true, std::move(description), std::move(schema)});
    return *this;
  }
  // Query parameters are marked not required, whatever their schema says about null. Parameters
  // are listed in the order of the calls.
  Describe& query(std::string name, std::optional<std::string> description, Schema schema) {
    d_.operation.parameters.push_back({std::move(name), "query", false, std::move(description), std::move(schema)});
    return *this;
  }
  // A JSON body: a reference to its record, required; registers the record.
  template <json::DescribedType T>
  Describe& json_body() {
    // There is one body slot, so a later json_body or raw_body call replaces this one, while the
    // component registered here stays in the list.
    d_.operation.request_body = ApiRequestBody{{"application/json", json::ref<T>()}, true};
    json::register_component<T>(d_.components);
    return *this;
  }
  // A raw or multipart body: a content type only.
  Describe& raw_body(std::string media_type) {
    // With `required` false, ApiOperation::to_json leaves that member out, and the missing schema
    // gives an empty object under the media type.
    d_.operation.request_body = ApiRequestBody{{std::move(media_type), std::nullopt}, false};
    return *this;
  }
  // A JSON reply referring to T; registers T.
  template <json::DescribedType T>
  Describe& json_reply(std::string status = "200", std::string description = "") {
    // Responses accumulate, unlike the body, so an operation may chain several replies with
    // different statuses.
    d_.operation.responses.push_back(
        {std::move(status), std::move(description), ApiContent{"application/json", json::ref<T>()}});
    // Components are registered in call order, so json_body has to come before json_reply for the
    // request record to precede the reply record.
    json::register_component<T>(d_.components);
    return *this;
  }
  // A JSON reply with an inline schema (registering nothing).
  Describe& json_reply_inline(Schema schema, std::string status = "200") {
    // If the inline schema refers to a record, the entry must also call registers for it, as
    // list_fonts does.
    d_.operation.responses.push_back({std::move(status), "", ApiContent{"application/json", std::move(schema)}});
    return *this;
  }
  // The media type is all that is said of the payload; a description left empty is still written
  // out by to_json, since OpenAPI requires that member in a response.
  Describe& bytes_reply(std::string media_type, std::string status = "200", std::string description = "") {
    d_.operation.responses.push_back(
        {std::move(status), std::move(description), ApiContent{std::move(media_type), std::nullopt}});
    return *this;
  }
  // A refusal: the error object {"status", "message"} of every failed route.
  Describe& error_reply(std::string status, std::string description) {
    // The object is spelled out inline in each refusal, so a refusal adds no component.
    Schema error = Schema::object().member("status", Schema::u32()).member("message", Schema::string());
    d_.operation.responses.push_back(
        {std::move(status), std::move(description), ApiContent{"application/json", std::move(error)}});
    return *this;
  }
  // Leaves the content unset, so to_json omits the "content" member altogether; bytes_reply, by
  // contrast, still names a media type.
  Describe& empty_reply(std::string status, std::string description = "") {
    d_.operation.responses.push_back({std::move(status), std::move(description), std::nullopt});
    return *this;
  }
  // Adds the component without touching the operation, for records that only an inline schema
  // mentions.
  template <json::DescribedType T>
  Describe& registers() {
    json::register_component<T>(d_.components);
    return *this;
  }

  // Moves the description out of the builder, so this must be the last call of the chain.
  RouteDescription done() { return std::move(d_); }

 private:
  RouteDescription d_;
};

// Gives the reference only; unlike json_body and json_reply it registers no component.
Schema page_id() { return json::ref<core::PageId>(); }

using Table = std::map<std::string, std::function<RouteDescription()>, std::less<>>;

// The refusal of a start that would pass the open project's bound on jobs.
constexpr std::string_view kTooManyJobs =
    "Too many jobs are running or queued on the open project; the Retry-After header says when to try again.";

// The refusal of a change of the translation model past its waiting places.
constexpr std::string_view kTooManyModelChanges =
    "Too many changes of the translation model are waiting for the page being translated; try again after the "
    "seconds of the Retry-After header.";

// Each key must equal a route's operation id letter for letter: the id is all that
// ApiDescription::add looks up, and an id without an entry is reported as missing.
void prebootstrap_operations(Table& t) {
  // Entries are functions, not finished descriptions, so filling the table builds no schemas and
  // each lookup yields an object the caller may move from. This one registers
  // StartDownloadRequest, then StartDownloadResponse, and files the reply under "202" instead of
  // the default "200".
  t["start_download"] = [] {
    return Describe("start_download")
        .json_body<wire::StartDownloadRequest>()
        .json_reply<wire::StartDownloadResponse>("202")
        .done();
  };
  t["list_downloads"] = [] { return Describe("list_downloads").json_reply<wire::ListDownloadsResponse>().done(); };
  t["list_operations"] = [] {
    return Describe("list_operations").json_reply<wire::ListOperationsResponse>().done();
  };
  // Success is a 204 without content, so the operation registers no component; its only input is
  // the id in the path.
  t["cancel_operation"] = [] {
    return Describe("cancel_operation").path("id", "Operation id", Schema::string()).empty_reply("204").done();
  };
  // The stream's frames each carry one event; the framing is not described.
  t["events"] = [] { return Describe("events").json_reply<app::AppEvent>().done(); };
}

void history_operations(Table& t) {
  t["apply_command"] = [] {
    return Describe("apply_command").json_body<core::Op>().json_reply<rpc::wire::HistoryResult>().done();
  };
  // Shared by undo and redo. The parameter is optional and its schema also admits null, with
  // "edit" as the only named value.
  const auto history_step = [] {
    return Schema::nullable(Schema::string_enum({"edit"}));
  };
  // The helper is captured by value because the entry outlives this function; a reference to the
  // local would dangle by the time of the lookup.
  t["undo"] = [history_step] {
    return Describe("undo")
        .query("step", "\"edit\": the newest edit together with the render that followed it.", history_step())
        .json_reply<wire::HistoryResult>()
        .done();
  };
  t["redo"] = [history_step] {
    return Describe("redo")
        .query("step", "\"edit\": the next edit together with the render that followed it.", history_step())
        .json_reply<wire::HistoryResult>()
        .done();
  };
}

void page_operations(Table& t) {
  // Only the media type of the form is given, so the names of its fields do not appear in the
  // description. The reply is the same record that create_pages_from_paths returns.
  t["create_pages"] = [] {
    return Describe("create_pages").raw_body("multipart/form-data").json_reply<wire::CreatePagesResponse>().done();
  };
  // The adjacent literals join into one summary string, and their \n breaks are carried into the
  // document.
  t["create_pages_from_paths"] = [] {
    return Describe("create_pages_from_paths")
        .summary(
            "Create pages by reading image files from absolute paths on the server's\n"
            "filesystem. This is the GTK desktop import path — the webview picker\n"
            "returns paths, and the backend reads + decodes + hashes them in parallel\n"
            "without a round-trip through JS memory or a multipart upload body.")
        .description("Web clients should keep using `POST /pages` with multipart.")
        .json_body<wire::CreatePagesFromPathsRequest>()
        .json_reply<wire::CreatePagesResponse>()
        .done();
  };
  // Combines a path parameter with a multipart body; as with create_pages, the form's fields stay
  // undescribed.
  t["add_image_layer"] = [] {
    return Describe("add_image_layer")
        .path("id", "Page id", page_id())
        .raw_body("multipart/form-data")
        .json_reply<wire::AddImageLayerResponse>()
        .done();
  };
  t["put_mask"] = [] {
    // Makes a fresh nullable number for each of x, y, width and height. The four are separate
    // optional parameters: the schema does not say that they form one box, only the text on x
    // does.
    const auto optional_number = [] { return Schema::nullable(Schema::object().with_type(json::SchemaType::number)); };
    // The mask itself is the raw image/png body, which is why everything else the request carries
    // is a path or query parameter.
    return Describe("put_mask")
        .description(
            "Upsert the `Mask { role }` node on a page with the raw image bytes in\n"
            "the body. Emits `Op::UpdateNode` if a mask of that role exists, else\n"
            "`Op::AddNode`. Used by the repair-brush / segment-edit flow; the\n"
            "follow-up localized inpaint is a separate `POST /pipelines` call.")
        .path("id", "Page id", page_id())
        .path("role", "Mask role (segment|brushInpaint)", json::ref<core::MaskRole>())
        .query("pipeline", "Optional pipeline engine to run after the mask is updated.",
               Schema::nullable(Schema::string()))
        .query("x", "Bounding box for the pipeline run.", optional_number())
        .query("y", std::nullopt, optional_number())
        .query("width", std::nullopt, optional_number())
        .query("height", std::nullopt, optional_number())
        .query("operation", "Operation id (a UUID) to give the pipeline run's job.", Schema::nullable(Schema::string()))
        .raw_body("image/png")
        .json_reply<wire::PutMaskResponse>()
        .done();
  };
  // Success is a 200 without content, not a 204. The path parameter is called page_id here, while
  // add_image_layer and put_mask call theirs id.
  t["reorder_text_nodes"] = [] {
    return Describe("reorder_text_nodes")
        .path("page_id", "Page id", page_id())
        .json_body<wire::ReadingOrder>()
        .empty_reply("200")
        .done();
  };
}

void project_operations(Table& t) {
  t["list_projects"] = [] { return Describe("list_projects").json_reply<wire::ListProjectsResponse>().done(); };
  // ProjectSummary is also the reply of import_project and put_current_project, and each of them
  // registers it. The repetition does no harm when the descriptions are pooled, as a later
  // component of a name replaces the earlier one.
  t["create_project"] = [] {
    return Describe("create_project")
        .json_body<wire::CreateProjectRequest>()
        .json_reply<app::ProjectSummary>()
        .done();
  };
  // The archive is the whole request body, so there is no request record to register, only the
  // reply's.
  t["import_project"] = [] {
    return Describe("import_project").raw_body("application/zip").json_reply<app::ProjectSummary>().done();
  };
  t["put_current_project"] = [] {
    return Describe("put_current_project")
        .json_body<wire::OpenProjectRequest>()
        .json_reply<app::ProjectSummary>()
        .done();
  };
  t["delete_current_project"] = [] { return Describe("delete_current_project").empty_reply("204").done(); };
  // The refusals are declared with empty_reply, so 400, 404 and 500 each show a description but no
  // error object, unlike the 429 replies elsewhere in the table.
  t["delete_project"] = [] {
    return Describe("delete_project")
        .path("id", "Project ID to delete", Schema::string())
        .empty_reply("204", "Project successfully deleted")
        .empty_reply("400", "Invalid project ID")
        .empty_reply("404", "Project not found")
        .empty_reply("500", "Internal filesystem error")
        .done();
  };
  // A response holds a single content entry, so the case of several files is told in the
  // description text and not as a second media type.
  t["export_current_project"] = [] {
    return Describe("export_current_project")
        .json_body<wire::ExportProjectRequest>()
        .bytes_reply("application/octet-stream", "200",
                     "Export bytes. Content-Type is `application/zip` when the format produces multiple files.")
        .done();
  };
}

void config_operations(Table& t) {
  t["get_config"] = [] { return Describe("get_config").json_reply<app::config::AppConfig>().done(); };
  // The reply is an inline object whose "kind" is either "system" or "memory"; no component is
  // registered.
  t["get_key_store"] = [] {
    return Describe("get_key_store")
        .description("Where provider keys are kept: the system keyring, or memory until the program stops.")
        .json_reply_inline(Schema::object().member("kind", Schema::string_enum({"system", "memory"})))
        .done();
  };
  // The request and the reply are different records: a ConfigPatch goes in, and the reply refers
  // to the same AppConfig as get_config.
  t["patch_config"] = [] {
    return Describe("patch_config")
        .json_body<app::config::ConfigPatch>()
        .json_reply<app::config::AppConfig>()
        .done();
  };
  // The secret appears in the request body only. Success is an empty 204, so the operation
  // describes no reply that would hand it back.
  t["set_provider_secret"] = [] {
    return Describe("set_provider_secret")
        .description(
            "Save (or overwrite) the keyring secret for a provider. Creates the\n"
            "provider entry in `config.providers` if it didn't exist. `PUT` because\n"
            "setting the secret is idempotent for the same body.")
        .path("id", "Provider id", Schema::string())
        .json_body<wire::ProviderSecretRequest>()
        .empty_reply("204")
        .done();
  };
  // Needs no body, since the provider is named by the path alone.
  t["clear_provider_secret"] = [] {
    return Describe("clear_provider_secret")
        .description("Clear a provider's keyring secret. The provider entry itself is kept.")
        .path("id", "Provider id", Schema::string())
        .empty_reply("204")
        .done();
  };
}

void meta_and_font_operations(Table& t) {
  t["get_meta"] = [] { return Describe("get_meta").json_reply<wire::MetaInfo>().done(); };
  t["get_engine_catalog"] = [] {
    return Describe("get_engine_catalog").json_reply<app::pipeline::EngineCatalog>().done();
  };
  // The array is inline but its items refer to FontFaceInfo. json_reply_inline registers nothing,
  // so without the registers call this operation would name a component it does not supply.
  t["list_fonts"] = [] {
    return Describe("list_fonts")
        .json_reply_inline(Schema::array(json::ref<core::FontFaceInfo>()))
        .registers<core::FontFaceInfo>()
        .done();
  };
  // The query helper marks `text` as not required, and its schema is a plain string that does not
  // admit null.
  t["get_default_face"] = [] {
    return Describe("get_default_face")
        .description("The face a block of the given text is set in when its style names no font.")
        .query("text", "The block's text (its scripts choose the default families).", Schema::string())
        .json_reply_inline(Schema::object()
                               .member("familyName", Schema::string())
                               .member("postScriptName", Schema::string()))
        .done();
  };
  t["get_google_fonts_catalog"] = [] {
    return Describe("get_google_fonts_catalog").json_reply<core::GoogleFontCatalog>().done();
  };
  // Answers with an empty 204 and no font data; the bytes of a font file are described by
  // get_google_font_file.
  t["fetch_google_font"] = [] {
    return Describe("fetch_google_font")
        .path("family", "Google Fonts family name", Schema::string())
        .empty_reply("204")
        .done();
  };
  // Two path parameters, family before file, and a reply known only by its media type.
  t["get_google_font_file"] = [] {
    return Describe("get_google_font_file")
        .path("family", "Google Fonts family name", Schema::string())
        .path("file", "Font filename", Schema::string())
        .bytes_reply("font/ttf")
        .done();
  };
}

void llm_and_ai_operations(Table& t) {
  t["get_current_llm"] = [] { return Describe("get_current_llm").json_reply<wire::LlmState>().done(); };
  // A change waits for the page being translated, on a few places of its own.
  t["put_current_llm"] = [] {
    // The refusal text is shared with delete_current_llm, so one edit changes both. The explicit
    // std::string is needed because a string_view does not convert implicitly to the parameter's
    // type.
    return Describe("put_current_llm")
        .json_body<wire::LlmLoadRequest>()
        .empty_reply("204")
        .error_reply("429", std::string(kTooManyModelChanges))
        .done();
  };
  t["delete_current_llm"] = [] {
    return Describe("delete_current_llm").empty_reply("204").error_reply("429", std::string(kTooManyModelChanges)).done();
  };
  t["get_catalog"] = [] { return Describe("get_catalog").json_reply<wire::LlmCatalog>().done(); };
  t["get_codex_auth_status"] = [] {
    return Describe("get_codex_auth_status").json_reply<wire::CodexAuthStatus>().done();
  };
  // Takes neither parameters nor a body; the reply record is all there is to describe.
  t["start_codex_device_login"] = [] {
    return Describe("start_codex_device_login").json_reply<wire::CodexDeviceLogin>().done();
  };
  t["delete_codex_session"] = [] { return Describe("delete_codex_session").empty_reply("204").done(); };
  // Uses the same refusal text as start_pipeline.
  t["start_codex_image_generation"] = [] {
    return Describe("start_codex_image_generation")
        .json_body<wire::CodexImageGenerationOptions>()
        .json_reply<wire::CodexImageGenerationResponse>()
        .error_reply("429", std::string(kTooManyJobs))
        .done();
  };
}

void pipeline_and_scene_operations(Table& t) {
  t["start_pipeline"] = [] {
    return Describe("start_pipeline")
        .json_body<wire::StartPipelineRequest>()
        .json_reply<wire::StartPipelineResponse>()
        .error_reply("429", std::string(kTooManyJobs))
        .done();
  };
  // The binary form is described by media type alone; get_scene_json is the one that refers to a
  // record, SceneSnapshot.
  t["get_scene_bin"] = [] { return Describe("get_scene_bin").bytes_reply("application/octet-stream").done(); };
  t["get_scene_json"] = [] { return Describe("get_scene_json").json_reply<wire::SceneSnapshot>().done(); };
  t["get_blob"] = [] {
    return Describe("get_blob")
        .path("hash", "Blake3 hash of the blob", Schema::string())
        .bytes_reply("application/octet-stream")
        .done();
  };
  // Two refusals with separate statuses: the 429 text points to the Retry-After header, while the
  // 503 text promises no header and only says to try again shortly.
  t["get_page_thumbnail"] = [] {
    // A first thumbnail decodes the whole page under the shared decode budget.
    return Describe("get_page_thumbnail")
        .path("id", "Page id", page_id())
        .bytes_reply("image/webp")
        .error_reply("429",
                     "Too many first thumbnails are waiting for memory to decode; try again after the seconds of "
                     "the Retry-After header.")
        .error_reply("503", "The image decodes in progress left no room for this one in time; try again shortly.")
        .done();
  };
}

// The table is filled on the first call. C++ runs the initialiser of a local static once even when
// several threads arrive together, and afterwards the map is only read. If two of the filling
// functions assigned the same key, the later one would silently win.
const Table& table() {
  static const Table t = [] {
    Table t;
    prebootstrap_operations(t);
    history_operations(t);
    page_operations(t);
    project_operations(t);
    config_operations(t);
    meta_and_font_operations(t);
    llm_and_ai_operations(t);
    pipeline_and_scene_operations(t);
    return t;
  }();
  return t;
}

}  // namespace

std::optional<RouteDescription> describe_operation(std::string_view operation_id) {
  // The map's transparent comparator accepts the string_view directly, so no temporary std::string
  // is built for the lookup.
  auto it = table().find(operation_id);
  if (it == table().end()) return std::nullopt;
  // Runs the entry's builder at this point, so two calls with the same id return independent
  // objects.
  return it->second();
}

}  // namespace velumi::rpc
