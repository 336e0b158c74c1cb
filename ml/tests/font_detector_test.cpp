// The font classifier: decoding its 6162 output columns, the label file,
// crop preparation, the five architectures' weight trees, the residual
// network against PyTorch (ref/font_resnet_ref.py), and classification
// from the model files with its timing event.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/log/log.h"
#include "base/tests/missing_environment.h"
#include "base/tests/peak_memory.h"
#include "base/tests/scratch_dir.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/trace.h"
#include "ml/font_detector/font_detector.h"
#include "ml/font_detector/font_detector_model.h"
#include "ml/font_detector/preprocess.h"
#include "ml/font_detector/testing/synthetic_font_detector.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/tests/support/torch_reference.h"
#include "runtime/hf_cache.h"

namespace velumi::ml::font_detector {
namespace {

using core::TextDirection;
using ml::testing::TempHfCache;

// Tests the classifier from its plain functions up to the whole detector. Decoding is checked on
// hand-made rows that start from this zero row and change a few columns: 6150 font logits come
// first, then 12 style columns. Labels, crops and weight trees are checked next, each without
// running a network. The last tests load models from a temporary cache, and the FontDetectorFiles
// tests share one such cache, built once for the suite, because writing a ResNet50 is slow to
// repeat.
std::vector<float> zero_row() { return std::vector<float>(kOutputColumnCount, 0.0f); }

// The fields vary with the index so that a mixed-up entry shows: odd indices have the language
// "ja", multiples of 3 have the serif flag. Entry 3 is {"font-3", "ja", true}, entry 4 is
// {"font-4", none, false}.
std::vector<FontLabelEntry> numbered_labels(std::size_t count) {
  std::vector<FontLabelEntry> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({fmt::format("font-{}", i), i % 2 ? std::optional<std::string>("ja") : std::nullopt, i % 3 == 0});
  return out;
}

TEST(FontDecoding, StyleColumns) {
  // All style columns 0 (the sequential network's): σ = 0.5 everywhere.
  const core::FontPrediction zeros = decode_font_outputs(zero_row(), 10, 1, {});
  // Columns 6150 and 6151 compete for horizontal and vertical; a tie goes to horizontal.
  EXPECT_EQ(zeros.direction, TextDirection::horizontal);
  // 0.5 · 255 = 127.5, which rounds up to 128.
  EXPECT_EQ(zeros.text_color, (core::Rgb{128, 128, 128}));
  EXPECT_EQ(zeros.stroke_color, (core::Rgb{128, 128, 128}));
  // Sizes come as a fraction of the crop's width: 0.5 · 10 = 5 pixels.
  EXPECT_EQ(zeros.font_size_px, 5.0f);
  EXPECT_EQ(zeros.stroke_width_px, 5.0f);
  // The line height is 1 plus the gap between lines over the font size, here 1 + 5 / 5 = 2.
  EXPECT_EQ(zeros.line_height, 2.0f);
  EXPECT_EQ(zeros.angle_deg, 0.0f);

  struct Row {
    const char* what;
    // Pairs of column and value, written over a zero row; columns not listed keep σ = 0.5.
    std::vector<std::pair<std::size_t, float>> columns;
    std::uint32_t width;
    core::FontPrediction expected;  // style members only
  };
  auto style = [](TextDirection direction, core::Rgb text, core::Rgb stroke, float size, float stroke_width,
                  float line_height, float angle) {
    core::FontPrediction p;
    p.direction = direction, p.text_color = text, p.stroke_color = stroke, p.font_size_px = size;
    p.stroke_width_px = stroke_width, p.line_height = line_height, p.angle_deg = angle;
    return p;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const core::Rgb grey{128, 128, 128};
  // In the first row the font size is 0, so no ratio can be formed and the line height falls back
  // to 1.2. A NaN direction loses the comparison and stays horizontal, while a NaN colour becomes
  // 255. Among the colours, 0.1 gives σ ≈ 0.525, so 133.9 → 134, and -1 gives 0.269, so 68.6 → 69.
  // In the narrow crop the gap is 3 and the size 1.5: 1 + 3 / 1.5 = 3. The angle column maps σ = 1
  // to 90 degrees and 0.5 to 0.
  const Row rows[] = {
      {"σ underflows to 0", {{6155, -200.0f}}, 10, style(TextDirection::horizontal, grey, grey, 0, 5, 1.2f, 0)},
      {"vertical", {{6151, 0.5f}, {6150, 0.25f}}, 10, style(TextDirection::vertical, grey, grey, 5, 5, 2, 0)},
      {"NaN direction", {{6151, nan}}, 10, style(TextDirection::horizontal, grey, grey, 5, 5, 2, 0)},
      {"colours", {{6152, 30.0f}, {6153, -30.0f}, {6154, 0.1f}, {6157, nan}, {6158, -1.0f}, {6159, 4.0f}}, 10,
       style(TextDirection::horizontal, {255, 0, 134}, {255, 69, 250}, 5, 5, 2, 0)},
      {"a 3-pixel-wide crop", {{6160, 200.0f}}, 3, style(TextDirection::horizontal, grey, grey, 1.5f, 1.5f, 3, 0)},
      {"angle", {{6161, 100.0f}}, 10, style(TextDirection::horizontal, grey, grey, 5, 5, 2, 90)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<float> values = zero_row();
    for (auto [column, value] : row.columns) values[column] = value;
    // Asking for 0 fonts with no labels leaves both font lists empty, so the row tests the style
    // columns alone.
    core::FontPrediction p = decode_font_outputs(values, row.width, 0, {});
    EXPECT_TRUE(p.top_fonts.empty() && p.named_fonts.empty());
    EXPECT_EQ(p.direction, row.expected.direction);
    EXPECT_EQ(p.text_color, row.expected.text_color);
    EXPECT_EQ(p.stroke_color, row.expected.stroke_color);
    EXPECT_FLOAT_EQ(p.font_size_px, row.expected.font_size_px);
    EXPECT_FLOAT_EQ(p.stroke_width_px, row.expected.stroke_width_px);
    EXPECT_FLOAT_EQ(p.line_height, row.expected.line_height);
    EXPECT_FLOAT_EQ(p.angle_deg, row.expected.angle_deg);
  }
}

TEST(FontDecoding, TopFontsAndNames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> row = zero_row();
  row[0] = nan;  // never first
  row[7] = 3.0f;
  row[4] = 3.0f;  // the same logit: the lower class first
  // The last font class; column 6150 already belongs to the style part.
  row[6149] = 2.0f;
  // Six labels cover classes 0 to 5, so of the classes raised above only 4 has a name.
  const auto names = numbered_labels(6);

  core::FontPrediction one = decode_font_outputs(row, 8, 1, names);
  ASSERT_EQ(one.top_fonts.size(), 1u);
  EXPECT_EQ(one.top_fonts[0].index, 4u);
  ASSERT_EQ(one.named_fonts.size(), 1u);
  // The name, language and serif flag come from label 4, the score from the ranking.
  EXPECT_EQ(one.named_fonts[0], (core::NamedFontPrediction{4, "font-4", std::nullopt, one.top_fonts[0].score, false}));

  core::FontPrediction three = decode_font_outputs(row, 8, 3, names);
  ASSERT_EQ(three.top_fonts.size(), 3u);
  EXPECT_EQ(three.top_fonts[1].index, 7u);
  EXPECT_EQ(three.top_fonts[2].index, 6149u);
  // Of the 6150 classes one is NaN, two hold 3, one holds 2 and 6146 hold 0. With the maximum 3
  // subtracted, the terms are 2 · e^0, e^-1 and 6146 · e^-3, the sum used below.
  EXPECT_EQ(three.top_fonts[0].score, three.top_fonts[1].score);
  // The NaN logit stays out of the normalising sum as out of the maximum.
  EXPECT_FLOAT_EQ(three.top_fonts[0].score,
                  static_cast<float>(std::exp(0.0) / (2 + std::exp(-1.0) + 6146 * std::exp(-3.0))));
  // Classes 7 and 6149 have no label: they are ranked, not named.
  ASSERT_EQ(three.named_fonts.size(), 1u);
  EXPECT_EQ(three.named_fonts[0].index, 4u);

  // Without NaN the probabilities are a softmax: all of them sum to 1.
  std::vector<float> clean = zero_row();
  clean[7] = 3.0f;
  clean[100] = -5.0f;
  // A count above the number of classes is cut down to it, so this returns the complete ranking.
  core::FontPrediction all = decode_font_outputs(clean, 8, 100000, {});
  ASSERT_EQ(all.top_fonts.size(), kFontClassCount);
  // Summed in double, so that adding 6150 small scores brings little rounding of its own.
  double sum = 0;
  for (const auto& top : all.top_fonts) sum += top.score;
  EXPECT_NEAR(sum, 1.0, 1e-4);
  EXPECT_EQ(all.top_fonts.front().index, 7u);
  EXPECT_EQ(all.top_fonts[1].index, 0u);  // equal logits in class order
  // -5 is the one logit below 0, so class 100 comes last.
  EXPECT_EQ(all.top_fonts.back().index, 100u);
  EXPECT_FLOAT_EQ(all.top_fonts.front().score, static_cast<float>(std::exp(3.0) / (6148 + std::exp(3.0) + std::exp(-5.0))));

  // With NaN in the list it only fills the last free place.
  core::FontPrediction with_nan = decode_font_outputs(row, 8, kFontClassCount, {});
  EXPECT_EQ(with_nan.top_fonts.back().index, 0u);
  // A count of 0 is allowed and gives an empty list.
  EXPECT_EQ(decode_font_outputs(row, 8, 0, names).top_fonts.size(), 0u);

  // Named predictions skip classes beyond the labels, keep the order.
  const std::vector<core::TopFont> tops = {{5, 0.5f}, {6, 0.25f}, {1, 0.125f}};
  const auto named = named_font_predictions(tops, names);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], (core::NamedFontPrediction{5, "font-5", "ja", 0.5f, false}));
  EXPECT_EQ(named[1], (core::NamedFontPrediction{1, "font-1", "ja", 0.125f, false}));
  EXPECT_TRUE(named_font_predictions({}, names).empty());
}

TEST(FontLabels, FileFormsAndErrors) {
  ScratchDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    // Binary mode writes the text byte for byte, which the column numbers and the invalid byte
    // below depend on. The temporary stream closes at the end of the statement, so the file is
    // complete when the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  // The entries mix objects and arrays, and both forms must end in the same struct.
  auto loaded = load_font_labels(write("labels.json", testing::synthetic_font_labels(7)));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 7u);
  EXPECT_EQ((*loaded)[0], (FontLabelEntry{"font-0.ttf", "ja", true}));
  EXPECT_EQ((*loaded)[1], (FontLabelEntry{"font-1.ttf", std::nullopt, false}));  // array form, null
  EXPECT_EQ((*loaded)[2], (FontLabelEntry{"font-2.ttf", std::nullopt, true}));   // no language member
  EXPECT_EQ((*loaded)[3], (FontLabelEntry{"font-3.ttf", "ja", false}));

