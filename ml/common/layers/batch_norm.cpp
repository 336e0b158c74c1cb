/*
 * Loads batch normalisation weights and applies them for inference, where the stored mean and
 * variance replace batch statistics. plain_decimal serves the error message for a negative eps,
 * writing it without an exponent.
 */
#include "ml/common/layers/batch_norm.h"

#include <charconv>
#include <cmath>

#include <ATen/ATen.h>

namespace velumi::ml {

std::string plain_decimal(double value) {
  // Infinities and NaN have no exponent part, so the stoi below would throw on them.
  if (!std::isfinite(value)) return fmt::format("{}", value);
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double,
  // which fits the buffer easily.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Digits d0 d1 … stand for d0.d1… × 10^exponent: the point follows `point` digits.
  long point = exponent + 1;
  auto count = static_cast<long>(digits.size());
  // 1e-05 has digits "1" and point -4, giving 0.00001.
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // 1.5e+03 has digits "15" and point 4, so two zeros follow: 1500.
  if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

at::Tensor BatchNorm::forward(const at::Tensor& x) const {
  // With training off, the running statistics are read but not updated, so momentum has no effect
  // on the result.
  return at::batch_norm(x, weight, bias, running_mean, running_var, /*training=*/false, momentum, eps,
                        /*cudnn_enabled=*/false);
}

Result<BatchNorm> load_batch_norm(std::int64_t features, double eps, WeightStore weights) {
  if (eps < 0) return fail("batch-norm eps cannot be negative {}", plain_decimal(eps));
  BatchNorm bn;
  bn.running_mean = VELUMI_TRY_VALUE(weights.get("running_mean", {features}));
  bn.running_var = VELUMI_TRY_VALUE(weights.get("running_var", {features}));
  bn.weight = VELUMI_TRY_VALUE(weights.get("weight", {features}));
  bn.bias = VELUMI_TRY_VALUE(weights.get("bias", {features}));
  bn.eps = eps;
  return bn;
}

}  // namespace velumi::ml
