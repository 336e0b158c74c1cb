#pragma once
// The precompiled header of ml/: ATen, which every network file uses. Kept
// narrow on purpose: a larger header (torch/nn) made each compile slower, not faster.
// Never include this from a public header of another component.
#include <ATen/ATen.h>
