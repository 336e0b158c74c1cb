// The "llm" engine against the language-model manager: which nodes become
// blocks, the one numbered request per page, the states that refuse to
// translate, and the numbered reply mapped back onto the nodes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/pipeline/engines/llm_translate_engine.h"
#include "app/tests/support/engine_run_fixture.h"

namespace velumi::app {
namespace {

using core::testing::nid;
using core::testing::page_with;
using core::testing::pid;
using core::testing::scene_with;

struct SeenRequest {
  std::string text;
  std::string target;
  std::optional<std::string> system_prompt;
};

// Answers every request with `reply` (or fails with `error`) and keeps what it was asked.
class ScriptedTranslator final : public llm::Translator {
 public:
  ScriptedTranslator(std::string reply, std::vector<SeenRequest>& seen, std::optional<std::string> error = {})
      : reply_(std::move(reply)), error_(std::move(error)), seen_(seen) {}
  Result<std::string> translate(const llm::TranslationRequest& request) override {
    seen_.push_back({std::string(request.text), std::string(request.target.tag()),
                     request.system_prompt ? std::optional<std::string>(*request.system_prompt) : std::nullopt});
    if (error_) return fail("{}", *error_);
    return reply_;
  }

 private:
  std::string reply_;
  std::optional<std::string> error_;
  std::vector<SeenRequest>& seen_;
};

core::Node text_node(core::NodeId id, std::optional<std::string> text, bool visible = true) {
  core::TextData data;
  data.text = std::move(text);
  return core::Node{id, core::Transform{1, 2, 30, 40, 0}, visible, data};
}

class LlmEngineTest : public testing::EngineRunFixture {
 protected:
  void SetUp() override { store_source(store::DecodedImage{1, 1, image::kRgba8, {0, 0, 0, 255}}); }

  void use_reply(std::string reply, std::optional<std::string> error = {}) {
    llm_.select_provider(llm::provider_model_target("openai", "gpt-5"),
                         std::make_unique<ScriptedTranslator>(std::move(reply), seen_, std::move(error)));
  }

  Result<std::vector<core::Op>> run_on(const core::Scene& scene, llm::LlmManager& manager) {
    pipeline::EngineCtx ctx{scene, *blobs_, runtime_, cancel_, options_, manager, fonts_, pid(1)};
    shortfalls_.clear();
    ctx.shortfall = [this](Error error) { shortfalls_.push_back(error.to_string()); };
    return engine_.run(ctx);
  }
  Result<std::vector<core::Op>> run_on(const core::Scene& scene) { return run_on(scene, llm_); }

  // The translation each node got, in op order.
  static std::vector<std::pair<core::NodeId, std::string>> translations(const std::vector<core::Op>& ops) {
    std::vector<std::pair<core::NodeId, std::string>> out;
    for (const core::Op& op : ops) {
      const auto& update = std::get<core::Op::UpdateNode>(op.value);
      const auto& text = std::get<core::TextDataPatch>(*update.patch.data);
      EXPECT_EQ(update.prev, core::NodePatch{});
      EXPECT_EQ(update.page, pid(1));
      EXPECT_EQ(update.patch, (core::NodePatch{.data = core::TextDataPatch{.translation = text.translation}}));
      EXPECT_TRUE(text.translation.has_value());  // set, never cleared: an empty entry sets ""
      out.emplace_back(update.id, text.translation.has_value() ? text.translation.value() : "<cleared>");
    }
    return out;
  }

