#include "ml/flux2_klein/flash_attention.h"

#include <ATen/ATen.h>

namespace velumi::ml::flux2_klein {

Result<at::Tensor> run_flash_attention(const at::Tensor& q, const at::Tensor& /*k*/, const at::Tensor& /*v*/,
                                       float /*scale*/, bool /*causal*/) {
  if (!q.is_cuda()) return fail("no cpu support for flash-attn");
  return fail("the flash-attention kernel is not in this build");
}

}  // namespace velumi::ml::flux2_klein
