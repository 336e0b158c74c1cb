#pragma once
// Records of model files where one member may also be written under a second
// name (`feat_strides` / `feature_strides`). Both names fill the same slot: a
// second occurrence under either name is the duplicate error naming the
// member's first name, and the array form knows only the declared members.
// Everything else is json::read_record's behaviour.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/json/read.h"

namespace velumi::ml {

struct MemberAlias {
  std::string_view name;
  std::size_t member;  // index into the record's member table
};

void read_record_with_aliases(json::Source& src, const json::RecordSpec& spec, std::span<const MemberAlias> aliases,
                              json::FunctionRef<void(std::size_t)> read_member);

}  // namespace velumi::ml
