#pragma once
// What the language-model manager holds when it is ready: something that
// turns a page's numbered text blocks into a reply, either a local model
// run through llama.cpp or an online provider. The translation engine sees
// only this interface; it reads the reply back into one text per block.
//
//   Result<std::string> reply = translator.translate({prompt, Language::fr_FR, std::nullopt, &job_cancelled});

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "llm/catalog/language.h"

namespace velumi::llm {

struct TranslationRequest {
  // The page's blocks, "[1]…\n[2]…" (`format_tagged_blocks`).
  std::string_view text;
  Language target;
  // The job's own system prompt, unchanged; none uses the translator's
  // default prompt. A local model treats a blank one as none; a provider
  // receives it as it is.
  std::optional<std::string_view> system_prompt;
  // The job's cancel flag, when it has one: an online provider aborts its
  // transfer and a local model stops generating once it is set.
  const std::atomic<bool>* cancel = nullptr;
};

class Translator {
 public:
  virtual ~Translator() = default;
  // One request for the whole page; the reply text as the model wrote it.
  // Called under the manager's exclusive guard, one call at a time.
  virtual Result<std::string> translate(const TranslationRequest& request) = 0;
};

}  // namespace velumi::llm
