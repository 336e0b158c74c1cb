#pragma once
// From decoded tokens to text and colours: the token walk of one line
// through the dictionary, and the merge of a block's lines.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/mit48px_ocr/line_recognition.h"
#include "ml/mit48px_ocr/mit48px_ocr.h"

namespace velumi::ml::mit48px_ocr {

inline constexpr std::string_view kStartSymbol = "<S>";
inline constexpr std::string_view kEndSymbol = "</S>";
inline constexpr std::string_view kUnknownSymbol = "<UNK>";

// Walks the positions up to the shortest per-position list: "<S>" is
// skipped, "</S>" ends the walk, the space token becomes " ", an id past the
// dictionary reads "<UNK>". Foreground colour: the mean of 255 × fg over the
// positions whose foreground indicator is set; background: the mean over
// every position of 255 × bg where its indicator is set, else 255 × fg.
Mit48pxRegionResult region_result(const LineRecognition& line, const std::vector<std::string>& dictionary,
                                  std::string_view space_token);

// One result per block: the lines of block i (`line_blocks[j]` is the block
// of line j) joined in order without separator, the mean confidence and the
// rounded mean colours; a block without lines is empty with confidence 0.
std::vector<Mit48pxBlockResult> merge_block_results(const std::vector<Mit48pxRegionResult>& lines,
                                                    std::span<const std::size_t> line_blocks,
                                                    std::size_t block_count);

}  // namespace velumi::ml::mit48px_ocr
