/*
 * Casts a name's position in its table straight to the enumeration, so "segment", second of the
 * mask roles, becomes value 1; reordering a table or an enumeration alone would misread without
 * any error.
 */
#include "core/protocol/enum_readers.h"

namespace velumi::core::protocol {

// The enumerations' values are their positions in the name tables.
TextDirection read_text_direction(json::Source& src) {
  return static_cast<TextDirection>(json::read_unit_variant(src, text_direction_names));
}

TextAlign read_text_align(json::Source& src) {
  return static_cast<TextAlign>(json::read_unit_variant(src, text_align_names));
}

MaskRole read_mask_role(json::Source& src) {
  return static_cast<MaskRole>(json::read_unit_variant(src, mask_role_names));
}

ImageRole read_image_role(json::Source& src) {
  return static_cast<ImageRole>(json::read_unit_variant(src, image_role_names));
}

}  // namespace velumi::core::protocol
