#pragma once
// A test fixture with a temporary directory for the GGUF files a test writes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ml/common/testing/gguf_writer.h"
#include "ml/common/testing/synthetic_weights.h"

namespace velumi::ml::testing {

class GgufFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cache = TempHfCache::create();
    ASSERT_TRUE(cache);
    cache_.emplace(std::move(*cache));
    std::filesystem::create_directories(cache_->cache_dir());
  }

  // Writes `tensors` as `file_name` in the directory and returns its path.
  std::filesystem::path write_file(const std::string& file_name, const std::vector<GgufTensorBytes>& tensors,
                                   std::uint32_t version = 3,
                                   const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
    auto path = cache_->cache_dir() / file_name;
    EXPECT_TRUE(write_gguf(path, tensors, version, metadata));
    return path;
  }

 private:
  std::optional<TempHfCache> cache_;
};

}  // namespace velumi::ml::testing
