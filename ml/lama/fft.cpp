#include "ml/lama/fft.h"

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::lama {
namespace {

std::string_view span_name(const at::Tensor& t) { return t.is_cuda() ? "cuda_fwd" : "cpu_fwd"; }

Result<void> check_f32(const at::Tensor& t, std::string_view op) {
  if (t.scalar_type() == at::kFloat) return {};
  if (t.is_cuda()) return fail("{} cuda path only supports f32 inputs", op);
  return fail("{} only supports f32 inputs on cpu", op);
}

// The column's rows in the order (H − k) mod H along axis `dim`.
at::Tensor mirrored_rows(const at::Tensor& column, std::int64_t dim) {
  return at::roll(at::flip(column, {dim}), {1}, {dim});
}

// The half spectrum [B, C, H, Wh] (complex) that a symmetric rebuild of the
// full spectrum would transform back to the same real image: column 0 and,
// for an even width, the Nyquist column made Hermitian along the rows.
at::Tensor hermitian_half(const at::Tensor& half, std::int64_t width) {
  const std::int64_t h = half.size(2), wh = half.size(3);
  at::Tensor out = half.clone();
  const at::Tensor first = half.select(3, 0);
  out.select(3, 0).copy_((first + at::conj_physical(mirrored_rows(first, 2))) * 0.5);
  if (width % 2 == 0 && wh > 1) {
    const at::Tensor nyquist = half.select(3, wh - 1);
    const at::Tensor mirror = at::conj_physical(mirrored_rows(nyquist, 2));
    // Weight of the row's own value: 1 below the middle, 0 above it, ½ on
    // rows 0 and H/2 (which gives their real part).
    at::Tensor own = at::empty({h}, half.options().dtype(at::kFloat));
    auto w = own.accessor<float, 1>();
    for (std::int64_t k = 0; k < h; ++k) w[k] = 2 * k > h ? 1.0f : (2 * k < h && k > 0 ? 0.0f : 0.5f);
    own = own.to(half.device()).view({1, 1, h});
    out.select(3, wh - 1).copy_(nyquist * own + mirror * (1.0f - own));
  }
  return out;
}

}  // namespace

Result<at::Tensor> rfft2(const at::Tensor& x) {
  if (x.dim() != 4) return fail("rfft2 expects rank-4 input, got [{}]", fmt::join(x.sizes(), ", "));
  VELUMI_TRY(check_f32(x, "rfft2"));
  return tensor_try([&] {
    at::NoGradGuard no_grad;
    LogSpan span(kFftLogTarget, span_name(x));
    const at::Tensor spectrum = at::fft_rfft2(x.contiguous(), c10::nullopt, {-2, -1}, "backward");
    return at::view_as_real(spectrum).contiguous();
  });
}

Result<at::Tensor> irfft2(const at::Tensor& spectrum, std::int64_t width) {
  if (spectrum.dim() != 5 || spectrum.size(4) != 2)
    return fail("irfft2 expects spectrum shaped [batch, channels, height, width/2+1, 2]");
  const std::int64_t wh = spectrum.size(3);
  if (width != 2 * wh - 2 && width != 2 * wh - 1)
    return fail("irfft2 width mismatch: spectrum implies {} or {}, got {}", 2 * wh - 2, 2 * wh - 1, width);
  VELUMI_TRY(check_f32(spectrum, "irfft2"));
  return tensor_try([&] {
    at::NoGradGuard no_grad;
    LogSpan span(kFftLogTarget, span_name(spectrum));
    const std::int64_t h = spectrum.size(2);
    const at::Tensor half = hermitian_half(at::view_as_complex(spectrum.contiguous()), width);
    at::Tensor real = at::fft_irfft2(half, at::IntArrayRef{h, width}, {-2, -1}, "forward");
    const float scale = 1.0f / static_cast<float>(h * width);
    return real.mul_(scale).contiguous();
  });
}

}  // namespace velumi::ml::lama
