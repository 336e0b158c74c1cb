/*
 * Runs an engine inside a cancel scope, a named local that lasts until `run` returns.
 */
#include "app/pipeline/engine/engine.h"
#include "ml/support/cancel_check.h"

namespace velumi::app::pipeline {

Result<std::vector<core::Op>> run_engine(const Engine& engine, const EngineCtx& ctx) {
  ml::CancelScope scope(&ctx.cancel);
  return engine.run(ctx);
}

}  // namespace velumi::app::pipeline