  // The column in the message is where the entry closes: the `}` is character 14 of this text, and
  // the inner `]` of the next one is character 12.
  const auto no_serif = write("no-serif.json", R"([{"path": "a"}])");
  const auto short_array = write("short.json", R"([["a", null]])");
  // A lone 0xE9 followed by a quote is not valid UTF-8. It is reported as a failed read, before
  // any JSON is parsed.
  const auto not_utf8 = write("latin1.json", "[\"caf\xe9\"]");
  const auto missing = dir.path() / "missing.json";
  const std::pair<std::filesystem::path, std::string> rows[] = {
      {no_serif, "Failed to parse labels file " + no_serif.string() + ": [0]: missing field `serif` at line 1 column 14"},
      {short_array, "Failed to parse labels file " + short_array.string() +
                        ": [0]: invalid length 2, expected struct FontLabelEntry with 3 elements at line 1 column 12"},
      {not_utf8, "Failed to read labels file " + not_utf8.string() + ": stream did not contain valid UTF-8"},
      {missing, "Failed to read labels file " + missing.string() + ": No such file or directory"},
  };
  for (const auto& [path, error] : rows) {
    auto failed = load_font_labels(path);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().to_string(), error);
  }
}

TEST(FontCrops, StretchedToTheSquareInput) {
  // Fills the buffer with one byte value. The width is widened to size_t first, so the product is
  // not computed in 32 bits.
  auto crop = [](std::uint32_t w, std::uint32_t h, image::PixelFormat format, std::uint8_t value) {
    return image::DecodedImage{w, h, format, std::vector<std::uint8_t>(std::size_t{w} * h * format.bytes_per_pixel(), value)};
  };
  // 30×200 becomes 512×512, so the aspect ratio is not kept. A uniform crop stays uniform when
  // resized, which is why the values can be compared exactly: 255 maps to 1 and 0 to 0, with no
  // mean subtracted.
  auto white = preprocess_font_crop(512, crop(30, 200, image::kRgb8, 255));
  ASSERT_TRUE(white) << white.error().to_string();
  EXPECT_EQ(white->sizes(), (at::IntArrayRef{3, 512, 512}));
  EXPECT_EQ(white->scalar_type(), at::kFloat);
  EXPECT_TRUE(at::all(*white == 1.0f).item<bool>());
  auto black = preprocess_font_crop(105, crop(40, 3, image::kRgba8, 0));
  ASSERT_TRUE(black);
  EXPECT_EQ(black->sizes(), (at::IntArrayRef{3, 105, 105}));
  EXPECT_TRUE(at::all(*black == 0.0f).item<bool>());

  // Grey: three equal planes.
  image::DecodedImage grey = crop(7, 5, image::kGrey8, 0);
  // 35 pixels reach 34 · 7 = 238, so the ramp does not wrap around.
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto planes = preprocess_font_crop(16, grey);
  ASSERT_TRUE(planes);
  EXPECT_TRUE(at::equal((*planes)[0], (*planes)[1]));
  EXPECT_TRUE(at::equal((*planes)[0], (*planes)[2]));
  // Guards the two checks above: equal planes would prove little if the result were flat.
  EXPECT_GT((*planes)[0].max().item<float>(), (*planes)[0].min().item<float>());

  // Alpha plays no part: a transparent red crop is red.
  auto transparent = preprocess_font_crop(8, image::DecodedImage{1, 1, image::kRgba8, {255, 0, 0, 0}});
  ASSERT_TRUE(transparent);
  // The first select picks row 3 and the second column 3, which leaves the three channels of one
  // pixel.
  EXPECT_TRUE(at::equal(transparent->select(1, 3).select(1, 3), at::tensor({1.0f, 0.0f, 0.0f})));
}

