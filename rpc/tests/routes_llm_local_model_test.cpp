// The whole local translation path over HTTP with the real llama.cpp
// libraries: PUT "/llm/current" selects a catalogue model whose file is a
// tiny GGUF model already in the model cache, the event stream reports
// loading then loaded, and a pipeline with the "llm" engine translates every
// text node of a page in one undoable step. The tiny model's weights are
// random, so the text is garbage; the structure is what is checked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>

#include "base/json/value.h"
#include "core/tests/scene_fixtures.h"
#include "llm/catalog/local_model.h"
#include "llm/testing/llama_test_runtime.h"
#include "llm/testing/tiny_gguf.h"
#include "runtime/testing/fake_hub.h"
#include "runtime/testing/hf_cache_files.h"
#include "rpc/tests/routes_project_fixture.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using core::testing::nid;
using rpc::testing::text_node;
using core::testing::pid;

constexpr llm::LocalModel kModel = llm::LocalModel::qwen3_5_0_8b;

class LocalModelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELUMI_LLM_THREADS", "1", 1);
    auto llama = llm::testing::llama_test_runtime();
    ASSERT_TRUE(llama) << llama.error().to_string();
    runtime_ = (*llama)->runtime;

    // The catalogue entry's file, "downloaded" already: the tiny model.
    const auto gguf = scratch_.path() / "tiny.gguf";
    llm::testing::TinyGgufOptions options;
    options.context_length = 2048;
    ASSERT_TRUE(llm::testing::write_tiny_gguf(gguf, options));
    std::ifstream in(gguf, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto cached = runtime::testing::add_hf_cache_file(runtime_->downloads().model_cache_dir(), std::string(40, 'c'),
                                                      kModel.repo(), kModel.filename(), bytes);
    ASSERT_TRUE(cached) << cached.error().to_string();

    running_ = testing::start_server({}, std::size_t{1} << 20);
    app::config::AppConfig config;
    config.data.path = scratch_.path();
    auto app = app::App::create(std::move(config), runtime_, true, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    (*app)->spawn_llm_event_forwarder();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }
  void TearDown() override {
    if (running_.state && running_.state->app_ready()) (void)running_.state->app().close_project();
  }

  app::App& app() { return running_.state->app(); }
  testing::Reply request(const std::string& method, const std::string& path, const std::string& body = "") {
    auto client = running_.client();
    client.set_read_timeout(120, 0);
    const std::string url = "/api/v1" + path;
    httplib::Result res = method == "PUT"    ? client.Put(url, body, "application/json")
                          : method == "POST" ? client.Post(url, body, "application/json")
                                             : client.Get(url);
    if (!res) return {0, "no reply", {}, {}};
    return {res->status, res->body, res->get_header_value("Content-Type"), {}};
  }

  std::string stream_while(const std::function<void()>& act, const std::string& last) {
    return testing::events_while(running_, act, last);
  }

  // PUT "/llm/current" with the tiny model, waiting until it is loaded.
  std::string load_tiny_model() {
    return stream_while(
        [&] {
          auto put = request("PUT", "/llm/current", R"({"target":{"kind":"local","modelId":"qwen3.5-0.8b"}})");
          EXPECT_EQ(put.status, 204) << put.body;
        },
        R"("event":"llmLoaded")");
  }

  ScratchDir scratch_;
  std::shared_ptr<runtime::RuntimeManager> runtime_;
  testing::RunningServer running_;
};

