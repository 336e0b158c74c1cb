// The generative inpainting engine on tiny synthetic weights: the loading
// errors in their order, the device and dtype choice, how much of the
// schedule runs, what reaches the model, and that every pixel the mask
// leaves at 0 comes back bit for bit on the crop and the whole-image path.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ml/common/device/precision.h"
#include "ml/common/trace.h"
#include "ml/common/weights/weight_backend.h"
#include "ml/flux2_klein/flux2_klein.h"
#include "ml/flux2_klein/testing/synthetic_flux2.h"
#include "ml/flux2_klein/working_image.h"

namespace velumi::ml::flux2_klein {
namespace {

using image::DecodedImage;

// Answers the memory-pool attribute and counts trims; nothing else is used.
class TrimCountingDriver final : public CudaDriver {
 public:
  // `pools` is the answer to the memory-pool query: 1 for a device that has pools, 0 for one
  // without.
  explicit TrimCountingDriver(int pools) : pools_(pools) {}
  // An unscripted attribute gets an error instead of an invented value, so a test can't come to
  // rely on a made-up device property.
  Result<int> device_attribute(int attribute) override {
    if (attribute == 115) return pools_;
    return fail("attribute {} not scripted", attribute);
  }
  // This and the next calls fail because the simulated device has no memory or kernels behind it.
  // The successful run of the trim test completes all the same.
  Result<DeviceAddress> allocate(std::size_t, bool) override { return fail("not scripted"); }
  Result<void> free_async(DeviceAddress) override { return fail("not scripted"); }
  Result<KernelHandle> kernel(std::string_view, std::string_view, std::string_view) override {
    return fail("not scripted");
  }
  Result<void> set_function_attribute(KernelHandle, int, int) override { return fail("not scripted"); }
  Result<void> launch(KernelHandle, Dim3, Dim3, std::uint32_t, const void*) override { return fail("not scripted"); }
  // Counts the attempt before refusing it, so the test sees that a trim was asked for even though
  // it failed.
  Result<void> trim_memory_pool() override {
    ++trims;
    return fail("trim refused");  // a failing trim is dropped
  }
  int trims = 0;

