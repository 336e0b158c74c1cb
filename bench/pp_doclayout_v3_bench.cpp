// Page-layout model: the whole network's forward at 800 × 800 and the
// detection of a 1600 × 2400 page (its timing event), then the parts: the
// HGNetV2 backbone on an 800 × 800 page with
// full-size synthetic weights of the default configuration, and the
// multi-scale deformable attention at decoder size (Q 300, 8 heads of 32,
// levels 100², 50², 25², 4 points), each next to the same computation in
// PyTorch eager (ml/tests/ref/pp_doclayout_v3_ref.py --bench-…) run from here
// on the same files with the same thread count, its runs alternating one by
// one with ours so both see the same load on a shared machine. Counters: our
// and PyTorch's median wall milliseconds, and the median of our time over
// PyTorch's per pair of runs, in wall and in process CPU time (the steadier
// of the two on a loaded machine, and the fairer with one thread).
//
// Fresh pages of large temporaries cost more than the arithmetic on this
// machine, and glibc's choice between reusing freed memory and unmapping it
// drifts with the heap's history; run with both sides keeping freed memory,
// so that the ratios compare the networks:
//
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295 OMP_NUM_THREADS=2 build/bench/pp_doclayout_v3_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "ml/common/detr/deformable_attention.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/synthetic_weights.h"
#include "base/log/log.h"
#include "ml/common/trace.h"
#include "ml/pp_doclayout_v3/detector_state.h"
#include "ml/pp_doclayout_v3/hgnet_v2.h"
#include "ml/pp_doclayout_v3/model_files.h"
#include "ml/pp_doclayout_v3/pp_doclayout_v3.h"
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"
#include "runtime/hf_cache.h"
#include "bench/versus_pytorch.h"

namespace {

using namespace velumi;
using namespace velumi::ml;

constexpr std::string_view kDefaultBackboneJson = R"({"eps": 1e-5, "backbone": {"hidden_act": "relu",
  "stem_strides": [2, 1, 1, 2, 1], "stage_in_channels": [48, 128, 512, 1024], "stage_mid_channels": [48, 96, 192, 384],
  "stage_num_blocks": [1, 1, 3, 1], "stage_numb_of_layers": [6, 6, 6, 6], "stage_downsample": [false, true, true, true],
  "stage_downsample_strides": [2, 2, 2, 2], "stage_light_block": [false, false, true, true],
  "use_learnable_affine_block": false}})";

struct Setup {
  std::unique_ptr<testing::TempHfCache> cache;
  std::string weights_path, config_path;
  pp_doclayout_v3::HGNetV2Backbone backbone;
};

[[noreturn]] void die(const Error& error) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", error.to_string().c_str());
  std::abort();
}

Setup& setup() {
  static Setup s = [] {
    Setup made;
    made.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
    const pp_doclayout_v3::HGNetV2Config config;
    auto recording = std::make_shared<testing::RecordingWeights>();
    if (auto recorded = pp_doclayout_v3::HGNetV2Backbone::load(
            WeightStore(recording, DType::f32, ComputeDevice::cpu()).at("model.backbone.model"), config, 1e-5);
        !recorded)
      die(recorded.error());
    auto path = made.cache->add_synthetic_safetensors("velumi/layout-bench", "model.safetensors",
                                                      recording->requested_shapes(), {.seed = 5, .scale = 0.05f});
    if (!path) die(path.error());
    made.weights_path = path->string();
    made.config_path = (made.cache->cache_dir() / "config.json").string();
    if (std::FILE* f = std::fopen(made.config_path.c_str(), "w")) {
      std::fputs(std::string(kDefaultBackboneJson).c_str(), f);
      std::fclose(f);
    }
    auto store = WeightStore::open_safetensors(*path, DType::f32, ComputeDevice::cpu());
    if (!store) die(store.error());
    auto backbone = pp_doclayout_v3::HGNetV2Backbone::load(store->at("model.backbone.model"), config, 1e-5);
    if (!backbone) die(backbone.error());
    made.backbone = std::move(*backbone);
    return made;
  }();
  return s;
}

