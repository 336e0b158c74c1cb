// The language-model manager: its states and announcements, the load task's
// outcomes, and the generation counter that keeps a slow load from
// overwriting a newer selection or an unload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/tests/sync_test_support.h"
#include "llm/manager/llm_manager.h"

namespace velumi::llm {
namespace {

using namespace std::chrono_literals;

// Counts the translators alive, to see when a slot lets one go.
struct Liveness {
  std::atomic<int> alive{0};
};

class CountedTranslator final : public Translator {
 public:
  CountedTranslator(Liveness& liveness, std::string name) : liveness_(liveness), name_(std::move(name)) {
    ++liveness_.alive;
  }
  ~CountedTranslator() override { --liveness_.alive; }
  Result<std::string> translate(const TranslationRequest&) override { return name_; }

 private:
  Liveness& liveness_;
  std::string name_;
};

// A loader whose loads each wait for their own release; loads of a model
// listed in `failures` fail with its text.
class GatedLoader {
 public:
  explicit GatedLoader(Liveness& liveness) : liveness_(liveness) {}

  LlmManager::LocalModelLoader loader() {
    return [this](LocalModel model) -> Result<std::unique_ptr<Translator>> {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_.contains(model.index()); });
      if (model == LocalModel::gemma4_e2b_it) return fail(Error("failed to download `x.gguf`").caused_by("refused"));
      if (model == LocalModel::gemma4_e4b_it) throw std::runtime_error("worker panicked");
      return std::make_unique<CountedTranslator>(liveness_, std::string(model.id()));
    };
  }
  void release(LocalModel model) {
    std::lock_guard lock(mutex_);
    released_.insert(model.index());
    changed_.notify_all();
  }

 private:
  Liveness& liveness_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> released_;
};

LlmTarget local(std::string_view id) { return LlmTarget{LlmTargetKind::local, std::string(id), std::nullopt}; }

// Every state announced so far (waiting up to 5 s for each expected one).
std::vector<LlmState> received(sync::Subscriber<LlmState>& states, std::size_t count) {
  std::vector<LlmState> out;
  while (out.size() < count) {
    auto got = states.recv_for(5s);
    if (!std::holds_alternative<LlmState>(got)) break;
    out.push_back(std::get<LlmState>(got));
  }
  return out;
}

class LlmManagerTest : public ::testing::Test {
 protected:
  Liveness liveness_;
  GatedLoader gate_{liveness_};
  LlmManager manager_{gate_.loader()};
  sync::Subscriber<LlmState> states_ = manager_.subscribe();
};

TEST_F(LlmManagerTest, EveryTransitionIsAnnouncedOnce) {
  EXPECT_EQ(manager_.state(), LlmState{});

  auto load = manager_.start_local_load(LocalModel::qwen3_5_4b);
  const LlmState loading{LlmStateStatus::loading, local("qwen3.5-4b"), std::nullopt};
  EXPECT_EQ(manager_.state(), loading);
  gate_.release(LocalModel::qwen3_5_4b);
  ASSERT_TRUE(load.join());
  // A ready local model is reported by its id, although the slot keeps only the model.
  const LlmState ready{LlmStateStatus::ready, local("qwen3.5-4b"), std::nullopt};
  EXPECT_EQ(manager_.state(), ready);
  EXPECT_EQ(liveness_.alive, 1);

  const LlmTarget gpt{LlmTargetKind::provider, "any text", "openai"};
  manager_.select_provider(gpt, std::make_unique<CountedTranslator>(liveness_, "openai"));
  EXPECT_EQ(liveness_.alive, 1);  // the local model went when the provider came
  manager_.unload();
  manager_.unload();
  EXPECT_EQ(liveness_.alive, 0);

  const LlmState provider{LlmStateStatus::ready, gpt, std::nullopt};
  EXPECT_EQ(received(states_, 5), (std::vector<LlmState>{loading, ready, provider, LlmState{}, LlmState{}}));
  EXPECT_TRUE(std::holds_alternative<sync::Empty>(states_.try_recv()));
}

TEST_F(LlmManagerTest, FailedLoadsKeepTheirTargetAndWholeErrorChain) {
  struct Case {
    LocalModel model;
    std::string error;
  };
  for (const Case& c : {Case{LocalModel::gemma4_e2b_it, "failed to download `x.gguf`: refused"},
                        Case{LocalModel::gemma4_e4b_it, "failed to join llama.cpp model loading task: worker panicked"}}) {
    gate_.release(c.model);
    ASSERT_TRUE(manager_.start_local_load(c.model).join());
    const LlmState failed{LlmStateStatus::failed, local(c.model.id()), c.error};
    EXPECT_EQ(manager_.state(), failed);
    EXPECT_EQ(received(states_, 2).back(), failed);
  }
  // No loader at all: every local load fails, said plainly.
  LlmManager bare;
  ASSERT_TRUE(bare.start_local_load(LocalModel::lfm2_5_1_2b_instruct).join());
  EXPECT_EQ(bare.state().error, "local models are not available");
}

