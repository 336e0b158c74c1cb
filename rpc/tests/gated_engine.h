#pragma once
// A pipeline engine that holds its run until the test lets it go, for tests
// of what happens while a job is busy: it stores a blob (as detectors store
// their masks) and adds one text node holding "gated".

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/pipeline/engine/engine.h"
#include "app/store/blob_store.h"
#include "core/op/op.h"

namespace velumi::rpc::testing {

class GatedEngine final : public app::pipeline::Engine {
 public:
  Result<std::vector<core::Op>> run(const app::pipeline::EngineCtx& ctx) const override {
    runs.fetch_add(1);
    entered.set_value();
    release.wait();
    VELUMI_TRY(ctx.blobs.put(std::string_view("a mask the gated engine made")));
    core::TextData text;
    text.text = "gated";
    std::vector<core::Op> ops;
    ops.push_back(core::Op::AddNode{.page = ctx.page,
                                    .node = core::Node{core::NodeId::generate(), core::Transform{}, true, text},
                                    .at = 0});
    return ops;
  }
  mutable std::atomic<int> runs{0};
  mutable std::promise<void> entered;
  std::shared_future<void> release;
};

// A gated engine in place of the engine `id` in `app`'s cache; `entered` is
// ready once a run holds, `release.set_value()` lets it go.
struct HeldEngine {
  std::shared_ptr<GatedEngine> engine = std::make_shared<GatedEngine>();
  std::promise<void> release;
  std::future<void> entered = engine->entered.get_future();
};

inline std::unique_ptr<HeldEngine> hold_engine(app::App& app, const std::string& id) {
  auto held = std::make_unique<HeldEngine>();
  held->engine->release = held->release.get_future().share();
  std::unique_lock lock(app.engines().mutex);
  app.engines().by_id[id] = held->engine;
  return held;
}

}  // namespace velumi::rpc::testing
