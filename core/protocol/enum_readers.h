#pragma once
// JSON reading of the document enumerations: a string holding the exact,
// case-sensitive name, or an object whose single member is named so and
// holds null. Names are listed in declaration order, which is also the order
// of the unknown-variant message and the stored index.

#include <string_view>

#include "base/json/read.h"
#include "core/scene/image_data.h"
#include "core/scene/mask_data.h"
#include "core/text/text_direction.h"

namespace velumi::core::protocol {

inline constexpr std::string_view text_direction_names[] = {"horizontal", "vertical"};
inline constexpr std::string_view text_align_names[] = {"left", "center", "right"};
inline constexpr std::string_view mask_role_names[] = {"brushInpaint", "segment", "bubble"};
inline constexpr std::string_view image_role_names[] = {"source", "inpainted", "rendered", "custom"};
// Union tags, each union in its own declaration order.
inline constexpr std::string_view node_kind_tags[] = {"image", "text", "mask"};
inline constexpr std::string_view node_data_patch_tags[] = {"text", "image", "mask"};

TextDirection read_text_direction(json::Source& src);
TextAlign read_text_align(json::Source& src);
MaskRole read_mask_role(json::Source& src);
ImageRole read_image_role(json::Source& src);

}  // namespace velumi::core::protocol
