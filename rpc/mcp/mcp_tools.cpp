/*
 * Builds the table of agent tools: for each name, a description, an input schema and a callable
 * that shares ownership of the server state. A call passes through guards that each turn a failure
 * into a `ToolError` and end the call: arguments are read into a typed record if the tool takes
 * any, the application must be ready, and then come checks of the tool's own. Only after these
 * does the application operation run, and its result is packed into a small JSON value. The
 * schemas merely describe the input to clients; the checks made here are those of the record
 * readers and the guards.
 */
#include "rpc/mcp/mcp_tools.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/app.h"
#include "app/project/project_folders.h"
#include "base/json/read.h"
#include "base/text/excerpt.h"
#include "core/protocol/op_readers.h"
#include "core/protocol/scene_schemas.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/operations/job_places.h"
#include "rpc/routes/pipeline_job.h"
#include "rpc/server/waiting_places.h"
#include "rpc/wire/request_records.h"
#include "rpc/wire/route_schemas.h"
#include "rpc/mcp/json_object.h"

namespace velumi::rpc::mcp {
namespace {

namespace fs = std::filesystem;

// Goes out as `$schema` in each document made by `record_schema`; `empty_input_schema` carries
// neither it nor a title.
constexpr std::string_view schema_dialect = "https://json-schema.org/draft/2020-12/schema";


json::Value strings(std::initializer_list<std::string_view> items) {
  json::Array out;
  for (auto item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

// The document of one input record: its object schema, then the title, the
// dialect and the definitions it uses.
json::Value record_schema(json::Object properties, std::initializer_list<std::string_view> required,
                          std::string_view title, json::Object defs = {}) {
  // Members are appended in a fixed order, and `$defs` is left out altogether when no definitions
  // are passed.
  json::Object members{{"type", "object"}, {"properties", object(std::move(properties))}};
  members.push_back({"required", strings(required)});
  members.push_back({"title", title});
  members.push_back({"$schema", schema_dialect});
  if (!defs.empty()) members.push_back({"$defs", object(std::move(defs))});
  return object(std::move(members));
}

// `nullable("string")` gives {"type":["string","null"]}, so a client may send null explicitly.
// Leaving the member out is allowed separately, by not listing it in `required`.
json::Value nullable(std::string_view type) { return object({{"type", strings({type, "null"})}}); }

// `optional` widens only the type of the list itself to accept null; its items must be identifiers
// either way.
json::Value uuid_list(bool optional) {
  return object({{"type", optional ? strings({"array", "null"}) : json::Value("array")},
                 {"items", core::identifier_json_schema()}});
}

// The function-local static is built on the first call, with thread-safe initialisation, and later
// calls share the same immutable document. The schema gives `op` no type, so a malformed operation
// shows up only when `apply_tool` decodes it.
std::shared_ptr<const json::Value> apply_schema() {
  static const auto schema = std::make_shared<const json::Value>(
      record_schema({{"op", object({{"description", "The `Op` value to apply."}})}}, {"op"}, "ApplyInput"));
  return schema;
}

// `createName` is both nullable and absent from the required list, so null and a missing member
// are equally valid ways to ask for an existing project.
std::shared_ptr<const json::Value> open_project_schema() {
  static const auto schema = std::make_shared<const json::Value>(record_schema(
      {{"path", object({{"type", "string"}})},
       {"createName",
        object({{"type", strings({"string", "null"})},
                {"description", "If set, create the project with this name instead of opening an existing one."}})}},
      {"path"}, "OpenProjectInput"));
  return schema;
}

// Only `steps` is required. The `$ref` of `readingOrder` points into this same document, so its
// last segment must stay equal to the key of the definition passed as the last argument; renaming
// one alone leaves the reference dangling.
std::shared_ptr<const json::Value> start_pipeline_schema() {
  static const auto schema = std::make_shared<const json::Value>(record_schema(
      {{"steps", object({{"type", "array"}, {"items", object({{"type", "string"}})}})},
       {"pages", uuid_list(true)},
       {"textNodeIds", uuid_list(true)},
       {"targetLanguage", nullable("string")},
       {"systemPrompt", nullable("string")},
       {"defaultFont", nullable("string")},
       {"readingOrder", object({{"anyOf", json::Value(json::Array{object({{"$ref", "#/$defs/ReadingOrder"}}),
                                                                   object({{"type", "null"}})})}})}},
      {"steps"}, "StartPipelineInput",
      {{"ReadingOrder", wire::reading_order_json_schema()}}));
  return schema;
}

// A mismatch between the JSON and the record `T` is the caller's fault, hence the invalid-params
// code, with the reader's own message appended to tell the agent what to correct.
template <class T>
std::expected<T, ToolError> read_arguments(const json::Value& arguments) {
  auto input = json::read_value<T>(arguments);
  if (!input) return std::unexpected(ToolError{kInvalidParams, "failed to deserialize parameters: " + input.error().message});
  return std::move(*input);
}

// Readiness is tested before the handle is taken, so tools go through here before they use the
// application. The returned shared pointer keeps the application alive for the whole call.
std::expected<std::shared_ptr<app::App>, ToolError> ready_app(const RpcState& state) {
  if (!state.app_ready()) return std::unexpected(ToolError{kInternalError, "app is still bootstrapping"});
  return state.app_handle();
}

ToolError internal(const Error& error) { return ToolError{kInternalError, error.message()}; }

// Opening and closing wait for the open project's jobs, so they hold one of
// the places the project routes take; when none is free the agent is told
// to try again, as a route's client is with 429.
std::expected<WaitingPlaces::Place, ToolError> project_change_place(const RpcState& state) {
  // Taking a place does not queue. The place is returned by value and the caller must keep it in a
  // local variable for as long as the operation runs, since it is held only while that object
  // lives.
  auto place = state.project_changes()->try_take();
  if (!place) return std::unexpected(ToolError{kInternalError, state.project_changes()->retry_message()});
  return std::move(*place);
}

// A missing epoch is written as {"epoch":null}, so the member is present in either case.
json::Value epoch_output(std::optional<std::uint64_t> epoch) {
  return object({{"epoch", epoch ? json::Value(*epoch) : json::Value(nullptr)}});
}

// Counted in bytes of the text as sent: 4096 still passes, 4097 is refused.
constexpr std::size_t kMaxPathBytes = 4096;

// Agents open and create only project directories directly inside the
// projects root, named as the project store names them: "{id}.vlmproj"
// where `id` resolves to that same directory. A relative path is taken
// inside the root. Nothing is written for a path that is refused.
std::expected<fs::path, ToolError> agent_project_dir(const fs::path& data_dir, const std::string& text) {
  // Failing to find the root is not the agent's doing, so it is reported as an internal error and
  // not as a refused path.
  auto root = app::projects::projects_root(data_dir);
  if (!root) return std::unexpected(internal(root.error()));
  // One refusal serves every check below, so the agent gets the same rule whichever check failed.
  // The path is quoted as an excerpt because it is outside input of any length.
  const ToolError refused{kInvalidParams, fmt::format("agents may open or create only project directories directly "
                                                      "inside {}: {}",
                                                      root->string(), quoted_excerpt(text))};
  // Longer than any path the system takes: refused before it is copied about.
  if (text.size() > kMaxPathBytes) return std::unexpected(refused);
  fs::path path(text);
  // An absolute path is kept as it is and has to pass the same parent check as a relative one.
  if (path.is_relative()) path = *root / path;
  // Resolves "." and ".." in the text alone, before the parent is compared: "a/../demo.vlmproj"
  // becomes "demo.vlmproj" inside the root, while "../demo.vlmproj" ends up outside it and is
  // refused.
  path = path.lexically_normal();
  // A trailing slash leaves an empty file name, so "demo.vlmproj/" is cut back to "demo.vlmproj"
  // before its name is examined.
  if (!path.has_filename()) path = path.parent_path();
  constexpr std::string_view suffix = ".vlmproj";
  const std::string name = path.filename().string();
  // The parent must equal the root exactly, not merely start with it: "sub/demo.vlmproj" has the
  // parent "sub" and is refused.
  if (path.parent_path() != root->lexically_normal() || !name.ends_with(suffix)) return std::unexpected(refused);
  // Drops the 8 bytes of the suffix, so "demo.vlmproj" (12 bytes) yields the id "demo". Comparing
  // the store's answer with the path rejects an id that the store would place elsewhere.
  auto resolved = app::projects::resolve_project_dir(data_dir, std::string_view(name).substr(0, name.size() - suffix.size()));
  if (!resolved || resolved->lexically_normal() != path) return std::unexpected(refused);
  std::error_code ec;
  // The checks above compare text only, so a link inside the root could still lead out of it.
  // `symlink_status` examines the entry itself without following it, and a path that does not
  // exist yet passes, as creating a project needs.
  if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) return std::unexpected(refused);
  return path;
}

ToolOutcome apply_tool(const std::shared_ptr<RpcState>& state, const json::Value& arguments) {
  auto input = read_arguments<wire::ApplyInput>(arguments);
  if (!input) return std::unexpected(input.error());
  auto app = ready_app(*state);
  if (!app) return std::unexpected(app.error());
  // Arguments without a readable `op` member have already failed as invalid params; a value that
  // is present but does not decode to an operation is answered with the internal error code.
  auto op = core::protocol::op_from_json_value(std::move(input->op));
  if (!op) return std::unexpected(ToolError{kInternalError, op.error().message});
  auto epoch = (*app)->apply(std::move(*op));
  if (!epoch) return std::unexpected(internal(epoch.error()));
  return object({{"epoch", json::Value(*epoch)}});
}

// Undo and redo differ only in the operation called, so both share the readiness check and the
// form of the answer.
ToolOutcome history_step_tool(const std::shared_ptr<RpcState>& state, bool undo) {
  auto app = ready_app(*state);
  if (!app) return std::unexpected(app.error());
  auto epoch = undo ? (*app)->undo() : (*app)->redo();
  if (!epoch) return std::unexpected(internal(epoch.error()));
  return epoch_output(*epoch);
}

ToolOutcome open_project_tool(const std::shared_ptr<RpcState>& state, const json::Value& arguments) {
  auto input = read_arguments<wire::OpenProjectInput>(arguments);
  if (!input) return std::unexpected(input.error());
  auto app = ready_app(*state);
  if (!app) return std::unexpected(app.error());
  auto dir = agent_project_dir((*app)->config()->data.path, input->path);
  if (!dir) return std::unexpected(dir.error());
  // Taken after the arguments and the path have been accepted, so a refused request uses up no
  // place. The local variable holds it until the function returns, across the whole of the
  // opening.
  auto place = project_change_place(*state);
  if (!place) return std::unexpected(place.error());
  // The name goes along unchanged: when set it asks for a new project, when unset for an existing
  // one.
  auto project = (*app)->open_project(*dir, std::move(input->create_name));
  if (!project) return std::unexpected(internal(project.error()));
  auto summary = (*project)->summary();
  return object({{"name", std::move(summary.name)}, {"path", (*project)->dir().string()}});
}

ToolOutcome close_project_tool(const std::shared_ptr<RpcState>& state) {
  auto app = ready_app(*state);
  if (!app) return std::unexpected(app.error());
  auto place = project_change_place(*state);
  if (!place) return std::unexpected(place.error());
  // Closing has nothing to report, so success is a JSON null and not an empty record.
  if (auto closed = (*app)->close_project(); !closed) return std::unexpected(internal(closed.error()));
  return json::Value(nullptr);
}

// A project that closed during the call is one no longer open, as when
// none was; a busy project is no fault of the arguments (the agent is told
// when to try again); any other refusal (an unknown engine) is theirs.
ToolError job_start_error(const ApiError& refusal) {
  // Status and text must both match, since other refusals may also use 400. The text is compared
  // with the shared constant, so a differently worded refusal would fall through to the line
  // below.
  if (refusal.status == 400 && refusal.message == app::kNoProjectOpen)
    return ToolError{kInvalidRequest, std::string(app::kNoProjectOpen)};
  return ToolError{is_busy_refusal(refusal) ? kInternalError : kInvalidParams, job_refusal_message(refusal)};
}

ToolOutcome start_pipeline_tool(const std::shared_ptr<RpcState>& state, const json::Value& arguments) {
  auto input = read_arguments<wire::StartPipelineInput>(arguments);
  if (!input) return std::unexpected(input.error());
  auto app = ready_app(*state);
  if (!app) return std::unexpected(app.error());
  // The project is fetched once and handed on to the job, so the check and the start concern the
  // same project even if another becomes current in between.
  auto project = (*app)->current_project();
  if (!project) return std::unexpected(ToolError{kInvalidRequest, std::string(app::kNoProjectOpen)});
  // The tool's input has no region, so it is always unset here; the other fields carry over one to
  // one.
  wire::StartPipelineRequest request{.steps = std::move(input->steps),
                                     .pages = std::move(input->pages),
                                     .region = std::nullopt,
                                     .text_node_ids = std::move(input->text_node_ids),
                                     .target_language = std::move(input->target_language),
                                     .system_prompt = std::move(input->system_prompt),
                                     .default_font = std::move(input->default_font),
                                     .reading_order = input->reading_order};
  // Checked, listed and cancellable like a job of the pipelines route.
  auto job_id = start_pipeline_job(*state, std::move(project), std::move(request));
  if (!job_id) return std::unexpected(job_start_error(job_id.error()));
  return object({{"jobId", std::move(*job_id)}});
}

}  // namespace

json::Value empty_input_schema() { return object({{"type", "object"}, {"properties", object({})}}); }

McpToolTable mcp_tool_list(std::shared_ptr<RpcState> state) {
  McpToolTable table;
  auto add = [&](std::string name, std::string description, std::shared_ptr<const json::Value> schema,
                 std::function<ToolOutcome(const json::Value&)> call) {
    // `name` is copied both into the key and into the tool; moving it in one place could leave the
    // other empty. `emplace` does not replace an existing entry, so a second tool of the same name
    // would be dropped silently.
    table.emplace(name, McpTool{name, std::move(description), std::move(schema), std::move(call)});
  };
  // Builds a new document for each tool without input, unlike the shared static schemas of the
  // others.
  auto empty = [] { return std::make_shared<const json::Value>(empty_input_schema()); };
  add("velumi.apply", "Apply an Op to the active scene", apply_schema(),
      [state](const json::Value& arguments) { return apply_tool(state, arguments); });
  // Arguments sent to a tool without input are ignored, not refused.
  add("velumi.undo", "Undo the most recent op", empty(),
      [state](const json::Value&) { return history_step_tool(state, true); });
  add("velumi.redo", "Redo the most recent undo", empty(),
      [state](const json::Value&) { return history_step_tool(state, false); });
  add("velumi.open_project", "Open or create a Velumi project directory", open_project_schema(),
      [state](const json::Value& arguments) { return open_project_tool(state, arguments); });
  add("velumi.close_project", "Close the active project", empty(),
      [state](const json::Value&) { return close_project_tool(state); });
  add("velumi.start_pipeline", "Kick off a pipeline run; returns a job id", start_pipeline_schema(),
      [state](const json::Value& arguments) { return start_pipeline_tool(state, arguments); });
  return table;
}

}  // namespace velumi::rpc::mcp
