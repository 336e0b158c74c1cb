#pragma once
// The layered image file writer: one page, handed over as a `PsdDocument`,
// becomes a classic (version 1) layered RGB file with 8-bit channels and
// alpha: one layer per included page image, the segmentation and brush
// masks, one layer per text node (its rendered pixels and, when asked, the
// editable type an image editor's type tool reopens), every channel
// PackBits-compressed, and a flattened composite as the image data.
//
// Memory: every layer's channels are packed before anything is written
// (the layer records state their packed lengths), but pixels are never
// copied when they already are 8-bit RGBA, the composite is built and
// packed one row at a time, and `write_psd_document_to` hands the file to
// a sink piece by piece instead of assembling it in one buffer.

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/image/decoded_image.h"
#include "psd/export_error.h"
#include "psd/packbits.h"
#include "psd/type_data.h"

namespace velumi::psd {

// The largest canvas side the classic format holds.
inline constexpr std::uint32_t kMaxCanvasSide = 30000;

struct PsdTextStyle {
  std::optional<float> font_size;
  std::array<std::uint8_t, 4> color{0, 0, 0, 255};
  struct Effect {
    bool italic = false;
    bool bold = false;
  };
  std::optional<Effect> effect;
  std::optional<std::uint8_t> text_align;  // 0 left, 1 center, 2 right
};

struct PsdFontPrediction {
  float font_size_px = 0;
  float angle_deg = 0;
  std::array<std::uint8_t, 3> text_color{0, 0, 0};
};

enum class PsdTextDirection : std::uint8_t { horizontal = 0, vertical = 1 };

struct PsdTextLayer {
  std::optional<std::uint64_t> font_index;
  std::string label;
  std::optional<std::string> text;
  std::optional<PsdTextStyle> style;
  std::optional<std::string> sprite_key;
  std::optional<PsdFontPrediction> prediction;
  std::optional<float> rotation_deg;
  std::optional<float> detected_font_size;
  float x = 0;
  float y = 0;
  float box_width = 0;
  float box_height = 0;
  std::optional<PsdTextDirection> source_direction;
  std::optional<PsdTextDirection> rendered_direction;
};

// A read-only view of one page; every image is borrowed for the call.
struct PsdDocument {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<PsdTextLayer> text_layers{};
  std::vector<std::string> font_names{};
  const image::DecodedImage* source_image = nullptr;
  std::unordered_map<std::string, const image::DecodedImage*> sprites{};
  const image::DecodedImage* segment_mask = nullptr;
  const image::DecodedImage* inpainted_image = nullptr;
  const image::DecodedImage* rendered_image = nullptr;
  const image::DecodedImage* brush_mask = nullptr;
};

struct PsdExportOptions {
  bool include_source = true;
  bool include_inpainted = true;
  bool include_segment_mask = true;
  bool include_brush_mask = true;
  // Editable type on text layers (besides their rendered pixels).
  bool include_type_data = true;
};

struct PsdLayer {
  std::string name;
  // 8-bit RGBA; shared with the document when no conversion was needed.
  std::shared_ptr<const image::DecodedImage> pixels;
  std::uint32_t id = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  bool hidden = false;
  // Text layers only, when the export asks for editable type.
  std::optional<PsdTypeData> type_data{};
};

// Receives the file piece by piece; a failure stops the write.
using PsdSink = std::function<PsdResult<void>(std::span<const std::uint8_t>)>;

// Appends the whole file to `out`; leaves `out` unchanged on failure.
PsdResult<void> write_psd_document(std::vector<std::uint8_t>& out, const PsdDocument& document,
                                   const PsdExportOptions& options);

// Hands the file to `sink` in order. Every check that can fail on the
// document runs before the first byte is handed over; a failing sink ends
// the write with its error.
PsdResult<void> write_psd_document_to(const PsdSink& sink, const PsdDocument& document,
                                      const PsdExportOptions& options);

void write_psd_header(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height);

// The layers bottom first, each `id` its 1-based position.
PsdResult<std::vector<PsdLayer>> build_psd_layers(const PsdDocument& document, const PsdExportOptions& options);

// The merged 8-bit RGBA canvas: the rendered image when the page has one,
// otherwise the visible layers drawn source-over in list order.
image::DecodedImage composite_psd_layers(const PsdDocument& document, std::span<const PsdLayer> layers,
                                         std::uint32_t width, std::uint32_t height);

// Section 4 without its leading length.
PsdResult<std::vector<std::uint8_t>> write_layer_and_mask_info(std::span<const PsdLayer> layers);

// Section 5: compression 1, the four channels' row counts, the packed rows.
PsdResult<void> write_merged_image_data(std::vector<std::uint8_t>& out, const image::DecodedImage& composite,
                                        std::string_view name);

// The layer name of the n-th text layer: "TL 001 label".
std::string psd_text_layer_name(std::uint32_t n, std::string_view label);

}  // namespace velumi::psd
