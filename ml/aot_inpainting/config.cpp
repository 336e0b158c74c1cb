#include "ml/aot_inpainting/config.h"

#include "ml/common/config/value_lists.h"

using velumi::ml::aot_inpainting::AotInpaintingConfig;

AotInpaintingConfig velumi::json::Reader<AotInpaintingConfig>::read(Source& src) {
  using P = Presence;
  static constexpr MemberSpec members[] = {
      {"model_type", P::required}, {"input_channels", P::required}, {"output_channels", P::required},
      {"base_channels", P::required}, {"num_blocks", P::required}, {"dilation_rates", P::required},
      {"pad_multiple", P::required}, {"default_max_side", P::required}};
  AotInpaintingConfig out;
  read_record(src, {"AotInpaintingConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.model_type = read_string(src); break;
      case 1: out.input_channels = read_usize(src); break;
      case 2: out.output_channels = read_usize(src); break;
      case 3: out.base_channels = read_usize(src); break;
      case 4: out.num_blocks = read_usize(src); break;
      case 5: out.dilation_rates = velumi::ml::read_u64_list(src); break;
      case 6: out.pad_multiple = read_usize(src); break;
      case 7: out.default_max_side = read_u32(src); break;
    }
  });
  return out;
}
