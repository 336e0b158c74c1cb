#pragma once
// The type-tool block of an editable text layer and the action descriptors
// it is made of: small self-describing trees of keyed, typed values
// (text, enums, integers, doubles, pixel unit floats, raw bytes, nested
// objects), every number big-endian.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "psd/export_error.h"
#include "psd/type_data.h"

namespace velumi::psd {

struct PsdDescriptor;

struct PsdDescriptorEnum {
  std::string type;
  std::string value;
};

// A length in pixels.
struct PsdUnitFloat {
  double pixels = 0;
};

struct PsdRawData {
  std::vector<std::uint8_t> bytes;
};

// A nested descriptor, immutable once built.
struct PsdDescriptorObject {
  std::shared_ptr<const PsdDescriptor> descriptor;
};

struct PsdDescriptorValue {
  // Text, Enum, Long, Double, UnitFloat, RawData, Object.
  std::variant<std::string, PsdDescriptorEnum, std::int32_t, double, PsdUnitFloat, PsdRawData, PsdDescriptorObject>
      value;
};

struct PsdDescriptor {
  std::string name;  // display name; empty for the type-tool block
  std::string class_id;
  std::vector<std::pair<std::string, PsdDescriptorValue>> items;
};

void push_descriptor_item(PsdDescriptor& descriptor, std::string key, PsdDescriptorValue value);
PsdDescriptorValue descriptor_object(PsdDescriptor nested);

// Four pixel lengths "Left", "Top ", "Rght", "Btom".
PsdDescriptor make_bounds_descriptor(std::string class_id, double left, double top, double right, double bottom);

// An ID must be non-empty ASCII.
PsdResult<void> check_descriptor_id(std::string_view id);
// A four-byte ID as u32 0 and its bytes (except "warp", "time", "hold" and
// "list"); every other ID as its u32 length and its bytes.
void write_descriptor_id(std::vector<std::uint8_t>& out, std::string_view id);

// Appends the descriptor; a bad ID fails the write.
PsdResult<void> write_action_descriptor(std::vector<std::uint8_t>& out, const PsdDescriptor& descriptor);

// The whole type-tool block of one text layer, padded to a multiple of 4.
PsdResult<std::vector<std::uint8_t>> write_type_tool_block(const PsdTypeData& type_data);

}  // namespace velumi::psd