// 16-bit and float crops are resized at their own depth, then narrowed: two
// samples that narrow to 0 and 1 average to a sample that narrows to 0, and
// an HDR 2.0 beside 0.0 averages to full white.
TEST(FontCrops, WideSamplesAreResizedBeforeNarrowing) {
  // Copies the samples in the machine's own byte order, the layout of a wide crop's pixel buffer.
  auto bytes_of = [](const auto& samples) {
    std::vector<std::uint8_t> bytes(sizeof samples);
    std::memcpy(bytes.data(), &samples, sizeof samples);
    return bytes;
  };
  // Two pixels shrink to one. In the RGBA case red averages 0 and 256 to 128, which narrows to 0;
  // blue averages 0 and 65535 to the middle, 128 of 255. Green stays full although the left
  // pixel's alpha is 0, so alpha does not weight the average. For floats, clamping 2.0 before the
  // resize would give 0.5 and not 1.
  const struct {
    const char* what;
    image::DecodedImage crop;
    float expected[3];
  } cases[] = {
      {"grey 16-bit", {2, 1, {image::ColorLayout::grey, image::ChannelType::u16}, bytes_of(std::array<std::uint16_t, 2>{0, 256})},
       {0.0f, 0.0f, 0.0f}},
      {"RGBA 16-bit, alpha dropped",
       {2, 1, {image::ColorLayout::rgba, image::ChannelType::u16},
        bytes_of(std::array<std::uint16_t, 8>{0, 65535, 0, 0, 256, 65535, 65535, 65535})},
       {0.0f, 1.0f, 128 / 255.0f}},
      {"grey float", {2, 1, {image::ColorLayout::grey, image::ChannelType::f32}, bytes_of(std::array<float, 2>{2.0f, 0.0f})},
       {1.0f, 1.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pixel = preprocess_font_crop(1, c.crop);
    ASSERT_TRUE(pixel) << pixel.error().to_string();
    ASSERT_EQ(pixel->sizes(), (at::IntArrayRef{3, 1, 1}));
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_FLOAT_EQ((*pixel)[channel][0][0].item<float>(), c.expected[channel]) << "channel " << channel;
  }
}

std::vector<std::string> names_of(const std::vector<ml::testing::NamedShape>& specs) {
  std::vector<std::string> names;
  // Cuts off the prefix and the dot after it; the names passed in must begin with both.
  for (const auto& spec : specs) names.push_back(spec.name.substr(kWeightPrefix.size() + 1));
  return names;
}

TEST(FontNetwork, ArchitecturesReadTheirWeightTrees) {
  struct Row {
    FontBackboneKind kind;
    std::size_t blocks;
    std::vector<std::string> downsampled;  // stages whose block 0 has the pair
    std::int64_t fc_in;
  };
  // The blocks are the usual stage depths added up: 2+2+2+2 = 8, 3+4+6+3 = 16 for both 34 and 50,
  // 3+4+23+3 = 33. ResNet18 and 34 stay at 64 channels through layer1 and need no pair there; the
  // deeper two widen by four, which also makes the final layer's input 4 · 512 = 2048.
  const Row rows[] = {
      {FontBackboneKind::ResNet18, 8, {"layer2", "layer3", "layer4"}, 512},
      {FontBackboneKind::ResNet34, 16, {"layer2", "layer3", "layer4"}, 512},
      {FontBackboneKind::ResNet50, 16, {"layer1", "layer2", "layer3", "layer4"}, 2048},
      {FontBackboneKind::ResNet101, 33, {"layer1", "layer2", "layer3", "layer4"}, 2048},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    const auto specs = testing::font_detector_weight_specs(row.kind);
    const auto names = names_of(specs);
    std::size_t blocks = 0;
    std::vector<std::string> downsampled;
    for (const std::string& name : names) {
      // One match per block, since a block has one conv1. The stem's own `conv1.weight` has no dot
      // before it and is not counted.
      if (name.ends_with(".conv1.weight") && name.starts_with("layer")) ++blocks;
      if (name.ends_with("downsample.0.weight")) {
        EXPECT_TRUE(name.ends_with(".0.downsample.0.weight")) << name;
        // The first six characters are the stage, as in "layer2". Collecting them in order lets
        // the comparison below catch a stage that is missing, repeated or out of place.
        downsampled.push_back(name.substr(0, 6));
      }
    }
    EXPECT_EQ(blocks, row.blocks);
    EXPECT_EQ(downsampled, row.downsampled);
    EXPECT_EQ(names.front(), "conv1.weight");
    // The tree ends with the final layer's weight and then its bias. A linear weight reads outputs
    // by inputs, and the outputs are 6150 fonts plus 12 style columns.
    EXPECT_EQ(specs.back().shape, (Shape{6162}));
    EXPECT_EQ(specs[specs.size() - 2].shape, (Shape{6162, row.fc_in}));
  }

  // ResNet50's first block widens 64 → 256 at stride 1 through its pair;
  // without it the file does not load.
  const auto resnet50 = testing::font_detector_weight_specs(FontBackboneKind::ResNet50);
  const std::string pair = std::string(kWeightPrefix) + ".layer1.0.downsample.0.weight";
  auto spec = std::ranges::find(resnet50, pair, &ml::testing::NamedShape::name);
  ASSERT_NE(spec, resnet50.end());
  EXPECT_EQ(spec->shape, (Shape{256, 64, 1, 1}));
  // In this store the tensor named by `pair` cannot be found, so loading has to stop there. The
  // error gives the full name with its prefix, as it stands in the file.
  auto store = WeightStore(std::make_shared<ml::testing::EditedWeights>(pair), DType::f32, ComputeDevice::cpu());
  auto missing = FontDetectorModel::load(store.at(kWeightPrefix), FontBackboneKind::ResNet50);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "cannot find tensor `" + pair + "`");

  // The sequential network's 600 MB of weights are named without being made.
  const auto sequential = testing::font_detector_weight_specs(FontBackboneKind::Sequential105);
  std::vector<std::string> modules;
  for (const std::string& name : names_of(sequential))
    if (name.ends_with(".weight")) modules.push_back(name.substr(0, name.find('.')));
  // Modules are numbered by their place in the sequence; the gaps are places that hold no weights.
  EXPECT_EQ(modules, (std::vector<std::string>{"0", "1", "4", "5", "8", "9", "10", "14", "16", "18"}));
  EXPECT_EQ(sequential.front().shape, (Shape{64, 3, 11, 11}));
  auto fc14 = std::ranges::find(sequential, std::string(kWeightPrefix) + ".14.weight", &ml::testing::NamedShape::name);
  ASSERT_NE(fc14, sequential.end());
  EXPECT_EQ(fc14->shape, (Shape{4096, 36864}));
  // No style columns here, which is why pad_font_outputs exists.
  EXPECT_EQ(sequential.back().shape, (Shape{6150}));
}

TEST(FontNetwork, OutputWidthAndMapSizes) {
  at::NoGradGuard no_grad;
  // 6150 columns (the sequential network's) gain 12 zero style columns.
  auto padded = pad_font_outputs(at::ones({3, 6150}));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->sizes(), (at::IntArrayRef{3, 6162}));
  EXPECT_TRUE(at::all(padded->narrow(1, 6150, 12) == 0).item<bool>());
  EXPECT_TRUE(at::all(padded->narrow(1, 0, 6150) == 1).item<bool>());
  // A row that already has the full width passes through unchanged.
  EXPECT_TRUE(pad_font_outputs(at::ones({2, 6162}))->equal(at::ones({2, 6162})));
  // Only the two known widths are accepted; 6000 is refused and not padded.
  auto odd = pad_font_outputs(at::ones({1, 6000}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "Unexpected output dimension from backbone: got 6000, expected 6162");

  // 512 pixels: 256 after the stem's convolution, 127 after the unpadded
  // pooling, 16 at layer4.
  auto recording = std::make_shared<ml::testing::RecordingWeights>(3);
  auto model = FontDetectorModel::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), FontBackboneKind::ResNet18);
  ASSERT_TRUE(model);
  TensorTrace trace;
  {
    // Tensors are collected while the guard lives, so it spans just this forward.
    TraceGuard guard(trace);
    auto out = model->forward(at::zeros({1, 3, 512, 512}), false);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->sizes(), (at::IntArrayRef{1, 6162}));
  }
  // Unpadded pooling gives (256 - 3) / 2 + 1 = 127, rounded down; with padding it would be 128.
  // The later stages come to 64, 32 and 16 either way, so only this check tells the two apart.
  EXPECT_EQ(trace.get("resnet.stem").sizes(), (at::IntArrayRef{1, 64, 127, 127}));
  EXPECT_EQ(trace.get("resnet.layer.2").sizes(), (at::IntArrayRef{1, 128, 64, 64}));
  EXPECT_EQ(trace.get("resnet.layer.4").sizes(), (at::IntArrayRef{1, 512, 16, 16}));
}

