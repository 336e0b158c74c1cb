// The manga recogniser's networks and inference on synthetic weights: crop
// preprocessing, the decoder's load checks and activations, the encoder,
// decoder and greedy generation against PyTorch (ref/manga_ocr_ref.py),
// generation's step limits and batching, and inference from the model files.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <cstring>

#include "base/log/log.h"
#include "base/tests/missing_environment.h"
#include "ml/common/config/json_config.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/trace.h"
#include "ml/manga_ocr/bert_text_decoder.h"
#include "ml/manga_ocr/manga_ocr.h"
#include "ml/manga_ocr/manga_ocr_model.h"
#include "ml/manga_ocr/preprocess.h"
#include "ml/manga_ocr/testing/synthetic_manga_ocr.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/tests/support/torch_reference.h"
#include "runtime/hf_cache.h"

namespace velumi::ml::manga_ocr {
namespace {

using ml::testing::TempHfCache;
using testing::SyntheticMangaOcr;

// Nothing here checks the length: pixels must hold width · height · 3 bytes, row by row.
image::DecodedImage rgb8(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels) {
  return {width, height, image::kRgb8, pixels};
}

// A w × h RGB crop of a seeded pattern.
image::DecodedImage patterned_crop(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  // The braces widen width to size_t first, so the product is not computed in 32 bits.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
  // 101 is odd, so seeds less than 256 apart give different bytes at the same position. Seed 1
  // starts 101, 138, 175.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37 + seed * 101) % 256);
  return rgb8(width, height, pixels);
}

Result<at::Tensor> preprocess_on_cpu(const image::DecodedImage& crop, const PreprocessorConfig& config,
                              c10::ScalarType dtype = at::kFloat) {
  return preprocess_single_image(crop, config, c10::Device(c10::kCPU), dtype);
}

TEST(MangaOcrPreprocess, GreyResizeAndNormalisation) {
  // Resizing and normalisation are both off, so the first checks see the luma step alone. Later
  // parts copy this configuration and switch on the one step they test.
  const PreprocessorConfig plain{.size = 2, .image_mean = {}, .image_std = {1, 1, 1}, .do_resize = false,
                                 .do_normalize = false};
  // Luma of red, green, blue in all three channels, scaled by 1/255.
  auto x = preprocess_on_cpu(rgb8(3, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255}), plain);
  ASSERT_TRUE(x) << x.error().to_string();
  ASSERT_EQ(x->sizes(), (at::IntArrayRef{1, 3, 1, 3}));
  // The luma weights are 0.2126, 0.7152 and 0.0722, and the fraction is dropped: 255 · 0.7152 =
  // 182.4 gives 182. The expand reflects that the three channels carry the same grey.
  const at::Tensor expected = at::tensor({54.0f, 182.0f, 18.0f}).view({1, 1, 1, 3}).expand({1, 3, 1, 3}) / 255.0;
  EXPECT_TRUE(at::allclose(*x, expected, 0, 1e-7));

  // Rows and columns by min(n − 1, ⌊i·n/size⌋).
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::int64_t>> rows[] = {
      {{3, 2}, {0, 1}}, {{2, 4}, {0, 0, 1, 1}}, {{5, 3}, {0, 1, 3}}, {{1, 3}, {0, 0, 0}}, {{7, 7}, {0, 1, 2, 3, 4, 5, 6}}};
  // For example, 5 → 3 takes ⌊0⌋ = 0, ⌊5/3⌋ = 1 and ⌊10/3⌋ = 3.
  for (const auto& [sizes, indices] : rows)
    EXPECT_EQ(nearest_source_indices(sizes.first, sizes.second), indices) << sizes.first << " → " << sizes.second;
  PreprocessorConfig resize = plain;
  resize.do_resize = true;
  std::vector<std::uint8_t> column;  // one pixel a row: grey 10, 20, 30
  for (std::uint8_t v : {10, 20, 30}) column.insert(column.end(), {v, v, v});
  // The crop is 1 wide and 3 high and becomes 2×2 without keeping its proportions. Rows come from
  // ⌊0·3/2⌋ = 0 and ⌊1·3/2⌋ = 1, so grey 30 is not sampled, and the single column is read twice.
  auto resized = preprocess_on_cpu(rgb8(1, 3, column), resize);
  ASSERT_TRUE(resized);
  EXPECT_TRUE(at::allclose(*resized * 255.0, at::tensor({10.0f, 10.0f, 20.0f, 20.0f}).view({1, 1, 2, 2}).expand({1, 3, 2, 2}),
                           0, 1e-4));

