#pragma once
// One page's work of a pipeline engine, timed against the network forwards
// the page ran: the page's source image sits in a blob store in a scratch
// folder, its text nodes at the given boxes, and each run is the engine's own
// `run` on that page, as a job calls it. The forwards are read from the
// model's timing records under its log target while the page runs.
//
//   EnginePage page(source, boxes);
//   engine_page_versus_forward_spans(state, page, engine, {kLogTarget, "forward", "elapsed_ms"});
//
// Counters: the page's median wall milliseconds, the median of the forward
// milliseconds each page's records add up to, and the median per-page ratio
// of the two (`page_over_forward_spans`); the records hold whole
// milliseconds, so run pages whose forwards take tens of milliseconds or more.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ATen/Parallel.h>

#include "app/pipeline/engine/engine.h"
#include "app/pipeline/engine/pipeline_options.h"
#include "app/services/app_subsystems.h"
#include "app/store/blob_store.h"
#include "base/log/log.h"
#include "bench/versus_pytorch.h"
#include "core/scene/scene.h"

namespace velumi::bench {

class EnginePage {
 public:
  EnginePage(const app::store::DecodedImage& source, std::span<const core::Transform> boxes)
      : root_(std::filesystem::temp_directory_path() /
              ("velumi-engine-page-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()))),
        scene_(core::Scene::create()) {
    std::filesystem::remove_all(root_);
    auto blobs = app::store::BlobStore::open(root_ / "blobs");
    if (!blobs) die(blobs.error());
    blobs_.emplace(std::move(*blobs));
    auto ref = blobs_->put_rgba_image(source);
    if (!ref) die(ref.error());
    core::Page page{page_, "page", source.width, source.height, {}};
    const core::Node image{core::NodeId::generate(), core::Transform{}, true,
                           core::ImageData{core::ImageRole::source, *ref, 1.0f, source.width, source.height,
                                           std::nullopt}};
    page.nodes.push_back(image.id, image);
    for (const core::Transform& box : boxes) {
      core::TextData text;
      text.text = "元のテキスト";
      const core::Node node{core::NodeId::generate(), box, true, text};
      page.nodes.push_back(node.id, node);
    }
    scene_.pages.push_back(page.id, std::move(page));
  }
  ~EnginePage() {
    blobs_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  EnginePage(const EnginePage&) = delete;
  EnginePage& operator=(const EnginePage&) = delete;

  Result<std::vector<core::Op>> run(const app::pipeline::Engine& engine) {
    const app::pipeline::EngineCtx ctx{scene_, *blobs_, runtime_, cancel_, options_, llm_, fonts_, page_};
    return engine.run(ctx);
  }

 private:
  static int next_id() {
    static std::atomic<int> id{0};
    return id++;
  }
  [[noreturn]] static void die(const Error& error) {
    std::fprintf(stderr, "engine page set-up failed: %s\n", error.to_string().c_str());
    std::abort();
  }

  std::filesystem::path root_;
  core::PageId page_ = core::PageId::generate();
  core::Scene scene_;
  std::optional<app::store::BlobStore> blobs_;
  std::shared_ptr<runtime::RuntimeManager> runtime_;
  std::atomic<bool> cancel_{false};
  app::pipeline::PipelineOptions options_;
  app::LlmManager llm_;
  app::FontBook fonts_;
};

// Which timing records hold a forward: `message` under `target`, its
// milliseconds in the field `field`.
struct ForwardRecords {
  std::string target;
  std::string message;
  std::string field = "elapsed_ms";
};

// Adds up the forward milliseconds of the records since the last `take`.
class ForwardSpanSink final : public log::Sink {
 public:
  explicit ForwardSpanSink(ForwardRecords records) : records_(std::move(records)) {}
  void write(const log::Record& r) override {
    if (r.target != records_.target || r.message != records_.message) return;
    for (const log::Field& f : r.fields)
      if (f.key == records_.field) {
        ms_ += std::atof(f.value.c_str());
        ++count_;
      }
  }
  // The milliseconds and the number of records gathered, then zero.
  std::pair<double, int> take() {
    const std::pair<double, int> taken{ms_, count_};
    ms_ = 0;
    count_ = 0;
    return taken;
  }

 private:
  ForwardRecords records_;
  double ms_ = 0;
  int count_ = 0;
};

inline void engine_page_versus_forward_spans(benchmark::State& state, EnginePage& page,
                                             const app::pipeline::Engine& engine, const ForwardRecords& records) {
  auto sink = std::make_shared<ForwardSpanSink>(records);
  log::SinkGuard guard(sink);
  log::set_stderr_enabled(false);
  log::set_filter("info," + records.target + "=debug");
  std::size_t ops = 0;
  auto run = [&] {
    auto done = page.run(engine);
    if (!done) {
      state.SkipWithError(done.error().to_string().c_str());
      return false;
    }
    ops = done->size();
    return true;
  };
  if (!run()) return;  // the first page also pays the libraries' one-time set-up
  std::vector<double> page_ms, forward_ms, ratio;
  int forwards = sink->take().second;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) break;
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto [spans, count] = sink->take();
    forwards = count;
    page_ms.push_back(wall);
    forward_ms.push_back(spans);
    ratio.push_back(spans > 0 ? wall / spans : 0);
  }
  log::set_filter("info");
  log::set_stderr_enabled(true);
  if (page_ms.empty()) return;
  state.counters["page_median_ms"] = median_of(page_ms);
  state.counters["forward_spans_median_ms"] = median_of(forward_ms);
  state.counters["page_over_forward_spans"] = median_of(ratio);
  state.counters["forwards_per_page"] = forwards;
  state.counters["node_updates"] = static_cast<double>(ops);
  state.counters["threads"] = at::get_num_threads();
}

}  // namespace velumi::bench