// A ResNet50 classifier in a temporary cache for the tests below.
class FontDetectorFiles : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. gtest makes a new fixture object for each test, so
  // the cache has to be static to be shared. Files that a test adds stay visible to the tests
  // after it and need names of their own.
  static void SetUpTestSuite() {
    cache_ = new TempHfCache(TempHfCache::create().value());
    ASSERT_TRUE(testing::add_synthetic_font_detector(*cache_, FontBackboneKind::ResNet50, 11, 100));
  }
  static void TearDownTestSuite() {
    delete cache_;
    cache_ = nullptr;
  }
  // Finds a model file the same way the cache stores it, by repository and file name.
  static std::filesystem::path file(std::string_view name) {
    return runtime::find_cached_hf_file(cache_->cache_dir(), kRepository, name).value();
  }

  static TempHfCache* cache_;
};

TempHfCache* FontDetectorFiles::cache_ = nullptr;

TEST_F(FontDetectorFiles, ResNet50MatchesPyTorch) {
  at::NoGradGuard no_grad;
  auto model = build_font_detector_model(file(kWeightsFile), ComputeDevice::cpu(), DType::f32, FontBackboneKind::ResNet50);
  ASSERT_TRUE(model) << model.error().to_string();
  const at::Tensor x = ml::testing::synthetic_tensor({"input", {2, 3, 64, 64}}, 4, 0.5f) + 0.5;
  TensorTrace trace;
  at::Tensor out;
  {
    TraceGuard guard(trace);
    out = (*model)->forward(x, false).value();
  }
  // 64 → 32 after the convolution, then (32 - 3) / 2 + 1 = 15, rounded down. From there 15 → 8 → 4
  // → 2 at layer4.
  EXPECT_EQ(trace.get("resnet.stem").sizes(), (at::IntArrayRef{2, 64, 15, 15}));
  const at::Tensor layer4 = trace.get("resnet.layer.4");
  EXPECT_EQ(layer4.sizes(), (at::IntArrayRef{2, 2048, 2, 2}));

  // The skip comes after the shape checks, so those still run on a machine without PyTorch.
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  const auto input = cache_->cache_dir() / "font_input.safetensors";
  ASSERT_TRUE(ml::testing::write_safetensors(input, {ml::testing::tensor_bytes("input", x)}));
  auto reference = ml::testing::run_reference("font_resnet_ref.py", {file(kWeightsFile).string(), "50", input.string()},
                                              cache_->cache_dir() / "font_reference.safetensors");
  ASSERT_TRUE(reference);
  // The map before the final layer is compared first: if it agrees and the output does not, the
  // difference arose after layer4.
  ml::testing::expect_close(*reference, "layer4_unpadded", layer4);
  ml::testing::expect_close(*reference, "out_unpadded", out);
  // The padded pooling of the usual ResNet gives other scores.
  EXPECT_GT(ml::testing::relative_difference(ml::testing::reference_tensor(*reference, "out_padded"), out), 1e-3);
}

