#pragma once
// The precompiled header of ml/: the narrow libtorch headers the networks use.
// Never include this from a public header of another component.
#include <ATen/ATen.h>
#include <torch/nn/functional.h>
