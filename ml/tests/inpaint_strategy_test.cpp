// The inpainting strategies with a fake network: when a page runs whole,
// scaled or by windows, the sizes the network sees, window placement and
// order, padding, what is pasted back, and the alpha channel.

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/image/resize.h"
#include "base/log/log.h"
#include "ml/inpainting/inpaint_alpha.h"
#include "ml/inpainting/inpaint_mask.h"
#include "ml/inpainting/inpaint_strategy.h"

namespace velumi::ml::inpainting {
namespace {

using image::DecodedImage;

DecodedImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t value = 0) {
  return filled_image(w, h, image::kGrey8, value);
}

// Clipped to the image.
void fill(DecodedImage& g, CropWindow r, std::uint8_t value) {
  // The right and bottom edges are exclusive: {100, 100, 120, 110} covers 20 × 10 pixels. A
  // rectangle that starts beyond the image draws nothing.
  for (std::uint32_t y = r.y0; y < std::min(r.y1, g.height); ++y)
    for (std::uint32_t x = r.x0; x < std::min(r.x1, g.width); ++x) g.pixels[std::size_t(y) * g.width + x] = value;
}

// A page whose every pixel differs from the fake network's colour.
DecodedImage textured(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  // A fixed seed gives the same page on each call with the same size, so a test can build it again
  // instead of keeping it. Values stay below 200, clear of the 250 the fake network paints.
  std::mt19937 rng(seed);
  DecodedImage page = filled_image(w, h, image::kRgb8, 0);
  for (auto& v : page.pixels) v = std::uint8_t(rng() % 200);
  return page;
}

// Paints every pixel it is given with one colour and records what it saw.
struct FakeNetwork {
  struct Call {
    std::uint32_t width, height;
    // Counts every non-zero mask pixel of the input, including those that padding mirrored into
    // it.
    std::size_t masked;
    bool labels;
  };
  std::vector<Call> calls;
  // When set, the runner returns this error instead of an image.
  std::optional<Error> error;
  // Columns left out of the returned image, to imitate a network with a short result. It must stay
  // below the input width, as the subtraction is unsigned.
  std::uint32_t shrink = 0;

  InpaintRunner runner() {
    // The lambda keeps a pointer to this object, so the network must outlive the runner and stay
    // where it is. Fields changed later still take effect on a runner already handed out.
    return [this](const DecodedImage& rgb, const DecodedImage& mask, const DecodedImage* labels) -> Result<DecodedImage> {
      EXPECT_EQ(rgb.format, image::kRgb8);
      EXPECT_EQ(mask.width, rgb.width);
      EXPECT_EQ(mask.height, rgb.height);
      std::size_t masked = 0;
      for (auto v : mask.pixels) masked += v != 0;
      // Recorded before the error check, so a failed run counts as a call too.
      calls.push_back({rgb.width, rgb.height, masked, labels != nullptr});
      if (error) return fail(*error);
      return filled_image(rgb.width - shrink, rgb.height, image::kRgb8, 250);
    };
  }
};

// Compares whole pixels of three bytes, so a pixel counts once however many of its channels
// differ. Both images must be RGB and of the same size.
std::size_t changed_pixels(const DecodedImage& a, const DecodedImage& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 3) n += !std::equal(&a.pixels[i], &a.pixels[i] + 3, &b.pixels[i]);
  return n;
}

// As the rows below show, a page with a side over 800 is cut, a window adds 128 pixels around a
// mask part, scaled runs are limited to 1280 on the longer side, and inputs are padded to a
// multiple of 8.
const InpaintConfig kLama{800, 128, 1280, 8, InpaintStrategy::Crop};