TEST_F(FontDetectorFiles, ClassificationFromModelFiles) {
  auto capture = std::make_shared<log::CaptureSink>();
  // Log records go to the capture sink while this guard is alive, which covers loading and the
  // calls below.
  log::SinkGuard sink(capture);
  auto loaded = FontDetector::load_on(cached_hf_files(cache_->cache_dir()), ComputeDevice::cpu(), FontBackboneKind::ResNet50);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->input_side(), 512u);
  EXPECT_EQ(loaded->labels().size(), 100u);
  // The default side is 512; 64 makes the forwards much cheaper, and the network takes either.
  const FontDetector detector = loaded->with_input_side(64);

  // No crops is not an error: the result is empty and no timing event is written.
  EXPECT_TRUE(detector.inference({}, 1).value().empty());
  EXPECT_TRUE(capture->records().empty());

  // 40 · 3 pixels of 3 bytes are 360 bytes; the 16-bit grey crop below has 3 · 40 samples of 2
  // bytes, 240.
  image::DecodedImage rgb{40, 3, image::kRgb8, std::vector<std::uint8_t>(360)};
  for (std::size_t i = 0; i < rgb.pixels.size(); ++i) rgb.pixels[i] = static_cast<std::uint8_t>(i * 13);
  image::DecodedImage grey16{3, 40, {image::ColorLayout::grey, image::ChannelType::u16}, std::vector<std::uint8_t>(240, 0x80)};
  // Crops of different shape and depth go in one call, since preparation brings them to a common
  // tensor size. The repeated first crop makes the order visible.
  const std::vector<image::DecodedImage> crops = {rgb, grey16, rgb};
  auto predictions = detector.inference(crops, 1);
  ASSERT_TRUE(predictions) << predictions.error().to_string();
  ASSERT_EQ(predictions->size(), 3u);
  EXPECT_EQ((*predictions)[0], (*predictions)[2]);  // crop order kept
  for (std::size_t i = 0; i < 3; ++i) {
    const core::FontPrediction& p = (*predictions)[i];
    ASSERT_EQ(p.top_fonts.size(), 1u);
    // The file has 100 labels, but the network ranks 6150 classes, so the top font may have no
    // name.
    EXPECT_EQ(p.named_fonts.size(), p.top_fonts[0].index < 100 ? 1u : 0u);
    // The size is σ times the crop's original width, and σ is at most 1; the resized width of 64
    // plays no part.
    EXPECT_LE(p.font_size_px, static_cast<float>(crops[i].width));
  }

  // One info event per call, fields in order.
  const auto records = capture->records();
  // One record for three crops, and none from the empty call before.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::info);
  EXPECT_EQ(records[0].target, "velumi_ml::font_detector");
  EXPECT_EQ(records[0].message, "font detector timings");
  std::vector<std::string> keys;
  for (const auto& field : records[0].fields) keys.push_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"images", "input_size", "preprocess_ms", "forward_ms", "postprocess_ms",
                                            "total_ms"}));
  EXPECT_EQ(records[0].fields[0].value, "3");
  EXPECT_EQ(records[0].fields[1].value, "64");

  // An empty crop is refused by its index; nothing is logged.
  auto refused = detector.inference(std::vector<image::DecodedImage>{rgb, image::DecodedImage{5, 0, image::kRgb8, {}}}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "font crop 1 is empty (5×0)");
  // Still the one record from the successful call.
  EXPECT_EQ(capture->records().size(), 1u);
}

