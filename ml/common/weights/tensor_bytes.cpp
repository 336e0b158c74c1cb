/*
 * Chooses between wrapping the bytes in place and copying them into a new tensor, and turns
 * exceptions from ATen into an error that names the tensor.
 */
#include "ml/common/weights/tensor_bytes.h"

#include <cstring>

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"

namespace velumi::ml {

Result<at::Tensor> tensor_over_bytes(const MappedBytes& bytes, std::uint64_t offset, DType dtype, const Shape& shape,
                                     std::string_view name) {
  auto scalar = to_scalar_type(dtype);
  if (!scalar) return fail("tensor `{}` has element type {} which the tensor engine cannot hold", name, dtype_name(dtype));
  auto options = at::TensorOptions().dtype(*scalar).device(at::kCPU);
  std::uint8_t* data = bytes.mutable_data() + offset;
  try {
    // Tests the real address, not the offset: a four-byte element at an address ending in 2 is
    // copied.
    if (reinterpret_cast<std::uintptr_t>(data) % dtype_size(dtype) == 0) {
      std::shared_ptr<void> owner = bytes.owner();
      // The deleter frees nothing; its captured `owner` keeps the bytes alive until the tensor's
      // storage is released.
      return at::from_blob(data, shape, [owner](void*) {}, options);
    }
    at::Tensor copy = at::empty(shape, options);
    // An empty tensor has no storage: its data pointer may be null.
    if (copy.nbytes() > 0) std::memcpy(copy.data_ptr(), data, static_cast<std::size_t>(copy.nbytes()));
    return copy;
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e).context(fmt::format("failed to read tensor `{}`", name)));
  }
}

}  // namespace velumi::ml