TEST(InpaintStrategy, WhenThePageRunsWholeOrCut) {
  struct Row {
    std::uint32_t w, h;
    InpaintConfig config;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  };
  // A 20 × 10 part plus 128 on each side makes a 276 × 266 window, padded to 280 × 272. Scaling
  // 1300 × 700 to a longer side of 1280 gives a height of 700 × 1280 / 1300 = 689.2, so 689, and a
  // multiple of 0 leaves it unpadded. The 1200 × 700 page is within 1280 and keeps its size,
  // although it is over 800.
  const Row rows[] = {
      {800, 800, kLama, {{800, 800}}},
      {790, 500, kLama, {{792, 504}}},
      {800, 1200, kLama, {{280, 272}, {272, 280}}},  // 276 × 266 and 266 × 276 windows
      {800, 1200, {800, 128, 1280, 8, InpaintStrategy::Whole}, {{800, 1200}}},
      {1300, 700, {800, 128, 1280, 0, InpaintStrategy::Resize}, {{1280, 689}}},
      {1200, 700, {800, 128, 1280, 0, InpaintStrategy::Resize}, {{1200, 700}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.w << "x" << row.h);
    DecodedImage mask = grey(row.w, row.h);
    fill(mask, {100, 100, 120, 110}, 255);
    // On the pages 500 pixels high this part lies below the edge and is clipped away, leaving one
    // part.
    fill(mask, {500, 600, 510, 620}, 255);
    FakeNetwork net;
    auto out = crop_strategy_with_windows(net.runner(), textured(row.w, row.h), mask, nullptr, row.config, {});
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(net.calls.size(), row.runs.size());
    for (std::size_t i = 0; i < row.runs.size(); ++i)
      EXPECT_EQ(std::pair(net.calls[i].width, net.calls[i].height), row.runs[i]);
    // Padding and scaling must be undone: 790 × 500 runs as 792 × 504 and comes back as 790 × 500.
    EXPECT_EQ(out->width, row.w);
    EXPECT_EQ(out->height, row.h);
  }
}

TEST(InpaintStrategy, CropModeRedrawsTheMaskAndNothingElse) {
  const DecodedImage page = textured(1000, 900);
  FakeNetwork net;
  // Without any mask pixel the page comes back as it was, no run.
  auto untouched = crop_strategy_per_contour(net.runner(), page, grey(1000, 900), nullptr, kLama);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, page);
  EXPECT_TRUE(net.calls.empty());

  // Two overlapping parts: the second window sees what the first pasted and
  // has nothing left to draw, so it is skipped.
  DecodedImage mask = grey(1000, 900);
  fill(mask, {400, 400, 420, 420}, 255);
  fill(mask, {430, 400, 440, 410}, 255);
  auto out = crop_strategy_per_contour(net.runner(), page, mask, nullptr, kLama);
  ASSERT_TRUE(out);
  ASSERT_EQ(net.calls.size(), 1u);
  // The window around the first part spans 272 to 548 in both directions and so takes in the
  // second part: 400 + 100 pixels in one run.
  EXPECT_EQ(net.calls[0].masked, 500u);
  EXPECT_EQ(changed_pixels(page, *out), 500u);

  // Caller windows: a window beyond the page is skipped, one larger than the
  // page clamped; mask pixels no window holds are drawn afterwards by parts.
  net.calls.clear();
  fill(mask, {900, 800, 905, 805}, 255);
  // The first window lies outside the 1000 × 900 page. The second holds the 20 × 20 part but ends
  // at x = 425, before the part that starts at 430. The third is cut to 150 × 120.
  const CropWindow windows[] = {{2000, 0, 2100, 50}, {380, 380, 425, 425}, {850, 780, 5000, 5000}};
  auto planned = crop_strategy_with_windows(net.runner(), page, mask, nullptr, kLama, windows);
  ASSERT_TRUE(planned);
  ASSERT_EQ(net.calls.size(), 3u);
  EXPECT_EQ(std::pair(net.calls[0].width, net.calls[0].height), std::pair(48u, 48u));  // 45 padded
  EXPECT_EQ(std::pair(net.calls[1].width, net.calls[1].height), std::pair(152u, 120u));  // 150 × 120 padded
  // Only the 100 pixels still undrawn reach the network, although a window with the 128 margin
  // also covers the part that was already painted.
  EXPECT_EQ(net.calls[2].masked, 100u);  // the part right of the first window
  DecodedImage expected = page;
  for (std::size_t i = 0; i < mask.pixels.size(); ++i)
    if (mask.pixels[i]) std::fill_n(expected.pixels.data() + i * 3, 3, 250);
  // Equality over the whole page covers both directions: each mask pixel is repainted and nothing
  // around it is touched.
  EXPECT_EQ(*planned, expected);
}