// A page of many text blocks costs what one batch costs: the peak while 32
// crops are classified stays near the peak of one batch's 4, where one
// forward on all 32 would take eight times as much. Each batch's
// predictions are those of a call on that batch alone.
TEST_F(FontDetectorFiles, ManyCropsGoThroughInBatchesOfBoundedMemory) {
  auto loaded = FontDetector::load_on(cached_hf_files(cache_->cache_dir()), ComputeDevice::cpu(), FontBackboneKind::ResNet50);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const FontDetector detector = loaded->with_input_side(160);
  std::vector<image::DecodedImage> crops;
  // Eight full batches. The widths run upward from 48 and the pixel pattern changes with i, so
  // swapped predictions would not go unnoticed.
  for (std::size_t i = 0; i < 8 * kMaxBatchCrops; ++i) {
    image::DecodedImage crop{48 + static_cast<std::uint32_t>(i), 40, image::kRgb8, {}};
    crop.pixels.resize(std::size_t{crop.width} * crop.height * 3);
    for (std::size_t p = 0; p < crop.pixels.size(); ++p) crop.pixels[p] = static_cast<std::uint8_t>(p * (i + 3));
    crops.push_back(std::move(crop));
  }
  const std::span<const image::DecodedImage> all = crops;
  const auto first = all.first(kMaxBatchCrops), second = all.subspan(kMaxBatchCrops, kMaxBatchCrops);
  ASSERT_TRUE(detector.inference(first, 1));  // the weights' pages and the thread pool, once

  std::uint64_t one_batch = 0, many = 0;
  // Declared outside the blocks below so that the results outlive the measurements.
  Result<std::vector<core::FontPrediction>> alone, together;
  {
    // Each measurement has a block and a PeakMemory of its own, so the second starts afresh and
    // does not inherit the first one's peak.
    velumi::testing::PeakMemory peak;
    alone = detector.inference(second, 1);
    one_batch = peak.growth_bytes();
  }
  {
    velumi::testing::PeakMemory peak;
    together = detector.inference(all, 1);
    many = peak.growth_bytes();
  }
  ASSERT_TRUE(alone && together);
  ASSERT_EQ(together->size(), crops.size());
  // The second batch of the long call must equal the separate call exactly. That holds when the
  // long call cuts its batches at multiples of kMaxBatchCrops, so the same crops share a forward.
  EXPECT_EQ(std::vector(together->begin() + kMaxBatchCrops, together->begin() + 2 * kMaxBatchCrops), *alone);
  // Twice one batch plus 16 MiB leaves room for the longer result list and allocator noise, yet
  // stays far below the eightfold cost of a single forward.
  EXPECT_LT(many, 2 * one_batch + (16u << 20)) << "one batch: " << one_batch << " bytes";
}