void drain(sync::Subscriber<LlmState>& states) {
  while (std::holds_alternative<LlmState>(states.try_recv())) {
  }
}

// Without the generation counter the slow load's outcome would land last
// and replace the newer choice.
TEST_F(LlmManagerTest, ASlowLoadNeverOverwritesANewerChoice) {
  struct Case {
    LocalModel slow;
    std::function<void()> newer;
    LlmState expected;
  };
  const LlmTarget deepl{LlmTargetKind::provider, "mt", "deepl"};
  const Case cases[] = {
      {LocalModel::qwen3_5_9b, [&] { manager_.unload(); }, LlmState{}},
      {LocalModel::qwen3_5_27b,
       [&] { manager_.select_provider(deepl, std::make_unique<CountedTranslator>(liveness_, "deepl")); },
       LlmState{LlmStateStatus::ready, deepl, std::nullopt}},
      {LocalModel::qwen3_5_35b_a3b,
       [&] {
         gate_.release(LocalModel::qwen3_5_2b);
         ASSERT_TRUE(manager_.start_local_load(LocalModel::qwen3_5_2b).join());
       },
       LlmState{LlmStateStatus::ready, local("qwen3.5-2b"), std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow.id());
    manager_.unload();
    auto first = manager_.start_local_load(c.slow);
    c.newer();
    drain(states_);
    gate_.release(c.slow);
    ASSERT_TRUE(first.join());
    EXPECT_EQ(manager_.state(), c.expected);
    // The superseded model was released, and nothing more was announced.
    EXPECT_EQ(liveness_.alive, c.expected.status == LlmStateStatus::ready ? 1 : 0);
    EXPECT_TRUE(std::holds_alternative<sync::Empty>(states_.try_recv()));
  }
}

TEST_F(LlmManagerTest, OfTwoLoadsTheLaterStartedOneDecides) {
  // Both wait on one gate, so they end in any order.
  auto first = manager_.start_local_load(LocalModel::hunyuan_mt_7b);
  auto second = manager_.start_local_load(LocalModel::hunyuan_mt_7b);
  gate_.release(LocalModel::hunyuan_mt_7b);
  ASSERT_TRUE(first.join());
  ASSERT_TRUE(second.join());
  const LlmState loading{LlmStateStatus::loading, local("hunyuan-mt-7b"), std::nullopt};
  const LlmState ready{LlmStateStatus::ready, local("hunyuan-mt-7b"), std::nullopt};
  EXPECT_EQ(manager_.state(), ready);
  EXPECT_EQ(liveness_.alive, 1);
  EXPECT_EQ(received(states_, 3), (std::vector<LlmState>{loading, loading, ready}));
  EXPECT_TRUE(std::holds_alternative<sync::Empty>(states_.try_recv()));
}

TEST_F(LlmManagerTest, TheExclusiveSlotServesOneTranslationAtATime) {
  const LlmTarget target{LlmTargetKind::provider, "m", "claude"};
  manager_.select_provider(target, std::make_unique<CountedTranslator>(liveness_, "claude"));
  std::optional<LlmManager::ExclusiveSlot> slot(manager_.lock_exclusive());
  auto* ready = std::get_if<slot::ProviderReady>(&slot->get());
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->provider->translate({"[1]x", Language::english, std::nullopt, nullptr}), "claude");
  // An unload started meanwhile waits for the guard.
  std::atomic<bool> unloaded{false};
  std::thread other([&] {
    manager_.unload();
    unloaded = true;
  });
  ASSERT_TRUE(sync::testing::eventually([&] { return manager_.changes_waiting() == 1; }));
  EXPECT_FALSE(unloaded);
  EXPECT_EQ(liveness_.alive, 1);
  slot.reset();
  other.join();
  EXPECT_EQ(manager_.state(), LlmState{});
  EXPECT_EQ(liveness_.alive, 0);
}

