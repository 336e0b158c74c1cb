#pragma once
// The one translation model the system is set to use, as the manager holds
// it: nothing, a local model that is loading, a ready local model, a ready
// online provider, or a failed load. Replacing the value ends the old one:
// a loaded model is released and a provider client dropped at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/catalog/llm_target.h"
#include "llm/catalog/local_model.h"
#include "llm/manager/llm_state.h"
#include "llm/manager/translator.h"

namespace velumi::llm {

namespace slot {

struct Empty {};

struct Loading {
  LlmTarget target;
};

// Reported as {local, the model's id}; the slot keeps only the model.
struct LocalReady {
  LocalModel model;
  std::unique_ptr<Translator> translator;
};

// Reported with the target exactly as it was selected.
struct ProviderReady {
  LlmTarget target;
  std::unique_ptr<Translator> provider;
};

struct Failed {
  std::string error;
  std::optional<LlmTarget> target;
};

}  // namespace slot

using LlmSlot = std::variant<slot::Empty, slot::Loading, slot::LocalReady, slot::ProviderReady, slot::Failed>;

// The API's view of the slot; every text is copied.
LlmState llm_state_from_slot(const LlmSlot& slot);

// {local, the model's id, no provider id}.
LlmTarget local_model_target(LocalModel model);
// {provider, `model_id`, `provider_id`}.
LlmTarget provider_model_target(std::string_view provider_id, std::string_view model_id);

}  // namespace velumi::llm
