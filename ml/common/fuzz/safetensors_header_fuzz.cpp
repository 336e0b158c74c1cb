// libFuzzer target over the safetensors header parser: any byte string must
// parse or be refused with a message, never crash, hang or read out of bounds.
// Accepted headers are checked against the invariants the weight store relies on.
// scripts/fuzz.sh builds and runs it.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "ml/common/weights/safetensors_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parse = velumi::ml::parse_safetensors_header(std::span<const std::uint8_t>(data, size));
  if (!parse.header) {
    if (parse.error.empty()) std::abort();
    return 0;
  }
  const auto& header = *parse.header;
  if (header.data_start > size) std::abort();
  std::uint64_t data_size = size - header.data_start;
  for (const auto& t : header.tensors) {
    if (t.begin > t.end || t.end > data_size) std::abort();
    std::uint64_t bytes = velumi::ml::dtype_size(t.dtype);
    for (auto d : t.shape) bytes *= static_cast<std::uint64_t>(d);
    if (bytes != t.end - t.begin) std::abort();
  }
  return 0;
}
