// The run order of a job's engines, over the built-in registry: the worked
// orderings with their edge rules, the errors, and cycles made of
// hand-written records (no registered set can form one).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pipeline/engine/engine_order.h"
#include "app/pipeline/engine/engine_registry.h"

namespace velumi::app::pipeline {
namespace {

// Translates between engine ids and the positions that the order resolver works with. Ids are
// looked up in the registry, their records go to resolve_engine_order in the requested order, and
// the positions it returns are mapped back to ids, so cases can be written as plain lists of
// names. Errors pass through unchanged, which lets the duplicate test compare their text. The
// cycle test calls the resolver directly, since its records are not in the registry.
Result<std::vector<std::string>> order_of(const std::vector<std::string>& ids) {
  std::vector<const EngineInfo*> engines;
  for (const std::string& id : ids) {
    auto info = find_engine(id);
    EXPECT_TRUE(info) << id;
    engines.push_back(*info);
  }
  auto order = resolve_engine_order(engines);
  if (!order) return fail(order.error());
  std::vector<std::string> run;
  for (std::size_t position : *order) run.emplace_back(engines[position]->id);
  return run;
}

TEST(ResolveEngineOrder, RegisteredEngines) {
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> expected;
  };
  // List order decides between engines that do not depend on each other. In the first case
  // comic-text-detector-seg is listed before paddle-ocr-vl-1.6 and runs after it; in the second it
  // is listed after it and runs before it.
  const Case cases[] = {
      {{"pp-doclayout-v3", "glintpost-font-detection", "comic-text-detector-seg", "speech-bubble-segmentation",
        "paddle-ocr-vl-1.6", "llm", "lama-manga", "velumi-renderer"},
       {"speech-bubble-segmentation", "pp-doclayout-v3", "paddle-ocr-vl-1.6", "llm", "comic-text-detector-seg",
        "lama-manga", "glintpost-font-detection", "velumi-renderer"}},
      {{"velumi-renderer", "lama-manga", "llm", "paddle-ocr-vl-1.6", "comic-text-detector-seg", "pp-doclayout-v3"},
       {"pp-doclayout-v3", "comic-text-detector-seg", "paddle-ocr-vl-1.6", "llm", "lama-manga", "velumi-renderer"}},
      {{"anime-text", "speech-bubble-segmentation"}, {"speech-bubble-segmentation", "anime-text"}},
      // Both detectors produce TextBoxes: the later listed one feeds manga-ocr.
      {{"pp-doclayout-v3", "anime-text", "manga-ocr"}, {"anime-text", "manga-ocr", "pp-doclayout-v3"}},
      // The producer listed after its consumer still runs first.
      {{"llm", "manga-ocr", "anime-text", "pp-doclayout-v3"}, {"pp-doclayout-v3", "anime-text", "manga-ocr", "llm"}},
      // Independent engines run in reverse list order.
      {{"anime-text", "llm"}, {"llm", "anime-text"}},
      // A need nobody produces adds no edge.
      {{"lama-manga"}, {"lama-manga"}},
      {{"velumi-renderer"}, {"velumi-renderer"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto order = order_of(c.requested);
    ASSERT_TRUE(order) << order.error().to_string();
    // The cases carry no label, so a failure prints the requested list to show which one it was.
    EXPECT_EQ(*order, c.expected) << fmt::format("{}", fmt::join(c.requested, ", "));
  }
}

TEST(ResolveEngineOrder, RepeatedEngineNamesTheSecondOccurrence) {
  struct Case {
    std::vector<std::string> requested;
    std::string error;
  };
  // In the longer list both llm and anime-text are repeated. The repeat of llm at position 5 comes
  // before that of anime-text at 6, so the error names llm alone.
  const Case cases[] = {
      {{"manga-ocr", "manga-ocr"}, "duplicate engine: manga-ocr"},
      {{"llm", "anime-text", "lama-manga", "manga-ocr", "velumi-renderer", "llm", "anime-text"},
       "duplicate engine: llm"},
  };
  for (const Case& c : cases) {
    auto order = order_of(c.requested);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().to_string(), c.error);
  }
}

constexpr ArtifactKind kOcr[] = {ArtifactKind::OcrText};
constexpr ArtifactKind kTranslations[] = {ArtifactKind::Translations};

TEST(ResolveEngineOrder, CyclesAreRefused) {
  // Needs the artifact it produces itself, the shortest possible cycle.
  const EngineInfo self_loop{.id = "echo", .name = "Echo", .needs = kOcr, .produces = kOcr};
  // Reader and writer each need what the other produces, so neither can go first.
  const EngineInfo reads_ocr{.id = "reader", .name = "Reader", .needs = kOcr, .produces = kTranslations};
  const EngineInfo reads_translations{
      .id = "writer", .name = "Writer", .needs = kTranslations, .produces = kOcr};

  struct Case {
    std::vector<const EngineInfo*> engines;
    std::string error;
  };
  // The engine named depends on the list order: for the pair it is the one listed last, so
  // swapping the two swaps the name in the error.
  const Case cases[] = {
      {{&self_loop}, "cycle at 'echo'"},
      {{&reads_ocr, &reads_translations}, "cycle at 'writer'"},
      {{&reads_translations, &reads_ocr}, "cycle at 'reader'"},
  };
  for (const Case& c : cases) {
    // The records are passed as pointers to the locals above, without the registry lookup that
    // order_of makes.
    auto order = resolve_engine_order(c.engines);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace velumi::app::pipeline