  pipeline::engines::LlmTranslateEngine engine_;
  std::vector<SeenRequest> seen_;
  std::vector<std::string> shortfalls_;  // what the run reported it left undone
};

TEST_F(LlmEngineTest, PagesWithoutSourceTextAskNobody) {
  // Nothing loaded: still a success, because the manager is never consulted.
  const core::Scene blank = scene_with({page_with(
      pid(1), {text_node(nid(1), std::nullopt), text_node(nid(2), ""), text_node(nid(3), " \t\u3000\n")})});
  for (const core::Scene* scene : {&blank}) {
    auto ops = run_on(*scene);
    ASSERT_TRUE(ops) << ops.error().to_string();
    EXPECT_TRUE(ops->empty());
  }
  auto missing_page = [&] {
    pipeline::EngineCtx ctx{blank, *blobs_, runtime_, cancel_, options_, llm_, fonts_, pid(9)};
    return engine_.run(ctx);
  }();
  ASSERT_TRUE(missing_page);
  EXPECT_TRUE(missing_page->empty());

  // An empty selection selects no node, even with text on the page.
  options_.text_node_ids = std::vector<core::NodeId>{};
  auto none = run_on(scene_with({page_with(pid(1), {text_node(nid(1), "テキスト")})}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LlmEngineTest, OneNumberedRequestPerPageMappedBackToTheNodes) {
  // A hidden node is translated like a visible one; blank text is skipped
  // and the block text goes out untrimmed.
  const core::Scene scene = scene_with({page_with(pid(1), {text_node(nid(1), " A\nline"), text_node(nid(2), "  "),
                                                           text_node(nid(3), "B", false)})});
  use_reply("<think>let me see [1]</think>\n [2] Bonjour\n[1] \"Salut\"");
  options_.target_language = "fr";
  options_.system_prompt = "  ";
  auto ops = run_on(scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].text, "[1] A\nline\n[2]B");
  EXPECT_EQ(seen_[0].target, "fr-FR");
  EXPECT_EQ(seen_[0].system_prompt, "  ");  // handed on unchanged
  using Row = std::pair<core::NodeId, std::string>;
  EXPECT_EQ(translations(*ops), (std::vector<Row>{{nid(1), "Salut"}, {nid(3), "Bonjour"}}));
}

TEST_F(LlmEngineTest, RepliesOfEveryShapeGiveOneEntryPerBlock) {
  struct Case {
    std::string reply;
    std::vector<std::string> expected;
    std::vector<std::string> shortfall;  // the step's warning, when blocks are left empty
  };
  const auto left = [](int n) {
    return std::vector<std::string>{fmt::format("the reply left {} of 3 text blocks without a translation", n)};
  };
  const Case cases[] = {
      // A tag counts only at a line start or right after another tag.
      {"[1] one [2] two", {"one [2] two", "", ""}, left(2)},
      // No tag at all: lines, blank ones kept, missing ones empty.
      {"first\r\n\nsecond", {"first", "", "second"}, left(1)},
      {"only", {"only", "", ""}, left(2)},
      // Tags past the block count are ignored; a repeated tag: the later wins.
      {"[1]a\n[2]x\n[3]y\n[4]z\n[5]w\n[1]b", {"b", "x", "y"}, {}},
      {"[1]a\n[2] \"  \"\n[3]c", {"a", "  ", "c"}, left(1)},
      {"", {"", "", ""}, left(3)},
  };
  const core::Scene scene =
      scene_with({page_with(pid(1), {text_node(nid(1), "一"), text_node(nid(2), "二"), text_node(nid(3), "三")})});
  for (const Case& c : cases) {
    use_reply(c.reply);
    auto ops = run_on(scene);
    ASSERT_TRUE(ops) << ops.error().to_string();
    std::vector<std::string> got;
    for (auto& [id, text] : translations(*ops)) got.push_back(text);
    EXPECT_EQ(got, c.expected) << c.reply;
    EXPECT_EQ(shortfalls_, c.shortfall) << c.reply;
  }
}

TEST_F(LlmEngineTest, SelectionAndTargetLanguage) {
  const core::Scene scene = scene_with({page_with(pid(1), {text_node(nid(1), "A"), text_node(nid(2), "B")})});
  use_reply("[1]b");
  options_.text_node_ids = std::vector<core::NodeId>{nid(2)};
  struct Case {
    std::optional<std::string> language;
    std::string tag;
  };
  for (const Case& c : {Case{"fr", "fr-FR"}, Case{"fr-FR", "fr-FR"}, Case{"xx", "en-US"}, Case{std::nullopt, "en-US"},
                        Case{" Japanese ", "ja-JP"}}) {
    options_.target_language = c.language;
    seen_.clear();
    auto ops = run_on(scene);
    ASSERT_TRUE(ops);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].target, c.tag);
    EXPECT_EQ(seen_[0].text, "[1]B");  // the one selected node is block 1
    EXPECT_EQ(seen_[0].system_prompt, std::nullopt);
    using Row = std::pair<core::NodeId, std::string>;
    EXPECT_EQ(translations(*ops), (std::vector<Row>{{nid(2), "b"}}));
  }
}

TEST_F(LlmEngineTest, StatesWithoutATranslatorFailThePage) {
  const core::Scene scene = scene_with({page_with(pid(1), {text_node(nid(1), "A")})});
  auto error_of = [&](llm::LlmManager& manager) {
    auto ops = run_on(scene, manager);
    return ops ? std::string("success") : ops.error().to_string();
  };
  EXPECT_EQ(error_of(llm_), "no LLM loaded");

  // A load that waits until released stays "loading" meanwhile.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  llm::LlmManager loading([&](llm::LocalModel) -> Result<std::unique_ptr<llm::Translator>> {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    return fail("out of memory");
  });
  auto task = loading.start_local_load(llm::LocalModel::qwen3_5_4b);
  EXPECT_EQ(error_of(loading), "LLM is still loading");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(task.join());
  EXPECT_EQ(error_of(loading), "LLM failed to load: out of memory");

  // The translator's own error, unchanged.
  use_reply("", "openai API request failed (401 Unauthorized): no");
  EXPECT_EQ(error_of(llm_), "openai API request failed (401 Unauthorized): no");
}

}  // namespace
}  // namespace velumi::app

