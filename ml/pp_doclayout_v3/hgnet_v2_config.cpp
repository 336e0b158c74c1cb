/*
 * Reads the backbone's settings from a JSON record into a struct, dispatching each member by its
 * position in a name table. The struct is default-built first and a case writes one field, so an
 * absent member keeps its default. List lengths are not compared here; the backbone's loader does
 * that before it uses them.
 */
#include "ml/pp_doclayout_v3/hgnet_v2_config.h"

#include "ml/common/config/value_lists.h"

using velumi::ml::pp_doclayout_v3::HGNetV2Config;

HGNetV2Config velumi::json::Reader<HGNetV2Config>::read(Source& src) {
  using P = Presence;
  // A member's position here is the case number in the switch below: stage_kernel_size is entry 11
  // and is stored by case 11. Inserting or moving a name means renumbering the cases, or values
  // land in the wrong fields.
  static constexpr MemberSpec members[] = {
      {"num_channels", P::defaulted},       {"hidden_act", P::defaulted},
      {"stem_channels", P::defaulted},      {"stem_strides", P::defaulted},
      {"stage_in_channels", P::defaulted},  {"stage_mid_channels", P::defaulted},
      {"stage_out_channels", P::defaulted}, {"stage_num_blocks", P::defaulted},
      {"stage_downsample", P::defaulted},   {"stage_downsample_strides", P::defaulted},
      {"stage_light_block", P::defaulted},  {"stage_kernel_size", P::defaulted},
      {"stage_numb_of_layers", P::defaulted}, {"use_learnable_affine_block", P::defaulted}};
  using velumi::ml::read_bool_list;
  using velumi::ml::read_u64_list;
  HGNetV2Config out;
  read_record(src, {"HGNetV2Config", members}, [&](std::size_t m) {
    // Each case takes its member's value from src, which the lambda holds by reference, so a new
    // table entry needs a case that reads its value too.
    switch (m) {
      case 0: out.num_channels = read_usize(src); break;
      case 1: out.hidden_act = read_string(src); break;
      case 2: out.stem_channels = read_u64_list(src); break;
      case 3: out.stem_strides = read_u64_list(src); break;
      case 4: out.stage_in_channels = read_u64_list(src); break;
      case 5: out.stage_mid_channels = read_u64_list(src); break;
      case 6: out.stage_out_channels = read_u64_list(src); break;
      case 7: out.stage_num_blocks = read_u64_list(src); break;
      case 8: out.stage_downsample = read_bool_list(src); break;
      case 9: out.stage_downsample_strides = read_u64_list(src); break;
      case 10: out.stage_light_block = read_bool_list(src); break;
      case 11: out.stage_kernel_size = read_u64_list(src); break;
      case 12: out.stage_numb_of_layers = read_u64_list(src); break;
      case 13: out.use_learnable_affine_block = read_bool(src); break;
    }
  });
  return out;
}
