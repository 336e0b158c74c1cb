// Chat prompt rendering: a thinking-style chat template with the English
// translator prompt and a 30-block page (about 3 KB), compiled and rendered
// per prompt (as `render_chat_prompt` does) and rendered from a compiled
// template, each next to python3-jinja2 doing the same in the same run
// (llm/tests/ref/jinja2_bench.py). The counters give the best per-call times
// of both and their ratio (ours / Jinja2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "llm/catalog/local_model.h"
#include "llm/prompt/chat_message.h"
#include "llm/prompt/chat_prompt.h"
#include "llm/prompt/chat_template_environment.h"
#include "llm/prompt/translator_prompt.h"
#include "llm/reply/tagged_reply.h"
#include "llm/tests/chat_template_families.h"

namespace {

using namespace velumi;
using namespace velumi::llm;

constexpr std::string_view bos = "<|begin_of_text|>";
constexpr std::string_view eos = "<|im_end|>";

// Built on first use and then shared, so both benchmarks and the Python side work on the same
// text.
const std::string& page_text() {
  static const std::string text = [] {
    std::vector<std::string> blocks;
    for (int i = 0; i < 30; ++i)
      blocks.push_back(fmt::format("「そんなこと、{}回も言わせないでよ！」彼女は叫んだ。", i + 1));
    return format_tagged_blocks(blocks);
  }();
  return text;
}

// The context `render_chat_prompt` builds for a generic model, as JSON for
// Jinja2 and as values for us.
std::string context_json() {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("messages").begin_array();
  write_chat_message(w, {ChatRole::system(), translator_system_prompt(Language::english, std::nullopt)});
  write_chat_message(w, {ChatRole::user(), page_text()});
  w.end_array();
  w.key("bos_token").string(bos);
  w.key("eos_token").string(eos);
  w.key("add_generation_prompt").boolean(true);
  w.key("enable_thinking").boolean(false);
  w.end_object();
  return out;
}

// While `ok` is false the times stay zero and must not be used as divisors; `report` checks it
// first.
struct PythonTimes {
  double compile_render_us = 0;
  double render_us = 0;
  double length = 0;
  bool ok = false;
};

// Runs the Python script once per process and keeps the result for both benchmarks. The input
// travels through a temporary file whose name holds the process id, so runs side by side don't
// overwrite each other's.
const PythonTimes& python_times() {
  static const PythonTimes times = [] {
    PythonTimes t;
    const auto path = std::filesystem::temp_directory_path() / fmt::format("velumi-jinja2-bench-{}.json", ::getpid());
    {
      std::string text;
      json::Writer w(text);
      w.begin_object();
      w.key("template").string(testing::thinking_template);
      // Parsed again so that the context is nested as an object and not as a quoted string.
      w.key("context").value(json::parse(context_json()).value());
      w.end_object();
      // The temporary stream is closed at the end of this statement, so the file is fully written
      // before the script starts.
      std::ofstream(path, std::ios::binary) << text;
    }
    const std::string command = fmt::format("cd '{}/llm/tests/ref' && /usr/bin/python3 jinja2_bench.py '{}'",
                                            VELUMI_SOURCE_DIR, path.string());
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
      ::pclose(pipe);
    }
    // `pclose` has waited for the script to end, so nothing is still reading the file.
    std::filesystem::remove(path);
    auto parsed = json::parse(output);
    // A script that could not run leaves no output, which is not valid JSON, so the result goes
    // back with `ok` still false.
    if (!parsed || !parsed->is_object()) return t;
    t.compile_render_us = parsed->find("compile_render_us")->as_number().as_double();
    t.render_us = parsed->find("render_us")->as_number().as_double();
    t.length = parsed->find("length")->as_number().as_double();
    t.ok = true;
    return t;
  }();
  return times;
}

// Best per-call time over batches, as the Python side measures it.
template <class F>
double best_per_call_us(F&& f, int batches, int per_batch) {
  // Starts above any real time, so the first batch replaces it. Each batch is averaged over its
  // calls, which spreads the cost of reading the clock: 200 calls in 30000 µs count as 150 µs.
  // Taking the smallest average drops batches slowed by other load.
  double best = 1e300;
  for (int b = 0; b < batches; ++b) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_batch; ++i) f();
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / per_batch);
  }
  return best;
}

// A ratio of 0.5 means our call takes half as long as Jinja2's. Without Python times it returns
// before the division, leaving our own counters and a label.
void report(benchmark::State& state, double ours_us, double python_us, std::size_t length) {
  const PythonTimes& python = python_times();
  state.counters["ours_us"] = ours_us;
  state.counters["prompt_bytes"] = static_cast<double>(length);
  if (!python.ok) {
    state.SetLabel("python3-jinja2 not available");
    return;
  }
  state.counters["jinja2_us"] = python_us;
  state.counters["ratio"] = ours_us / python_us;
}

void compile_and_render_per_prompt(benchmark::State& state) {
  const jinja::Environment env = chat_template_environment();
  // The model carries the template as source text, so each call to `once` compiles it anew; only
  // the environment is shared.
  const ChatPromptModel model{testing::thinking_template, bos, eos, env, LocalModel::qwen3_5_9b};
  auto once = [&] {
    auto prompt = render_chat_prompt(model, page_text(), Language::english, std::nullopt);
    if (!prompt) std::abort();
    benchmark::DoNotOptimize(prompt);
    return prompt->size();
  };
  // This untimed call yields the prompt's length and also builds the static page text, keeping
  // that work out of the loop.
  const std::size_t length = once();
  for (auto _ : state) once();
  // The counters come from a separate run of 5 batches of 200 calls, not from the loop above. The
  // Python script, if it has not run yet, runs to its end within this statement and so never
  // overlaps our batches.
  report(state, best_per_call_us(once, 5, 200), python_times().compile_render_us, length);
}
BENCHMARK(compile_and_render_per_prompt)->Unit(benchmark::kMicrosecond);

void render_compiled(benchmark::State& state) {
  const jinja::Environment env = chat_template_environment();
  // Template and context are prepared once, outside the loop, so only rendering is timed. The
  // context comes from the same JSON that Jinja2 receives.
  const auto tpl = env.compile(testing::thinking_template).value();
  const jinja::Value context = jinja::Value::from_json(json::parse(context_json()).value());
  auto once = [&] {
    auto prompt = tpl.render(context.as_map());
    // A failed render stops the program, since its time would say nothing about rendering.
    if (!prompt) std::abort();
    benchmark::DoNotOptimize(prompt);
    return prompt->size();
  };
  const std::size_t length = once();
  for (auto _ : state) once();
  report(state, best_per_call_us(once, 5, 2000), python_times().render_us, length);
}
BENCHMARK(render_compiled)->Unit(benchmark::kMicrosecond);

}  // namespace
