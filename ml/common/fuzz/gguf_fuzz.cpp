// Fuzz target: the GGUF reader and the block decoders of the quantised
// formats. An input that starts with the magic "GGUF" is read as a file;
// any other is blocks of one format (chosen by its first byte) to decode.
// Nothing may crash, and:
//  - reading a file takes heap in proportion to its size;
//  - a file that reads holds every tensor inside its data, at the size its
//    shape and type give, and its plain tensors fetch to exactly their
//    bytes;
//  - our decoders give ggml's own floats bit for bit (NaNs of any payload
//    alike), checked against the to_float of the llama.cpp package's
//    libggml-base when the build found it.
#include <dlfcn.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/fuzz/heap_peak.h"
#include "base/fuzz/require.h"
#include "ml/common/quant/block_dequantize.h"
#include "ml/common/weights/gguf_file.h"

#ifdef VELUMI_LLAMA_HEADERS_COMMIT
#include "ggml.h"
#endif

namespace {

namespace ml = velumi::ml;

using velumi::fuzz::require;

// The types our decoders read, in ggml's numbering.
constexpr std::uint32_t kBlockTypes[] = {2, 3, 6, 7, 8, 12, 13, 14};
// Tensors looked at per file, so that a file of many stays quick.
constexpr std::size_t kMaxTensors = 16;
// Reading a file may hold this much heap per byte of it, and a little more.
// A tensor's or a metadata entry's record takes some ten times the few
// bytes it may take in the file; an array's element more is out of
// proportion (a file of a few hundred megabytes would take gigabytes).
constexpr std::size_t kHeapPerFileByte = 32;
constexpr std::size_t kHeapAllowance = 64 << 10;

// ggml's decoder of a type, from the library of the llama.cpp package; none
// without its headers or library.
using ToFloat = void (*)(const void*, float*, std::int64_t);

ToFloat ggml_to_float(std::uint32_t type) {
#if defined(VELUMI_LLAMA_HEADERS_COMMIT) && defined(VELUMI_GGML_BASE_LIBRARY)
  // The build found the library: one that does not load would leave the
  // decoders unchecked in silence, so it stops the run.
  static const auto get_traits = [] {
    void* library = ::dlopen(VELUMI_GGML_BASE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::fprintf(stderr, "fuzz: cannot load %s: %s\n", VELUMI_GGML_BASE_LIBRARY, ::dlerror());
    require(library != nullptr);
    auto traits = reinterpret_cast<decltype(&ggml_get_type_traits)>(::dlsym(library, "ggml_get_type_traits"));
    require(traits != nullptr);
    return traits;
  }();
  return get_traits(static_cast<ggml_type>(type))->to_float;
#else
  (void)type;
  return nullptr;
#endif
}

void check_blocks(const ml::BlockFormat& format, const std::uint8_t* blocks, std::size_t count) {
  std::vector<float> ours(count * format.block_elements);
  format.decode(blocks, ours.data(), count);
  const ToFloat theirs_decode = ggml_to_float(format.ggml_type);
  if (theirs_decode == nullptr) return;
  std::vector<float> theirs(ours.size());
  theirs_decode(blocks, theirs.data(), static_cast<std::int64_t>(theirs.size()));
  for (std::size_t i = 0; i < ours.size(); ++i)
    require(std::bit_cast<std::uint32_t>(ours[i]) == std::bit_cast<std::uint32_t>(theirs[i]) ||
            (std::isnan(ours[i]) && std::isnan(theirs[i])));
}

void check_raw_blocks(std::span<const std::uint8_t> input) {
  auto format = ml::block_format(kBlockTypes[input[0] % std::size(kBlockTypes)]);
  require(format.has_value());
  // In an allocation of their own, so that a read past the last block is seen.
  const auto body = input.subspan(1);
  const std::size_t count = body.size() / format->block_bytes;
  std::vector<std::uint8_t> blocks(body.begin(), body.begin() + count * format->block_bytes);
  check_blocks(*format, blocks.data(), count);
}

void check_file(std::span<const std::uint8_t> input) {
  velumi::fuzz::HeapPeak peak;
  auto file = ml::GgufFile::from_bytes(std::vector<std::uint8_t>(input.begin(), input.end()));
  require(peak.bytes() <= kHeapPerFileByte * input.size() + kHeapAllowance);
  if (!file) return;
  for (const auto& [key, value] : file->metadata()) require(file->find_metadata(key) != nullptr);
  std::size_t looked_at = 0;
  for (const ml::GgufTensorInfo& info : file->tensors()) {
    if (++looked_at > kMaxTensors) break;
    require(file->tensor_info(info.name) == &info);
    std::uint64_t elements = 1;
    for (std::int64_t d : info.shape) elements *= static_cast<std::uint64_t>(d);
    require(elements % info.type.block_elements == 0);
    require(elements / info.type.block_elements * info.type.block_bytes == info.byte_size);
    require(info.byte_size <= input.size());

    auto raw = file->raw_blocks(info.name);
    require(raw.has_value() && static_cast<std::uint64_t>(raw->nbytes()) == info.byte_size);
    if (info.type.plain) {
      auto tensor = file->fetch(info.name, &info.shape);
      if (!tensor) continue;  // an element type the tensor engine cannot hold
      require(static_cast<std::uint64_t>(tensor->nbytes()) == info.byte_size);
      require(info.byte_size == 0 || std::memcmp(tensor->data_ptr(), raw->data_ptr(), info.byte_size) == 0);
    } else if (auto format = ml::block_format(info.type.id)) {
      check_blocks(*format, static_cast<const std::uint8_t*>(raw->data_ptr()), info.byte_size / format->block_bytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (size >= 4 && std::memcmp(data, "GGUF", 4) == 0) {
    check_file(input);
  } else if (size > 0) {
    check_raw_blocks(input);
  }
  return 0;
}
