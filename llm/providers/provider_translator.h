#pragma once
// An online provider as the language-model manager holds it: the provider
// object and the model of the chosen target, behind the one interface that
// local models share.

#include <memory>
#include <string>

#include "llm/manager/translator.h"
#include "llm/providers/translation_provider.h"

namespace velumi::llm {

// Each call sends the request's text with `model_id`; a set cancel flag
// aborts the transfer.
std::unique_ptr<Translator> provider_translator(std::unique_ptr<TranslationProvider> provider, std::string model_id);

}  // namespace velumi::llm
