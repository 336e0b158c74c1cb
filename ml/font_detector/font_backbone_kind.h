#pragma once
// The five architectures of the font classifier.

#include <cstdint>

namespace velumi::ml::font_detector {

// Residual networks of 18, 34, 50 and 101 layers over 512-pixel crops, and a
// plain sequential network over 105-pixel crops. The engine uses ResNet50.
enum class FontBackboneKind : std::uint8_t { ResNet18 = 0, ResNet34 = 1, ResNet50 = 2, ResNet101 = 3, Sequential105 = 4 };

// The side of the square input: 105 for `Sequential105`, else 512.
constexpr std::uint32_t input_side(FontBackboneKind kind) { return kind == FontBackboneKind::Sequential105 ? 105 : 512; }

}  // namespace velumi::ml::font_detector
