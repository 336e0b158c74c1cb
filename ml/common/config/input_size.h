#pragma once
// How large a network input the files beside a model's weights may ask for.
// Those files are fetched from the network, and what a forward pass takes
// grows with the input's area (a transformer's attention with its square): a
// size the network was never trained at only costs memory. A model whose
// files state the size it was trained at runs at most at four times that
// area; a model whose files only give a side runs at most at
// `kMaxModelInputSide` pixels a side.

#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace velumi::ml {

inline constexpr std::uint64_t kTrainedAreaFactor = 4;
inline constexpr std::uint64_t kMaxModelInputSide = 4096;

// Fails with "unsupported {what} input size {w} × {h}" for an empty size or
// one beyond four times the area of `trained_width` × `trained_height`.
Result<void> check_trained_input_size(std::string_view what, std::uint64_t width, std::uint64_t height,
                                      std::uint64_t trained_width, std::uint64_t trained_height);

}  // namespace velumi::ml
