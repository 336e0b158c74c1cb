#pragma once
// Asking an OpenAI-compatible server which models it offers: GET
// "{base}/models", the ids of its `data` list, blank ones dropped, sorted
// byte-wise and without repeats, each named by itself.

#include <vector>

#include "llm/providers/translation_provider.h"

namespace velumi::llm {

Result<std::vector<ProviderModel>> discover_compatible_models(ProviderSettings settings,
                                                              const sync::CancellationToken& cancel);

}  // namespace velumi::llm
