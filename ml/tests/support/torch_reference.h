#pragma once
// Running a PyTorch reference script of ml/tests/ref on files a test wrote,
// and comparing its outputs with ours:
//
//   if (!python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << kNoPythonTorch;
//   auto reference = run_reference("manga_ocr_ref.py", {weights, config, input}, output);
//   ASSERT_TRUE(reference);
//   expect_close(*reference, "encoder", states);

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ml/common/weights/safetensors_file.h"

namespace velumi::ml::testing {

inline constexpr std::string_view kNoPythonTorch = "python3-torch is not installed: the PyTorch reference check is skipped";

// Asked once per process: importing torch takes seconds.
inline bool python_torch_available() {
  static const bool available = std::system("/usr/bin/python3 -c 'import torch' 2>/dev/null") == 0;
  return available;
}

// Runs the script with `arguments` and then `output`, and opens `output`.
inline std::optional<SafetensorsFile> run_reference(std::string_view script, const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& output) {
  std::string command = fmt::format("/usr/bin/python3 '{}/ml/tests/ref/{}'", VELUMI_SOURCE_DIR, script);
  for (const std::string& argument : arguments) command += fmt::format(" '{}'", argument);
  command += fmt::format(" '{}'", output.string());
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << command;
    return std::nullopt;
  }
  auto file = SafetensorsFile::open(output);
  if (!file) {
    ADD_FAILURE() << file.error().to_string();
    return std::nullopt;
  }
  return std::move(*file);
}

// The reference's tensor `name` as F32.
inline at::Tensor reference_tensor(const SafetensorsFile& reference, const std::string& name) {
  auto tensor = reference.fetch(name, nullptr);
  if (!tensor) {
    ADD_FAILURE() << tensor.error().to_string();
    return {};
  }
  return tensor->to(at::kFloat);
}

// The largest difference, relative to the reference's largest magnitude
// (at least 1).
inline double relative_difference(const at::Tensor& theirs, const at::Tensor& ours) {
  const double scale = std::max(1.0, theirs.abs().max().item<double>());
  return (theirs - ours.to(at::kFloat)).abs().max().item<double>() / scale;
}

inline void expect_close(const SafetensorsFile& reference, const std::string& name, const at::Tensor& ours,
                         double tolerance = 1e-4) {
  const at::Tensor theirs = reference_tensor(reference, name);
  ASSERT_TRUE(theirs.defined()) << name;
  ASSERT_EQ(theirs.sizes(), ours.sizes()) << name;
  EXPECT_LE(relative_difference(theirs, ours), tolerance) << name;
}

}  // namespace velumi::ml::testing
