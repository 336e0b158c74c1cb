#pragma once
// The engine "llm": translates the source text of a page's text nodes with
// whatever the application's language-model manager holds (a local model
// or an online provider). All blocks of a page go out as one numbered
// request; the numbered reply is read back into one translation per block.
//
// The engine owns nothing: each run holds the manager's slot exclusively
// for its whole request, so translations of different jobs take turns and
// changes of the model wait for the page in progress.

#include <cstddef>
#include <vector>

#include "app/pipeline/engine/engine.h"

namespace velumi::app::pipeline::engines {

class LlmTranslateEngine final : public Engine {
 public:
  // One `updateNode` per translated block setting its translation, in block
  // order; none for a missing page or a page without source text (then the
  // manager is not asked at all). Fails with "no LLM loaded", "LLM is still
  // loading", "LLM failed to load: {}" or the translator's own error. A
  // reply above `max_page_reply_bytes`, or a block's translation above
  // `max_block_translation_bytes`, fails the step and nothing is stored.
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;
};

inline constexpr std::size_t max_page_reply_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_block_translation_bytes = std::size_t{64} << 10;

}  // namespace velumi::app::pipeline::engines
