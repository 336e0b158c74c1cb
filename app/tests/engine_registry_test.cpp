// The engine registry, step kinds, loaders of engines not built yet, and the
// catalogue by stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/pipeline/engine/engine_registry.h"
#include "app/pipeline/engine_catalog.h"
#include "base/json/writer.h"

namespace velumi::app::pipeline {
namespace {

// The expected list fixes the order as well as the membership, so adding, removing or moving an
// engine means changing it here. The second pass catches a registry that grows or reorders itself
// when it is asked again.
TEST(EngineRegistry, YieldsTheFifteenEnginesNewestFirst) {
  const std::vector<std::string> expected = {
      "speech-bubble-segmentation", "flux2-klein", "velumi-renderer", "glintpost-font-detection", "llm",
      "paddle-ocr-vl-1.6", "manga-ocr", "comic-text-detector", "lama-manga", "aot-inpainting",
      "comic-text-bubble-detector", "pp-doclayout-v3", "mit48px-ocr", "comic-text-detector-seg", "anime-text"};
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> ids;
    for (const EngineInfo* engine : engine_registry()) ids.emplace_back(engine->id);
    EXPECT_EQ(ids, expected);
  }
  // An engine without a produced kind would have nothing to derive a step from, as the step
  // follows the first one. SourceImage and BrushMask may not be claimed by an engine at all.
  for (const EngineInfo* engine : engine_registry()) {
    EXPECT_FALSE(engine->produces.empty()) << engine->id;
    EXPECT_FALSE(engine->produces_kind(ArtifactKind::SourceImage) || engine->produces_kind(ArtifactKind::BrushMask));
  }
}

// Lookup compares the id as it stands: no trimming, no case folding, and a failure that quotes the
// id back unchanged.
TEST(EngineRegistry, FindsExactIdsOnly) {
  struct Row {
    // A std::string rather than a C string, because one row carries a NUL inside its length.
    std::string id;
    const char* error;  // null: found
  };
  // The message for " llm" has two spaces after the colon, the separator's and the id's own. The
  // empty id is an ordinary unknown engine with nothing after the separator.
  const Row rows[] = {
      {"llm", nullptr},
      {"velumi-renderer", nullptr},
      {"LLM", "unknown engine: LLM"},
      {" llm", "unknown engine:  llm"},
      {"", "unknown engine: "},
      {std::string("llm\0", 4), nullptr},
  };
  for (const Row& row : rows) {
    auto found = find_engine(row.id);
    // Picks out the row of "llm" plus a NUL, whose null error would otherwise mean "found". The
    // size test has to come first: for plain "llm", index 3 is the string's terminator and also
    // reads as NUL, and for the empty id it would be out of range.
    if (row.id.size() == 4 && row.id[3] == '\0') {
      // A lookup that went through C strings would stop at the NUL and wrongly find "llm".
      EXPECT_FALSE(found) << "same length and bytes, nothing else";
      continue;
    }
    if (row.error == nullptr) {
      ASSERT_TRUE(found) << row.id;
      EXPECT_EQ((*found)->id, row.id);
    } else {
      // Stops the test before `error()` is asked of a result that holds an engine.
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().to_string(), row.error);
    }
  }
}

TEST(EngineRegistry, StepKindsFollowTheFirstProducedKind) {
  struct Row {
    const char* id;
    std::optional<PipelineStep> step;
    const char* name;
  };
  // Four different first kinds count as detection: TextBoxes (anime-text), SegmentMask
  // (comic-text-detector-seg), FontPredictions (glintpost-font-detection) and BubbleMask
  // (speech-bubble-segmentation).
  const Row rows[] = {
      {"anime-text", PipelineStep::Detect, "detect"},
      {"comic-text-detector-seg", PipelineStep::Detect, "detect"},
      {"mit48px-ocr", PipelineStep::Ocr, "ocr"},
      {"lama-manga", PipelineStep::Inpaint, "inpaint"},
      {"flux2-klein", PipelineStep::Inpaint, "inpaint"},
      {"glintpost-font-detection", PipelineStep::Detect, "detect"},
      {"llm", PipelineStep::LlmGenerate, "llmGenerate"},
      {"velumi-renderer", PipelineStep::Render, "render"},
      {"speech-bubble-segmentation", PipelineStep::Detect, "detect"},
  };
  for (const Row& row : rows) {
    auto engine = find_engine(row.id);
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->step_kind(), row.step) << row.id;
    EXPECT_EQ(pipeline_step_name(*(*engine)->step_kind()), row.name);
  }
  // Sprites in first place give no step at all. "velumi-renderer" makes sprites too, but lists
  // FinalRender before them and so is a Render step; swapping its two kinds would lose that.
  static constexpr ArtifactKind sprites_only[] = {ArtifactKind::RenderedSprites};
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_FALSE((EngineInfo{"x", "X", {}, sprites_only, nullptr}.step_kind()));
}

