/*
 * Checks how JSON text becomes the encoder, decoder and preprocessor records of the manga OCR
 * model, and which message refuses text that does not fit. Two string constants hold a complete
 * encoder and an unfinished decoder; small helpers close the decoder, wrap both into a whole
 * config and splice in one change per case. The text then goes to parse_ok, whose record is
 * compared with expected values, or to expect_refused together with a piece of the expected error.
 * One test goes through a real file on disk, to pin the full error chain of the loader.
 */
#include "ml/manga_ocr/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ml/manga_ocr/preprocessor_config.h"
#include "ml/tests/config_expect.h"

namespace velumi::ml::manga_ocr {
namespace {

using testing::expect_refused;
using testing::parse_ok;

// Tests edit copies of this text by searching for the quoted gelu, for true and for 1e-12, so the
// first occurrence of each has to stay the value they mean to change.
const std::string kEncoder =
    R"({"hidden_size":768,"num_hidden_layers":12,"num_attention_heads":12,"intermediate_size":3072,)"
    R"("hidden_act":"gelu","layer_norm_eps":1e-12,"image_size":224,"patch_size":16,"num_channels":3,"qkv_bias":true})";
// Left without a closing brace and without hidden_act and pad_token_id, so that decoder() can
// append those two in whatever form a test needs.
const std::string kDecoderHead =
    R"({"vocab_size":6144,"hidden_size":768,"num_hidden_layers":2,"num_attention_heads":12,"intermediate_size":3072,)"
    R"("hidden_dropout_prob":0.1,"attention_probs_dropout_prob":0.1,"max_position_embeddings":300,)"
    R"("type_vocab_size":2,"layer_norm_eps":1e-12)";

// A non-empty extra has to begin with a comma, because it directly follows the last member of the
// head.
std::string decoder(std::string_view extra) { return kDecoderHead + std::string(extra) + "}"; }

// The doubled braces are fmt escapes for the literal outer braces. A non-empty extra has to end
// with a comma, since it sits between max_length and "encoder".
std::string file(std::string_view encoder, std::string_view decoder_text, std::string_view extra = "") {
  return fmt::format(R"({{"decoder_start_token_id":2,"eos_token_id":3,"pad_token_id":0,"max_length":300,{})"
                     R"("encoder":{},"decoder":{}}})",
                     extra, encoder, decoder_text);
}

TEST(VisionEncoderDecoderConfig, ReadsTheWholeFile) {
  auto c = parse_ok<VisionEncoderDecoderConfig>(file(kEncoder, decoder(R"(,"hidden_act":"gelu","pad_token_id":0)")));
  EXPECT_EQ(c.decoder_start_token_id, 2u);
  EXPECT_EQ(c.eos_token_id, 3u);
  EXPECT_EQ(c.max_length, 300u);
  EXPECT_EQ(c.encoder.hidden_size, 768u);
  // The same word "gelu" is read into two unrelated types: ActivationFunction for the encoder and
  // BertHiddenAct for the decoder.
  EXPECT_EQ(c.encoder.hidden_act, ActivationFunction{ActivationFunction::Kind::gelu});
  EXPECT_TRUE(c.encoder.qkv_bias);
  EXPECT_EQ(c.decoder.vocab_size, 6144u);
  EXPECT_EQ(c.decoder.hidden_act, BertHiddenAct::Gelu);
  EXPECT_EQ(c.decoder.pad_token_id, 0u);
}

TEST(BertConfig, HiddenActAndPadToken) {
  struct Row {
    std::string extra;
    BertHiddenAct act;
    std::optional<std::uint32_t> pad;
  };
  // Only the exact lower-case "gelu" gives Gelu; another case, an unknown name or an empty string
  // falls back to GeluTanh without an error. A null pad_token_id equals an absent one, and 6144 is
  // accepted although it is one past the last id of a 6144-word vocabulary, so parsing does no
  // range check there.
  std::vector<Row> rows = {
      {R"(,"hidden_act":"gelu")", BertHiddenAct::Gelu, std::nullopt},
      {R"(,"hidden_act":"GELU","pad_token_id":null)", BertHiddenAct::GeluTanh, std::nullopt},
      {R"(,"hidden_act":"gelu_new","pad_token_id":6144)", BertHiddenAct::GeluTanh, 6144},
      {R"(,"hidden_act":"relu")", BertHiddenAct::GeluTanh, std::nullopt},
      {R"(,"hidden_act":"")", BertHiddenAct::GeluTanh, std::nullopt},
      {R"(,"hidden_act":{"gelu":null})", BertHiddenAct::Gelu, std::nullopt},
      {R"(,"hidden_act":{"tanh":null})", BertHiddenAct::GeluTanh, std::nullopt},
  };
  for (const auto& row : rows) {
    auto c = parse_ok<BertConfig>(decoder(row.extra));
    EXPECT_EQ(c.hidden_act, row.act) << row.extra;
    EXPECT_EQ(c.pad_token_id, row.pad) << row.extra;
  }
  // The fallback covers names only: a number or null in place of the name is refused, and so is an
  // object whose value is not null. Unlike pad_token_id, hidden_act may not be left out.
  expect_refused<BertConfig>({
      {decoder(R"(,"hidden_act":1)"), "hidden_act"},
      {decoder(R"(,"hidden_act":null)"), "hidden_act"},
      {decoder(R"(,"hidden_act":{"gelu":1})"), "invalid type: integer `1`, expected unit"},
      {decoder(""), "missing field `hidden_act`"},
      // Twelve elements; the optional last one must still be there.
      {R"([1,2,3,4,5,"gelu",0.1,0.1,7,8,1e-12])", "invalid length 11, expected struct BertConfig with 12 elements"},
      {R"([1,2,3,4,5,"gelu",0.1,0.1,7,8,1e-12,null,0])", "trailing"},
  });
  // An explicit null fills the twelfth place, and the integer 1 is accepted for a floating-point
  // member.
  auto positional = parse_ok<BertConfig>(R"([1,2,3,4,5,"gelu",0.1,0.1,7,8,1,null])");
  EXPECT_EQ(positional.layer_norm_eps, 1.0);
  EXPECT_FALSE(positional.pad_token_id);
}

TEST(ViTConfig, HiddenActUsesTheActivationNames) {
  // The replaced stretch is 6 characters long, the quotes included, so act has to bring its own
  // quotes. Working on a copy leaves kEncoder intact for the other cases.
  auto with_act = [](std::string_view act) {
    std::string text = kEncoder;
    text.replace(text.find(R"("gelu")"), 6, act);
    return text;
  };
  EXPECT_EQ(parse_ok<ViTConfig>(with_act(R"("gelu_new")")).hidden_act.kind, ActivationFunction::Kind::newgelu);
  // Here an unknown name is an error, not a fallback as in BertConfig. "elu" fails differently
  // from "GELU": the name is known, but that variant carries a value which a bare string cannot
  // supply.
  expect_refused<ViTConfig>({
      {with_act(R"("GELU")"), "hidden_act: unknown variant `GELU`"},
      {with_act(R"("elu")"), "invalid type: unit variant, expected newtype variant"},
      {R"({"hidden_size":768})", "missing field `num_hidden_layers`"},
      {R"([768,12,12,3072,"gelu",1e-12,224,16,3])", "invalid length 9, expected struct ViTConfig with 10 elements"},
  });
  std::string qkv = kEncoder;
  qkv.replace(qkv.find("true"), 4, "1");
  expect_refused<ViTConfig>({{qkv, "qkv_bias: invalid type: integer `1`, expected a boolean"}});
  std::string eps = kEncoder;
  eps.replace(eps.find("1e-12"), 5, "1");
  EXPECT_EQ(parse_ok<ViTConfig>(eps).layer_norm_eps, 1.0);
}

TEST(VisionEncoderDecoderConfig, RefusedFiles) {
  const std::string dec = decoder(R"(,"hidden_act":"gelu")");
  // Of several absent members the message names just one: the first row also lacks encoder and
  // decoder, yet reports eos_token_id. A bad value is reported ahead of absent members, as with
  // 4294967296, which is one more than a u32 holds.
  expect_refused<VisionEncoderDecoderConfig>({
      {R"({"decoder_start_token_id":2,"pad_token_id":0,"max_length":300})", "missing field `eos_token_id`"},
      {R"({"decoder_start_token_id":2,"eos_token_id":3,"pad_token_id":0})",
       "missing field `max_length`"},
      {R"({"decoder_start_token_id":2,"eos_token_id":3,"pad_token_id":0,"max_length":300.0})",
       "max_length: invalid type: floating point `300.0`, expected usize"},
      {R"({"decoder_start_token_id":4294967296})", "expected u32"},
      {file(kEncoder, dec, R"("eos_token_id":3,)"), "duplicate field `eos_token_id`"},
      {R"([2,3,0,300])", "invalid length 4, expected struct VisionEncoderDecoderConfig with 6 elements"},
  });
  // The whole chain a loader reports, outer first.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("velumi-ocr-config-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = dir / "config.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(path, std::ios::binary) << R"({"decoder_start_token_id":2})";
  auto loaded = with_context(load_json_config<VisionEncoderDecoderConfig>(path), "failed to parse model config");
  ASSERT_FALSE(loaded);
  // Column 28 is the closing brace of the 28-character file, the point where the parser knows that
  // the member is absent.
  EXPECT_EQ(loaded.error().to_string(),
            fmt::format("failed to parse model config: failed to parse {}: missing field `eos_token_id` at line 1 "
                        "column 28",
                        path.string()));
  std::filesystem::remove_all(dir);
}

TEST(PreprocessorConfig, AllMembersRequired) {
  // do_rescale, rescale_factor and model_type are not among the five members of the record, so
  // they are skipped without an error.
  auto c = parse_ok<PreprocessorConfig>(
      R"({"size":224,"image_mean":[0.5,0.5,0.5],"image_std":[0.5,0.5,0.5],"do_resize":true,"do_normalize":true,)"
      R"("do_rescale":true,"rescale_factor":0.00392156862745098,"model_type":"vit"})");
  EXPECT_EQ(c.size, 224u);
  EXPECT_EQ(c.image_mean, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(parse_ok<PreprocessorConfig>(R"([224,[0,0,0],[1,1,1],false,true])").image_std,
            (std::array<float, 3>{1, 1, 1}));
  // size is a single integer here; the height and width object is refused.
  expect_refused<PreprocessorConfig>({
      {"{}", "missing field `size`"},
      {R"({"size":224,"image_mean":[0,0,0],"image_std":[1,1,1],"do_resize":true})", "missing field `do_normalize`"},
      {R"({"size":{"height":224,"width":224}})", "size: invalid type: map, expected u32"},
      {R"({"size":4294967296})", "expected u32"},
      {R"([224,[0,0,0],[1,1,1],true])", "invalid length 4, expected struct PreprocessorConfig with 5 elements"},
      {R"(224)", "expected struct PreprocessorConfig"},
  });
}

}  // namespace
}  // namespace velumi::ml::manga_ocr