TEST(InpaintStrategy, WindowAroundABox) {
  struct Row {
    CropWindow box;
    std::uint32_t margin, w, h;
    CropWindow window;
  };
  // A window that would cross an edge is moved inward and keeps its size. For the first box the
  // side is 20 + 2 × 128 = 276, and x would start at -118, so it runs from 0 to 276. Only when the
  // page is smaller than the window, as in the third row, does it shrink to the page.
  const Row rows[] = {
      {{10, 500, 30, 520}, 128, 5000, 5000, {0, 372, 276, 648}},
      {{4970, 10, 4990, 20}, 128, 5000, 5000, {4724, 0, 5000, 266}},
      {{0, 0, 10, 10}, 128, 100, 50, {0, 0, 100, 50}},
      {{5, 5, 6, 6}, 0, 100, 50, {5, 5, 6, 6}},
  };
  for (const Row& row : rows) EXPECT_EQ(crop_around_box(row.box, row.margin, row.w, row.h), row.window);
  EXPECT_EQ(crop_to_window({10, 10, 500, 30}, 100, 100), (CropWindow{10, 10, 100, 30}));
  // The right edge is exclusive, so x = 100 is already outside a page 100 wide and no window is
  // left.
  EXPECT_FALSE(crop_to_window({100, 10, 500, 30}, 100, 100));
}

// Masked pixels take the network's output scaled back with Catmull-Rom,
// the same bytes as scaling the whole output, wherever the mask parts lie.
TEST(InpaintStrategy, ScaledRunPastesTheScaledBackOutput) {
  const DecodedImage page = textured(900, 600);
  DecodedImage mask = grey(900, 600);
  fill(mask, {40, 30, 90, 70}, 255);
  // These parts probe the edges: one touches the right and bottom borders with a value below 255,
  // the next is a single pixel at exactly 127, the lowest value that is redrawn.
  fill(mask, {700, 500, 900, 600}, 200);
  fill(mask, {300, 20, 301, 21}, 127);
  DecodedImage network;
  const InpaintRunner runner = [&](const DecodedImage& rgb, const DecodedImage&, const DecodedImage*) {
    // Keeps the output so the test can scale it back by itself. The different seed gives it a
    // pattern unlike the page's, so a pixel taken from the wrong place is noticed.
    network = textured(rgb.width, rgb.height, 7);
    return Result<DecodedImage>(network);
  };
  // The last two arguments limit the longer side to 500 and switch padding off, so the output
  // covers exactly the scaled page.
  auto out = resize_strategy_run(runner, page, mask, nullptr, 500, 0);
  ASSERT_TRUE(out);
  const DecodedImage back = image::resize_image(network, 900, 600, image::ResizeFilter::catmull_rom);
  for (std::size_t i = 0; i < mask.pixels.size(); ++i) {
    const DecodedImage& expected = mask.pixels[i] >= 127 ? back : page;
    ASSERT_TRUE(std::equal(&expected.pixels[i * 3], &expected.pixels[i * 3] + 3, &out->pixels[i * 3])) << i;
  }
}

TEST(InpaintStrategy, ScaledRunKeepsUnmaskedPixelsExactly) {
  const DecodedImage page = textured(3000, 2000);
  DecodedImage mask = grey(3000, 2000);
  fill(mask, {1000, 1000, 1200, 1100}, 255);
  fill(mask, {10, 10, 12, 12}, 126);  // below 127: kept although non-zero
  DecodedImage labels = grey(3000, 2000);
  fill(labels, {0, 0, 1500, 2000}, 4);
  fill(labels, {1500, 0, 3000, 2000}, 9);
  DecodedImage seen_labels;
  FakeNetwork net;
  const InpaintRunner base = net.runner();
  const InpaintRunner runner = [&](const DecodedImage& rgb, const DecodedImage& m, const DecodedImage* l) {
    // Labels are passed in below, so the pointer is set here; the copy keeps what the network saw
    // after the run is over.
    seen_labels = *l;
    return base(rgb, m, l);
  };
  auto out = resize_strategy_run(runner, page, mask, &labels, 1280, 8);
  ASSERT_TRUE(out);
  ASSERT_EQ(net.calls.size(), 1u);
  // 2000 × 1280 / 3000 = 853.3 gives 853 rows, padded to 856, the next multiple of 8.
  EXPECT_EQ(std::pair(net.calls[0].width, net.calls[0].height), std::pair(1280u, 856u));
  EXPECT_EQ(out->width, 3000u);
  EXPECT_EQ(out->height, 2000u);
  for (std::size_t i = 0; i < mask.pixels.size(); ++i) {
    const bool redrawn = !std::equal(&page.pixels[i * 3], &page.pixels[i * 3] + 3, &out->pixels[i * 3]);
    // Tested in both directions: a pixel at 127 or above must change, and one below must keep its
    // exact bytes rather than come back from a round of scaling.
    ASSERT_EQ(redrawn, mask.pixels[i] >= 127) << i;
  }
  // Labels are sampled, never blended; the padding rows hold 0.
  for (std::uint8_t v : seen_labels.pixels) ASSERT_TRUE(v == 4 || v == 9 || v == 0);
}