TEST_F(LlmManagerTest, StateReadsNeverWaitForATranslation) {
  const LlmTarget target{LlmTargetKind::provider, "m", "claude"};
  const LlmState ready{LlmStateStatus::ready, target, std::nullopt};
  manager_.select_provider(target, std::make_unique<CountedTranslator>(liveness_, "claude"));
  ASSERT_EQ(received(states_, 1), std::vector<LlmState>{ready});
  std::thread unloading;
  {
    LlmManager::ExclusiveSlot held = manager_.lock_exclusive();
    // Read on another thread, so that a read that waited fails the test
    // instead of hanging it.
    auto read = std::async(std::launch::async, [&] { return manager_.state(); });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(read.get(), ready);

    // A waiting unload leaves the state as it was published until it runs.
    unloading = std::thread([&] { manager_.unload(); });
    ASSERT_TRUE(sync::testing::eventually([&] { return manager_.changes_waiting() == 1; }));
    auto still = std::async(std::launch::async, [&] { return manager_.state(); });
    ASSERT_EQ(still.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(still.get(), ready);
  }
  unloading.join();
  EXPECT_EQ(manager_.state(), LlmState{});
  EXPECT_EQ(received(states_, 1), std::vector<LlmState>{LlmState{}});
}

TEST_F(LlmManagerTest, AChangeGoesBeforeTheTranslationsQueuedForTheSlot) {
  const LlmTarget target{LlmTargetKind::provider, "m", "claude"};
  manager_.select_provider(target, std::make_unique<CountedTranslator>(liveness_, "claude"));
  std::optional<LlmManager::ExclusiveSlot> held(manager_.lock_exclusive());

  // Two pages queue for the slot, then an unload comes.
  std::vector<std::size_t> seen;  // the slot's variant index each page found
  std::mutex seen_mutex;
  std::vector<std::thread> pages;
  for (std::size_t n = 1; n <= 2; ++n) {
    pages.emplace_back([&] {
      LlmManager::ExclusiveSlot slot = manager_.lock_exclusive();
      std::lock_guard lock(seen_mutex);
      seen.push_back(slot.get().index());
    });
    ASSERT_TRUE(sync::testing::eventually([&] { return manager_.translations_waiting() == n; }));
  }
  std::thread unloading([&] { manager_.unload(); });
  ASSERT_TRUE(sync::testing::eventually([&] { return manager_.changes_waiting() == 1; }));

  held.reset();
  unloading.join();
  for (std::thread& page : pages) page.join();
  // Both pages found the slot already emptied.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(manager_.translations_waiting(), 0u);
  EXPECT_EQ(manager_.changes_waiting(), 0u);
}

// A change whose caller has gone while it waited for a page changes and
// announces nothing, and keeps nothing it was given: the page that was
// being translated finds its slot as it was, and so do the ones after.
TEST_F(LlmManagerTest, AChangeCancelledWhileItWaitsForAPageChangesAndAnnouncesNothing) {
  const LlmTarget claude{LlmTargetKind::provider, "m", "claude"};
  const LlmState ready{LlmStateStatus::ready, claude, std::nullopt};
  struct Case {
    const char* name;
    // Makes the change; whether it says it did.
    std::function<bool(const sync::CancellationToken&)> change;
  };
  const Case cases[] = {
      {"an unload", [&](const sync::CancellationToken& cancel) { return manager_.unload(cancel); }},
      {"a provider selection",
       [&](const sync::CancellationToken& cancel) {
         const LlmTarget deepl{LlmTargetKind::provider, "mt", "deepl"};
         return manager_.select_provider(deepl, std::make_unique<CountedTranslator>(liveness_, "deepl"), cancel);
       }},
      {"a local load",
       [&](const sync::CancellationToken& cancel) {
         gate_.release(LocalModel::qwen3_5_4b);
         return manager_.start_local_load(LocalModel::qwen3_5_4b, cancel).valid();
       }},
  };
  manager_.select_provider(claude, std::make_unique<CountedTranslator>(liveness_, "claude"));
  ASSERT_EQ(received(states_, 1), std::vector<LlmState>{ready});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LlmManager::ExclusiveSlot> page(manager_.lock_exclusive());
    sync::CancellationToken cancel;
    auto changed = std::async(std::launch::async, [&] { return c.change(cancel); });
    ASSERT_TRUE(sync::testing::eventually([&] { return manager_.changes_waiting() == 1; }));
    cancel.cancel();
    if (changed.wait_for(sync::testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the change still waits";
      page.reset();
    }
    EXPECT_FALSE(changed.get());
    EXPECT_EQ(manager_.changes_waiting(), 0u);
    EXPECT_EQ(liveness_.alive, 1);  // the selection's provider is gone already
    if (page) {
      auto* held = std::get_if<slot::ProviderReady>(&page->get());
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->provider->translate({"[1]x", Language::english, std::nullopt, nullptr}), "claude");
      page.reset();
    }
    LlmManager::ExclusiveSlot next = manager_.lock_exclusive();
    EXPECT_TRUE(std::holds_alternative<slot::ProviderReady>(next.get()));
    EXPECT_EQ(manager_.state(), ready);
    EXPECT_TRUE(std::holds_alternative<sync::Empty>(states_.try_recv()));
  }
}

}  // namespace
}  // namespace velumi::llm
