#include "ml/common/device/cpu_path.h"

#include <dlfcn.h>

#include <string_view>

#include <ATen/Version.h>
#include <fmt/format.h>

namespace velumi::ml {
namespace {

// oneDNN's `dnnl_cpu_isa_t` is a set of feature bits: AVX2's bit is in every
// level from AVX2 up, and the AVX-512 core bit in every level from
// AVX512_CORE up (the Xeon Phi levels lack it).
constexpr int kOnednnAvx2Bit = 0x4;
constexpr int kOnednnAvx512CoreBit = 0x20;

// Looked up in the process rather than linked: libtorch brings oneDNN and
// OpenBLAS, and their headers are not part of this build.
template <class Fn>
Fn process_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

std::string aten_capability() {
  // ATen exports no query; its configuration text names the level in force.
  const std::string config = at::show_config();
  constexpr std::string_view kKey = "CPU capability usage: ";
  const std::size_t at = config.find(kKey);
  if (at == std::string::npos) return "unknown";
  const std::size_t from = at + kKey.size();
  return config.substr(from, config.find('\n', from) - from);
}

}  // namespace

cpu::VectorIsa convolution_vector_isa() {
  static const cpu::VectorIsa isa = [] {
    using EffectiveIsa = int (*)();
    const auto effective = process_symbol<EffectiveIsa>("dnnl_get_effective_cpu_isa");
    if (!effective) return cpu::VectorIsa::baseline;
    const int bits = effective();
    if (bits & kOnednnAvx512CoreBit) return cpu::VectorIsa::avx512;
    if (bits & kOnednnAvx2Bit) return cpu::VectorIsa::avx2;
    return cpu::VectorIsa::baseline;
  }();
  return isa;
}

std::string cpu_path_description() {
  using CoreName = const char* (*)();
  const auto core_name = process_symbol<CoreName>("openblas_get_corename");
  return fmt::format("oneDNN {}, ATen {}, OpenBLAS {}, velumi {}", cpu::vector_isa_name(convolution_vector_isa()),
                     aten_capability(), core_name ? core_name() : "absent", cpu::vector_isa_name(cpu::vector_isa()));
}

}  // namespace velumi::ml
