#pragma once
// The weight store of a GGUF model whose matrices stay block-quantised: every
// tensor of the file is read once, at open, onto the compute device in its
// stored encoding, and handed out as a shared `QuantTensor` by dotted name.
//
// A store is a cheap handle: a shared, immutable tensor map, a path of name
// components and the device. `push` returns a copy one component deeper:
//
//   store.push("double_blocks").push(0).push("img_attn").push("qkv").get("weight", {3072 * 3, 3072})
//
// reads "double_blocks.0.img_attn.qkv.weight". Errors: "cannot find tensor {}"
// (the full name) and "shape mismatch for {}, got {}, expected {}" (the name
// asked for, the stored shape, the expected shape).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/quant/quant_tensor.h"
#include "ml/common/weights/gguf_file.h"

namespace velumi::ml {

class QuantStore {
 public:
  static Result<QuantStore> open(const std::filesystem::path& path, const ComputeDevice& device);
  static Result<QuantStore> from_file(const GgufFile& file, const ComputeDevice& device);

  QuantStore push(std::string_view component) const;
  QuantStore push(std::uint64_t index) const;

  Result<SharedQuantTensor> get(std::string_view name, const Shape& expected) const;
  Result<SharedQuantTensor> get_unchecked(std::string_view name) const;
  // The key exactly as given: the path is not applied.
  bool contains(std::string_view key) const;
  const ComputeDevice& device() const { return device_; }

  std::string full_name(std::string_view name) const;

 private:
  using TensorMap = std::map<std::string, SharedQuantTensor, std::less<>>;

  QuantStore(std::shared_ptr<const TensorMap> tensors, ComputeDevice device)
      : tensors_(std::move(tensors)), device_(device) {}

  std::shared_ptr<const TensorMap> tensors_;
  std::vector<std::string> path_;
  ComputeDevice device_;
};

}  // namespace velumi::ml
