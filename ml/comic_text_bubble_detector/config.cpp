/*
 * Reads the detector's configuration, refuses variants the network does not support and works out
 * the backbone's output widths. The reader starts from a default record and overwrites the members
 * present, trying the reader shared with other DETR configurations first and its own switch
 * second. validate() looks only at single settings; a bad backbone output name or stage number
 * surfaces later, in resnet_out_channels.
 */
#include "ml/comic_text_bubble_detector/config.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "ml/common/config/aliased_record.h"
#include "ml/common/config/detr_config_members.h"
#include "ml/common/config/value_lists.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

using P = json::Presence;
// The order is a contract: the alias table and the reader's switch refer to members by their index
// here, counted from 0. Adding or moving an entry means renumbering both, and the array's size as
// well.
constexpr std::array<json::MemberSpec, 37> kMembers = {{
    {"activation_dropout", P::defaulted},
    {"activation_function", P::defaulted},
    {"anchor_image_size", P::optional_defaulted},
    {"attention_dropout", P::defaulted},
    {"backbone_config", P::defaulted},
    {"batch_norm_eps", P::defaulted},
    {"d_model", P::defaulted},
    {"decoder_activation_function", P::defaulted},
    {"decoder_attention_heads", P::defaulted},
    {"decoder_ffn_dim", P::defaulted},
    {"decoder_in_channels", P::defaulted},
    {"decoder_layers", P::defaulted},
    {"decoder_n_levels", P::defaulted},
    {"decoder_n_points", P::defaulted},
    {"decoder_offset_scale", P::defaulted},
    {"decoder_method", P::defaulted},
    {"dropout", P::defaulted},
    {"encode_proj_layers", P::defaulted},
    {"encoder_activation_function", P::defaulted},
    {"encoder_attention_heads", P::defaulted},
    {"encoder_ffn_dim", P::defaulted},
    {"encoder_hidden_dim", P::defaulted},
    {"encoder_in_channels", P::defaulted},
    {"encoder_layers", P::defaulted},
    {"feat_strides", P::defaulted},
    {"freeze_backbone_batch_norms", P::defaulted},
    {"hidden_expansion", P::defaulted},
    {"id2label", P::defaulted},
    {"layer_norm_eps", P::defaulted},
    {"learn_initial_query", P::defaulted},
    {"normalize_before", P::defaulted},
    {"num_feature_levels", P::defaulted},
    {"num_labels", P::defaulted},
    {"num_queries", P::defaulted},
    {"positional_encoding_temperature", P::defaulted},
    {"use_focal_loss", P::defaulted},
    {"with_box_refine", P::defaulted},
}};
// 24 is the index of "feat_strides" in kMembers, so either spelling fills the same member.
constexpr std::array<MemberAlias, 1> kAliases = {{{"feature_strides", 24}}};

// A name as a quoted string literal in a message: double quotes, backslash
// escapes, control characters as \u{..}.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

// An unsigned decimal of 64 bits with an optional leading "+", read digit by
// digit so that the first fault met is the one reported.
Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // A lone "+" is kept, so it fails as an invalid digit and not as an empty string.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The maximum is
    // 18446744073709551615: after 1844674407370955161 a digit 5 gives the limit
    // 1844674407370955161 and passes, while a digit 6 lowers the limit to 1844674407370955160 and
    // fails.
    if (value > (kMax - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<void> RTDetrV2Config::validate() const {
  if (backbone_config.layer_type != "bottleneck")
    return fail("unsupported RT-DETR backbone layer_type {}; only bottleneck is supported",
                quoted_literal(backbone_config.layer_type));
  if (learn_initial_query) return fail("learn_initial_query=true is not supported");
  if (!with_box_refine) return fail("with_box_refine=false is not supported");
  if (decoder_method != "default")
    return fail("unsupported RT-DETR decoder method {}; only default is supported", quoted_literal(decoder_method));
  return {};
}

// Results follow the order of `out_features`, and a repeated name gives a repeated entry. With
// hidden sizes 256, 512, 1024, 2048, the names "stage2" and "stage4" yield 512 and 2048. The first
// bad name ends the whole call with an error.
Result<std::vector<std::uint64_t>> resnet_out_channels(const RTDetrResNetConfig& config) {
  std::vector<std::uint64_t> channels;
  channels.reserve(config.out_features.size());
  for (const auto& name : config.out_features) {
    if (name == "stem") {
      channels.push_back(config.embedding_size);
      continue;
    }
    std::string_view view = name;
    if (!view.starts_with("stage")) return fail("unsupported RT-DETR backbone out_feature {}", quoted_literal(name));
    // Skips the five letters of "stage". A bare "stage" leaves an empty string, which parse_u64
    // reports as such.
    auto stage = parse_u64(view.substr(5));
    if (!stage)
      return fail(std::move(stage.error()).context(fmt::format("failed to parse RT-DETR backbone out_feature {}", quoted_literal(name))));
    // Stage 0 would make the index below wrap round to a huge number; this check and the next keep
    // it within `hidden_sizes`.
    if (*stage == 0) return fail("stage indices must start at 1");
    if (*stage > config.hidden_sizes.size()) return fail("missing hidden size for stage {}", *stage);
    channels.push_back(config.hidden_sizes[*stage - 1]);
  }
  return channels;
}

}  // namespace velumi::ml::comic_text_bubble_detector

using velumi::ml::comic_text_bubble_detector::RTDetrV2Config;

RTDetrV2Config velumi::json::Reader<RTDetrV2Config>::read(Source& src) {
  using namespace velumi::ml;
  using namespace velumi::ml::comic_text_bubble_detector;
  // Starts with the defaults, so members absent from the JSON keep them.
  RTDetrV2Config out;
  read_record_with_aliases(src, {"RTDetrV2Config", kMembers}, kAliases, [&](std::size_t m) {
    // The shared reader matches by name and returns true once it has consumed the value; the
    // switch must not read it a second time.
    if (read_detr_config_member(src, kMembers[m].name, out)) return;
    switch (m) {
      case 4: out.backbone_config = Reader<RTDetrResNetConfig>::read(src); break;
      case 12: out.decoder_n_levels = read_u64(src); break;
      case 14: out.decoder_offset_scale = read_f64(src); break;
      case 15: out.decoder_method = read_string(src); break;
      case 25: out.freeze_backbone_batch_norms = read_bool(src); break;
      case 32: out.num_labels = read_u64(src); break;
      case 35: out.use_focal_loss = read_bool(src); break;
      case 36: out.with_box_refine = read_bool(src); break;
    }
  });
  return out;
}