  // A deviation of 0 or −0 leaves its channel undivided; the mean applies.
  PreprocessorConfig normalise = plain;
  normalise.do_normalize = true;
  normalise.image_mean = {0.5f, 0.25f, 0.0f};
  normalise.image_std = {0.5f, -0.0f, 0.0f};
  auto normalised = preprocess_on_cpu(rgb8(1, 1, {255, 255, 255}), normalise);
  ASSERT_TRUE(normalised);
  // White is 1.0 before normalisation: (1 − 0.5) / 0.5 = 1, then 1 − 0.25 = 0.75 and 1 − 0 = 1 for
  // the two undivided channels.
  EXPECT_TRUE(at::allclose(normalised->flatten(), at::tensor({1.0f, 0.75f, 1.0f}), 0, 1e-6));
  EXPECT_TRUE(at::isfinite(*normalised).all().item<bool>());

  // Alpha plays no part. 16-bit samples take the luma in 16 bits, then
  // narrow: ⌊117.65 · 257⌋ = 30236 → 118, where 8 bits give 117.
  image::DecodedImage rgba{1, 1, image::kRgba8, {200, 100, 50, 0}};
  auto from_rgb = preprocess_on_cpu(rgb8(1, 1, {200, 100, 50}), plain);
  auto from_rgba = preprocess_on_cpu(rgba, plain);
  ASSERT_TRUE(from_rgba);
  EXPECT_TRUE(at::equal(*from_rgba, *from_rgb));
  EXPECT_FLOAT_EQ(from_rgb->flatten()[0].item<float>() * 255.0f, 117.0f);
  image::DecodedImage rgb16{1, 1, {image::ColorLayout::rgb, image::ChannelType::u16}, std::vector<std::uint8_t>(6)};
  // Multiplying by 257 is the exact widening of an 8-bit sample, since 255 · 257 = 65535. The
  // picture is therefore the same as the 8-bit one, and a different result can come only from the
  // order of luma and narrowing.
  const std::uint16_t wide[3] = {200 * 257, 100 * 257, 50 * 257};
  // Pixels are stored as bytes, so the three 16-bit samples are copied in the machine's own byte
  // order.
  std::memcpy(rgb16.pixels.data(), wide, 6);
  auto from_rgb16 = preprocess_on_cpu(rgb16, plain);
  ASSERT_TRUE(from_rgb16);
  EXPECT_FLOAT_EQ(from_rgb16->flatten()[0].item<float>() * 255.0f, 118.0f);
  auto bf16 = preprocess_on_cpu(rgb8(1, 1, {200, 100, 50}), plain, at::kBFloat16);
  ASSERT_TRUE(bf16);
  EXPECT_EQ(bf16->scalar_type(), at::kBFloat16);

  // One zero side is enough to make a crop empty, and the message gives width before height.
  auto empty = preprocess_on_cpu(rgb8(0, 4, {}), plain);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "cannot recognise an empty crop (0×4)");
}