TEST_F(LocalModelRoutes, ALoadedTinyModelTranslatesEveryTextNodeInOneUndoStep) {
  const std::string target = R"({"kind":"local","modelId":"qwen3.5-0.8b","providerId":null})";
  const std::string stream = load_tiny_model();
  const auto loading = stream.find(R"({"event":"llmLoading","target":)" + target + "}");
  const auto loaded = stream.find(R"({"event":"llmLoaded","target":)" + target + "}");
  ASSERT_NE(loading, std::string::npos) << stream;
  ASSERT_NE(loaded, std::string::npos) << stream;
  EXPECT_LT(loading, loaded);
  EXPECT_EQ(request("GET", "/llm/current").body, R"({"status":"ready","target":)" + target + R"(,"error":null})");

  // A page of three text nodes (one blank, which is not sent) and an image.
  auto project = app().open_project(scratch_.path() / "p.vlmproj", "Tiny");
  ASSERT_TRUE(project) << project.error().to_string();
  core::Page page = core::testing::page_with(
      pid(1), {text_node(1, "こんにちは"), text_node(2, "  "), text_node(3, "元気?\nはい"), text_node(4, "さようなら")});
  ASSERT_TRUE(app().apply(core::Op::AddPage{.page = page, .at = 0}));

  std::string id;
  const std::string finished = stream_while(
      [&] {
        auto started = request("POST", "/pipelines", R"({"steps":["llm"],"targetLanguage":"fr"})");
        ASSERT_EQ(started.status, 200) << started.body;
        id = started.body;
      },
      R"("event":"jobFinished")");
  const core::Scene translated = app().current_project()->scene();
  const core::Page* done = translated.page(pid(1));
  ASSERT_NE(done, nullptr);
  int untranslated = 0;
  for (std::uint8_t n : {1, 3, 4}) {
    const auto& text = std::get<core::TextData>(done->nodes.find(nid(n))->kind);
    ASSERT_TRUE(text.translation.has_value()) << "node " << int(n);
    EXPECT_EQ(text.translation->find("<|im_"), std::string::npos) << "chat markers are never stored";
    untranslated += text.translation->find_first_not_of(" \t\r\n") == std::string::npos;
  }
  // The garbage reply rarely fills all three blocks: whatever it left
  // empty is told as the step's warning, and only then.
  if (untranslated == 0) {
    EXPECT_NE(finished.find(R"(","status":"completed"})"), std::string::npos) << finished;
    EXPECT_EQ(finished.find("jobWarning"), std::string::npos) << finished;
  } else {
    EXPECT_NE(finished.find(fmt::format("the reply left {} of 3 text blocks without a translation", untranslated)),
              std::string::npos)
        << finished;
    EXPECT_NE(finished.find(R"(","status":"completed_with_errors")"), std::string::npos) << finished;
  }
  EXPECT_FALSE(std::get<core::TextData>(done->nodes.find(nid(2))->kind).translation.has_value());

  // One undo takes every translation back.
  EXPECT_EQ(request("POST", "/history/undo").status, 200);
  const core::Scene undone = app().current_project()->scene();
  EXPECT_EQ(*undone.page(pid(1)), page);
}

TEST_F(LocalModelRoutes, StopDuringGenerationEndsTheJobCancelledAndChangesNoText) {
  load_tiny_model();
  auto project = app().open_project(scratch_.path() / "p.vlmproj", "Tiny");
  ASSERT_TRUE(project) << project.error().to_string();
  core::Page page = core::testing::page_with(pid(1), {text_node(1, "こんにちは"), text_node(2, "さようなら")});
  ASSERT_TRUE(app().apply(core::Op::AddPage{.page = page, .at = 0}));

  // Holding the model keeps the job at the start of its generation, past
  // the step check, until the Stop has been sent: the reply (up to 1000
  // tokens) would otherwise be written over the page.
  std::optional<llm::LlmManager::ExclusiveSlot> held = app().llm()->lock_exclusive();
  std::string id;
  const std::string running = stream_while(
      [&] {
        auto started = request("POST", "/pipelines", R"({"steps":["llm"],"targetLanguage":"fr"})");
        ASSERT_EQ(started.status, 200) << started.body;
        const auto at = started.body.find(R"("operationId":")");
        ASSERT_NE(at, std::string::npos) << started.body;
        id = started.body.substr(at + 15, 36);
      },
      R"("step":"llmGenerate")");
  ASSERT_NE(running.find(R"("step":"llmGenerate")"), std::string::npos) << running;

  const std::string finished = stream_while(
      [&] {
        auto client = running_.client();
        auto cancelled = client.Delete(("/api/v1/operations/" + id).c_str());
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->status, 204);
        held.reset();
      },
      R"("event":"jobFinished")");
  EXPECT_NE(finished.find(R"({"event":"jobFinished","id":")" + id + R"(","status":"cancelled")"), std::string::npos)
      << finished;
  EXPECT_EQ(finished.find("jobWarning"), std::string::npos) << finished;
  EXPECT_EQ(*app().current_project()->scene().page(pid(1)), page);
}

// A model not in the cache yet, with the model hub hanging up or never
// answering: the load's failure, as GET "/llm/current" keeps it, names the
// model and tells the two cases apart in the download's own words, which
// the interface turns into a sentence.
TEST_F(LocalModelRoutes, ALoadWhoseModelTheHubDoesNotServeSaysWhichModelAndWhy) {
  const llm::LocalModel model = llm::LocalModel::qwen3_5_2b;
  const std::string file = std::string(model.repo()) + "/" + std::string(model.filename());
  velumi::testing::FakeHttpServer hub;
  velumi::testing::HubEndpointOverride endpoint(hub.url());
  struct Row {
    std::string name;
    std::function<void(velumi::testing::FakeResponse&)> answer;
    std::string said;  // what the failure starts with
  };
  const Row rows[] = {
      {"hangs up", [](velumi::testing::FakeResponse& r) { r.close(); },
       "failed to fetch HF metadata for `" + file + "`: the model hub could not be reached: the request to `"},
      {"never answers", [](velumi::testing::FakeResponse& r) { r.stall(); },
       "HF metadata request timed out for `" + file + "`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hub.on("", "/" + std::string(model.repo()) + "/resolve/main/" + std::string(model.filename()),
           [&](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { row.answer(r); });
    const std::string target = fmt::format(R"({{"kind":"local","modelId":"{}"}})", model.id());
    stream_while([&] { EXPECT_EQ(request("PUT", "/llm/current", R"({"target":)" + target + "}").status, 204); },
                 R"("event":"llmFailed")");
    auto current = json::parse(request("GET", "/llm/current").body);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->find("status")->as_string(), "failed");
    const std::string error = current->find("error")->as_string();
    EXPECT_TRUE(error.starts_with(row.said)) << error;
  }
}

}  // namespace
}  // namespace velumi::rpc
