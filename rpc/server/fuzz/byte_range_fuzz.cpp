// libFuzzer target over the reading of a Range header: any header and any
// resource size give the whole resource, an unsatisfiable range, or one
// part that is not empty and lies inside the resource.
//
// Build and run (clang): scripts/fuzz.sh

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rpc/server/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the resource's size, small or near the edges.
  const std::uint64_t sizes[] = {0, 1, 2, 10, 1000, 1 << 20, ~std::uint64_t{0} >> 1, ~std::uint64_t{0}};
  const std::uint64_t resource = sizes[data[0] % 8] + (data[1] % 4);
  const std::string_view header(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto range = velumi::rpc::byte_range_of(header, resource);
  if (range.kind != velumi::rpc::ByteRange::part) return 0;
  if (range.length == 0 || range.offset >= resource || range.length > resource - range.offset) std::abort();
  return 0;
}
