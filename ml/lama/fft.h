#pragma once
// The real two-dimensional Fourier transform pair of the LaMa network's
// Fourier units, over libtorch's FFT (pocketfft or MKL on the CPU, cuFFT on
// a GPU, chosen by the tensor's device; libtorch keeps its own cuFFT plan
// cache, so there is no cache of ours).
//
//   at::Tensor spectrum = rfft2(x).value();      // [B, C, H, W/2 + 1, 2]: real, imaginary
//   at::Tensor back = irfft2(spectrum, W).value();  // x again
//
// The forward transform is unscaled; the inverse divides by H × W. The
// inverse of a spectrum that is not the transform of a real image (what a
// convolution of a spectrum gives) is defined by rebuilding the full spectrum
// from the half one, row by row, by Hermitian symmetry, transforming it back
// and keeping the real part; for an even width that rebuild also rewrites
// the Nyquist column (see `irfft2`). Spans "cpu_fwd" or "cuda_fwd" (debug,
// target `kFftLogTarget`) time each transform.

#include <cstdint>
#include <string_view>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"

namespace velumi::ml::lama {

inline constexpr std::string_view kFftLogTarget = "velumi_ml::lama::fft";

// x: [B, C, H, W] of 32-bit floats (made contiguous). Fails with "rfft2
// expects rank-4 input, got [1, 3, 64]" for another rank, with "rfft2 only
// supports f32 inputs on cpu" (or "rfft2 cuda path only supports f32
// inputs") for another type.
Result<at::Tensor> rfft2(const at::Tensor& x);

// spectrum: [B, C, H, Wh, 2] (any layout); width: 2·Wh − 2 or 2·Wh − 1.
// Result [B, C, H, width], contiguous, times 1 / (H · width) (in 32-bit
// floats). Fails with "irfft2 expects spectrum shaped [batch, channels,
// height, width/2+1, 2]", "irfft2 width mismatch: spectrum implies 8 or 9,
// got 10", or the f32 messages of `rfft2` named "irfft2".
//
// Column 0 and, for an even width, the Nyquist column Wh − 1 are used as the
// symmetric rebuild leaves them: column 0 takes the Hermitian part of the
// given column; in the Nyquist column the rows below the middle (k > H/2)
// keep their values, rows 0 < k < H/2 take the conjugate of row H − k, and
// rows 0 and H/2 their real part.
Result<at::Tensor> irfft2(const at::Tensor& spectrum, std::int64_t width);

}  // namespace velumi::ml::lama
