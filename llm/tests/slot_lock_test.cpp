// The slot lock's cancellable change: when the cancellation comes decides
// whether the change holds the lock. While the change must still wait for a
// page (cancelled before the call or during the wait) it leaves the queue
// and never holds the lock, so the translations behind it go; a change that
// finds the lock free, or was granted it, keeps it until its guard goes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/tests/sync_test_support.h"
#include "llm/manager/slot_lock.h"

namespace velumi::llm {
namespace {

using sync::testing::eventually;

enum class CancelAt { before_the_call, while_waiting, after_the_grant };

struct Case {
  const char* name;
  CancelAt at;
  bool lock_held_by_a_page;  // when the change asks
  bool granted;
};

TEST(SlotLock, ACancelledChangeGivesUpOnlyWhileItMustWait) {
  const Case cases[] = {
      {"cancelled before the call, the lock free", CancelAt::before_the_call, false, true},
      {"cancelled before the call, a page holding the lock", CancelAt::before_the_call, true, false},
      {"cancelled while it waits for a page", CancelAt::while_waiting, true, false},
      {"cancelled once the lock is granted", CancelAt::after_the_grant, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the threads below, so that a lock that never lets one go
    // fails the test instead of hanging it.
    auto lock = std::make_shared<SlotLock>();
    sync::CancellationToken cancel;
    std::optional<SlotLock::Guard> page;
    if (c.lock_held_by_a_page) page.emplace(lock->hold_for_translation());
    if (c.at == CancelAt::before_the_call) cancel.cancel();

    auto change = std::async(std::launch::async, [lock, cancel] { return lock->hold_for_change(cancel); });
    if (c.at == CancelAt::while_waiting) {
      ASSERT_TRUE(eventually([&] { return lock->changes_waiting() == 1; }));
      cancel.cancel();
    }
    if (change.wait_for(sync::testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the change still waits";
      page.reset();
    }
    std::optional<SlotLock::Guard> held = change.get();
    if (c.at == CancelAt::after_the_grant) cancel.cancel();
    EXPECT_EQ(held.has_value(), c.granted);
    // A change that gave up has left the queue: nothing counts it.
    EXPECT_EQ(lock->changes_waiting(), 0u);

    // A page asking now waits exactly while the granted change holds the
    // lock, whatever its cancellation says; a change that gave up holds
    // nothing back once the first page is done.
    page.reset();
    auto translated = std::make_shared<std::atomic<bool>>(false);
    std::thread([lock, translated] {
      SlotLock::Guard translation = lock->hold_for_translation();
      *translated = true;
    }).detach();
    if (held) {
      ASSERT_TRUE(eventually([&] { return lock->translations_waiting() == 1; }));
      EXPECT_FALSE(*translated);
      held.reset();
    }
    EXPECT_TRUE(eventually([&] { return translated->load(); }));
  }
}

}  // namespace
}  // namespace velumi::llm
