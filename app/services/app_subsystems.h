#pragma once
// What the application object holds of subsystems built elsewhere: the
// language-model manager, the font book and the image-generation account
// service, and the factories through which `App::create` makes them. The real subsystems plug in here
// by supplying factories; `App` itself does not change.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ai/codex_service.h"
#include "app/events/app_event.h"
#include "app/renderer/font_book.h"
#include "base/error/error.h"
#include "base/sync/worker_pool.h"
#include "llm/manager/llm_manager.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::app {

// The language-model manager, its state and the channel room.
using llm::LlmManager;
using llm::LlmState;
using llm::LlmStateStatus;
using llm::kLlmStateChannelCapacity;

// The manager whose local loads go through llama.cpp with the runtime's
// libraries and model cache (they fail when `runtime` is null); its load
// tasks run on `pool`.
Result<std::shared_ptr<LlmManager>> make_llm_manager(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                     bool force_cpu, const std::shared_ptr<sync::WorkerPool>& pool);

// How `App::create` makes the subsystems, in its order: language-model
// manager, account service, font book. An error from any factory is
// returned by `App::create`. The
// default font book is empty (no faces, no Google Fonts service): the
// program's start-up plugs in `FontBook::create`, which reads the installed
// fonts and the Google Fonts cache of the data root.
struct AppSubsystems {
  std::function<Result<std::shared_ptr<LlmManager>>(const std::shared_ptr<runtime::RuntimeManager>&, bool force_cpu,
                                                    const std::shared_ptr<sync::WorkerPool>& pool)>
      make_llm = make_llm_manager;
  std::function<Result<std::shared_ptr<CodexService>>(const std::shared_ptr<runtime::RuntimeManager>&)> make_codex =
      [](const std::shared_ptr<runtime::RuntimeManager>& runtime) { return make_codex_service(runtime); };
  std::function<Result<std::shared_ptr<FontBook>>()> make_fonts = []() -> Result<std::shared_ptr<FontBook>> {
    return std::make_shared<FontBook>();
  };
};

}  // namespace velumi::app
