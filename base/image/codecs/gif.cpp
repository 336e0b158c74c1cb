/*
 * Decodes the first frame of a GIF into an RGBA canvas the size of the logical screen. giflib
 * pulls its input through a callback over the bytes in memory, and the decoder walks the records
 * in file order. Extensions come before the image they apply to, so the transparent index is
 * remembered until an image descriptor arrives. That frame's rows are then drawn at its offset,
 * clipped to the canvas, and the function returns without looking at later frames.
 */
#include "base/image/codecs/codecs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {
namespace {

struct MemoryInput {
  Bytes bytes;
  std::size_t at = 0;
};

// giflib's read callback: hands out at most what is left and advances the position. A count below
// `wanted`, 0 at the end, is how giflib learns that the data has run out.
int read_memory(GifFileType* gif, GifByteType* out, int wanted) {
  auto* input = static_cast<MemoryInput*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), input->bytes.size() - input->at);
  std::memcpy(out, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

std::string gif_error(const GifFileType* gif) {
  const char* text = GifErrorString(gif->Error);
  return text ? text : "unknown error";
}

}  // namespace

// "GIF87a" or "GIF89a", then the logical screen's width and height
// (little-endian 16-bit): the canvas the first frame is drawn on.
Result<ImageHeader> read_gif_header(Bytes b) {
  if (b.size() < 13) return fail("GIF header is truncated");
  return ImageHeader{bytes::le16(&b[6]), bytes::le16(&b[8]), 4};
}

Result<DecodedImage> decode_gif(Bytes bytes, std::uint64_t limit) {
  MemoryInput input{bytes};
  int error = 0;
  // giflib keeps the pointer to `input`, which is declared first and therefore outlives the
  // handle.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, read_memory, &error));
  if (!gif) return fail("GIF header is invalid: {}", GifErrorString(error) ? GifErrorString(error) : "unknown error");

  DecodedImage canvas{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), kRgba8, {}};
  // Areas the first frame does not cover stay transparent.
  canvas.pixels.assign(canvas.row_bytes() * canvas.height, 0);
  // This value is -1, which no pixel index equals, so without a graphics control block every pixel
  // of the frame is drawn.
  int transparent = NO_TRANSPARENT_COLOR;

  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return fail("GIF data is damaged: {}", gif_error(gif.get()));
    if (record == TERMINATE_RECORD_TYPE) return fail("GIF data holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
        return fail("GIF data is damaged: {}", gif_error(gif.get()));
      // The first byte of a block is its length and the data follows it; a control block needs
      // four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      // The remaining sub-blocks must be consumed up to the terminator, where giflib sets `block`
      // to null, or the next record would be read from the middle of this extension.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
          return fail("GIF data is damaged: {}", gif_error(gif.get()));
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail("GIF data is damaged: {}", gif_error(gif.get()));
    const GifImageDesc& frame = gif->Image;
    // A frame's size is independent of the canvas, so it is checked by itself, at one index byte
    // per pixel, before the line buffer is allocated.
    VELUMI_TRY(check_size("GIF", static_cast<std::uint32_t>(frame.Width), static_cast<std::uint32_t>(frame.Height),
                          1, limit));
    // A frame's own colour table takes precedence over the global one.
    const ColorMapObject* colors = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr) return fail("GIF data is damaged: no colour table");

    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    auto draw_row = [&](int row) {
      const std::int64_t y = std::int64_t{frame.Top} + row;
      if (y < 0 || y >= canvas.height) return;
      for (int x = 0; x < frame.Width; ++x) {
        const std::int64_t cx = std::int64_t{frame.Left} + x;
        // Transparent pixels are skipped rather than written, which leaves the canvas's zero alpha
        // in place.
        if (cx < 0 || cx >= canvas.width || line[x] == transparent) continue;
        std::uint8_t* px = canvas.pixels.data() + (static_cast<std::size_t>(y) * canvas.width + cx) * 4;
        if (line[x] < colors->ColorCount) {
          const GifColorType& c = colors->Colors[line[x]];
          px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue;
        }  // an index past the table stays black
        px[3] = 255;
      }
    };
    // Interlaced frames store rows in four passes.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    // For an interlaced frame of 10 rows the passes give rows 0, 8, then 4, then 2, 6, then 1, 3,
    // 5, 7, 9.
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
      for (int row = start; row < frame.Height; row += step) {
        // Lines come out of one compressed stream in order, so rows that fall outside the canvas
        // are still decoded and dropped in draw_row.
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
          return fail("GIF data is damaged or truncated: {}", gif_error(gif.get()));
        draw_row(row);
      }
    }
    return canvas;
  }
}

}  // namespace velumi::image::codecs
