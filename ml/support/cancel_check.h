#pragma once
// A job's Stop reaches into a network's forward pass. The code that runs an
// engine for a job installs the job's cancel flag for the calling thread
// (`CancelScope`); forward passes check it between their blocks, decoding
// and denoising loops between their steps (`check_cancelled`), so a Stop
// ends a long step within about one block's time rather than when the whole
// step is done.
//
//   CancelScope scope(&ctx.cancel);          // around the engine run
//   for (const Block& block : blocks_) {
//     VELUMI_TRY(check_cancelled());        // inside the forward pass
//     x = block.forward(x);
//   }
//
// Without a scope (tests, tools, a run nothing can stop) the check passes.

#include <atomic>
#include <functional>

#include "base/error/error.h"

namespace velumi::ml {

// Asked at every check: true stops the run.
using CancelProbe = std::function<bool()>;

class CancelScope {
 public:
  // Watches `flag`; null watches nothing.
  explicit CancelScope(const std::atomic<bool>* flag);
  // Asks `probe`, which must outlive the scope; null asks nothing. Work
  // handed to another thread carries the requester's probe there this way.
  explicit CancelScope(const CancelProbe* probe);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelProbe own_;
  const CancelProbe* previous_;
};

// The probe of the calling thread's innermost scope, or null.
const CancelProbe* current_cancel_probe();

// Fails with "cancelled" once the calling thread's probe says stop.
Result<void> check_cancelled();

// The same check for tensor code whose failures travel as exceptions, inside
// `tensor_call`, `tensor_try` or `engine_result`: throws `std::runtime_error`
// "cancelled", which they turn into the error.
void throw_if_cancelled();

}  // namespace velumi::ml
