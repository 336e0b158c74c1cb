// Online translation providers against the loopback fake server:
//  - translate calls per second with 1 and 8 callers (OpenAI protocol);
//  - the time of one translate call over the same request bytes sent bare
//    through the shared client, interleaved in one loop (ratio; goal ≤ 1.1);
//    both with the billable-request rule (a fresh connection per request)
//    and, for reference, the bare send over a kept-alive connection;
//  - the peak of heap memory while a 10 MB reply, streamed in 64 KiB
//    chunks, is read and its text taken (in multiples of the body; goal ≤ 3).
//
//   build/bench/providers_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "llm/prompt/translator_prompt.h"
#include "llm/providers/provider_catalog.h"
#include "runtime/testing/fake_http_server.h"

// Heap accounting for the memory figure: every operator new is counted.
namespace {
// Usable bytes held now, over all threads, and the highest that sum has reached since the peak was
// last reset. Only memory taken through operator new is seen; a direct malloc is not.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which the next check would take for exhaustion, so an empty request
  // asks for one byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the sum before the addition, so the size is added once more to get the sum
  // after it: 1000 live bytes and a 24-byte block give 1024. The usable size is counted, not the
  // requested one, because the free side can ask malloc for the same figure without being told the
  // size.
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                    static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  // A failed exchange reloads peak with the current value, so the loop ends once this thread has
  // stored its sum or another has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  // The size has to be read before free; afterwards the pointer may no longer be queried.
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

// These replace the global operators for the whole program. Plain, array and sized forms go
// through the same pair, so each block added here is subtracted on release, whichever delete
// releases it.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace velumi;

constexpr std::string_view kReply =
    R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"[1]Hello there.\n[2]What is this?\n[3]Run!"},"finish_reason":"stop"}]})";
constexpr std::string_view kText = "[1]こんにちは。\n[2]これは何？\n[3]逃げろ！";

struct Setup {
  testing::FakeHttpServer server;
  std::shared_ptr<runtime::HttpClient> client;
  std::unique_ptr<llm::TranslationProvider> provider;
  std::string body;  // the request body translate sends

  Setup() {
    server.on("POST", "/v1/chat/completions", [](const testing::FakeRequest&, testing::FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, kReply);
    });
    client = *runtime::build_http_client(runtime::HttpSettings{});
    llm::ProviderSettings settings;
    settings.api_key = runtime::SecretText(std::string_view("sk-bench"));
    settings.client = client;
    settings.endpoints = llm::ProviderEndpoints::all_at(server.url());
    // The settings are moved away here, so every field has to be set before this line. The client
    // was copied into them, so the provider and the bare sends share one client.
    provider = std::move(*llm::create_provider("openai", std::move(settings)));
    (void)translate();
    // One translate call has just run, so the newest logged request holds exactly the bytes the
    // provider sends; the bare requests reuse them.
    body = server.requests().back().body;
    server.clear_log();
  }

  Result<std::string> translate() const {
    return provider->translate(kText, llm::Language::english, "gpt-4o-mini", std::nullopt, {});
  }

  // Same address, body and key as translate, so the difference in time is the provider's own work.
  // The retry rule also decides whether the connection is fresh or kept alive.
  runtime::HttpRequest bare(runtime::RetryRule rule) const {
    auto request = runtime::HttpRequest::post_json(server.url() + "/v1/chat/completions", body);
    request.headers.set("Authorization", "Bearer sk-bench");
    request.retry = rule;
    request.follow_redirects = false;
    return request;
  }
};

Setup& setup() {
  // Initialised once even if several benchmark threads arrive together, and never deleted, so no
  // destructor runs at exit.
  static Setup* shared = new Setup();
  return *shared;
}

void BM_Translate(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto reply = s.translate();
    if (!reply) state.SkipWithError(reply.error().to_string().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
// Most of a call is waiting for the server, which CPU time would miss, so the rate is taken from
// wall time.
BENCHMARK(BM_Translate)->Threads(1)->Threads(8)->UseRealTime();

void BM_TranslateOverBareSend(benchmark::State& state) {
  Setup& s = setup();
  using clock = std::chrono::steady_clock;
  clock::duration provider{}, bare_fresh{}, bare_kept{};
  for (auto _ : state) {
    // Each time stamp closes one send and opens the next. Building the bare request falls inside
    // its own interval.
    auto t0 = clock::now();
    benchmark::DoNotOptimize(s.translate());
    auto t1 = clock::now();
    benchmark::DoNotOptimize(s.client->send(s.bare(runtime::RetryRule::unserved)));
    auto t2 = clock::now();
    benchmark::DoNotOptimize(s.client->send(s.bare(runtime::RetryRule::transient)));
    auto t3 = clock::now();
    provider += t1 - t0;
    bare_fresh += t2 - t1;
    bare_kept += t3 - t2;
  }
  auto us = [&](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["translate_us"] = us(provider);
  state.counters["bare_us"] = us(bare_fresh);
  // A ratio of mean times: 220 µs against 200 µs gives 1.1.
  state.counters["ratio"] = us(provider) / us(bare_fresh);
  state.counters["bare_keepalive_us"] = us(bare_kept);
}
BENCHMARK(BM_TranslateOverBareSend)->Iterations(2000)->UseRealTime();

void BM_LargeReplyPeakMemory(benchmark::State& state) {
  Setup& s = setup();
  constexpr std::size_t kContent = 10'000'000;
  const std::string reply =
      R"({"choices":[{"message":{"content":")" + std::string(kContent, 'a') + R"("}}]})";
  // The handler holds a reference to the local reply, so it must be replaced before this function
  // returns.
  s.server.on("POST", "/v1/chat/completions", [&](const testing::FakeRequest&, testing::FakeResponse& r) {
    r.send_head(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
    // substr shortens the last piece: a little over 10 MB makes 152 full chunks and one partial.
    for (std::size_t at = 0; at < reply.size(); at += 64 * 1024) r.write_chunk(std::string_view(reply).substr(at, 64 * 1024));
    r.end_chunks();
  });
  double worst = 0;
  for (auto _ : state) {
    const auto before = g_live.load();
    // Starting the peak at the present level leaves out what was already allocated, the reply
    // itself included.
    g_peak.store(before);
    auto text = s.translate();
    if (!text || text->size() != kContent) state.SkipWithError("wrong reply");
    worst = std::max(worst, static_cast<double>(g_peak.load() - before) / static_cast<double>(reply.size()));
  }
  state.counters["peak_over_body"] = worst;
  // Puts the small reply back for whatever benchmark uses the shared server next.
  s.server.on("POST", "/v1/chat/completions", [](const testing::FakeRequest&, testing::FakeResponse& r) {
    r.send(200, {{"Content-Type", "application/json"}}, kReply);
  });
}
BENCHMARK(BM_LargeReplyPeakMemory)->Iterations(5)->UseRealTime();

}  // namespace