TEST(MangaOcrDecoder, LoadChecksAndActivations) {
  const SyntheticMangaOcr tiny;
  const auto specs = testing::manga_ocr_weight_specs(tiny.config());
  // Gives a tensor's place in the load order, or −1 for a name that is not in the list.
  auto index_of = [&](std::string_view name) {
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].name == name) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  // Every block reads its cross-attention before its self-attention; both
  // head biases are read.
  EXPECT_LT(index_of("decoder.bert.encoder.layer.1.crossattention.self.query.weight"),
            index_of("decoder.bert.encoder.layer.1.attention.self.query.weight"));
  EXPECT_EQ(specs.front().name, "encoder.embeddings.cls_token");
  EXPECT_EQ(specs.back().name, "decoder.cls.predictions.bias");
  EXPECT_GE(index_of("decoder.cls.predictions.decoder.bias"), 0);
  // 17 positions are the class token and 16 patches; 32 is the width of the encoder's states.
  EXPECT_EQ(specs[static_cast<std::size_t>(index_of("encoder.embeddings.position_embeddings"))].shape,
            (Shape{1, 17, 32}));

  // Loads a model whose backend can be told to lack one named tensor, with the other weights
  // synthesised to fit the configuration.
  auto load = [&](const VisionEncoderDecoderConfig& config, std::string missing = {}) {
    auto backend = std::make_shared<ml::testing::EditedWeights>(std::move(missing));
    return MangaOcrModel::load(config, WeightStore(backend, DType::f32, ComputeDevice::cpu()));
  };
  ASSERT_TRUE(load(tiny.config()));
  // The head has two bias tensors, and neither stands in for the other: a load lacking one must
  // fail and name it.
  for (const char* bias : {"decoder.cls.predictions.bias", "decoder.cls.predictions.decoder.bias"}) {
    auto missing = load(tiny.config(), bias);
    ASSERT_FALSE(missing) << bias;
    EXPECT_EQ(missing.error().to_string(), fmt::format("cannot find tensor `{}`", bias));
  }

  struct Row {
    std::optional<std::uint32_t> pad;
    std::uint64_t heads;
    std::string error;
  };
  // The vocabulary has 40 entries, so 39 is the last valid pad id and 40 the first refused. Having
  // no pad id is allowed. Zero heads must be caught as a configuration error, because the state
  // width is divided by the head count.
  const Row rows[] = {
      {40, 4, "pad_token_id 40 is outside of vocab"},
      {39, 4, ""},
      {std::nullopt, 4, ""},
      {0, 0, "num_attention_heads must be at least 1"},
  };
  for (const Row& row : rows) {
    SyntheticMangaOcr model = tiny;
    model.decoder_pad_token_id = row.pad;
    model.heads = row.heads;
    auto loaded = load(model.config());
    EXPECT_EQ(loaded ? "" : loaded.error().to_string(), row.error);
  }

  // "gelu" is the exact GELU; every other name the tanh form, never a ReLU.
  const at::Tensor x = at::tensor({1.0f, -1.0f});
  // At 1 the exact form is Φ(1) and at −1 it is −Φ(−1). The tanh form differs by about 1.5e-4,
  // well above the 1e-6 tolerance below, so the two cannot be confused, and a ReLU would give 0 at
  // −1.
  const at::Tensor exact = at::tensor({0.841344746f, -0.158655254f});
  const at::Tensor tanh = at::tensor({0.841191990f, -0.158808010f});
  for (const auto& [act, expected] : {std::pair{"gelu", exact}, std::pair{"gelu_new", tanh}, std::pair{"relu", tanh}}) {
    SyntheticMangaOcr model = tiny;
    model.decoder_act = act;
    EXPECT_TRUE(at::allclose(gelu(x, gelu_kind(model.config().decoder.hidden_act)), expected, 0, 1e-6)) << act;
  }
}

// One tiny recogniser in a temporary cache for the tests below.
class MangaOcrNetwork : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests share one set of files and build their own models from it,
  // so none of them may alter those files.
  static void SetUpTestSuite() {
    cache_ = new TempHfCache(TempHfCache::create().value());
    ASSERT_TRUE(testing::add_synthetic_manga_ocr(*cache_, SyntheticMangaOcr{}, 7));
  }
  static void TearDownTestSuite() {
    delete cache_;
    cache_ = nullptr;
  }

  static std::filesystem::path file(std::string_view name) {
    return runtime::find_cached_hf_file(cache_->cache_dir(), kRepository, name).value();
  }
  static WeightStore weights() {
    return WeightStore::open_safetensors(file(kWeightsFile), DType::f32, ComputeDevice::cpu()).value();
  }
  // Loads anew on each call. The weights stay the same whatever the settings say, so a test can
  // change limits or token ids and still compare the outputs.
  static MangaOcrModel model(const SyntheticMangaOcr& settings) {
    return MangaOcrModel::load(settings.config(), weights()).value();
  }
  // Three distinct crops as the encoder takes them.
  static at::Tensor pixels(std::int64_t batch = 3) {
    // 32×32 is the size the 17-row position table was made for; another size changes the patch
    // count.
    return ml::testing::synthetic_tensor({"pixels", {batch, 3, 32, 32}}, 5, 1.0f);
  }

  static TempHfCache* cache_;
};

