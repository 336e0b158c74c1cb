#pragma once
// One load of an engine, shared by every caller that needs the engine while
// it loads. The load runs on a thread of its own, so that a caller can stop
// waiting at any moment: a Stop ends a job within moments even while the
// engine's model files download. The load goes on for the callers still
// waiting; once the last one has stopped waiting, its downloads are
// cancelled (their staging files removed) and what it loads is dropped.
//
//   auto load = EngineLoad::start(info, runtime, cpu_only);   // the caller waits on it
//   … another caller: if (load->join()) …                      // false: abandoned, start anew
//   auto engine = load->wait(&cancel);                         // "cancelled" once the flag is set

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "app/pipeline/engine/engine.h"
#include "base/error/error.h"
#include "base/sync/cancellation_token.h"

namespace velumi::app::pipeline {

class EngineLoad {
 public:
  // Starts loading `info` with its caller as the first waiter.
  static std::shared_ptr<EngineLoad> start(const EngineInfo& info,
                                           const std::shared_ptr<runtime::RuntimeManager>& runtime, bool cpu_only);

  // Adds a waiter; false when every waiter has left, so that the load is
  // being cancelled and the caller should start one of its own.
  bool join();
  // The loaded engine, or the load's error; fails with "cancelled" (and
  // leaves) once `cancel` is set, looked at every 50 ms. Every waiter,
  // the one that started the load included, calls it once.
  Result<std::shared_ptr<Engine>> wait(const std::atomic<bool>* cancel);
  // Whether the load has ended, either way.
  bool finished();

  EngineLoad(const EngineLoad&) = delete;
  EngineLoad& operator=(const EngineLoad&) = delete;

 private:
  EngineLoad() = default;
  void finish(Result<std::shared_ptr<Engine>> outcome);

  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<std::shared_ptr<Engine>>> outcome_;
  std::size_t waiters_ = 1;
  // Cancelled when the last waiter leaves before the load ends.
  sync::CancellationToken downloads_;
};

}  // namespace velumi::app::pipeline