TEST(InpaintStrategy, Padding) {
  DecodedImage row = filled_image(3, 1, image::kGrey8, 0);
  row.pixels = {10, 11, 12};
  // The mirror repeats the edge pixel and turns round again when the padding is longer than the
  // image: 10 11 12, then 12 11 10, then 10 11.
  EXPECT_EQ(pad_mask_reflect(row, 8, 1).pixels, (std::vector<std::uint8_t>{10, 11, 12, 12, 11, 10, 10, 11}));
  // Labels are padded with 0 instead of mirrored, so no balloon number appears outside the page.
  EXPECT_EQ(pad_labels_zero(row, 4, 2).pixels, (std::vector<std::uint8_t>{10, 11, 12, 0, 0, 0, 0, 0}));
  DecodedImage column = filled_image(1, 2, image::kRgb8, 0);
  column.pixels = {1, 2, 3, 4, 5, 6};
  // Mirroring works on whole pixels and on both axes. The two rows continue as second, first,
  // first, which makes five.
  EXPECT_EQ(pad_rgb_reflect(column, 2, 5).pixels,
            (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 5, 6, 1, 2, 3, 1, 2, 3, 1, 2,
                                       3, 1, 2, 3}));
}

TEST(InpaintStrategy, RunnerErrorsAndShortResults) {
  DecodedImage mask = grey(900, 300);
  fill(mask, {10, 10, 20, 20}, 255);
  fill(mask, {600, 10, 620, 20}, 255);
  FakeNetwork net;
  net.error = Error("network failed");
  auto failed = crop_strategy_per_contour(net.runner(), textured(900, 300), mask, nullptr, kLama);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "network failed");
  // The parts are too far apart to share a window, so a second run would follow if the first error
  // did not end the call.
  EXPECT_EQ(net.calls.size(), 1u);

  // A network that returns less than it was given would be read past its end.
  FakeNetwork short_net;
  short_net.shrink = 4;
  auto short_result = pad_and_run(short_net.runner(), textured(30, 20), grey(30, 20, 255), nullptr, 8);
  ASSERT_FALSE(short_result);
  // The input is padded to 32 × 24 and the network returns 4 columns fewer. The message names the
  // size before padding.
  EXPECT_EQ(short_result.error().to_string(), "inpainting runner returned 28x24 for a 30x20 input");
}

TEST(InpaintStrategy, AStopBetweenWindowsEndsTheCallBeforeTheNextRun) {
  DecodedImage mask = grey(900, 300);
  fill(mask, {10, 10, 20, 20}, 255);
  fill(mask, {600, 10, 620, 20}, 255);
  std::atomic<bool> stop{false};
  InpaintConfig config = kLama;
  // The config holds only a pointer to the flag, which has to live as long as the calls that use
  // it.
  config.cancel = &stop;
  FakeNetwork net;
  const InpaintRunner first_stops = [&](const DecodedImage& rgb, const DecodedImage& m, const DecodedImage* l) {
    stop = true;  // the user presses Stop while the first window runs
    // The run that sees the stop still returns a good result, so the "cancelled" error must come
    // from the check made between windows.
    return net.runner()(rgb, m, l);
  };
  const CropWindow windows[] = {{0, 0, 100, 100}, {550, 0, 700, 100}};
  struct Row {
    const char* name;
    std::span<const CropWindow> windows;
  };
  for (const Row& row : {Row{"per part", {}}, Row{"planned windows", windows}}) {
    SCOPED_TRACE(row.name);
    // The previous row left the flag set; without the reset this row would end before its first
    // run.
    stop = false;
    net.calls.clear();
    auto out = crop_strategy_with_windows(first_stops, textured(900, 300), mask, nullptr, config, row.windows);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "cancelled");
    EXPECT_EQ(net.calls.size(), 1u);
  }
  // Already stopped: not even a whole-page run starts.
  net.calls.clear();
  // Relies on the flag still being set by the last row above. The page is only 100 × 100, so it
  // would run whole, without any windows.
  auto whole = crop_strategy_with_windows(net.runner(), textured(100, 100), grey(100, 100, 255), nullptr, config, {});
  ASSERT_FALSE(whole);
  EXPECT_TRUE(net.calls.empty());
}

