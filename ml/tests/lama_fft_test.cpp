// The Fourier pair of the LaMa network against naive double-precision sums:
// the forward transform, the inverse of spectra that no real image has (the
// Hermitian rebuild, Nyquist column included), round trips, and the errors.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "ml/lama/fft.h"

namespace velumi::ml::lama {
namespace {

using Complex = std::complex<double>;
constexpr double kTau = 2.0 * std::numbers::pi;

// X[k][l] = Σ x[y][x] e^(−2πi (k·y/H + l·x/W)) over one plane, l < W/2 + 1.
std::vector<Complex> naive_half_spectrum(const float* x, std::int64_t h, std::int64_t w) {
  // The spectrum of a real plane is conjugate-symmetric, so the columns past w/2 carry nothing
  // new. Widths 8 and 9 both give 5 columns, which is why the inverse must be told the width.
  const std::int64_t wh = w / 2 + 1;
  std::vector<Complex> out(std::size_t(h * wh));
  for (std::int64_t k = 0; k < h; ++k)
    for (std::int64_t l = 0; l < wh; ++l) {
      // The sum is left unscaled; the whole factor 1/(H·W) belongs to the inverse.
      Complex sum = 0;
      for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t c = 0; c < w; ++c)
          sum += double(x[y * w + c]) * std::polar(1.0, -kTau * (double(k * y) / double(h) + double(l * c) / double(w)));
      out[std::size_t(k * wh + l)] = sum;
    }
  return out;
}

// The inverse as written out step by step: copy the half rows, rebuild the
// upper columns in place row by row (each read sees the writes before it),
// inverse-transform the full spectrum, keep the real part, divide by H·W.
std::vector<double> naive_inverse(const std::vector<Complex>& half, std::int64_t h, std::int64_t w) {
  const std::int64_t wh = w / 2 + 1;
  std::vector<Complex> work(std::size_t(h * w), 0.0);
  for (std::int64_t j = 0; j < h; ++j)
    for (std::int64_t m = 0; m < std::min(w, wh); ++m) work[std::size_t(j * w + m)] = half[std::size_t(j * wh + m)];
  // For even w the last m is w/2, and column w - m is that same column, rebuilt from itself. With
  // h = 4, row 1 takes the conjugate of row 3, then row 3 takes the conjugate of the new row 1,
  // which is its old value. For w = 9, m = 4 writes column 5 and nothing overlaps. The outer
  // modulo sends row 0 to itself, and with w = 1 there is no column to rebuild.
  if (wh > 1)
    for (std::int64_t j = 0; j < h; ++j)
      for (std::int64_t m = 1; m < wh; ++m)
        work[std::size_t(j * w + w - m)] = std::conj(work[std::size_t(((h - j) % h) * w + m)]);
  std::vector<double> out(std::size_t(h * w));
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      Complex sum = 0;
      for (std::int64_t k = 0; k < h; ++k)
        for (std::int64_t l = 0; l < w; ++l)
          sum += work[std::size_t(k * w + l)] *
                 std::polar(1.0, kTau * (double(k * y) / double(h) + double(l * x) / double(w)));
      // Column 0 is copied and never made symmetric, so for an arbitrary spectrum the sum can have
      // an imaginary part, which is dropped here.
      out[std::size_t(y * w + x)] = sum.real() / double(h * w);
    }
  return out;
}

TEST(LamaFft, ForwardMatchesTheSum) {
  // Even and odd widths, a single pixel, and heights that are not powers of two.
  for (auto [h, w] : {std::pair{5, 8}, {4, 9}, {1, 1}, {3, 2}}) {
    SCOPED_TRACE(::testing::Message() << h << "x" << w);
    at::manual_seed(h * 10 + w);
    const at::Tensor x = at::randn({2, 3, h, w});
    auto spectrum = rfft2(x);
    ASSERT_TRUE(spectrum) << spectrum.error().to_string();
    // The last dimension of size 2 holds the real part at index 0 and the imaginary part at index
    // 1.
    ASSERT_EQ(spectrum->sizes(), (at::IntArrayRef{2, 3, h, w / 2 + 1, 2}));
    ASSERT_TRUE(spectrum->is_contiguous());
    for (std::int64_t plane = 0; plane < 6; ++plane) {
      // Batch and channels are flattened, 2 · 3 = 6 planes, so that each can be checked against
      // its own naive sum.
      const at::Tensor ours = spectrum->view({6, h, w / 2 + 1, 2})[plane];
      const auto expected = naive_half_spectrum(x.view({6, h, w})[plane].contiguous().data_ptr<float>(), h, w);
      for (std::int64_t i = 0; i < std::int64_t(expected.size()); ++i) {
        EXPECT_NEAR(ours.view({-1, 2})[i][0].item<double>(), expected[std::size_t(i)].real(), 1e-4);
        EXPECT_NEAR(ours.view({-1, 2})[i][1].item<double>(), expected[std::size_t(i)].imag(), 1e-4);
      }
    }
  }
}