// Our run and one served PyTorch run alternate, so both see the same load.
template <class F>
void compare(benchmark::State& state, F&& ours, const std::string& python_arguments) {
  bench::versus_served_pytorch(
      state, [&] { benchmark::DoNotOptimize(ours()); },
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/pp_doclayout_v3_ref.py' {}", VELUMI_SOURCE_DIR, python_arguments));
}

void layout_backbone_800_vs_pytorch(benchmark::State& state) {
  Setup& s = setup();
  at::NoGradGuard no_grad;
  at::Tensor x = at::rand({1, 3, 800, 800});
  compare(
      state, [&] { return s.backbone.forward(x).value(); },
      fmt::format("--bench-backbone '{}' '{}' 800 0 {}", s.config_path, s.weights_path, at::get_num_threads()));
}
BENCHMARK(layout_backbone_800_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(11);

struct AttentionInputs {
  at::Tensor value, reference, offsets, weights;
  std::vector<SpatialShape> shapes{{100, 100}, {50, 50}, {25, 25}};
};

AttentionInputs decoder_inputs() {
  AttentionInputs in;
  in.value = at::randn({1, 100 * 100 + 50 * 50 + 25 * 25, 8, 32});
  in.reference = at::rand({1, 300, 1, 4}) * 0.5 + 0.25;
  in.offsets = at::randn({1, 300, 8, 3, 4, 2});
  in.weights = at::softmax(at::randn({1, 300, 8, 12}), -1).view({1, 300, 8, 3, 4});
  return in;
}

// `composed`: the per-level composition of tensor operations that a CUDA
// device runs, here on the CPU for reference; otherwise the fused CPU loop.
void layout_deformable_attention_vs_pytorch(benchmark::State& state, bool composed) {
  const AttentionInputs in = decoder_inputs();
  auto attention = composed ? multi_scale_deformable_attention_composed : multi_scale_deformable_attention;
  compare(
      state,
      [&] { return attention(in.value, in.reference, in.offsets, in.weights, in.shapes, 4, 0.5).value(); },
      fmt::format("--bench-msda 0 {}", at::get_num_threads()));
}
BENCHMARK_CAPTURE(layout_deformable_attention_vs_pytorch, fused, false)->Unit(benchmark::kMillisecond)->Iterations(41);
BENCHMARK_CAPTURE(layout_deformable_attention_vs_pytorch, composed, true)->Unit(benchmark::kMillisecond)->Iterations(41);

// The whole default network (full-size synthetic weights, 25 classes, 300
// queries) on an 800 × 800 input, against the PyTorch forward of the same
// files.
struct WholeModel {
  std::unique_ptr<testing::TempHfCache> cache;
  std::string config_path, weights_path;
  std::optional<pp_doclayout_v3::PPDocLayoutV3> layout;
};

WholeModel& whole_model() {
  static WholeModel s = [] {
    WholeModel made;
    made.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
    if (auto added = pp_doclayout_v3::testing::add_synthetic_layout_model(*made.cache, {}, {}, 3); !added)
      die(added.error());
    auto files = cached_hf_files(made.cache->cache_dir());
    made.config_path = files(pp_doclayout_v3::kRepository, pp_doclayout_v3::kConfigFile).value().string();
    made.weights_path = files(pp_doclayout_v3::kRepository, pp_doclayout_v3::kWeightsFile).value().string();
    auto layout = pp_doclayout_v3::PPDocLayoutV3::load(files, /*cpu_only=*/true);
    if (!layout) die(layout.error());
    made.layout.emplace(std::move(*layout));
    return made;
  }();
  return s;
}

void layout_forward_800_vs_pytorch(benchmark::State& state) {
  WholeModel& m = whole_model();
  at::NoGradGuard no_grad;
  const at::Tensor x = at::rand({1, 3, 800, 800});
  const auto& network = m.layout->state().network;
  compare(
      state, [&] { return network.forward(x).value().logits; },
      fmt::format("--bench-forward '{}' '{}' 800 0 {}", m.config_path, m.weights_path, at::get_num_threads()));
}
BENCHMARK(layout_forward_800_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(7);

// Where the forward spends its time: the milliseconds between consecutive
// trace points (medians), one counter per point, named after it.
class TraceClock final : public TraceRecorder {
 public:
  void record(std::string_view name, const at::Tensor&) override {
    const auto now = std::chrono::steady_clock::now();
    steps_[std::string(name)].push_back(std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  void start() { last_ = std::chrono::steady_clock::now(); }
  std::map<std::string, std::vector<double>> steps_;

 private:
  std::chrono::steady_clock::time_point last_;
};

void layout_forward_800_stages(benchmark::State& state) {
  WholeModel& m = whole_model();
  at::NoGradGuard no_grad;
  const at::Tensor x = at::rand({1, 3, 800, 800});
  const auto& network = m.layout->state().network;
  TraceClock clock;
  for (auto _ : state) {
    TraceGuard guard(clock);
    clock.start();
    benchmark::DoNotOptimize(network.forward(x).value());
  }
  for (const auto& [name, times] : clock.steps_) state.counters[name] = bench::median_of(times);
}
BENCHMARK(layout_forward_800_stages)->Unit(benchmark::kMillisecond)->Iterations(3);

// Detection of a 1600 × 2400 page: the preprocessing and decoding times of
// the timing event (medians), with or without polygons, and the forward's.
void layout_page_1600x2400(benchmark::State& state, bool polygons) {
  WholeModel& m = whole_model();
  image::DecodedImage page{1600, 2400, image::kRgb8, std::vector<std::uint8_t>(1600 * 2400 * 3)};
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  std::vector<double> pre, fwd, post, total;
  for (auto _ : state) {
    capture->clear();
    auto pages = m.layout->detect_layout_batch(std::span(&page, 1), 0.25f, polygons);
    if (!pages) {
      state.SkipWithError(pages.error().to_string().c_str());
      return;
    }
    const auto records = capture->records();
    auto field = [&](std::size_t i) { return std::stod(records.at(0).fields.at(i).value); };
    pre.push_back(field(3));
    fwd.push_back(field(4));
    post.push_back(field(5));
    total.push_back(field(6));
  }
  state.counters["preprocess_ms"] = bench::median_of(pre);
  state.counters["forward_ms"] = bench::median_of(fwd);
  state.counters["postprocess_ms"] = bench::median_of(post);
  state.counters["total_ms"] = bench::median_of(total);
}
BENCHMARK_CAPTURE(layout_page_1600x2400, without_polygons, false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(layout_page_1600x2400, with_polygons, true)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
