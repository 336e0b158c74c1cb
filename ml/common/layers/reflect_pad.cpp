/*
 * Mirrors a map outward by p on all four sides without repeating the edge itself. The library's
 * kernel does this where layout and type suit; otherwise the input is copied into the middle of a
 * new map and the border is filled slice by slice.
 */
#include "ml/common/layers/reflect_pad.h"

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor reflect_pad2d(const at::Tensor& x, std::int64_t p) {
  if (p == 0) return x;
  // A map that is contiguous in both layouts, such as one with a single channel, counts as the
  // default layout.
  const bool channels_last = x.is_contiguous(at::MemoryFormat::ChannelsLast) && !x.is_contiguous();
  const bool library_kernel = x.scalar_type() == at::kFloat || x.scalar_type() == at::kDouble || !x.is_cpu();
  if (!channels_last && library_kernel) return at::reflection_pad2d(x, {p, p, p, p});
  TORCH_CHECK(x.dim() == 4, "mirror padding expects [n, c, h, w], got ", x.dim(), " dimensions");
  const std::int64_t h = x.size(2), w = x.size(3);
  TORCH_CHECK(p > 0 && p < h && p < w, "mirror padding of ", p, " needs a map larger than ", p, ", got ", h, "x", w);
  at::Tensor out = at::empty({x.size(0), x.size(1), h + 2 * p, w + 2 * p},
                             x.options().memory_format(channels_last ? at::MemoryFormat::ChannelsLast
                                                                     : at::MemoryFormat::Contiguous));
  out.narrow(2, p, h).narrow(3, p, w).copy_(x);
  // Columns of the inner rows first, then whole rows, corners included.
  const at::Tensor inner = out.narrow(2, p, h);
  // With p = 2, a row a b c d becomes c b a b c d c b.
  for (std::int64_t i = 1; i <= p; ++i) {
    inner.select(3, p - i).copy_(inner.select(3, p + i));
    inner.select(3, p + w - 1 + i).copy_(inner.select(3, p + w - 1 - i));
  }
  for (std::int64_t i = 1; i <= p; ++i) {
    out.select(2, p - i).copy_(out.select(2, p + i));
    out.select(2, p + h - 1 + i).copy_(out.select(2, p + h - 1 - i));
  }
  return out;
}

}  // namespace velumi::ml
