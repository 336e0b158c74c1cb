// The package registry as the program has it: three runtime packages and
// one model package per model file, in registry order.

#include <gtest/gtest.h>

#include "app/pipeline/engines/engine_model_files.h"
#include "runtime/packages/package_registry.h"

namespace velumi::app {
namespace {

// Checks the whole registry against a fixed table of ids and order numbers, so adding, removing or
// renumbering a package means editing this test too. The rows are copied out in the sequence the
// registry yields them, and the two flags of each package are checked on the way.
TEST(PackageRegistryRows, ListsEveryPackageInOrder) {
  // Engines fetch their files through this source; linking it links the model rows.
  (void)pipeline::engines::engine_model_files(nullptr);
  // Order numbers may repeat across packages: 120, 121 and 140 each occur twice. Such pairs stand
  // here in id order, so at 140 "model:flux2-klein-4b:…" comes before "model:font-detector:…".
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"runtime:cuda", 10},
      {"runtime:llama", 20},
      {"runtime:zluda", 30},
      {"model:pp-doclayout-v3:config", 100},
      {"model:pp-doclayout-v3:preprocessor-config", 101},
      {"model:pp-doclayout-v3:weights", 102},
      {"model:comic-text-detector:yolo-v5", 110},
      {"model:comic-text-detector:unet", 111},
      {"model:comic-text-detector:dbnet", 112},
      {"model:comic-text-bubble-detector:config", 113},
      {"model:comic-text-bubble-detector:preprocessor-config", 114},
      {"model:comic-text-bubble-detector:weights", 115},
      {"model:speech-bubble-segmentation:config", 116},
      {"model:speech-bubble-segmentation:weights", 117},
      {"model:anime-text-yolo:yolo12n", 118},
      {"model:anime-text-yolo:yolo12s", 119},
      {"model:anime-text-yolo:yolo12m", 120},
      {"model:paddleocr-vl-1.6:weights", 120},
      {"model:anime-text-yolo:yolo12l", 121},
      {"model:paddleocr-vl-1.6:mmproj", 121},
      {"model:anime-text-yolo:yolo12x", 122},
      {"model:lama:weights", 130},
      {"model:aot-inpainting:config", 131},
      {"model:aot-inpainting:weights", 132},
      {"model:flux2-klein-4b:transformer-q4-k-m", 140},
      {"model:font-detector:weights", 140},
      {"model:font-detector:labels", 141},
      {"model:flux2-klein-4b:small-decoder", 143},
      {"model:paddleocr-vl-brenvik:config", 150},
      {"model:paddleocr-vl-brenvik:preprocessor-config", 151},
      {"model:paddleocr-vl-brenvik:tokenizer", 152},
      {"model:paddleocr-vl-brenvik:weights", 153},
      {"model:manga-ocr:config", 200},
      {"model:manga-ocr:preprocessor", 201},
      {"model:manga-ocr:vocab", 202},
      {"model:manga-ocr:special-tokens", 203},
      {"model:manga-ocr:weights", 204},
      {"model:mit48px-ocr:config", 210},
      {"model:mit48px-ocr:dictionary", 211},
      {"model:mit48px-ocr:weights", 212},
  };
  // Held in a variable so that what the call returns outlives the loop over it.
  auto registry = runtime::package_registry();
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  for (const runtime::PackageDescriptor* package : *registry) {
    rows.emplace_back(package->id, package->order);
    // The id prefix and the flag must agree: "runtime:cuda" has to give false,
    // "model:lama:weights" true.
    EXPECT_EQ(package->is_model, package->id.starts_with("model:")) << package->id;
    // Runtimes are marked for preparation at start, models are not.
    EXPECT_EQ(package->prepare_at_start, !package->is_model) << package->id;
  }
  // Vector equality compares position by position, so swapping two rows with the same order number
  // fails as well.
  EXPECT_EQ(rows, expected);
  // A second call must give the same total, 3 runtimes and 37 model files, rather than list
  // packages again.
  EXPECT_EQ(runtime::package_registry()->size(), 40u);
}

}  // namespace
}  // namespace velumi::app
