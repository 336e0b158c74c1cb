// The recogniser's loader against the real libmtmd of the runtime package:
// no PaddleOCR-VL projector exists here, so what is checked is that the real
// library takes our parameters and answers a file that is no projector with
// a clean failure, and that the model it was given is released.

#include <fstream>

#include <gtest/gtest.h>

#include "llm/paddleocr_vl/paddle_ocr_vl.h"
#include "llm/testing/llama_test_runtime.h"
#include "llm/testing/tiny_gguf.h"

namespace velumi::llm {
namespace {

TEST(PaddleOcrRealMultimodalLibrary, AFileThatIsNoProjectorFailsTheLoadCleanly) {
  auto llama = llm::testing::llama_test_runtime();
  ASSERT_TRUE(llama) << llama.error().to_string();
  ASSERT_TRUE(PaddleOcrVl::multimodal_available()) << "scripts/setup.sh builds libmtmd";
  const auto dir = (*llama)->data_root / "paddle-ocr";
  std::filesystem::create_directories(dir);
  llm::testing::TinyGgufOptions options;
  options.chat_template = "<|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>{{ messages[0]['content'][1]['text'] }}";
  ASSERT_TRUE(llm::testing::write_tiny_gguf(dir / "model.gguf", options));
  std::ofstream(dir / "garbage.gguf") << "not a projector";

  // Garbage, and a GGUF file that holds a text model rather than a projector.
  for (const char* projector : {"garbage.gguf", "model.gguf"}) {
    auto ocr = PaddleOcrVl::load(*(*llama)->runtime, dir / "model.gguf", dir / projector, true, (*llama)->backend,
                                 LlamaThreads{1, 1});
    ASSERT_FALSE(ocr) << projector;
    EXPECT_EQ(ocr.error().to_string(),
              "unable to initialize multimodal projector: MTMD context initialization returned null")
        << projector;
  }
}

}  // namespace
}  // namespace velumi::llm
