#include "app/pipeline/engine/engine_load.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "base/log/span.h"
#include "runtime/runtime_manager.h"

namespace velumi::app::pipeline {

std::shared_ptr<EngineLoad> EngineLoad::start(const EngineInfo& info,
                                              const std::shared_ptr<runtime::RuntimeManager>& runtime, bool cpu_only) {
  std::shared_ptr<EngineLoad> load(new EngineLoad());
  // The loader's own runtime handle: its downloads end when nobody waits
  // any more.
  std::shared_ptr<runtime::RuntimeManager> cancellable =
      runtime ? std::make_shared<runtime::RuntimeManager>(runtime->with_download_cancellation(load->downloads_))
              : nullptr;
  if (info.load == nullptr) {
    load->finish(fail("engine `{}` has no loader", info.id));
    return load;
  }
  // The thread keeps only copies: a caller's registration record may be
  // gone before the load ends.
  std::thread([load, loader = info.load, id = std::string(info.id), runtime = std::move(cancellable), cpu_only] {
    Result<std::shared_ptr<Engine>> outcome = [&]() -> Result<std::shared_ptr<Engine>> {
      // The load serves every job that waits on it, so its records carry
      // this span alone, not the chain of the job that started it.
      log::Span span(log::Level::info, "velumi_app::pipeline::engine", "engine_load", {{"engine", id}});
      try {
        Result<std::unique_ptr<Engine>> loaded = loader(runtime, cpu_only);
        if (!loaded) return fail(std::move(loaded.error()));
        if (*loaded == nullptr) return fail("engine `{}` loaded as nothing", id);
        return std::shared_ptr<Engine>(std::move(*loaded));
      } catch (const std::exception& e) {
        return fail(Error("failed to load engine `{}`", id).caused_by(Error::from_exception(e)));
      }
    }();
    load->finish(std::move(outcome));
  }).detach();
  return load;
}

bool EngineLoad::join() {
  std::lock_guard lock(mutex_);
  if (waiters_ == 0) return false;
  ++waiters_;
  return true;
}

Result<std::shared_ptr<Engine>> EngineLoad::wait(const std::atomic<bool>* cancel) {
  std::unique_lock lock(mutex_);
  // The cancel flag has no wake-up of its own.
  while (!outcome_) {
    if (cancel && cancel->load()) {
      if (--waiters_ == 0) {
        lock.unlock();
        downloads_.cancel();
      }
      return fail("cancelled");
    }
    done_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --waiters_;
  return *outcome_;
}

bool EngineLoad::finished() {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

void EngineLoad::finish(Result<std::shared_ptr<Engine>> outcome) {
  {
    std::lock_guard lock(mutex_);
    // Nobody waits: what was loaded goes now rather than with the last
    // reference to this load.
    if (waiters_ == 0) outcome = fail("cancelled");
    outcome_ = std::move(outcome);
  }
  done_.notify_all();
}

}  // namespace velumi::app::pipeline
