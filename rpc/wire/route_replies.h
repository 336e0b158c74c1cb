#pragma once
// The reply records of the page, project, history, pipeline, scene and
// image-generation routes, as their JSON forms write them. The routes write
// these forms with their own writers; the records name the forms for the
// API's descriptions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/events/app_event.h"
#include "app/project/project_summary.h"
#include "core/scene/ids.h"
#include "core/scene/scene.h"

namespace velumi::rpc::wire {

// POST "/pages" and POST "/pages/from-paths": the new pages in page order.
struct CreatePagesResponse {
  std::vector<core::PageId> pages;
};

// POST "/pages/{id}/image-layers".
struct AddImageLayerResponse {
  core::NodeId node;
};

// PUT "/pages/{id}/masks/{role}".
struct PutMaskResponse {
  core::NodeId node;
  core::BlobRef blob;
};

// GET "/projects".
struct ListProjectsResponse {
  std::vector<app::ProjectSummary> projects;
};

// GET "/scene.json": the scene with the epoch it belongs to.
struct SceneSnapshot {
  std::uint64_t epoch = 0;
  core::Scene scene;
};

// The three history routes: the epoch after the change, null when there was
// nothing to undo or redo.
struct HistoryResult {
  std::optional<std::uint64_t> epoch;
};

// POST "/pipelines".
struct StartPipelineResponse {
  std::string operation_id;
};

// GET "/operations": every job of the registry.
struct ListOperationsResponse {
  std::vector<app::JobSummary> operations;
};

// GET "/downloads".
struct ListDownloadsResponse {
  std::vector<app::DownloadProgress> downloads;
};

// POST "/downloads": the package identifier, unchanged.
struct StartDownloadResponse {
  std::string operation_id;
};

// POST "/ai/codex/images".
struct CodexImageGenerationResponse {
  std::string operation_id;
};

}  // namespace velumi::rpc::wire