// A static member that is not inline needs this definition outside the class.
TempHfCache* MangaOcrNetwork::cache_ = nullptr;

TEST_F(MangaOcrNetwork, EncoderDecoderAndGenerationMatchPyTorch) {
  at::NoGradGuard no_grad;
  const SyntheticMangaOcr settings;
  const MangaOcrModel net = model(settings);
  const at::Tensor x = pixels();
  // Row 0 is right-padded: two real tokens, then pad ids.
  const at::Tensor ids = at::tensor({2, 5, 0, 0, 0, 2, 9, 7, 12, 6}, at::kLong).view({2, 5});
  // 1 marks a real token and 0 padding. The zeros must cover exactly the pad positions of row 0
  // above.
  const at::Tensor mask = at::tensor({1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 1.f, 1.f, 1.f, 1.f}).view({2, 5});

  TensorTrace trace;
  at::Tensor states, logits;
  std::vector<TokenIds> generated;
  {
    // Tensors are recorded while the guard lives. The block ends it before the second decoder call
    // below, which would otherwise be traced as well.
    TraceGuard guard(trace);
    states = net.encode(x).value();
    // The encoder ran on three crops but there are two rows of ids, so the first two rows of
    // states are taken. The mask of ones leaves all 17 encoder positions visible.
    logits = net.decoder()
                 .forward(ids, at::zeros_like(ids), mask, states.narrow(0, 0, 2), at::ones({2, states.size(1)}))
                 .value();
    generated = net.generate(x).value();
  }
  EXPECT_EQ(states.sizes(), (at::IntArrayRef{3, 17, 32}));
  // Two rows, five positions, and one score for each of the 40 vocabulary entries.
  EXPECT_EQ(logits.sizes(), (at::IntArrayRef{2, 5, 40}));
  for (const char* name : {"encoder.embeddings", "encoder.layer.1", "encoder.out", "decoder.layer.1"})
    EXPECT_TRUE(trace.get(name).defined()) << name;

  // The logits at a row's last real token ignore what the padding holds.
  const at::Tensor other_pads = at::tensor({2, 5, 30, 31, 32, 2, 9, 7, 12, 6}, at::kLong).view({2, 5});
  // Leaving the encoder mask out must mean the same as the mask of ones used above, so the pad ids
  // are the one real difference between the two calls.
  const at::Tensor again = net.decoder()
                               .forward(other_pads, at::zeros_like(ids), mask, states.narrow(0, 0, 2), std::nullopt)
                               .value();
  // Position 1 of row 0 holds its last real token. Later positions are padding themselves, so
  // nothing is claimed about their scores.
  EXPECT_TRUE(at::allclose(again.select(1, 1).select(0, 0), logits.select(1, 1).select(0, 0), 1e-5, 1e-5));

  // The checks above run on any machine; those below need Python with PyTorch and are skipped
  // without it.
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  const auto input = cache_->cache_dir() / "manga_input.safetensors";
  // The ids are written as floats, which hold such small integers exactly.
  ASSERT_TRUE(ml::testing::write_safetensors(
      input, {ml::testing::tensor_bytes("pixel_values", x), ml::testing::tensor_bytes("input_ids", ids.to(at::kFloat)),
              ml::testing::tensor_bytes("attention_mask", mask)}));
  auto reference = ml::testing::run_reference("manga_ocr_ref.py",
                                              {file(kWeightsFile).string(), file(kConfigFile).string(), input.string()},
                                              cache_->cache_dir() / "manga_reference.safetensors");
  ASSERT_TRUE(reference);
  ml::testing::expect_close(*reference, "encoder", states);
  // The reference scores compared here come from the form that masks padding alone, without a
  // look-ahead mask.
  ml::testing::expect_close(*reference, "logits_padding", logits);
  // With two decoder layers the look-ahead mask changes even the last
  // position's scores: the comparison tells the two forms apart.
  const at::Tensor causal = ml::testing::reference_tensor(*reference, "logits_causal");
  EXPECT_GT(ml::testing::relative_difference(causal.select(1, 4), logits.select(1, 4)), 1e-3);

  const at::Tensor ids_theirs = ml::testing::reference_tensor(*reference, "ids_padding");
  ASSERT_EQ(ids_theirs.size(0), 3);
  for (std::int64_t b = 0; b < 3; ++b) {
    TokenIds expected;
    // The reference returns its rows as one rectangular float tensor. Negative entries fill up
    // rows that ended early and are dropped before the comparison.
    for (std::int64_t j = 0; j < ids_theirs.size(1); ++j)
      if (ids_theirs[b][j].item<float>() >= 0) expected.push_back(static_cast<std::uint32_t>(ids_theirs[b][j].item<float>()));
    EXPECT_EQ(generated[static_cast<std::size_t>(b)], expected) << "row " << b;
  }
}

