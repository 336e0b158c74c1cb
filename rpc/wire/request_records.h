#pragma once
// The records in which the API's routes and the agent tools receive their
// arguments: the request bodies of the pipeline, project, export, download,
// page-import, provider-secret and image-generation routes, the tool inputs
// of velumi.start_pipeline, velumi.open_project and velumi.apply, with their
// JSON readers (object form; the body records also in the sequence form).
//
//   auto request = wire::read_json_body<wire::StartPipelineRequest>(content_type, body);
//   auto input = json::read_value<wire::OpenProjectInput>(arguments);
//
// Readers check form only; what an empty step list, a blank prompt or an
// unknown package means is the route's decision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/codex_image_workflow.h"
#include "base/json/read.h"
#include "base/json/value.h"
#include "core/scene/ids.h"

namespace velumi::rpc::wire {

// The order of text blocks handed to the engines of a run.
enum class ReadingOrder : std::uint8_t { rtl = 0, ltr = 1, custom = 2 };
inline constexpr std::string_view reading_order_names[] = {"rtl", "ltr", "custom"};

// What a project export produces.
enum class ExportFormat : std::uint8_t { vlm = 0, psd = 1, rendered = 2, inpainted = 3 };
inline constexpr std::string_view export_format_names[] = {"vlm", "psd", "rendered", "inpainted"};

ReadingOrder read_reading_order(json::Source& src);
ExportFormat read_export_format(json::Source& src);

// A bounding box in page pixels.
struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Region&) const = default;
};

// POST "/pipelines". Members 2 to 8 are none unless given.
struct StartPipelineRequest {
  std::vector<std::string> steps;  // engine ids, in run order
  std::optional<std::vector<core::PageId>> pages;  // none: every page
  std::optional<Region> region;
  std::optional<std::vector<core::NodeId>> text_node_ids;
  std::optional<std::string> target_language;
  std::optional<std::string> system_prompt;
  std::optional<std::string> default_font;
  std::optional<ReadingOrder> reading_order;
  // The render the interface starts after an edit: its batches join the
  // edit's undo step (absent or null: false).
  bool undo_with_edit = false;
  // The epoch the edit that set this render off was given: the batches
  // join that edit's undo step, whatever other changes came meanwhile.
  std::optional<std::uint64_t> edit_epoch;
  bool operator==(const StartPipelineRequest&) const = default;
};

// The arguments of velumi.start_pipeline: the request without a region (a
// `region` argument is an unknown member and skipped).
struct StartPipelineInput {
  std::vector<std::string> steps;
  std::optional<std::vector<core::PageId>> pages;
  std::optional<std::vector<core::NodeId>> text_node_ids;
  std::optional<std::string> target_language;
  std::optional<std::string> system_prompt;
  std::optional<std::string> default_font;
  std::optional<ReadingOrder> reading_order;
  bool operator==(const StartPipelineInput&) const = default;
};

// The arguments of velumi.open_project.
struct OpenProjectInput {
  std::string path;
  std::optional<std::string> create_name;  // set: create the project there
  bool operator==(const OpenProjectInput&) const = default;
};

// The arguments of velumi.apply: `op` is kept as the JSON value it was and
// converted afterwards with core::protocol::op_from_json_value.
struct ApplyInput {
  json::Value op;
  bool operator==(const ApplyInput&) const = default;
};

// PUT "/projects/current": the project's directory name, not a UUID.
struct OpenProjectRequest {
  std::string id;
  bool operator==(const OpenProjectRequest&) const = default;
};

// POST "/projects".
struct CreateProjectRequest {
  std::string name;
  bool operator==(const CreateProjectRequest&) const = default;
};

// POST "/projects/current/export".
struct ExportProjectRequest {
  ExportFormat format = ExportFormat::vlm;
  std::optional<std::vector<core::PageId>> pages;  // none: every page
  std::optional<std::string> default_font;
  bool operator==(const ExportProjectRequest&) const = default;
};

// PUT "/config/providers/{id}/secret". Never logged.
struct ProviderSecretRequest {
  std::string secret;
  bool operator==(const ProviderSecretRequest&) const = default;
};

// POST "/downloads".
struct StartDownloadRequest {
  std::string model_id;
  bool operator==(const StartDownloadRequest&) const = default;
};

// POST "/pages/from-paths".
struct CreatePagesFromPathsRequest {
  std::vector<std::string> paths;
  bool replace = false;
  bool operator==(const CreatePagesFromPathsRequest&) const = default;
};

// POST "/ai/codex/images" (app/ai/codex_image_workflow.h).
using app::CodexImageGenerationOptions;

}  // namespace velumi::rpc::wire

namespace velumi::json {

#define VELUMI_WIRE_READER(T)          \
  template <>                          \
  struct Reader<rpc::wire::T> {        \
    static rpc::wire::T read(Source&); \
  };
VELUMI_WIRE_READER(Region)
VELUMI_WIRE_READER(StartPipelineRequest)
VELUMI_WIRE_READER(StartPipelineInput)
VELUMI_WIRE_READER(OpenProjectInput)
VELUMI_WIRE_READER(ApplyInput)
VELUMI_WIRE_READER(OpenProjectRequest)
VELUMI_WIRE_READER(CreateProjectRequest)
VELUMI_WIRE_READER(ExportProjectRequest)
VELUMI_WIRE_READER(ProviderSecretRequest)
VELUMI_WIRE_READER(StartDownloadRequest)
VELUMI_WIRE_READER(CreatePagesFromPathsRequest)
VELUMI_WIRE_READER(CodexImageGenerationOptions)
#undef VELUMI_WIRE_READER

}  // namespace velumi::json
