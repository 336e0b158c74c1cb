// The "llm" engine: registration and its run.

#include <algorithm>
#include <string>
#include <variant>

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/llm_translate_engine.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "base/text/unicode_trim.h"
#include "llm/catalog/language.h"
#include "llm/manager/llm_manager.h"
#include "llm/reply/tagged_reply.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind llm_needs[] = {ArtifactKind::OcrText};
constexpr ArtifactKind llm_produces[] = {ArtifactKind::Translations};

// Both arguments go unused because nothing is loaded here: the model belongs to the manager and is
// looked up anew in each run.
Result<std::unique_ptr<Engine>> load_translator(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return std::unique_ptr<Engine>(std::make_unique<LlmTranslateEngine>());
}

// Keeps the node's id beside its text. The request carries only the texts, so a block's position
// is what leads from a translation back to its node.
struct SourceBlock {
  core::NodeId id;
  std::string text;
};

// The page's text nodes that carry text and are asked for, in node order.
std::vector<SourceBlock> source_blocks(const core::Page& page, const PipelineOptions& options) {
  std::vector<SourceBlock> blocks;
  for (const PageTextNode& node : page_text_nodes(page)) {
    // Without a list every node is a candidate; a list that is present but empty selects none.
    if (options.text_node_ids && std::ranges::find(*options.text_node_ids, node.id) == options.text_node_ids->end())
      continue;
    const std::optional<std::string>& text = node.text().text;
    // Trimming serves only this test: a text of nothing but whitespace is skipped, while any other
    // is sent with its own leading and trailing whitespace.
    if (!text || trim_unicode_whitespace(*text).empty()) continue;
    blocks.push_back({node.id, *text});
  }
  return blocks;
}

// The translator the slot holds when it is ready, else why there is none.
Result<llm::Translator*> ready_translator(llm::LlmSlot& slot) {
  // One overload per state of the slot, which lets `std::visit` pick the answer by type. The two
  // ready states return a pointer that the slot still owns, so it may be used only while the
  // caller holds the slot.
  struct Pick {
    Result<llm::Translator*> operator()(llm::slot::Empty&) const { return fail("no LLM loaded"); }
    Result<llm::Translator*> operator()(llm::slot::Loading&) const { return fail("LLM is still loading"); }
    Result<llm::Translator*> operator()(llm::slot::Failed& s) const { return fail("LLM failed to load: {}", s.error); }
    Result<llm::Translator*> operator()(llm::slot::LocalReady& s) const { return s.translator.get(); }
    Result<llm::Translator*> operator()(llm::slot::ProviderReady& s) const { return s.provider.get(); }
  };
  Result<llm::Translator*> picked = std::visit(Pick{}, slot);
  // A ready state can still hold a null pointer; it is reported like an empty slot, so callers
  // never get a null translator.
  if (picked && *picked == nullptr) return fail("no LLM loaded");
  return picked;
}

}  // namespace

Result<std::vector<core::Op>> LlmTranslateEngine::run(const EngineCtx& ctx) const {
  const core::Page* page = ctx.scene.page(ctx.page);
  if (page == nullptr) return std::vector<core::Op>{};
  const std::vector<SourceBlock> blocks = source_blocks(*page, ctx.options);
  if (blocks.empty()) return std::vector<core::Op>{};

  const PipelineOptions& options = ctx.options;
  llm::Language target = llm::Language::english;
  // A missing target language and one that `parse_language` does not know both end up as English.
  if (options.target_language) target = llm::parse_language(*options.target_language).value_or(llm::Language::english);
  std::vector<std::string> texts;
  texts.reserve(blocks.size());
  for (const SourceBlock& block : blocks) texts.push_back(block.text);
  const std::string prompt = llm::format_tagged_blocks(texts);

  // Declared outside the inner scope so that the slot is released as soon as the reply has been
  // split; the size checks and the building of operations do not hold up other jobs.
  std::vector<std::string> translations;
  {
    llm::LlmManager::ExclusiveSlot slot = ctx.llm.lock_exclusive();
    // Jobs queue here for the one translator. A job stopped while it
    // waited goes without asking: a close that stops many of them then
    // waits for one request's end, not for one after another.
    if (ctx.cancelled()) return fail("cancelled");
    llm::Translator* translator = VELUMI_TRY_VALUE(ready_translator(slot.get()));
    std::optional<std::string_view> system_prompt;
    if (options.system_prompt) system_prompt = *options.system_prompt;
    // The job's cancel flag goes along with the request, since the check above covers only the
    // time spent waiting for the slot.
    const std::string reply = VELUMI_TRY_VALUE(translator->translate({prompt, target, system_prompt, &ctx.cancel}));
    // The whole reply is measured before it is split. The limit is 2^20 = 1,048,576 bytes, and a
    // reply of exactly that size still passes.
    if (reply.size() > max_page_reply_bytes)
      return fail("the translation reply is {} bytes long, more than the {} bytes allowed for one page", reply.size(),
                  max_page_reply_bytes);
    // The number of blocks is passed in because the last loop reads `translations[i]` for every
    // block and so relies on one entry for each.
    translations = llm::translations_from_reply(reply, blocks.size());
  }
  // The message counts blocks from 1. One translation over 64 * 1024 = 65,536 bytes fails the
  // whole page, before any operation exists.
  for (std::size_t i = 0; i < translations.size(); ++i)
    if (translations[i].size() > max_block_translation_bytes)
      return fail("the translation of block {} is {} bytes long, more than the {} bytes allowed for one block", i + 1,
                  translations[i].size(), max_block_translation_bytes);

  // Blank translations are reported as a shortfall and do not fail the step: with five blocks and
  // two blanks the report reads "the reply left 2 of 5 text blocks without a translation".
  const auto untranslated = static_cast<std::size_t>(std::ranges::count_if(
      translations, [](const std::string& t) { return trim_unicode_whitespace(t).empty(); }));
  if (untranslated > 0)
    ctx.report_shortfall(Error("the reply left {} of {} text block{} without a translation", untranslated,
                               blocks.size(), blocks.size() == 1 ? "" : "s"));

  std::vector<core::Op> ops;
  ops.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    core::TextDataPatch text;
    text.translation = std::move(translations[i]);
    ops.push_back(core::Op::UpdateNode{
        .page = ctx.page, .id = blocks[i].id, .patch = core::NodePatch{.data = std::move(text)}, .prev = {}});
  }
  return ops;
}

const EngineInfo& llm_engine() {
  static constexpr EngineInfo info{
      .id = "llm",
      .name = "LLM",
      .needs = llm_needs,
      .produces = llm_produces,
      .load = load_translator,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
