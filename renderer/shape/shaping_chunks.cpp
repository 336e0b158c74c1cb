/*
 * Splits a byte range into pieces small enough for one shaping call. A short range passes straight
 * through; a longer one is walked cluster by cluster, each cut to its limit and added to the open
 * chunk, which is closed when full or when characters were dropped.
 */
#include "renderer/shape/shaping_chunks.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

#include "base/text/utf8.h"

namespace velumi::renderer {
namespace {

// Offset after `count` characters from `at` (or `end`, if sooner).
std::size_t skip_chars(std::string_view text, std::size_t at, std::size_t end, std::size_t count) {
  for (; count > 0 && at < end; --count) next_code_point(text, at);
  // Clamped, since decoding a character that straddles `end` can step past it.
  return at < end ? at : end;
}

// Grapheme cluster boundaries of text[begin, end), as offsets into `text`,
// from `begin` to `end`. Without ICU's rules every character is a cluster.
std::vector<std::size_t> cluster_boundaries(std::string_view text, std::size_t begin, std::size_t end) {
  std::vector<std::size_t> bounds;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = nullptr;
  // Each ICU step runs only if the one before succeeded, so any failure ends in the per-character
  // fallback below.
  if (U_SUCCESS(status))
    utext = utext_openUTF8(nullptr, text.data() + begin, static_cast<int64_t>(end - begin), &status);
  if (U_SUCCESS(status)) clusters->setText(utext, status);
  if (U_SUCCESS(status)) {
    // ICU sees only the range, so `begin` is added back to its offsets.
    for (int32_t b = clusters->first(); b != icu::BreakIterator::DONE; b = clusters->next())
      bounds.push_back(begin + static_cast<std::size_t>(b));
  } else {
    for (std::size_t at = begin; at < end; next_code_point(text, at)) bounds.push_back(at);
    bounds.push_back(end);
  }
  clusters.reset();  // before the text it points at
  if (utext) utext_close(utext);
  return bounds;
}

}  // namespace

ShapingChunks shaping_chunks(std::string_view text, std::size_t begin, std::size_t end, std::size_t max_cluster,
                             std::size_t max_run) {
  ShapingChunks out;
  if (begin >= end) return out;
  // This shortcut does not check `max_run`, so `max_cluster` must not exceed it; the defaults are
  // 512 and 4096.
  if (skip_chars(text, begin, end, max_cluster) == end) {
    out.chunks.push_back({begin, end});
    return out;
  }
  const std::vector<std::size_t> bounds = cluster_boundaries(text, begin, end);
  ShapingChunk chunk{begin, begin};
  std::size_t chunk_chars = 0;
  // Leaves `chunk` itself alone: whoever closes it must set the next start.
  auto close = [&] {
    if (chunk.end > chunk.begin) out.chunks.push_back(chunk);
    chunk_chars = 0;
  };
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t cluster_begin = bounds[i], cluster_end = bounds[i + 1];
    std::size_t kept_end = skip_chars(text, cluster_begin, cluster_end, max_cluster);
    std::size_t chars = 0;
    for (std::size_t at = cluster_begin; at < kept_end; next_code_point(text, at)) ++chars;
    // With the defaults, 5000 one-character clusters give chunks of 4096 and 904.
    if (chunk_chars + chars > max_run) {
      close();
      chunk = {cluster_begin, cluster_begin};
    }
    chunk.end = kept_end;
    chunk_chars += chars;
    // A cluster of 600 characters keeps 512 and drops 88. A chunk is one contiguous byte range, so
    // it cannot continue across the gap.
    if (kept_end < cluster_end) {
      // The dropped tail splits the text: the next chunk starts after it.
      for (std::size_t at = kept_end; at < cluster_end; next_code_point(text, at)) ++out.dropped_chars;
      close();
      chunk = {cluster_end, cluster_end};
    }
  }
  close();
  return out;
}

}  // namespace velumi::renderer
