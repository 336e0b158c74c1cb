/*
 * Decodes TIFF data held in memory, using libtiff for plain layouts and decode_with_opencv for the
 * rest. decode_tiff opens the data through the callbacks, reads the tags, chooses the path, then
 * reads row by row into the image and undoes premultiplied alpha. The callbacks work on a
 * MemoryFile and a Messages on decode_tiff's stack. Both are declared before the TIFF handle so
 * that they outlive it, since closing may still call back.
 */
#include "base/image/codecs/codecs.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include <tiffio.h>

namespace velumi::image::codecs {
namespace {

// libtiff reads through these callbacks from the caller's buffer.
struct MemoryFile {
  Bytes bytes;
  // May lie beyond the end after a seek; read_proc then returns 0.
  toff_t at = 0;
};

tsize_t read_proc(thandle_t handle, tdata_t out, tsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  // This test also keeps the subtraction below from wrapping around.
  if (size < 0 || file->at >= file->bytes.size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), file->bytes.size() - file->at);
  std::memcpy(out, file->bytes.data() + file->at, n);
  file->at += n;
  return static_cast<tsize_t>(n);
}
tsize_t write_proc(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  const toff_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
  // toff_t is unsigned, so a backward offset arrives as a huge value and the wrapping addition
  // still lands on the right position.
  file->at = base + offset;
  return file->at;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }

// libtiff's messages stay with the file instead of going to stderr; the
// first error becomes the text of the failure.
struct Messages {
  std::string first_error;
};
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<Messages*>(user);
  // Only the first message is kept, cut to 511 characters before the module name is put in front.
  if (messages->first_error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->first_error = fmt::format("{}: {}", module ? module : "libtiff", text);
  }
  // Nonzero tells libtiff the message is handled, so its global handler stays silent.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Associated (premultiplied) alpha back to straight alpha, as every other
// decoder hands out.
template <class T>
void unpremultiply(T* pixels, std::size_t count, unsigned channels, double full) {
  // Each colour becomes colour * full / alpha, rounded: 64 at alpha 128 gives 127.5, stored as
  // 128. A colour above its alpha is capped, so 200 at alpha 100 gives 255, not 510. Alpha 0 would
  // divide by zero and full alpha changes nothing, so both are skipped.
  for (std::size_t i = 0; i < count; ++i) {
    T* p = pixels + i * channels;
    const double alpha = p[channels - 1];
    if (alpha == 0 || alpha == full) continue;
    for (unsigned c = 0; c + 1 < channels; ++c)
      p[c] = static_cast<T>(std::min(full, std::round(p[c] * full / alpha)));
  }
}

}  // namespace

// Stripped, interleaved, 8- or 16-bit grey or RGB files, with or without
// alpha: read here so that straight alpha stays straight (OpenCV's TIFF
// reader goes through libtiff's RGBA interface, which premultiplies).
// Everything else (palettes, tiles, CMYK, YCbCr, bitmaps, floats) goes to
// OpenCV.
Result<DecodedImage> decode_tiff(Bytes bytes, std::uint64_t limit) {
  MemoryFile file{bytes};
  Messages messages;
  const std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                                 &TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, nullptr);
  // Caps each single allocation inside libtiff. The type is signed, so a limit above INT64_MAX
  // would turn negative without the min.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  // The `m` turns memory mapping off, so no map callbacks are needed and libtiff fetches the data
  // through read_proc.
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("memory", "rm", &file, read_proc, write_proc, seek_proc,
                                                           close_proc, size_proc, nullptr, nullptr, options.get()));
  if (!tiff) return fail("TIFF header is invalid: {}", messages.first_error);
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
  // `extra` points into memory owned by the TIFF handle and must not be used after it closes.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  // This tag has no default in libtiff. Without the flag, a missing tag would look like the value
  // 0, which is a real photometric (white is zero).
  const bool has_photometric = TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) == 1;

  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
  const bool colour = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
  const bool simple = has_photometric && (grey || colour) && (bits == 8 || bits == 16) && planar == PLANARCONFIG_CONTIG &&
                      format == SAMPLEFORMAT_UINT && !TIFFIsTiled(tiff.get());
  if (!simple) return decode_with_opencv(bytes, "TIFF", limit);

  const unsigned bytes_per_channel = bits / 8;
  VELUMI_TRY(check_size("TIFF", width, height, samples * bytes_per_channel, limit));
  static constexpr ColorLayout kLayouts[] = {ColorLayout::grey, ColorLayout::grey_alpha, ColorLayout::rgb,
                                             ColorLayout::rgba};
  // `simple` limits samples to 1 to 4, which keeps the index in range: 2 samples pick grey_alpha.
  DecodedImage image{width, height, {kLayouts[samples - 1], bits == 16 ? ChannelType::u16 : ChannelType::u8}, {}};
  const std::size_t row = image.row_bytes();
  // TIFFReadScanline writes a full scanline of libtiff's size, so any other size than the image's
  // row would overrun it or leave gaps.
  if (static_cast<std::size_t>(TIFFScanlineSize64(tiff.get())) != row) return decode_with_opencv(bytes, "TIFF", limit);
  image.pixels.resize(row * height);
  // Ascending order matters for compressed strips, which are decoded in sequence. One bad row
  // fails the whole image.
  for (std::uint32_t y = 0; y < height; ++y)
    if (TIFFReadScanline(tiff.get(), image.pixels.data() + row * y, y, 0) != 1)
      return fail("TIFF data is damaged or truncated: {}", messages.first_error);

  const bool associated = extra_count >= 1 && extra != nullptr && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  // With 3 samples the last channel is a colour, not alpha, so there is nothing to divide by.
  if (associated && (samples == 2 || samples == 4)) {
    const std::size_t count = std::size_t{width} * height;
    // libtiff has already put 16-bit samples in native byte order, so they can be used as integers
    // directly.
    if (bits == 8) unpremultiply(image.pixels.data(), count, samples, 255.0);
    else unpremultiply(reinterpret_cast<std::uint16_t*>(image.pixels.data()), count, samples, 65535.0);
  }
  return image;
}

}  // namespace velumi::image::codecs
