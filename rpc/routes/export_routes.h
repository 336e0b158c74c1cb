#pragma once
// POST "/projects/current/export": the open project as downloadable bytes.
// "vlm" is the project archive; "rendered" and "inpainted" are PNG files of
// that image layer of each selected page (pages without the layer are
// skipped but keep their ordinal); "psd" answers 501 "PSD export is not
// available yet" until the layered PSD writer exists. One file is answered
// as itself, several as one zip. Every export compacts the project first,
// so the archive always holds the latest edits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/project/project.h"
#include "app/renderer/font_book.h"
#include "base/error/error.h"
#include "core/scene/ids.h"
#include "core/scene/image_data.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

// A "rendered" or "inpainted" export that left pages out names them here,
// by their 1-based ordinals in the selection, comma-separated ("2,3,4").
inline constexpr std::string_view kPagesLeftOutHeader = "Velumi-Pages-Left-Out";

struct ExportFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// "page-" + the 1-based ordinal, at least three digits + "-" + page id + "." + extension.
std::string export_page_file_name(std::size_t ordinal, const core::PageId& page, std::string_view extension);

// 200 with the bytes, the content type, and Content-Disposition
// `attachment; filename="<file_name>"`.
void attachment_response(HttpResponse& res, std::string_view file_name, std::vector<std::uint8_t> bytes,
                         std::string_view content_type);

// The PNG of the page's first image node of `role`, from a copy of the
// scene taken now; none when the page has no such node. Fails for a page
// that is not in the scene, a blob reference that is not 64 lower-case hex
// digits, and a blob that cannot be read, decoded or encoded.
Result<std::optional<std::vector<std::uint8_t>>> encode_page_layer_png(const app::Project& project,
                                                                       const core::PageId& page,
                                                                       core::ImageRole role);

// The layered (PSD) file of one page, from a copy of the scene taken now:
// its source, inpainted, segmentation and brush images as layers, one layer
// per text node (the first node on top) and the rendered image as the
// composite. Text fonts are resolved through `font_book`, the request's
// `default_font` (else the project's) standing in for a node that names no
// family or names a font file. Fails with "page {id}: ..." for a blob that
// cannot be read and for a page without a source image.
Result<std::vector<std::uint8_t>> build_page_psd(const app::Project& project, const app::FontBook& font_book,
                                                 const std::optional<std::string>& default_font,
                                                 const core::PageId& page);

// The handler of POST "/projects/current/export".
void export_current_project(RpcState& state, const RouteRequest& in, HttpResponse& res);

}  // namespace velumi::rpc
