// The PaddleOCR-VL model packages: both sets listed in order with their
// repositories and files, each installed exactly when its own file is in the
// model cache, and installing one fetches that file alone.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ml/common/testing/synthetic_weights.h"
#include "ml/paddleocr_vl/model_files.h"
#include "runtime/packages/package_registry.h"

namespace velumi::ml::paddleocr_vl {
namespace {

// The views own no text, so a row must not outlive the package table or the literals it was built
// from.
struct Row {
  std::string_view id;
  std::uint32_t order;
  std::string_view repository;
  std::string_view file;
};

std::vector<Row> rows_of(std::span<const HfModelPackage> packages) {
  std::vector<Row> rows;
  for (const HfModelPackage& p : packages) {
    // The flags are checked here because a row does not carry them; a wrong one fails the test
    // with the package's id, and the row is still added, so the list comparison runs as well.
    EXPECT_TRUE(p.enabled && p.model_package && !p.prepare_at_startup) << p.id;
    rows.push_back({p.id, p.order, p.repository, p.file_name});
  }
  return rows;
}

// Comparing two vectors of rows with EXPECT_EQ needs this; the order number counts too, so
// renumbering a package fails the test even if its position stays the same.
bool operator==(const Row& a, const Row& b) {
  return a.id == b.id && a.order == b.order && a.repository == b.repository && a.file == b.file;
}

TEST(PaddleOcrVlPackages, RowsInRegistryOrder) {
  const std::vector<Row> gguf = {
      {"model:paddleocr-vl-1.6:weights", 120, "PaddlePaddle/PaddleOCR-VL-1.6-GGUF", "PaddleOCR-VL-1.6-GGUF.gguf"},
      {"model:paddleocr-vl-1.6:mmproj", 121, "PaddlePaddle/PaddleOCR-VL-1.6-GGUF", "PaddleOCR-VL-1.6-GGUF-mmproj.gguf"},
  };
  const std::vector<Row> in_process = {
      {"model:paddleocr-vl-brenvik:config", 150, "PaddlePaddle/PaddleOCR-VL-1.5", "config.json"},
      {"model:paddleocr-vl-brenvik:preprocessor-config", 151, "PaddlePaddle/PaddleOCR-VL-1.5",
       "preprocessor_config.json"},
      {"model:paddleocr-vl-brenvik:tokenizer", 152, "PaddlePaddle/PaddleOCR-VL-1.5", "tokenizer.json"},
      {"model:paddleocr-vl-brenvik:weights", 153, "PaddlePaddle/PaddleOCR-VL-1.5", "model.safetensors"},
  };
  EXPECT_EQ(rows_of(gguf_model_packages()), gguf);
  EXPECT_EQ(rows_of(in_process_model_packages()), in_process);

  // The registry holds each row once, in order (it refuses duplicates at start).
  const auto registry = runtime::package_registry();
  std::vector<std::string> registered;
  // The prefix stops before the variant, so it catches both the "-1.6" and the "-brenvik" ids, and
  // packages of other models are passed over.
  for (const runtime::PackageDescriptor* descriptor : *registry)
    if (descriptor->id.starts_with("model:paddleocr-vl")) registered.push_back(descriptor->id);
  const std::vector<std::string> expected = {
      "model:paddleocr-vl-1.6:weights",           "model:paddleocr-vl-1.6:mmproj",
      "model:paddleocr-vl-brenvik:config",         "model:paddleocr-vl-brenvik:preprocessor-config",
      "model:paddleocr-vl-brenvik:tokenizer",      "model:paddleocr-vl-brenvik:weights",
  };
  EXPECT_EQ(registered, expected);
}

TEST(PaddleOcrVlPackages, InstalledAndInstallPerFile) {
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  // The installed check takes the data root, which lies two levels above the cache directory.
  const auto data_root = cache->cache_dir().parent_path().parent_path();
  const auto packages = in_process_model_packages();
  // The four packages share this repository, so one cached file shows that the check goes by file:
  // the tokenizer counts as installed, the config and weights beside it do not.
  ASSERT_TRUE(cache->add_file(kInProcessRepository, "tokenizer.json", {'{', '}'}));
  for (const HfModelPackage& p : packages)
    EXPECT_EQ(is_installed(p, data_root), p.file_name == "tokenizer.json") << p.id;
  for (const HfModelPackage& p : gguf_model_packages()) EXPECT_FALSE(is_installed(p, data_root)) << p.id;

  // Installing asks the source for the package's own file and nothing else.
  std::vector<std::string> asked;
  const ModelFileSource recording = [&](std::string_view repository, std::string_view file) {
    // Noted before the lookup, so a request that then fails is still in the list.
    asked.push_back(std::string(repository) + "/" + std::string(file));
    return cached_hf_files(cache->cache_dir())(repository, file);
  };
  // Index 2 is the tokenizer, the one file in the cache; reordering the table would break this.
  EXPECT_TRUE(install(packages[2], recording));
  auto missing = install(gguf_model_packages()[1], recording);
  ASSERT_FALSE(missing);
  // The whole text is compared, so any context added around this error would fail here.
  EXPECT_EQ(missing.error().to_string(),
            "HF model file `PaddlePaddle/PaddleOCR-VL-1.6-GGUF/PaddleOCR-VL-1.6-GGUF-mmproj.gguf` is not in the "
            "local cache");
  EXPECT_EQ(asked, (std::vector<std::string>{"PaddlePaddle/PaddleOCR-VL-1.5/tokenizer.json",
                                             "PaddlePaddle/PaddleOCR-VL-1.6-GGUF/PaddleOCR-VL-1.6-GGUF-mmproj.gguf"}));
  // The weights come from the tokenizer's repository, yet installing the tokenizer has not brought
  // them in.
  EXPECT_FALSE(is_installed(packages[3], data_root));
}

}  // namespace
}  // namespace velumi::ml::paddleocr_vl