TEST_F(MangaOcrNetwork, GenerationLimitsEndTokensAndBatches) {
  at::NoGradGuard no_grad;
  const at::Tensor x = pixels();
  // Builds a new model from the shared weights for the given settings. A failure is recorded with
  // EXPECT and gives an empty list, because ASSERT cannot be used in a lambda that returns a
  // value.
  auto generate = [&](const SyntheticMangaOcr& settings, const at::Tensor& input) {
    auto rows = model(settings).generate(input);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<TokenIds>{};
  };

  // The step limit: max_length, capped by the 24 rows of the position
  // table; an end token the head cannot produce never ends a row.
  struct Limit {
    std::uint64_t max_length;
    std::size_t length;
  };
  // A row is the start token plus one id per step: a limit of 0 leaves the start token alone and 5
  // gives 6 ids. 24 gives 25, and 60 is cut to the same 25.
  for (const Limit& limit : {Limit{0, 1}, Limit{5, 6}, Limit{24, 25}, Limit{60, 25}}) {
    SyntheticMangaOcr settings;
    settings.eos_token_id = 999;
    settings.max_length = limit.max_length;
    for (const TokenIds& row : generate(settings, x)) {
      ASSERT_EQ(row.size(), limit.length) << "max_length " << limit.max_length;
      // The start token, id 2, opens each row and is part of the returned ids.
      EXPECT_EQ(row.front(), 2u);
    }
  }

  // A row that yields the end token keeps it last and stops there; the
  // others go on with the ids they would have had.
  SyntheticMangaOcr open;
  open.eos_token_id = 999;
  open.max_length = 6;
  // The unbounded run is the yardstick: the later checks compare against these ids and not against
  // fixed numbers, so they do not depend on what the synthetic weights happen to produce.
  const std::vector<TokenIds> free_rows = generate(open, x);
  SyntheticMangaOcr ending = open;
  // Takes the third id of row 1 as the end token, which guarantees that at least this row stops
  // early. The same id may also turn up in the other rows.
  ending.eos_token_id = free_rows[1][2];
  const std::vector<TokenIds> ended = generate(ending, x);
  for (std::size_t b = 0; b < free_rows.size(); ++b) {
    TokenIds expected = {free_rows[b][0]};
    // Cuts the free row just after the first end token. The test reads the last id already taken,
    // so the end token itself is kept.
    for (std::size_t j = 1; j < free_rows[b].size() && expected.back() != ending.eos_token_id; ++j)
      expected.push_back(free_rows[b][j]);
    EXPECT_EQ(ended[b], expected) << "row " << b;
  }
  // At most 3 and not exactly 3, because the chosen id may already occur one step earlier.
  EXPECT_LE(ended[1].size(), 3u);

  // A crop decodes to the same ids alone as in a batch.
  for (std::int64_t b = 0; b < 3; ++b)
    EXPECT_EQ(generate(open, x.narrow(0, b, 1)).at(0), free_rows[static_cast<std::size_t>(b)]) << "row " << b;

  // An input whose patch count differs from the table is the engine's error.
  auto wrong = model(open).generate(ml::testing::synthetic_tensor({"p", {1, 3, 40, 40}}, 1, 1.0f));
  // The failure has to come back as an error value; an exception from the tensor library must not
  // leave generate.
  ASSERT_FALSE(wrong);
  // Only a fragment is matched, since the rest of the message is the library's own wording.
  EXPECT_NE(wrong.error().to_string().find("size of tensor"), std::string::npos) << wrong.error().to_string();
  // A batch of no crops is valid and gives no rows.
  EXPECT_TRUE(model(open).generate(at::zeros({0, 3, 32, 32})).value().empty());
}

