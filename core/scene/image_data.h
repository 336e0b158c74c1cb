#pragma once
// The payload of an image node. The role is fixed for the life of the node:
// on a page there is at most one image of each role but `custom`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/scene/ids.h"

namespace velumi::core {

enum class ImageRole : std::uint8_t {
  source = 0,     // the page as imported; what the engines read
  inpainted = 1,  // the page with its lettering removed
  rendered = 2,   // the page as the renderer writes it
  custom = 3,     // an image the user imported as a layer of its own
};

struct ImageData {
  ImageRole role = ImageRole::source;
  BlobRef blob;
  float opacity = 1.0f;
  std::uint32_t natural_width = 0;   // pixel size of the stored image
  std::uint32_t natural_height = 0;
  std::optional<std::string> name;

  bool operator==(const ImageData&) const = default;
};

// "source", "inpainted", "rendered", "custom".
constexpr std::string_view text_of(ImageRole role) {
  switch (role) {
    case ImageRole::source: return "source";
    case ImageRole::inpainted: return "inpainted";
    case ImageRole::rendered: return "rendered";
    case ImageRole::custom: return "custom";
  }
  return "custom";
}

constexpr std::optional<ImageRole> parse_image_role(std::string_view text) {
  if (text == "source") return ImageRole::source;
  if (text == "inpainted") return ImageRole::inpainted;
  if (text == "rendered") return ImageRole::rendered;
  if (text == "custom") return ImageRole::custom;
  return std::nullopt;
}

}  // namespace velumi::core