TEST(InpaintStrategy, StrategyEventsCarryTheirCounts) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  log::set_filter("velumi_ml::inpainting=debug");
  DecodedImage mask = grey(900, 300);
  fill(mask, {10, 10, 20, 20}, 255);
  FakeNetwork net;
  // This window holds no mask pixel, so the part at 10 to 20 is left for the pass by parts. One
  // call thus logs both crop events.
  const CropWindow windows[] = {{0, 0, 5, 5}};
  ASSERT_TRUE(crop_strategy_with_windows(net.runner(), textured(900, 300), mask, nullptr, kLama, windows));
  // 20 × 10 / 30 = 6.7 rounds to the 7 expected below; the event is logged although the mask is
  // empty.
  ASSERT_TRUE(resize_strategy_run(net.runner(), textured(30, 20), grey(30, 20), nullptr, 10, 0));
  log::set_filter("info");
  std::vector<std::string> lines;
  for (const auto& record : sink->records())
    if (record.target == kStrategyLogTarget) lines.push_back(record.format());
  EXPECT_EQ(lines, (std::vector<std::string>{"inpaint crop strategy: caller-supplied crop windows count=1",
                                             "inpaint crop strategy: one forward per mask contour count=1",
                                             "inpaint resize strategy from_w=30 from_h=20 to_w=10 to_h=7"}));
}

TEST(InpaintAlpha, RestoredFromTheRingAroundTheMask) {
  struct Row {
    const char* what;
    std::uint8_t ring_alpha;
    CropWindow mask;
    std::uint8_t masked_alpha;  // expected
  };
  // Inside the mask the alpha starts at 77, a value no ring has, so each row shows whether it was
  // replaced. It is kept when the surroundings are opaque, when the mask leaves no pixels around
  // it, and when there is no mask.
  const Row rows[] = {
      {"transparent surroundings", 0, {10, 10, 15, 15}, 0},
      {"half-transparent surroundings", 100, {10, 10, 15, 15}, 100},
      {"opaque surroundings", 255, {10, 10, 15, 15}, 77},
      {"a mask over the whole image has no ring", 0, {0, 0, 30, 30}, 77},
      {"no mask", 0, {0, 0, 0, 0}, 77},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DecodedImage alpha = grey(30, 30, row.ring_alpha);
    fill(alpha, row.mask, 77);
    DecodedImage mask = grey(30, 30);
    fill(mask, row.mask, 255);
    const DecodedImage rgb = textured(30, 30);
    const DecodedImage out = restore_alpha(rgb, alpha, mask);
    ASSERT_EQ(out.format, image::kRgba8);
    for (std::size_t i = 0; i < 900; ++i) {
      ASSERT_TRUE(std::equal(&rgb.pixels[i * 3], &rgb.pixels[i * 3] + 3, &out.pixels[i * 4]));
      // Outside the mask the alpha must pass through unchanged, whatever happens inside it.
      ASSERT_EQ(out.pixels[i * 4 + 3], mask.pixels[i] ? row.masked_alpha : alpha.pixels[i]);
    }
  }
  // An even count takes the floor of the two middle values' mean: two mask
  // pixels in the corner of 8 × 8 leave a ring of 62, half 13 and half 10.
  DecodedImage alpha = grey(8, 8, 10);
  // The first 31 pixels hold 13 and the other 31 of the ring hold 10. The two middle values are 10
  // and 13, their mean is 11.5, and the floor is 11. The ring must reach up to the top row, seven
  // above the mask, for the count to be 62.
  for (std::size_t i = 0; i < 31; ++i) alpha.pixels[i] = 13;
  DecodedImage mask = grey(8, 8);
  mask.pixels[62] = mask.pixels[63] = 255;
  EXPECT_EQ(restore_alpha(filled_image(8, 8, image::kRgb8, 0), alpha, mask).pixels[63 * 4 + 3], 11);

  DecodedImage rgba = filled_image(2, 1, image::kRgba8, 0);
  rgba.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(extract_alpha_channel(rgba).pixels, (std::vector<std::uint8_t>{4, 8}));
}

}  // namespace
}  // namespace velumi::ml::inpainting
