#include "ml/common/device/cpu_path.h"

#include <dlfcn.h>

#include <string_view>

#include <ATen/Version.h>
#include <fmt/format.h>
#include <oneapi/dnnl/dnnl.hpp>

namespace velumi::ml {
namespace {

// OpenBLAS is looked up in the process rather than linked: libtorch brings
// it, and its headers are not part of this build.
template <class Fn>
Fn process_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

// oneDNN's levels are sets of feature bits: a level has a lower one's bits
// and more, so AVX2_VNNI and every AVX512_CORE level hold AVX2's.
bool has_level(dnnl::cpu_isa effective, dnnl::cpu_isa level) {
  return (static_cast<unsigned>(effective) & static_cast<unsigned>(level)) == static_cast<unsigned>(level);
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
    const dnnl::cpu_isa effective = dnnl::get_effective_cpu_isa();
    if (has_level(effective, dnnl::cpu_isa::avx512_core)) return cpu::VectorIsa::avx512;
    if (has_level(effective, dnnl::cpu_isa::avx2)) return cpu::VectorIsa::avx2;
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
