#pragma once
// The reading shared by the two image processor records that have the same
// seven members and a nested target size (page-layout model, comic text and
// bubble detector); only their defaults differ, and those live in the records.

#include <string_view>

#include "base/json/read.h"
#include "ml/common/config/json_config.h"

namespace velumi::ml {

// `Config` has do_resize, do_rescale, do_normalize, image_mean, image_std,
// rescale_factor and size; `out` already holds the defaults.
template <class Config>
void read_image_processor(json::Source& src, std::string_view record, Config& out) {
  using P = json::Presence;
  static constexpr json::MemberSpec members[] = {
      {"do_resize", P::defaulted},  {"do_rescale", P::defaulted},     {"do_normalize", P::defaulted},
      {"image_mean", P::defaulted}, {"image_std", P::defaulted},      {"rescale_factor", P::defaulted},
      {"size", P::defaulted}};
  json::read_record(src, {record, members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.do_resize = json::read_bool(src); break;
      case 1: out.do_rescale = json::read_bool(src); break;
      case 2: out.do_normalize = json::read_bool(src); break;
      case 3: out.image_mean = read_f32_triple(src); break;
      case 4: out.image_std = read_f32_triple(src); break;
      case 5: out.rescale_factor = json::read_f32(src); break;
      case 6: out.size = json::Reader<decltype(out.size)>::read(src); break;
    }
  });
}

// `Size` has height and width; `out` already holds the defaults.
template <class Size>
void read_processor_size(json::Source& src, Size& out) {
  using P = json::Presence;
  static constexpr json::MemberSpec members[] = {{"height", P::defaulted}, {"width", P::defaulted}};
  json::read_record(src, {"ProcessorSize", members}, [&](std::size_t m) {
    if (m == 0)
      out.height = json::read_usize(src);
    else
      out.width = json::read_usize(src);
  });
}

}  // namespace velumi::ml
