#include "rpc/routes/export_routes.h"

#include <fmt/format.h>

#include <memory>
#include <unordered_set>
#include <utility>

#include "ai/file_stem.h"
#include "app/archive/project_archive.h"
#include "app/autosave/autosave.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The name's safe stem, or `fallback` when nothing of it is left.
std::string file_stem_or(std::string_view name, std::string_view fallback) {
  std::string stem = ai::sanitize_file_stem(name);
  return stem.empty() ? std::string(fallback) : stem;
}

// The requested pages, each checked against the scene in request order and
// each taken once (where it is first named), or every page in page order.
std::expected<std::vector<core::PageId>, ApiError> select_export_pages(
    const core::Scene& scene, const std::optional<std::vector<core::PageId>>& requested) {
  std::vector<core::PageId> pages;
  if (requested) {
    std::unordered_set<core::PageId> seen;
    for (const core::PageId& id : *requested) {
      if (!scene.page(id)) return std::unexpected(ApiError{404, fmt::format("page {}", id)});
      if (seen.insert(id).second) pages.push_back(id);
    }
  } else {
    pages = scene.pages.keys();
  }
  if (pages.empty()) return std::unexpected(ApiError::bad_request("no pages in selection"));
  return pages;
}

std::string_view page_file_content_type(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "psd") return "image/vnd.adobe.photoshop";
  return "application/octet-stream";
}

void export_files_response(HttpResponse& res, std::vector<ExportFile> files, std::string_view project_name,
                           std::string_view extension) {
  if (files.size() == 1) {
    return attachment_response(res, files.front().name, std::move(files.front().bytes),
                               page_file_content_type(extension));
  }
  std::vector<std::pair<std::string, Bytes>> entries;
  entries.reserve(files.size());
  for (ExportFile& file : files) entries.emplace_back(std::move(file.name), std::move(file.bytes));
  auto zip = app::archive::zip_files(entries);
  if (!zip) return ApiError::internal(zip.error()).reply(res);
  attachment_response(res, fmt::format("{}-{}.zip", file_stem_or(project_name, "export"), extension),
                      std::move(*zip), "application/zip");
}

// "rendered" and "inpainted": one PNG per selected page that has the layer.
// The pages left out for want of it are named by their ordinals in the
// header `kPagesLeftOutHeader`, so the user learns what the files lack.
void export_image_layers(HttpResponse& res, const app::Project& project, const std::vector<core::PageId>& pages,
                         std::string_view project_name, core::ImageRole role) {
  std::vector<ExportFile> files;
  std::string left_out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto png = encode_page_layer_png(project, pages[i], role);
    if (!png) return ApiError::internal(png.error()).reply(res);
    if (!*png) {  // no such layer; the ordinal still counts
      left_out += fmt::format("{}{}", left_out.empty() ? "" : ",", i + 1);
      continue;
    }
    files.push_back({export_page_file_name(i + 1, pages[i], "png"), std::move(**png)});
  }
  if (files.empty()) return ApiError::bad_request("no pages have the requested layer populated").reply(res);
  export_files_response(res, std::move(files), project_name, "png");
  if (!left_out.empty() && res.status == 200) res.set_header(std::string(kPagesLeftOutHeader), left_out);
}

// One layered file per page, one after another; the first failing page
// fails the export.
void export_psd_files(HttpResponse& res, const app::Project& project, const app::FontBook& fonts,
                      const std::optional<std::string>& default_font, const std::vector<core::PageId>& pages,
                      std::string_view project_name) {
  std::vector<ExportFile> files;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto psd = build_page_psd(project, fonts, default_font, pages[i]);
    if (!psd) return ApiError::internal(psd.error()).reply(res);
    files.push_back({export_page_file_name(i + 1, pages[i], "psd"), std::move(*psd)});
  }
  export_files_response(res, std::move(files), project_name, "psd");
}

}  // namespace

std::string export_page_file_name(std::size_t ordinal, const core::PageId& page, std::string_view extension) {
  return fmt::format("page-{:03}-{}.{}", ordinal, page, extension);
}

void attachment_response(HttpResponse& res, std::string_view file_name, Bytes bytes,
                         std::string_view content_type) {
  res.status = 200;
  res.set_shared_content(std::make_shared<const Bytes>(std::move(bytes)), content_type);
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name));
}

void export_current_project(RpcState& state, const RouteRequest& in, HttpResponse& res) {
  auto request = wire::read_json_body<wire::ExportProjectRequest>(in.content_type(), in.body);
  if (!request) return reply_text(res, request.error().status, request.error().text);
  // Held to the end: closing or switching projects meanwhile does not stop
  // the export, which finishes on the instance it started with.
  std::shared_ptr<app::Project> project = state.app().current_project();
  if (!project) return ApiError::bad_request("no project open").reply(res);
  if (auto compacted = app::autosave::compact_blocking(project, state.app().pool()); !compacted) {
    return ApiError::internal(compacted.error()).reply(res);
  }

  if (request->format == wire::ExportFormat::vlm) {
    const std::string name = project->scene().project.name;
    // The files are taken as one consistent set while edits wait; the blobs,
    // which never change, are read after the edits go on.
    auto entries = project->read_unchanged([&] { return app::archive::collect_project_entries(project->dir()); });
    if (!entries) return ApiError::internal(entries.error()).reply(res);
    auto archive = app::archive::pack_project_entries(std::move(*entries));
    if (!archive) return ApiError::internal(archive.error()).reply(res);
    return attachment_response(res, file_stem_or(name, "project") + ".vlm", std::move(*archive),
                               "application/octet-stream");
  }

  std::string name;
  std::vector<core::PageId> pages;
  {
    const core::Scene scene = project->scene();
    name = scene.project.name;
    auto selected = select_export_pages(scene, request->pages);
    if (!selected) return selected.error().reply(res);
    pages = std::move(*selected);
  }
  switch (request->format) {
    case wire::ExportFormat::psd:
      return export_psd_files(res, *project, *state.app().fonts(), request->default_font, pages, name);
    case wire::ExportFormat::rendered:
      return export_image_layers(res, *project, pages, name, core::ImageRole::rendered);
    case wire::ExportFormat::inpainted:
      return export_image_layers(res, *project, pages, name, core::ImageRole::inpainted);
    case wire::ExportFormat::vlm:
      break;
  }
}

}  // namespace velumi::rpc
