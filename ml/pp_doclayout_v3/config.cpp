/*
 * Reads the layout detector's configuration from JSON through one table of member names. A
 * member's index in that table is its identity: the alias list, the name lookup and the reader's
 * switch all refer to it. Members shared with other DETR-style configurations are tried first by
 * name, and the rest are read by index.
 */
#include "ml/pp_doclayout_v3/config.h"

#include <array>

#include "ml/common/config/aliased_record.h"
#include "ml/common/config/detr_config_members.h"
#include "ml/common/config/value_lists.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

using P = json::Presence;
// The order is part of the contract: inserting or moving an entry shifts the indices after it, so
// the alias and the switch cases must be renumbered too. The declared array size must also follow.
constexpr std::array<json::MemberSpec, 41> kMembers = {{
    {"activation_dropout", P::defaulted},
    {"activation_function", P::defaulted},
    {"anchor_image_size", P::optional_defaulted},
    {"attention_dropout", P::defaulted},
    {"backbone_config", P::defaulted},
    {"batch_norm_eps", P::defaulted},
    {"box_noise_scale", P::defaulted},
    {"d_model", P::defaulted},
    {"decoder_activation_function", P::defaulted},
    {"decoder_attention_heads", P::defaulted},
    {"decoder_ffn_dim", P::defaulted},
    {"decoder_in_channels", P::defaulted},
    {"decoder_layers", P::defaulted},
    {"decoder_n_points", P::defaulted},
    {"disable_custom_kernels", P::defaulted},
    {"dropout", P::defaulted},
    {"encode_proj_layers", P::defaulted},
    {"encoder_activation_function", P::defaulted},
    {"encoder_attention_heads", P::defaulted},
    {"encoder_ffn_dim", P::defaulted},
    {"encoder_hidden_dim", P::defaulted},
    {"encoder_in_channels", P::defaulted},
    {"encoder_layers", P::defaulted},
    {"feat_strides", P::defaulted},
    {"global_pointer_head_size", P::defaulted},
    {"gp_dropout_value", P::defaulted},
    {"hidden_expansion", P::defaulted},
    {"id2label", P::defaulted},
    {"initializer_range", P::defaulted},
    {"label_noise_ratio", P::defaulted},
    {"layer_norm_eps", P::defaulted},
    {"learn_initial_query", P::defaulted},
    {"mask_enhanced", P::defaulted},
    {"mask_feature_channels", P::defaulted},
    {"normalize_before", P::defaulted},
    {"num_denoising", P::defaulted},
    {"num_feature_levels", P::defaulted},
    {"num_prototypes", P::defaulted},
    {"num_queries", P::defaulted},
    {"positional_encoding_temperature", P::defaulted},
    {"x4_feat_dim", P::defaulted},
}};
// Index 23 is "feat_strides", so both spellings fill the same member.
constexpr std::array<MemberAlias, 1> kAliases = {{{"feature_strides", 23}}};

}  // namespace

// Returns the member's index in kMembers, or nullopt for an unknown name. Main names are searched
// before aliases; "feat_strides" and "feature_strides" both give 23.
std::optional<std::size_t> visit_pp_doclayout_v3_config_field(std::string_view name) {
  for (std::size_t m = 0; m < kMembers.size(); ++m)
    if (kMembers[m].name == name) return m;
  for (const auto& alias : kAliases)
    if (alias.name == name) return alias.member;
  return std::nullopt;
}

}  // namespace velumi::ml::pp_doclayout_v3

using velumi::ml::pp_doclayout_v3::PPDocLayoutV3Config;

PPDocLayoutV3Config velumi::json::Reader<PPDocLayoutV3Config>::read(Source& src) {
  using namespace velumi::ml;
  using namespace velumi::ml::pp_doclayout_v3;
  // Members for which the callback does not run keep the values the struct is constructed with.
  PPDocLayoutV3Config out;
  read_record_with_aliases(src, {"PPDocLayoutV3Config", kMembers}, kAliases, [&](std::size_t m) {
    // A true result means the value has been consumed, so the return is essential: going on to the
    // switch could read from the source a second time.
    if (read_detr_config_member(src, kMembers[m].name, out)) return;
    // Holds just the members left to this model. A new table entry needs a case here unless the
    // shared reader handles its name; otherwise its value would stay unread in the source.
    switch (m) {
      // The backbone is a nested record with a reader of its own, which continues on the same
      // source.
      case 4: out.backbone_config = Reader<HGNetV2Config>::read(src); break;
      case 6: out.box_noise_scale = read_f64(src); break;
      case 14: out.disable_custom_kernels = read_bool(src); break;
      case 24: out.global_pointer_head_size = read_u64(src); break;
      case 25: out.gp_dropout_value = read_f64(src); break;
      case 28: out.initializer_range = read_f64(src); break;
      case 29: out.label_noise_ratio = read_f64(src); break;
      case 32: out.mask_enhanced = read_bool(src); break;
      case 33: out.mask_feature_channels = read_u64_list(src); break;
      case 35: out.num_denoising = read_u64(src); break;
      case 37: out.num_prototypes = read_u64(src); break;
      case 40: out.x4_feat_dim = read_u64(src); break;
    }
  });
  return out;
}
