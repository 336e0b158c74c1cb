/*
 * Turns single URL path segments into typed values, or into a PathRejection whose text can go out
 * unchanged as the reply body.
 */
#include "rpc/wire/path_params.h"

#include <fmt/format.h>

#include "base/json/read.h"
#include "core/protocol/enum_readers.h"

namespace velumi::rpc::wire {

std::expected<core::PageId, PathRejection> read_page_id_segment(std::string_view name, std::string_view segment) {
  auto id = core::PageId::parse(segment);
  if (!id)
    return std::unexpected(PathRejection{
        fmt::format("Invalid URL: Cannot parse `{}` with value `{}`: {}", name, segment, id.error().message())});
  return *id;
}

std::expected<core::MaskRole, PathRejection> read_mask_role_segment(std::string_view segment) {
  // Compared exactly, as the JSON spelling is.
  const auto& names = core::protocol::mask_role_names;
  // The index in the table becomes the enumerator's value, so the names must stand in the order of
  // MaskRole: `segment` at index 1 gives the role with value 1.
  for (std::size_t v = 0; v < std::size(names); ++v)
    if (names[v] == segment) return static_cast<core::MaskRole>(v);
  return std::unexpected(PathRejection{"Invalid URL: " + json::unknown_variant_text(segment, names)});
}

}  // namespace velumi::rpc::wire
