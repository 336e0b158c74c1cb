#pragma once
// The translation model a user chose: a local catalogue model or a model of
// an online provider. The API, the events and the catalogue share it; its
// wire members are "kind" ("local" / "provider"), "modelId", "providerId".

#include <cstdint>
#include <optional>
#include <string>

namespace velumi::llm {

enum class LlmTargetKind : std::uint8_t { local = 0, provider = 1 };

struct LlmTarget {
  LlmTargetKind kind = LlmTargetKind::local;
  // A local catalogue id, or the provider's own model id.
  std::string model_id;
  // The provider's id; absent for local targets.
  std::optional<std::string> provider_id;
  bool operator==(const LlmTarget&) const = default;
};

}  // namespace velumi::llm