TEST(EngineRegistry, EnginesNotBuiltYetFailToLoadWithAClearError) {
  // These engines have their networks; their loaders have tests of their own.
  const std::vector<std::string_view> built = {"comic-text-detector", "comic-text-detector-seg", "manga-ocr",
                                               "glintpost-font-detection", "speech-bubble-segmentation",
                                               "pp-doclayout-v3", "mit48px-ocr", "velumi-renderer", "lama-manga",
                                               "aot-inpainting", "llm", "paddle-ocr-vl-1.6", "anime-text",
                                               "comic-text-bubble-detector", "flux2-klein"};
  for (const EngineInfo* engine : engine_registry()) {
    // Checked before the skip below, so the engines in `built` must have a loader as well.
    ASSERT_NE(engine->load, nullptr);
    if (std::ranges::find(built, engine->id) != built.end()) continue;
    auto loaded = engine->load(nullptr, true);
    ASSERT_FALSE(loaded) << engine->id;
    EXPECT_EQ(loaded.error().to_string(), fmt::format("engine `{}` is not available in this build", engine->id));
  }
}

// Compares the whole text, so the order of the keys, the order within each stage and the display
// names are all fixed. An engine is listed under each stage it serves: "comic-text-detector" makes
// TextBoxes and SegmentMask and stands under both detectors and segmenters. Within a stage the
// engines keep their registry order.
TEST(EngineCatalog, GroupsEnginesByStage) {
  std::string out;
  json::Writer(out).value(engine_catalog().to_json_value());
  EXPECT_EQ(out,
            "{\"detectors\":["
            "{\"id\":\"comic-text-detector\",\"name\":\"Comic Text Detector\",\"produces\":[\"TextBoxes\",\"SegmentMask\"]},"
            "{\"id\":\"comic-text-bubble-detector\",\"name\":\"Comic Text & Bubble Detector\",\"produces\":[\"TextBoxes\"]},"
            "{\"id\":\"pp-doclayout-v3\",\"name\":\"PP-DocLayout V3\",\"produces\":[\"TextBoxes\"]},"
            "{\"id\":\"anime-text\",\"name\":\"Anime Text YOLO (N)\",\"produces\":[\"TextBoxes\"]}],"
            "\"fontDetectors\":[{\"id\":\"glintpost-font-detection\",\"name\":\"Glintpost Font Detection\",\"produces\":[\"FontPredictions\"]}],"
            "\"segmenters\":["
            "{\"id\":\"comic-text-detector\",\"name\":\"Comic Text Detector\",\"produces\":[\"TextBoxes\",\"SegmentMask\"]},"
            "{\"id\":\"comic-text-detector-seg\",\"name\":\"Comic Text Detector (Segmentation)\",\"produces\":[\"SegmentMask\"]}],"
            "\"bubbleSegmenters\":[{\"id\":\"speech-bubble-segmentation\",\"name\":\"Speech Bubble Segmentation\",\"produces\":[\"BubbleMask\"]}],"
            "\"ocr\":["
            "{\"id\":\"paddle-ocr-vl-1.6\",\"name\":\"PaddleOCR-VL\",\"produces\":[\"OcrText\"]},"
            "{\"id\":\"manga-ocr\",\"name\":\"Manga OCR\",\"produces\":[\"OcrText\"]},"
            "{\"id\":\"mit48px-ocr\",\"name\":\"MIT 48px OCR\",\"produces\":[\"OcrText\"]}],"
            "\"translators\":[{\"id\":\"llm\",\"name\":\"LLM\",\"produces\":[\"Translations\"]}],"
            "\"inpainters\":["
            "{\"id\":\"flux2-klein\",\"name\":\"Flux.2 Klein\",\"produces\":[\"Inpainted\"]},"
            "{\"id\":\"lama-manga\",\"name\":\"Lama Manga\",\"produces\":[\"Inpainted\"]},"
            "{\"id\":\"aot-inpainting\",\"name\":\"AOT Inpainting\",\"produces\":[\"Inpainted\"]}],"
            "\"renderers\":[{\"id\":\"velumi-renderer\",\"name\":\"Velumi Renderer\",\"produces\":[\"FinalRender\",\"RenderedSprites\"]}]}");
}

TEST(EngineCatalog, ListsALaterRegistrationFirstAndSkipsSpritesOnlyRenderers) {
  static constexpr ArtifactKind boxes[] = {ArtifactKind::TextBoxes};
  static constexpr ArtifactKind sprites[] = {ArtifactKind::RenderedSprites};
  // The null loaders do no harm here: grouping looks at what an engine produces and does not load
  // it.
  static const EngineInfo newer{"newer-detector", "Newer", {}, boxes, nullptr};
  static const EngineInfo sprite_renderer{"sprites", "Sprites", {}, sprites, nullptr};
  // The two extra engines go in front, where the registry keeps its newest, so "newer-detector"
  // must come out ahead of the built-in detectors.
  std::vector<const EngineInfo*> registry{&sprite_renderer, &newer};
  for (const EngineInfo* engine : engine_registry()) registry.push_back(engine);
  EngineCatalog catalog = engine_catalog(registry);
  // The registry's own four detectors and the new one.
  ASSERT_EQ(catalog.detectors.size(), 5u);
  EXPECT_EQ(catalog.detectors.front().id, "newer-detector");
  ASSERT_EQ(catalog.renderers.size(), 1u) << "renderers are checked by FinalRender";
  EXPECT_EQ(catalog.renderers.front().id, "velumi-renderer");
}

}  // namespace
}  // namespace velumi::app::pipeline
