// A request's wait for room, spread over several files and places, is
// counted once: while at least one of its files waits, and never twice for
// files that wait together.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rpc/server/decode_wait.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = DecodeWait::Clock;

TEST(DecodeWait, CountsTheTimeAnyOfTheRequestsFilesWaits) {
  struct Event {
    bool begins;  // else ends
    std::chrono::seconds at;
  };
  struct Row {
    const char* what;
    std::vector<Event> events;
    std::chrono::seconds asked_at;
    std::chrono::seconds deadline;
    bool spent;
  };
  const Row rows[] = {
      {"no wait yet: the whole allowance from now", {}, 5s, 35s, false},
      {"one wait going on: from its start", {{true, 0s}}, 10s, 30s, false},
      {"two waits one after the other add up", {{true, 0s}, {false, 20s}, {true, 100s}}, 100s, 110s, false},
      {"two at once count once", {{true, 0s}, {true, 5s}, {false, 10s}, {false, 15s}}, 50s, 65s, false},
      {"a later overlap keeps the first start", {{true, 0s}, {true, 5s}, {false, 10s}}, 12s, 30s, false},
      {"spent: every later wait ends at once", {{true, 0s}, {false, 40s}}, 41s, 41s, true},
      {"an end without a begin changes nothing", {{false, 3s}}, 4s, 34s, false},
  };
  const Clock::time_point origin = Clock::now();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DecodeWait wait(30s);
    for (const Event& event : row.events) {
      if (event.begins) {
        wait.begin(origin + event.at);
      } else {
        wait.end(origin + event.at);
      }
    }
    const Clock::time_point asked = origin + row.asked_at;
    EXPECT_EQ(std::max(wait.deadline(asked), asked) - origin, Clock::duration(row.deadline));
    EXPECT_EQ(wait.spent(asked), row.spent);
  }
}

}  // namespace
}  // namespace velumi::rpc