TEST(LamaFft, InverseOfAnySpectrumFollowsTheSymmetricRebuild) {
  // Width 2 has only column 0 and the Nyquist column, width 1 has only column 0, and height 1
  // makes each row its own mirror.
  for (auto [h, w] : {std::pair{4, 8}, {5, 8}, {4, 2}, {5, 9}, {1, 8}, {6, 1}}) {
    SCOPED_TRACE(::testing::Message() << h << "x" << w);
    at::manual_seed(h * 100 + w);
    const std::int64_t wh = w / 2 + 1;
    // Random values break the symmetry a real image would give. An inverse that read the redundant
    // entries differently would still pass a round trip but not this comparison.
    const at::Tensor spectrum = at::randn({1, 2, h, wh, 2});
    auto ours = irfft2(spectrum, w);
    ASSERT_TRUE(ours) << ours.error().to_string();
    ASSERT_EQ(ours->sizes(), (at::IntArrayRef{1, 2, h, w}));
    for (std::int64_t c = 0; c < 2; ++c) {
      std::vector<Complex> half(std::size_t(h * wh));
      const at::Tensor plane = spectrum[0][c].reshape({-1, 2});
      for (std::int64_t i = 0; i < h * wh; ++i)
        half[std::size_t(i)] = Complex(plane[i][0].item<double>(), plane[i][1].item<double>());
      const std::vector<double> expected = naive_inverse(half, h, w);
      const at::Tensor got = (*ours)[0][c].reshape({-1});
      for (std::int64_t i = 0; i < h * w; ++i) EXPECT_NEAR(got[i].item<double>(), expected[std::size_t(i)], 1e-5);
    }
  }
}

TEST(LamaFft, RoundTrips) {
  for (std::int64_t h : {1, 4, 5})
    for (std::int64_t w : {1, 8, 9}) {
      SCOPED_TRACE(::testing::Message() << h << "x" << w);
      const at::Tensor x = at::randn({2, 3, h, w});
      auto spectrum = rfft2(x);
      ASSERT_TRUE(spectrum);
      // The Fourier unit hands the inverse a permuted, non-contiguous view.
      const at::Tensor permuted = spectrum->permute({0, 1, 4, 2, 3}).contiguous().permute({0, 1, 3, 4, 2});
      // With h = 1 and w = 1 both spatial dimensions of the spectrum have size 1, and reordering
      // them leaves the tensor contiguous, so the precondition is checked for larger spectra only.
      if (h * (w / 2 + 1) > 1) {
        ASSERT_FALSE(permuted.is_contiguous());
      }
      auto back = irfft2(permuted, w);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_TRUE(back->is_contiguous());
      // Agreement with x also shows that the two scalings cancel, since the forward sum grows with
      // H·W.
      EXPECT_TRUE(at::allclose(*back, x, 1e-5, 1e-5));
    }
}

TEST(LamaFft, Errors) {
  auto rank = rfft2(at::zeros({1, 3, 64}));
  ASSERT_FALSE(rank);
  EXPECT_EQ(rank.error().to_string(), "rfft2 expects rank-4 input, got [1, 3, 64]");
  auto half = rfft2(at::zeros({1, 1, 4, 4}, at::kHalf));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().to_string(), "rfft2 only supports f32 inputs on cpu");

  const at::Tensor spectrum = at::zeros({1, 1, 4, 5, 2});
  // Five columns come from width 2 · (5 - 1) = 8 or from 9. Both are accepted and 10 is not.
  for (std::int64_t w : {8, 9}) EXPECT_TRUE(irfft2(spectrum, w)) << w;
  auto wide = irfft2(spectrum, 10);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(), "irfft2 width mismatch: spectrum implies 8 or 9, got 10");
  // One tensor has no channel dimension, the other has 3 where the real and imaginary pair should
  // be; both get the same message.
  for (const at::Tensor& bad : {at::zeros({1, 4, 5, 2}), at::zeros({1, 1, 4, 5, 3})}) {
    auto shaped = irfft2(bad, 8);
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error().to_string(), "irfft2 expects spectrum shaped [batch, channels, height, width/2+1, 2]");
  }
  auto doubles = irfft2(at::zeros({1, 1, 4, 5, 2}, at::kDouble), 8);
  ASSERT_FALSE(doubles);
  EXPECT_EQ(doubles.error().to_string(), "irfft2 only supports f32 inputs on cpu");
}

}  // namespace
}  // namespace velumi::ml::lama
