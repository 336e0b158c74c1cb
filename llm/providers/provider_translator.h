#pragma once
// An online provider as the language-model manager holds it: the provider
// object and the model of the chosen target, behind the one interface that
// local models share.

#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "llm/manager/translator.h"
#include "llm/providers/translation_provider.h"

namespace velumi::llm {

// The provider object for one request.
using ProviderForRequest = std::function<Result<std::shared_ptr<const TranslationProvider>>()>;

// Each call sends the request's text with `model_id`; a set cancel flag
// aborts the transfer.
std::unique_ptr<Translator> provider_translator(std::unique_ptr<TranslationProvider> provider, std::string model_id);

// As above, with the provider asked of `provider_for_request` at every
// call, so that settings read there (the configured key) take effect from
// the next request on; its failure is the request's.
std::unique_ptr<Translator> provider_translator(ProviderForRequest provider_for_request, std::string model_id);

}  // namespace velumi::llm
