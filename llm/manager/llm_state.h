#pragma once
// What the language-model manager reports of its slot: the API's reply to
// GET "/llm/current" and the message of the manager's state channel, which
// the application turns into the llmLoading, llmLoaded, llmFailed and
// llmUnloaded events. Wire form: {"status", "target", "error"}, absent
// members written as null.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/catalog/llm_target.h"

namespace velumi::llm {

enum class LlmStateStatus : std::uint8_t { empty = 0, loading = 1, ready = 2, failed = 3 };

struct LlmState {
  using Status = LlmStateStatus;
  LlmStateStatus status = LlmStateStatus::empty;
  // What is loading, loaded or failed.
  std::optional<LlmTarget> target;
  // The failure text, for `failed` only.
  std::optional<std::string> error;
  bool operator==(const LlmState&) const = default;
};

// Room of the state channel: a subscriber further behind loses the oldest.
inline constexpr std::size_t kLlmStateChannelCapacity = 64;

// "empty", "loading", "ready", "failed".
std::string_view text_of(LlmStateStatus status);

}  // namespace velumi::llm
