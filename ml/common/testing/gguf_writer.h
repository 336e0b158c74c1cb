#pragma once
// Writes small GGUF files (versions 1, 2 and 3) for the tests of the GGUF
// readers: a few string metadata entries and tensors stored in any ggml type,
// laid out at the default alignment of 32 bytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "ml/common/weights/weight_backend.h"

namespace velumi::ml::testing {

struct GgufTensorBytes {
  std::string name;
  std::uint32_t ggml_type = 0;  // 0 F32, 1 F16, 30 BF16, 12 Q4_K, …
  Shape shape;                  // outermost first; written innermost first
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> encode_gguf(const std::vector<GgufTensorBytes>& tensors, std::uint32_t version = 3,
                                      const std::vector<std::pair<std::string, std::string>>& metadata = {});

Result<void> write_gguf(const std::filesystem::path& path, const std::vector<GgufTensorBytes>& tensors,
                        std::uint32_t version = 3,
                        const std::vector<std::pair<std::string, std::string>>& metadata = {});

}  // namespace velumi::ml::testing
