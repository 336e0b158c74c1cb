/*
 * Reads the backbone record from JSON, beginning with a default-constructed record and overwriting
 * a field when its member is read. The layer type and activation are stored as plain strings,
 * without a check of their values here.
 */
#include "ml/comic_text_bubble_detector/rt_detr_resnet_config.h"

#include "ml/common/config/value_lists.h"

using velumi::ml::comic_text_bubble_detector::RTDetrResNetConfig;

RTDetrResNetConfig velumi::json::Reader<RTDetrResNetConfig>::read(Source& src) {
  using P = Presence;
  // The position in this table is the number the switch below receives, so 2 means "hidden_sizes".
  // Insert or move an entry only together with its case, or values land in the wrong field.
  static constexpr MemberSpec members[] = {
      {"num_channels", P::defaulted}, {"embedding_size", P::defaulted},
      {"hidden_sizes", P::defaulted}, {"depths", P::defaulted},
      {"layer_type", P::defaulted},   {"hidden_act", P::defaulted},
      {"downsample_in_first_stage", P::defaulted}, {"downsample_in_bottleneck", P::defaulted},
      {"out_features", P::defaulted}};
  RTDetrResNetConfig out;
  read_record(src, {"RTDetrResNetConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.num_channels = read_usize(src); break;
      case 1: out.embedding_size = read_usize(src); break;
      case 2: out.hidden_sizes = velumi::ml::read_u64_list(src); break;
      case 3: out.depths = velumi::ml::read_u64_list(src); break;
      case 4: out.layer_type = read_string(src); break;
      case 5: out.hidden_act = read_string(src); break;
      case 6: out.downsample_in_first_stage = read_bool(src); break;
      case 7: out.downsample_in_bottleneck = read_bool(src); break;
      case 8: out.out_features = velumi::ml::read_string_list(src); break;
    }
  });
  return out;
}