TEST(FontDetectorLoading, ErrorsAndPackages) {
  auto cache = TempHfCache::create();
  ASSERT_TRUE(cache);
  // Loads anew on each call, so the same request can be repeated as the cache changes.
  auto load = [&] { return FontDetector::load_on(cached_hf_files(cache->cache_dir()), ComputeDevice::cpu(), FontBackboneKind::ResNet18); };
  // With an empty cache the weights are the first file found missing.
  auto nothing = load();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(),
            "HF model file `marrowen/glintpost-font-detection/glintpost-font-detection.safetensors` is not in the local cache");
  ASSERT_TRUE(testing::add_synthetic_font_detector(*cache, FontBackboneKind::ResNet18, 2, 3));
  // Replaces the valid labels with a single `[`, JSON that ends too early. The weights stay
  // intact, so the failure can only come from the labels.
  const auto labels = cache->add_file(kRepository, kLabelsFile, {'['}).value();
  auto broken = load();
  ASSERT_FALSE(broken);
  // message() is the outer text alone; to_string() would append the parser's reason, as in the
  // label tests above.
  EXPECT_EQ(broken.error().message(), "Failed to parse labels file " + labels.string());

  const auto packages = model_packages();
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].id, "model:font-detector:weights");
  EXPECT_EQ(packages[0].order, 140u);
  EXPECT_EQ(packages[0].file_name, "glintpost-font-detection.safetensors");
  EXPECT_EQ(packages[1].id, "model:font-detector:labels");
  EXPECT_EQ(packages[1].order, 141u);
  EXPECT_EQ(packages[1].file_name, "font-labels-ex.json");
  for (const auto& p : packages) {
    EXPECT_EQ(p.repository, "marrowen/glintpost-font-detection");
    // is_installed takes the root two levels above the cache directory. It looks for the file and
    // not at its content: the labels are still the broken `[` and count as installed.
    EXPECT_TRUE(is_installed(p, cache->cache_dir().parent_path().parent_path()));
  }
}

}  // namespace
}  // namespace velumi::ml::font_detector
