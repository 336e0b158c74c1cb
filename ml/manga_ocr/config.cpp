/*
 * Reads the recogniser's JSON configuration into its structs in one pass over the source. Each
 * record reader gives `read_record` a table of members and a callback, which receives a member's
 * index in that table and reads the value that follows. The top-level reader calls the encoder's
 * and decoder's readers on the same source for the nested objects.
 */
#include "ml/manga_ocr/config.h"

#include <string>

using namespace velumi::ml::manga_ocr;

ViTConfig velumi::json::Reader<ViTConfig>::read(Source& src) {
  using P = Presence;
  // The case numbers below are positions in this table, so the two must change together.
  // `layer_norm_eps` is entry 5; a member inserted before it makes it 6 and shifts all later
  // cases. Swapping two members that are both read with `read_usize` would still compile and would
  // exchange their values silently.
  static constexpr MemberSpec members[] = {
      {"hidden_size", P::required},    {"num_hidden_layers", P::required}, {"num_attention_heads", P::required},
      {"intermediate_size", P::required}, {"hidden_act", P::required},    {"layer_norm_eps", P::required},
      {"image_size", P::required},     {"patch_size", P::required},        {"num_channels", P::required},
      {"qkv_bias", P::required}};
  ViTConfig out;
  read_record(src, {"ViTConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.hidden_size = read_usize(src); break;
      case 1: out.num_hidden_layers = read_usize(src); break;
      case 2: out.num_attention_heads = read_usize(src); break;
      case 3: out.intermediate_size = read_usize(src); break;
      case 4: out.hidden_act = Reader<velumi::ml::ActivationFunction>::read(src); break;
      case 5: out.layer_norm_eps = read_f64(src); break;
      case 6: out.image_size = read_usize(src); break;
      case 7: out.patch_size = read_usize(src); break;
      case 8: out.num_channels = read_usize(src); break;
      case 9: out.qkv_bias = read_bool(src); break;
    }
  });
  return out;
}

// Takes the name either as a plain string, "gelu", or as an object with the name as its key and
// null as its value, {"gelu": null}. Both forms go through `select`, so they choose alike.
BertHiddenAct velumi::json::Reader<BertHiddenAct>::read(Source& src) {
  auto select = [](std::string_view name) { return name == "gelu" ? BertHiddenAct::Gelu : BertHiddenAct::GeluTanh; };
  // Peeking leaves the value in place, so the branch chosen can still read it from its start.
  const auto kind = src.peek();
  if (kind == Source::Kind::string) return select(src.read_string());
  if (kind != Source::Kind::object) src.fail_not_variant();
  // The calls follow the text of the object: key, colon, null, closing brace. Leaving one out
  // would put the source at the wrong place for the next member.
  const BertHiddenAct act = select(src.begin_variant());
  src.read_colon();
  read_null(src);
  src.end_variant();
  return act;
}

BertConfig velumi::json::Reader<BertConfig>::read(Source& src) {
  using P = Presence;
  static constexpr MemberSpec members[] = {
      {"vocab_size", P::required},          {"hidden_size", P::required},
      {"num_hidden_layers", P::required},   {"num_attention_heads", P::required},
      {"intermediate_size", P::required},   {"hidden_act", P::required},
      {"hidden_dropout_prob", P::required}, {"attention_probs_dropout_prob", P::required},
      {"max_position_embeddings", P::required}, {"type_vocab_size", P::required},
      {"layer_norm_eps", P::required},      {"pad_token_id", P::optional}};
  BertConfig out;
  read_record(src, {"BertConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.vocab_size = read_usize(src); break;
      case 1: out.hidden_size = read_usize(src); break;
      case 2: out.num_hidden_layers = read_usize(src); break;
      case 3: out.num_attention_heads = read_usize(src); break;
      case 4: out.intermediate_size = read_usize(src); break;
      case 5: out.hidden_act = Reader<BertHiddenAct>::read(src); break;
      case 6: out.hidden_dropout_prob = read_f64(src); break;
      case 7: out.attention_probs_dropout_prob = read_f64(src); break;
      case 8: out.max_position_embeddings = read_usize(src); break;
      case 9: out.type_vocab_size = read_usize(src); break;
      case 10: out.layer_norm_eps = read_f64(src); break;
      // The member may be missing or null, and both leave the field empty. `BertTextDecoder::load`
      // puts 0 in its place, so the empty state has to survive reading.
      case 11: out.pad_token_id = read_optional(src, [&] { return read_u32(src); }); break;
    }
  });
  return out;
}

VisionEncoderDecoderConfig velumi::json::Reader<VisionEncoderDecoderConfig>::read(Source& src) {
  using P = Presence;
  // This `pad_token_id` is required and separate from the optional one inside `decoder`. Nothing
  // here compares the two.
  static constexpr MemberSpec members[] = {
      {"decoder_start_token_id", P::required}, {"eos_token_id", P::required}, {"pad_token_id", P::required},
      {"max_length", P::required},             {"encoder", P::required},      {"decoder", P::required}};
  VisionEncoderDecoderConfig out;
  read_record(src, {"VisionEncoderDecoderConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.decoder_start_token_id = read_u32(src); break;
      case 1: out.eos_token_id = read_u32(src); break;
      case 2: out.pad_token_id = read_u32(src); break;
      case 3: out.max_length = read_usize(src); break;
      // The nested reader consumes the whole encoder object from the same source, so the record
      // continues with the member after it.
      case 4: out.encoder = Reader<ViTConfig>::read(src); break;
      case 5: out.decoder = Reader<BertConfig>::read(src); break;
    }
  });
  return out;
}
