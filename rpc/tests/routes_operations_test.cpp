// The operations routes over a real loopback connection, before any
// application object is published: the listing of the job registry, the
// cancel flag of registered jobs, the download entry dropped by a cancel,
// and path parameters decoded exactly once.

#include <gtest/gtest.h>

#include <string>

#include "rpc/operations/operations_registry.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using testing::start_server;

class OperationsRoutes : public ::testing::Test {
 protected:
  void SetUp() override { running_ = start_server(); }

  std::pair<int, std::string> list() {
    auto res = running_.client().Get("/api/v1/operations");
    if (!res) return {0, "no reply"};
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return {res->status, res->body};
  }
  // The status of DELETE "/api/v1/operations/<raw_id>"; the body must be empty.
  int cancel(const std::string& raw_id) {
    auto res = running_.client().Delete("/api/v1/operations/" + raw_id);
    if (!res) return 0;
    EXPECT_TRUE(res->body.empty()) << raw_id;
    return res->status;
  }

  testing::RunningServer running_;
};

TEST_F(OperationsRoutes, ListingShowsTheJobRegistryBeforeBootstrap) {
  ASSERT_FALSE(running_.state->app_ready());
  using Reply = std::pair<int, std::string>;
  EXPECT_EQ(list(), Reply(200, R"({"operations":[]})"));

  auto& jobs = *running_.state->jobs();
  put_job_summary(jobs, "op-1", {"op-1", "pipeline", app::JobStatus::running, std::nullopt});
  put_job_summary(jobs, "op-2", {"op-2", "ai", app::JobStatus::failed, "engine \"x\" failed"});
  EXPECT_EQ(list(), Reply(200, R"({"operations":[{"id":"op-1","kind":"pipeline","status":"running"},)"
                               R"({"id":"op-2","kind":"ai","status":"failed","error":"engine \"x\" failed"}]})"));
  // The end state replaces the running summary; a second listing is the same.
  put_job_summary(jobs, "op-1", {"op-1", "pipeline", app::JobStatus::completed_with_errors, std::nullopt});
  auto [status, body] = list();
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"({"id":"op-1","kind":"pipeline","status":"completed_with_errors"})"), std::string::npos)
      << body;
  EXPECT_EQ(list(), Reply(status, body));
}

TEST_F(OperationsRoutes, CancelSetsTheFlagOfARegisteredJobAndAlwaysAnswers204) {
  const std::string id = "5a0b3a8e-4c55-4e0b-9d47-3f7c1c0e0001";
  auto handle = make_cancel_handle();
  register_operation(id, handle);
  auto& jobs = *running_.state->jobs();
  put_job_summary(jobs, id, {id, "pipeline", app::JobStatus::running, std::nullopt});

  EXPECT_EQ(cancel("5a0b3a8e-4c55-4e0b-9d47-3f7c1c0e0002"), 204);  // never registered
  EXPECT_FALSE(handle->load());
  EXPECT_EQ(cancel("5A0B3A8E-4C55-4E0B-9D47-3F7C1C0E0001"), 204);  // case matters
  EXPECT_FALSE(handle->load());
  EXPECT_EQ(cancel(id), 204);
  EXPECT_TRUE(handle->load());
  EXPECT_EQ(cancel(id), 204);
  EXPECT_TRUE(handle->load());
  // The job itself writes its end state; the route leaves the summary alone.
  EXPECT_EQ(jobs.get(id)->status, app::JobStatus::running);

  // Once the job has ended and left the registry, a cancel changes nothing.
  unregister_operation(id);
  auto later = make_cancel_handle();
  EXPECT_EQ(cancel(id), 204);
  EXPECT_FALSE(later->load());
}

TEST_F(OperationsRoutes, CancelDropsTheDownloadEntryOfTheSameId) {
  auto& downloads = *running_.state->downloads();
  downloads.insert("model.safetensors", {"model.safetensors", "model.safetensors", 10, 100, {}});
  downloads.insert("other", {"other", "other.bin", 1, std::nullopt, {}});
  EXPECT_EQ(cancel("model.safetensors"), 204);
  EXPECT_FALSE(downloads.get("model.safetensors"));
  EXPECT_TRUE(downloads.get("other"));
}

TEST_F(OperationsRoutes, PathParametersAreDecodedExactlyOnce) {
  struct Row {
    std::string sent;        // as it travels in the URL
    std::string registered;  // the id whose flag it must set
  };
  const Row rows[] = {
      {"a%2Fb", "a/b"},            // an encoded slash stays inside the segment
      {"a%252Fb", "a%2Fb"},        // decoded once, not twice
      {"two%20words", "two words"},
      {"plus+sign", "plus+sign"},  // "+" is a blank only in queries
      {"%E6%BC%AB", "\xE6\xBC\xAB"},
      {"bad%zzescape", "bad%zzescape"},
  };
  for (const auto& r : rows) {
    auto handle = make_cancel_handle();
    register_operation(r.registered, handle);
    EXPECT_EQ(cancel(r.sent), 204) << r.sent;
    EXPECT_TRUE(handle->load()) << r.sent;
    unregister_operation(r.registered);
  }
  auto client = running_.client();
  client.set_url_encode(false);
  auto res = client.Delete("/api/v1/operations/%FF%FE");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Invalid URL: Invalid UTF-8 in `id`");
  // An id may hold a slash (a download's file), never a control character.
  res = client.Delete("/api/v1/operations/a%00b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Invalid URL: `id` holds a control character or a path separator");
}

}  // namespace
}  // namespace velumi::rpc