namespace velumi::app {
namespace {

// A reply is outside input: one too large for a page, or a block's
// translation too large for a node, fails the step and nothing is stored.
TEST_F(LlmEngineTest, OversizedRepliesFailTheStep) {
  using pipeline::engines::max_block_translation_bytes;
  using pipeline::engines::max_page_reply_bytes;
  const core::Scene scene = scene_with({page_with(pid(1), {text_node(nid(1), "A"), text_node(nid(2), "B")})});
  struct Case {
    const char* what;
    std::string reply;
    std::string error;  // empty: the step succeeds
  } cases[] = {
      {"a page reply at the limit", "[1]x\n[2]" + std::string(max_page_reply_bytes - 8, 'y'),
       fmt::format("the translation of block 2 is {} bytes long, more than the {} bytes allowed for one block",
                   max_page_reply_bytes - 8, max_block_translation_bytes)},
      {"a page reply past the limit", "[1]x\n[2]" + std::string(max_page_reply_bytes, 'y'),
       fmt::format("the translation reply is {} bytes long, more than the {} bytes allowed for one page",
                   max_page_reply_bytes + 8, max_page_reply_bytes)},
      {"a block past its limit", "[1]" + std::string(max_block_translation_bytes + 1, 'x') + "\n[2]y",
       fmt::format("the translation of block 1 is {} bytes long, more than the {} bytes allowed for one block",
                   max_block_translation_bytes + 1, max_block_translation_bytes)},
      {"a block at its limit", "[1]" + std::string(max_block_translation_bytes, 'x') + "\n[2]y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_reply(c.reply);
    auto ops = run_on(scene);
    if (c.error.empty()) {
      ASSERT_TRUE(ops) << ops.error().to_string();
      EXPECT_EQ(ops->size(), 2u);
    } else {
      ASSERT_FALSE(ops);
      EXPECT_EQ(ops.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace velumi::app
