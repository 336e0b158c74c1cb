#pragma once
// Asking an OpenAI-compatible server which models it offers: GET
// "{base}/models", the ids of its `data` list, blank ones dropped, sorted
// byte-wise and without repeats, each named by itself.
//
// The server is outside input: its reply is read up to 16 MiB within the
// settings' discovery time limit, ids longer than 256 bytes are dropped and
// at most the first 2,000 ids are kept, with one warning when any is dropped.

#include <vector>

#include "llm/providers/translation_provider.h"

namespace velumi::llm {

inline constexpr std::size_t max_discovered_models = 2000;
inline constexpr std::size_t max_model_id_bytes = 256;
inline constexpr std::size_t max_models_reply_bytes = std::size_t{16} << 20;

Result<std::vector<ProviderModel>> discover_compatible_models(ProviderSettings settings,
                                                              const sync::CancellationToken& cancel);

}  // namespace velumi::llm