TEST_F(MangaOcrNetwork, InferenceFromModelFiles) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard sink(capture);
  // Debug records are let through for this module alone, because the span messages checked at the
  // end are read from them.
  log::set_filter("info,velumi_ml::manga_ocr=debug");
  auto ocr = MangaOcr::load_on(cached_hf_files(cache_->cache_dir()), ComputeDevice::cpu());
  ASSERT_TRUE(ocr) << ocr.error().to_string();
  EXPECT_EQ(ocr->dtype(), DType::f32);
  EXPECT_EQ(ocr->preprocessor().size, 32u);

  EXPECT_TRUE(inference(*ocr, {}).value().empty());
  // With no crops the call returns before any step that logs. Loading has left no record either,
  // so the list at the end starts from nothing.
  EXPECT_TRUE(capture->records().empty());

  // Crops of any size and layout; an empty one reads "" in its place.
  image::DecodedImage grey{20, 50, image::kGrey8, std::vector<std::uint8_t>(1000, 90)};
  // The crops differ in size, and one is greyscale with one byte per pixel, 20 · 50 = 1000. The
  // empty crop stands second so that a shift of the later results would show.
  const std::vector<image::DecodedImage> crops = {patterned_crop(40, 12, 1), image::DecodedImage{0, 7, image::kRgb8, {}},
                                                  grey, patterned_crop(9, 31, 2)};
  auto texts = inference(*ocr, crops);
  // Debug output is turned off before post_process is called directly and a second inference runs.
  // Their records would otherwise mix with those of the first run.
  log::set_filter("info");
  ASSERT_TRUE(texts) << texts.error().to_string();
  ASSERT_EQ(texts->size(), 4u);
  EXPECT_EQ((*texts)[1], "");
  for (const std::string& text : *texts) {
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    // Cleaning text that was already cleaned must change nothing.
    EXPECT_EQ(post_process(text), text);  // already cleaned
  }
  // The same crop alone reads the same.
  auto alone = inference(*ocr, std::vector<image::DecodedImage>{grey});
  ASSERT_TRUE(alone);
  // The result does not depend on the other crops in the batch; the grey crop was third, hence
  // index 2.
  EXPECT_EQ(alone->at(0), (*texts)[2]);

  std::vector<std::string> spans;
  // Keeps this module's messages and leaves out the entries for single crops, so the list shows
  // the stages alone.
  for (const auto& record : capture->records())
    if (record.target == kLogTarget && record.message != "preprocess_single_image") spans.push_back(record.message);
  // Three crops remain after the empty one, so one forward pass serves them and post_process
  // appears three times. The enclosing inference span comes last because it is recorded when it
  // ends.
  EXPECT_EQ(spans, (std::vector<std::string>{"preprocess_images", "forward", "post_process", "post_process",
                                             "post_process", "inference"}));
}

// More crops than one batch holds, an empty one among them: every crop
// reads what it reads alone, in its place.
TEST_F(MangaOcrNetwork, ManyCropsGoThroughInBoundedBatchesInOrder) {
  auto ocr = MangaOcr::load_on(cached_hf_files(cache_->cache_dir()), ComputeDevice::cpu());
  ASSERT_TRUE(ocr) << ocr.error().to_string();
  std::vector<image::DecodedImage> crops;
  // Even without the empty crop, 2 · kMaxBatchCrops + 2 remain, so at least three batches are
  // needed. Widths grow by 3 and heights run between 14 and 20, so neighbouring crops differ in
  // size as well as content.
  for (std::uint32_t i = 0; i < 2 * kMaxBatchCrops + 3; ++i)
    crops.push_back(i == 5 ? image::DecodedImage{0, 7, image::kRgb8, {}} : patterned_crop(12 + 3 * i, 20 - i % 7, i));
  auto texts = inference(*ocr, crops);
  ASSERT_TRUE(texts) << texts.error().to_string();
  ASSERT_EQ(texts->size(), crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    // A span of one crop goes through the same entry point, so a difference can only come from
    // batching or from results put in the wrong place.
    auto alone = inference(*ocr, std::span(crops).subspan(i, 1));
    ASSERT_TRUE(alone);
    EXPECT_EQ((*texts)[i], alone->at(0)) << i;
  }
  EXPECT_EQ((*texts)[5], "");
}

