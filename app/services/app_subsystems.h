#pragma once
// What the application object holds of subsystems built elsewhere, reduced
// to the least it uses: the language-model manager (a channel of states),
// the font book and the account service (only held), and the factories
// through which `App::create` makes them. The real subsystems plug in here
// by supplying factories; `App` itself does not change.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/events/app_event.h"
#include "app/renderer/font_book.h"
#include "base/error/error.h"
#include "base/sync/broadcast.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::app {

// One state of the local language model.
struct LlmState {
  enum class Status : std::uint8_t { empty, loading, ready, failed };
  Status status = Status::empty;
  std::optional<LlmTarget> target;
  std::optional<std::string> error;
  bool operator==(const LlmState&) const = default;
};

inline constexpr std::size_t kLlmStateChannelCapacity = 64;

// The language-model manager as the application object sees it.
class LlmService {
 public:
  virtual ~LlmService() = default;
  // A receiver of the states sent from now on.
  virtual sync::Subscriber<LlmState> subscribe_states() = 0;
};

// The account-login service state; the document layer only holds it.
class AccountService {
 public:
  virtual ~AccountService() = default;
};

// A manager with no model loaded: its channel never sends until closed.
class IdleLlmService final : public LlmService {
 public:
  sync::Subscriber<LlmState> subscribe_states() override { return states_.subscribe(); }
  sync::Broadcast<LlmState>& states() { return states_; }

 private:
  sync::Broadcast<LlmState> states_{kLlmStateChannelCapacity};
};

// How `App::create` makes the subsystems, in its order: language-model
// manager (its backend first), account service, font book. An error from
// the language-model or font factory is returned by `App::create`. The
// default font book is empty (no faces, no Google Fonts service): the
// program's start-up plugs in `FontBook::create`, which reads the installed
// fonts and the Google Fonts cache of the data root.
struct AppSubsystems {
  std::function<Result<std::shared_ptr<LlmService>>(const std::shared_ptr<runtime::RuntimeManager>&, bool force_cpu)>
      make_llm = [](const std::shared_ptr<runtime::RuntimeManager>&, bool) -> Result<std::shared_ptr<LlmService>> {
    return std::make_shared<IdleLlmService>();
  };
  std::function<std::shared_ptr<AccountService>(const std::shared_ptr<runtime::RuntimeManager>&)> make_codex =
      [](const std::shared_ptr<runtime::RuntimeManager>&) { return std::make_shared<AccountService>(); };
  std::function<Result<std::shared_ptr<FontBook>>()> make_fonts = []() -> Result<std::shared_ptr<FontBook>> {
    return std::make_shared<FontBook>();
  };
};

}  // namespace velumi::app