 private:
  int pools_;
};

// A page of `format` whose pixels vary, so a copy is told from a redraw.
DecodedImage page(std::uint32_t width, std::uint32_t height, image::PixelFormat format = image::kRgb8) {
  DecodedImage image{width, height, format, {}};
  // Widening the width first keeps the product in 64 bits. The fill below gives bytes from 0 to
  // 250: index 1 gives 31, index 7 gives 218, and index 9 wraps round to 29.
  image.pixels.resize(std::size_t{width} * height * format.bytes_per_pixel());
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>((i * 31 + i / 7) % 251);
  return image;
}

// An 8-bit grey mask with `value` on columns x0…x1 and rows y0…y1 (inclusive).
DecodedImage box_mask(std::uint32_t width, std::uint32_t height, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                      std::uint32_t y1, std::uint8_t value = 255) {
  // Starts at 0, meaning "keep", and the corners are inclusive: (10, 8) to (20, 14) paints 11 × 7
  // = 77 pixels. The box must lie within the image, as no bounds are checked. A `value` of 0
  // yields an empty mask.
  DecodedImage mask{width, height, image::kGrey8, std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
  for (std::uint32_t y = y0; y <= y1; ++y)
    for (std::uint32_t x = x0; x <= x1; ++x) mask.pixels[std::size_t{y} * width + x] = value;
  return mask;
}

// Pixels (of two images in one layout) that differ where the mask is 0, and
// where it is not.
std::pair<std::size_t, std::size_t> differing(const DecodedImage& a, const DecodedImage& b, const DecodedImage& mask) {
  // Both images need the same size and format, and the mask one byte per pixel at that size. A
  // pixel counts once however many of its channels differ.
  std::size_t outside = 0, inside = 0;
  const std::size_t bpp = a.format.bytes_per_pixel();
  for (std::size_t p = 0; p < std::size_t{a.width} * a.height; ++p) {
    const bool same =
        std::equal(a.pixels.begin() + p * bpp, a.pixels.begin() + (p + 1) * bpp, b.pixels.begin() + p * bpp);
    // The conditional picks one of the two counters itself, not its value, so the increment
    // reaches the right one. Any nonzero mask value counts as inside.
    if (!same) ++(mask.pixels[p] == 0 ? outside : inside);
  }
  return {outside, inside};
}

// The synthetic weights and the CPU engine are made once and shared by the tests. Those that need
// another device, prompt or plan load an engine of their own from the same paths.
class Flux2KleinEngineTest : public ::testing::Test {
 protected:
  // The steps build on each other: the cache holds the weight files, the paths point at them, and
  // the engine is loaded from the paths. A failed assertion leaves the function, so the later
  // pointers stay null.
  static void SetUpTestSuite() {
    auto cache = ml::testing::TempHfCache::create();
    ASSERT_TRUE(cache);
    cache_ = new ml::testing::TempHfCache(std::move(*cache));
    auto paths = ml::testing::add_synthetic_flux2(*cache_, 7);
    ASSERT_TRUE(paths) << paths.error().to_string();
    paths_ = *paths;
    auto engine = Flux2Klein::load(paths_, true, cpu_options());
    ASSERT_TRUE(engine) << engine.error().to_string();
    engine_ = new std::shared_ptr<const Flux2Klein>(*engine);
  }
  // The engine goes before the files it was loaded from. Deleting a null pointer does nothing, so
  // this also holds after a set-up that stopped early.
  static void TearDownTestSuite() {
    delete engine_;
    delete cache_;
  }

  // Returns a fresh copy on each call, so a test can change one field without affecting the
  // others. The device choice ignores the flag and picks the CPU, which keeps the shared engine
  // off any GPU in the machine.
  static Flux2KleinLoadOptions cpu_options() {
    Flux2KleinLoadOptions options = ml::testing::synthetic_flux2_load_options();
    options.choose_device = [](bool) -> Result<ComputeDevice> { return ComputeDevice::cpu(); };
    return options;
  }
  // Follows the raw pointer and then the shared one, so it may be used only between suite set-up
  // and tear-down.
  static const Flux2Klein& engine() { return **engine_; }

  // The steps the transformer ran, by schedule index.
  static std::vector<std::string> steps_of(const DecodedImage& image, const DecodedImage& mask,
                                           const Flux2InpaintOptions& options, DecodedImage* result = nullptr) {
    // Declared before the guard and so destroyed after it: the guard must not outlive the trace it
    // refers to.
    TensorTrace trace;
    TraceGuard guard(trace);
    auto out = inpaint_with_reference(engine(), image, mask, nullptr, options);
    // An expectation rather than an assertion, because the assertion macros return without a value
    // and this function has one to return. A failed run therefore goes on to yield the steps
    // recorded so far.
    EXPECT_TRUE(out) << out.error().to_string();
    if (out && result) *result = std::move(*out);
    std::vector<std::string> steps;
    // Other traced tensors are left out. An entry reads like "velocity.2 [1, 6, 128]": the
    // schedule index, then batch, tokens and channels.
    for (const auto& name : trace.names())
      if (name.starts_with("velocity.")) steps.push_back(name + " " + shape_text(trace.get(name).sizes()));
    return steps;
  }

  // Plain pointers, filled in set-up and released in tear-down, so that their lifetime is that of
  // the suite and not of the whole program.
  static inline ml::testing::TempHfCache* cache_ = nullptr;
  static inline Flux2KleinPaths paths_{};
  static inline std::shared_ptr<const Flux2Klein>* engine_ = nullptr;
};

TEST_F(Flux2KleinEngineTest, LoadingRefusesInItsOrder) {
  const auto dir = cache_->cache_dir().parent_path();
  const auto missing = dir / "missing.gguf";
  const auto garbage = dir / "garbage.gguf";
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before a
  // loader opens the file.
  std::ofstream(garbage) << "not a gguf file";
  // Writes a transformer with other channel counts and returns a copy in the suite's directory.
  // The copy is needed because the cache it was made in is gone when the lambda returns.
  auto with_model = [&](const ml::testing::TinyModel& model, const std::string& name) {
    auto other = ml::testing::TempHfCache::create();
    EXPECT_TRUE(other);
    auto paths = ml::testing::add_synthetic_flux2(*other, 3, model);
    EXPECT_TRUE(paths);
    const auto copy = dir / name;
    std::filesystem::copy_file(paths->transformer, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
  };
  struct Case {
    std::string label;
    Flux2KleinPaths paths;
    bool device_fails = false;
    bool full_vae_plan = false;
    std::string message;  // the whole chain, or its start when it ends in ": "
  };
  // The early cases carry later faults too: the first also lacks the autoencoder and has a failing
  // device, and the device case has an unreadable transformer. The message thus proves the order:
  // both paths, the device, then the transformer. The channel cases have one fault each, 32
  // against 128 inputs and a 48-wide prompt against 7680.
  const std::vector<Case> cases{
      {"no transformer",
       {missing, missing},
       true,
       false,
       "Flux2 transformer GGUF path does not exist: " + missing.string()},
      {"no autoencoder",
       {paths_.transformer, missing},
       true,
       false,
       "Flux2 VAE path does not exist: " + missing.string()},
      {"device", {garbage, paths_.vae}, true, false, "no compute device"},
      {"transformer",
       {garbage, paths_.vae},
       false,
       false,
       "failed to load Flux2 transformer from " + garbage.string() + ": "},
      {"input channels",
       {with_model({.c_in = 32, .c_txt = 7680, .c_out = 128}, "c32.gguf"), paths_.vae},
       false,
       false,
       "unsupported Flux2 input channel count 32, expected 128"},
      {"prompt width",
       {with_model({.c_in = 128, .c_txt = 48, .c_out = 128}, "t48.gguf"), paths_.vae},
       false,
       false,
       "embedded Flux2 prompt has 7680 channels, expected 48 for this transformer"},
      {"autoencoder", paths_, false, true, "failed to load Flux2 VAE from " + paths_.vae.string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Flux2KleinLoadOptions options = cpu_options();
    if (c.device_fails) options.choose_device = [](bool) -> Result<ComputeDevice> { return fail("no compute device"); };
    // Without the plan from the synthetic options, the same autoencoder file that loads in the
    // other tests is refused.
    if (c.full_vae_plan) options.vae_plan = nullptr;
    auto loaded = Flux2Klein::load(c.paths, true, options);
    ASSERT_FALSE(loaded);
    const std::string text = loaded.error().to_string();
    // A message ending in ": " is a prefix whose cause comes from a lower layer. The length check
    // makes sure that some cause really follows it.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.message) && text.size() > c.message.size()) << text;
    else
      EXPECT_EQ(text, c.message);
  }
}

// The device comes from the flag, and the dtype from the device: F32 on the CPU, BF16 on CUDA.
TEST_F(Flux2KleinEngineTest, TheCpuFlagChoosesTheDeviceWhichChoosesTheDtype) {
  for (bool cpu_only : {true, false}) {
    SCOPED_TRACE(cpu_only);
    // Keeps each flag passed on, so that both the value and the number of questions can be
    // checked.
    std::vector<bool> asked;
    int opened = 0;
    Flux2KleinLoadOptions options = cpu_options();
    options.choose_device = [&](bool cpu) -> Result<ComputeDevice> {
      asked.push_back(cpu);
      // A simulated device lets the CUDA branch of loading run on a machine without a GPU.
      return cpu ? ComputeDevice::cpu() : ComputeDevice::simulated_cuda(0);
    };
    options.open_cuda_driver = [&](const ComputeDevice&) -> std::shared_ptr<CudaDriver> {
      ++opened;
      return std::make_shared<TrimCountingDriver>(1);
    };
    auto loaded = Flux2Klein::load(paths_, cpu_only, options);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // One element means the device is chosen once per load, with the caller's flag unchanged.
    EXPECT_EQ(asked, std::vector<bool>{cpu_only});
    EXPECT_EQ((*loaded)->dtype(), cpu_only ? DType::f32 : DType::bf16);
    // Loading for the CPU must not open a CUDA driver, since such a machine may have none.
    EXPECT_EQ(opened, cpu_only ? 0 : 1);
  }
  // BF16 on a CUDA device even where the ZLUDA layer keeps other models in F32.
  EXPECT_EQ(model_dtype_for_device(ComputeDevice::cuda(0), true), DType::f32);
  // Set against the line above: for the same device the general rule gives F32 with its second
  // argument true, while this model's own rule still gives BF16.
  EXPECT_EQ(flux2_model_dtype(ComputeDevice::cuda(0)), DType::bf16);
  EXPECT_EQ(flux2_model_dtype(ComputeDevice::cpu()), DType::f32);
}

TEST_F(Flux2KleinEngineTest, StepsAndStrengthSetHowMuchOfTheScheduleRuns) {
  // 48 × 32 pixels make 3 × 2 = 6 tokens of 16 × 16 pixels, the 6 in the shapes below.
  const DecodedImage image = page(48, 32);
  const DecodedImage mask = box_mask(48, 32, 10, 8, 20, 14);
  struct Case {
    std::uint64_t steps;
    double strength;
    std::vector<std::string> ran;
  };
  // Strength selects the tail of the schedule: 0.5 of 4 steps runs the last two, at index 2 and 3.
  // The limits are covered as well: 0 steps count as one, 0.01 × 4 = 0.04 still runs the last
  // step, and a strength of 7 runs the full schedule and no more.
  const std::vector<Case> cases{
      {0, 1.0, {"velocity.0 [1, 6, 128]"}},
      {4, 0.5, {"velocity.2 [1, 6, 128]", "velocity.3 [1, 6, 128]"}},
      {4, 0.01, {"velocity.3 [1, 6, 128]"}},
      {3, 7.0, {"velocity.0 [1, 6, 128]", "velocity.1 [1, 6, 128]", "velocity.2 [1, 6, 128]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} steps, strength {}", c.steps, c.strength));
    EXPECT_EQ(steps_of(image, mask, {.steps = c.steps, .strength = c.strength, .seed = 1}), c.ran);
  }

  // Strength 0 returns the input in its own layout without a model call.
  const DecodedImage wide{
      4, 2, {image::ColorLayout::grey_alpha, image::ChannelType::u16}, std::vector<std::uint8_t>(32, 9)};
  DecodedImage same;
  EXPECT_TRUE(steps_of(wide, box_mask(4, 2, 0, 0, 1, 1), {.strength = 0.0}, &same).empty());
  // Equality includes the format, so the 16-bit grey-alpha layout must survive, whereas a grey
  // page that is really painted comes back as RGB.
  EXPECT_EQ(same, wide);
  // An all-zero mask leaves every pixel: nothing to generate.
  DecodedImage kept;
  // The painted value here is 0, which leaves the mask empty. The empty step list shows that the
  // model was not run.
  EXPECT_TRUE(steps_of(image, box_mask(48, 32, 0, 0, 0, 0, 0), {.seed = 1}, &kept).empty());
  EXPECT_EQ(kept, image);
}

TEST_F(Flux2KleinEngineTest, UnmaskedPixelsComeBackBitForBitOnBothPaths) {
  struct Case {
    std::string label;
    DecodedImage image;
    DecodedImage mask;
    std::string tokens;  // the velocity's shape: the working grid
  };
  // At 16 pixels a token the full 1200 × 1800 page would need about 75 × 112 = 8400 tokens, so 221
  // shows that a far smaller area was worked on. The 96 × 64 page gives 6 × 4 = 24, and the 10 ×
  // 10 one, smaller than a single token, still gives 1.
  const std::vector<Case> cases{
      {"crop of a large page", page(1200, 1800), box_mask(1200, 1800, 300, 500, 420, 560), "[1, 221, 128]"},
      {"whole image", page(96, 64), box_mask(96, 64, 30, 20, 50, 30), "[1, 24, 128]"},
      {"10 x 10", page(10, 10), box_mask(10, 10, 3, 3, 5, 5), "[1, 1, 128]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DecodedImage result;
    const auto ran = steps_of(c.image, c.mask, {.seed = 5}, &result);
    // No step count is given, so this also pins the default of four steps at full strength.
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_TRUE(ran.front().ends_with(c.tokens)) << ran.front();
    ASSERT_EQ(result.format, image::kRgb8);
    ASSERT_EQ(std::pair(result.width, result.height), std::pair(c.image.width, c.image.height));
    const auto [outside, inside] = differing(result, c.image, c.mask);
    // Exact equality, not closeness: unmasked pixels have to be the original bytes and not ones
    // that went through the autoencoder.
    EXPECT_EQ(outside, 0u);
    // Guards against a run that hands the input back untouched, which would satisfy the check
    // above.
    EXPECT_GT(inside, 0u);
  }
}

TEST_F(Flux2KleinEngineTest, SameSeedSameBytes) {
  const DecodedImage image = page(64, 48);
  const DecodedImage mask = box_mask(64, 48, 20, 10, 40, 30);
  auto run = [&](std::uint64_t seed) {
    return *inpaint_with_reference(engine(), image, mask, nullptr, {.seed = seed});
  };
  const DecodedImage first = run(11);
  // The second run uses the same engine, so it also shows that no random state carries over from
  // one run to the next.
  EXPECT_EQ(run(11), first);
  EXPECT_NE(run(12), first);
}

TEST_F(Flux2KleinEngineTest, AlphaIsKeptAndGreyBecomesRgb) {
  DecodedImage rgba = page(48, 32, image::kRgba8);
  const DecodedImage mask = box_mask(48, 32, 16, 8, 30, 20);
  auto out = inpaint_with_reference(engine(), rgba, mask, nullptr, {.seed = 2});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->format, image::kRgba8);
  // Alpha is checked inside the mask as well as outside, as the painted area must keep its
  // transparency too.
  for (std::size_t p = 0; p < std::size_t{48} * 32; ++p) ASSERT_EQ(out->pixels[p * 4 + 3], rgba.pixels[p * 4 + 3]) << p;

  const DecodedImage grey = page(48, 32, image::kGrey8);
  auto from_grey = inpaint_with_reference(engine(), grey, mask, nullptr, {.seed = 2});
  ASSERT_TRUE(from_grey);
  ASSERT_EQ(from_grey->format, image::kRgb8);
  for (std::size_t p = 0; p < std::size_t{48} * 32; ++p) {
    // Masked pixels are generated and may take on colour. Where the mask is 0, a grey g must come
    // back as (g, g, g).
    if (mask.pixels[p] != 0) continue;
    for (int c = 0; c < 3; ++c) ASSERT_EQ(from_grey->pixels[p * 3 + c], grey.pixels[p]) << p;
  }
}

TEST_F(Flux2KleinEngineTest, MismatchedSizesAreNamed) {
  // The mask is one column wider than the page. It holds one painted pixel, so it is not the empty
  // mask that leaves nothing to do.
  auto out = inpaint_with_reference(engine(), page(1200, 1800), box_mask(1201, 1800, 0, 0, 0, 0), nullptr, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "image/mask dimensions mismatch: image is (1200, 1800), mask is (1201, 1800)");
}

TEST_F(Flux2KleinEngineTest, AReferenceImageJoinsTheConditionOnItsOwnGrid) {
  TensorTrace trace;
  TraceGuard guard(trace);
  // 80 × 32 pixels make 5 × 2 = 10 tokens. The size differs from the page's 48 × 32, so the
  // reference can't have been put on the page's grid of 6.
  const DecodedImage reference = page(80, 32);
  auto out = inpaint_with_reference(engine(), page(48, 32), box_mask(48, 32, 10, 10, 20, 20), &reference,
                                    {.steps = 1, .seed = 3});
  ASSERT_TRUE(out) << out.error().to_string();
  // The transformer sees 6 noisy + 6 source + 10 reference tokens and
  // returns the velocity of the noisy ones.
  EXPECT_EQ(trace.get("final").size(1), 22);
  // Of the 22 tokens only the 6 noisy ones are being denoised, so the condition tokens have to be
  // cut off before the schedule takes its step.
  EXPECT_EQ(trace.get("velocity.0").size(1), 6);
}

TEST_F(Flux2KleinEngineTest, EveryRunOnACudaDeviceTrimsItsPoolOnce) {
  // Static, so the bytes outlive the loop and the engines whose options refer to them.
  static const std::vector<std::uint8_t> broken_prompt(64, 0);
  struct Case {
    std::string label;
    bool cuda;
    int pools;
    bool prompt_broken;
    int trims;
  };
  // A failing run is included because the trim must happen on the error path too. Without memory
  // pools there is nothing to trim, and the driver must not be asked.
  const std::vector<Case> cases{
      {"failing run", true, 1, true, 1},
      {"successful run", true, 1, false, 1},
      {"no memory pools", true, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Shared with the engine through the options, so the counter can still be read here after the
    // run.
    auto driver = std::make_shared<TrimCountingDriver>(c.pools);
    Flux2KleinLoadOptions options = cpu_options();
    options.choose_device = [&](bool) -> Result<ComputeDevice> { return ComputeDevice::simulated_cuda(0); };
    options.open_cuda_driver = [&](const ComputeDevice&) -> std::shared_ptr<CudaDriver> { return driver; };
    if (c.prompt_broken) options.prompt_bytes = broken_prompt;
    auto loaded = Flux2Klein::load(paths_, false, options);
    // Loading succeeds even with the broken prompt, which puts the failure inside the run, where
    // the trim is due.
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    auto out = inpaint_with_reference(**loaded, page(32, 32), box_mask(32, 32, 8, 8, 12, 12), nullptr,
                                      {.steps = 1, .seed = 1});
    EXPECT_EQ(out.has_value(), !c.prompt_broken) << (out ? "" : out.error().to_string());
    // The count covers loading and running together, so a trim made while loading would show up
    // here as one too many.
    EXPECT_EQ(driver->trims, c.trims);
  }
}

// The result is (base × (255 − mask) + generated × mask) / 255, rounded to nearest. The cases sit
// at both ends of the mask range and on either side of one half, where truncating would give 0 in
// place of 1.
TEST(Flux2MaskBlend, WeightsByTheMaskValueOverTheBaseAlpha) {
  struct Case {
    std::uint8_t base, generated, mask, expected;
  };
  const std::vector<Case> cases{
      {0, 255, 1, 1},       // 1/255 of the generated value
      {255, 0, 1, 254},     // and 254/255 of the base
      {10, 200, 0, 10},     // 0 keeps the base
      {10, 200, 255, 200},  // 255 takes the generated value
      {0, 1, 128, 1},       // 0.502 rounds up
      {0, 255, 128, 128},   // 128.0
      {1, 0, 128, 0},       // 0.498 rounds down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.base, c.generated, c.mask));
    // The base is one pixel wider than the patch, so its second pixel, 5 6 7 8, must stay as it
    // is. Its alpha of 77 meets a generated alpha of 0 and has to win.
    DecodedImage base{2, 1, image::kRgba8, {c.base, c.base, c.base, 77, 5, 6, 7, 8}};
    const DecodedImage generated{1, 1, image::kRgba8, {c.generated, c.generated, c.generated, 0}};
    const DecodedImage mask{1, 1, image::kGrey8, {c.mask}};
    // Writes into `base` in place. The two zeros place the patch at the top left corner.
    blend_through_mask(base, generated, mask, 0, 0);
    EXPECT_EQ(base.pixels, (std::vector<std::uint8_t>{c.expected, c.expected, c.expected, 77, 5, 6, 7, 8}));
  }
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