// Adds the model files one at a time. Every stage repairs the previous failure, so each load gets
// one step further: missing config, unreadable config, bad JSON, incomplete preprocessor, and at
// last missing weights.
TEST(MangaOcrLoading, ConfigurationErrorChainsAndPackages) {
  auto cache = TempHfCache::create();
  ASSERT_TRUE(cache);
  const SyntheticMangaOcr tiny;
  // Stores text under a name in the cache and returns its path, which the expected messages quote.
  // Adding a name again replaces its content for the next load.
  auto add = [&](std::string_view name, std::string_view text) {
    return cache->add_file(kRepository, name, std::vector<std::uint8_t>(text.begin(), text.end())).value();
  };
  auto load = [&] { return MangaOcr::load_on(cached_hf_files(cache->cache_dir()), ComputeDevice::cpu()); };

  auto nothing = load();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "HF model file `brightfen/manga-ocr/config.json` is not in the local cache");

  // The byte 0xFF cannot occur in UTF-8. The escape ends before the brace, which is not a hex
  // digit.
  const auto config = add(kConfigFile, "\xff{}");
  add(kPreprocessorFile, "{}");
  add(kVocabFile, "[PAD]\n");
  add(kSpecialTokensFile, "{}");
  auto not_utf8 = load();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(),
            "failed to parse model config: failed to read " + config.string() + ": stream did not contain valid UTF-8");

  add(kConfigFile, tiny.config_json() + ",");
  auto trailing = load();
  ASSERT_FALSE(trailing);
  // Three links: what was being loaded, which file it came from, and the parser's own complaint.
  // The middle one must name the file.
  ASSERT_EQ(trailing.error().chain().size(), 3u);
  EXPECT_EQ(trailing.error().chain()[1], "failed to parse " + config.string());

  // Whitespace after the JSON value is accepted, unlike the comma before, so the load moves on to
  // the preprocessor.
  add(kConfigFile, tiny.config_json() + "\n\t \r\n");
  const auto preprocessor = add(kPreprocessorFile, R"({"size": 32})");
  auto missing_member = load();
  ASSERT_FALSE(missing_member);
  // The field is reported missing at the closing brace, the 12th character of the text, where the
  // parser knows that no more members follow.
  EXPECT_EQ(missing_member.error().to_string(), "failed to parse preprocessor config: failed to parse " +
                                                    preprocessor.string() + ": missing field `image_mean`" +
                                                    " at line 1 column 12");

  add(kPreprocessorFile, tiny.preprocessor_json());
  auto no_weights = load();
  // All four text files are now good, so the weights are the one thing left to miss.
  ASSERT_FALSE(no_weights);
  EXPECT_EQ(no_weights.error().to_string(),
            "HF model file `brightfen/manga-ocr/model.safetensors` is not in the local cache");

  const auto packages = model_packages();
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"model:manga-ocr:config", "config.json"},
      {"model:manga-ocr:preprocessor", "preprocessor_config.json"},
      {"model:manga-ocr:vocab", "vocab.txt"},
      {"model:manga-ocr:special-tokens", "special_tokens_map.json"},
      {"model:manga-ocr:weights", "model.safetensors"}};
  ASSERT_EQ(packages.size(), 5u);
  // The cache directory lies two levels below the data root, and is_installed expects the root.
  const auto data_root = cache->cache_dir().parent_path().parent_path();
  for (std::size_t i = 0; i < packages.size(); ++i) {
    EXPECT_EQ(packages[i].id, expected[i].first);
    EXPECT_EQ(packages[i].file_name, expected[i].second);
    // Orders run 200 to 204 in the sequence of the table above.
    EXPECT_EQ(packages[i].order, 200 + i);
    EXPECT_EQ(packages[i].repository, "brightfen/manga-ocr");
    EXPECT_TRUE(packages[i].model_package && packages[i].enabled && !packages[i].prepare_at_startup);
    // The first four packages match the files added during this test. The weights, at index 4,
    // were not added, so that package must count as not installed.
    EXPECT_EQ(is_installed(packages[i], data_root), i < 4) << packages[i].id;
  }
}

}  // namespace
}  // namespace velumi::ml::manga_ocr
