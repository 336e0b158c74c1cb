#pragma once
// Mirror padding of a map [n, c, h, w] by `p` on all four sides without
// repeating the edge row and column (a row 1 2 3 becomes 2 1 2 3 2 for
// p = 1), in the map's own memory layout: a channels-last map stays
// channels-last. The library's mirror padding turns a channels-last map into
// the default layout (and is slower at it), and has no BF16 kernel on the
// CPU; this one copies rows and columns of any type. p = 0 returns `x`;
// p must be below h and w.

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace velumi::ml {

at::Tensor reflect_pad2d(const at::Tensor& x, std::int64_t p);

}  // namespace velumi::ml
