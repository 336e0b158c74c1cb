// A server's model list is outside input: the discovery keeps a bounded
// number of bounded ids, refuses an oversized reply without holding it, and
// ends within its own time limit however slowly the server answers.

#include <fmt/format.h>

#include "llm/providers/model_discovery.h"
#include "llm/tests/provider_test_support.h"
#include "base/tests/peak_memory.h"

namespace velumi::llm {
namespace {

using ModelDiscoveryBounds = ProviderFixture;

std::string models_reply(std::size_t count, std::size_t long_ids) {
  std::string body = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < count; ++i) body += fmt::format(R"({{"id":"m{:07}"}},)", i);
  for (std::size_t i = 0; i < long_ids; ++i) body += fmt::format(R"({{"id":"{}"}},)", std::string(300, 'a' + i));
  body += R"({"id":"last"}]})";
  return body;
}

TEST_F(ModelDiscoveryBounds, KeepsAtMostTheLimitOfShortIds) {
  struct Case {
    std::size_t offered;
    std::size_t long_ids;
    std::size_t kept;
  } cases[] = {
      {10, 0, 11},                              // "last" is one more
      {max_discovered_models - 1, 0, max_discovered_models},
      {max_discovered_models - 1, 3, max_discovered_models},  // the long ones go first
      {max_discovered_models + 500, 3, max_discovered_models},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ids and {} long ones", c.offered, c.long_ids));
    answer("/models", 200, models_reply(c.offered, c.long_ids));
    auto models = discover_compatible_models(settings(std::nullopt, server.url()), {});
    ASSERT_TRUE(models) << models.error().to_string();
    EXPECT_EQ(models->size(), c.kept);
    for (const ProviderModel& model : *models) ASSERT_LE(model.id.size(), max_model_id_bytes) << model.id;
    // Sorted first, so the kept ones are the first ids in byte order.
    EXPECT_EQ(models->front().id, "last");
    EXPECT_EQ(models->at(1).id, "m0000000");
    EXPECT_TRUE(std::is_sorted(models->begin(), models->end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
  }
  // An id of exactly the limit stays.
  answer("/models", 200, fmt::format(R"({{"data":[{{"id":"{}"}}]}})", std::string(max_model_id_bytes, 'z')));
  auto edge = discover_compatible_models(settings(std::nullopt, server.url()), {});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->size(), 1u);
}

TEST_F(ModelDiscoveryBounds, RefusesAnOversizedListWithoutHoldingIt) {
  // About 20 MB: a million ids.
  const std::string huge = models_reply(1'100'000, 0);
  ASSERT_GT(huge.size(), max_models_reply_bytes);
  answer("/models", 200, huge);
  velumi::testing::PeakMemory peak;
  const auto catalog = provider_catalog([&](std::string_view id) {
    return id == "openai-compatible" ? settings(std::nullopt, server.url()) : settings(std::nullopt);
  });
  EXPECT_EQ(catalog[7].status, LlmProviderCatalogStatus::discovery_failed);
  EXPECT_EQ(catalog[7].error.value_or(""), fmt::format("the reply is larger than {} bytes", max_models_reply_bytes));
  EXPECT_TRUE(catalog[7].models.empty());
  EXPECT_LT(peak.growth_bytes(), std::uint64_t{96} << 20);
}

TEST_F(ModelDiscoveryBounds, ASlowServerMeetsTheTimeLimit) {
  // A byte at a time, often enough that no read time-out fires.
  server.on("GET", "/models", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send_head(200, {{"Content-Type", "application/json"}, {"Content-Length", "100000"}});
    while (!r.closed()) {
      r.write(" ");
      r.pause(std::chrono::milliseconds(20));
    }
  });
  ProviderSettings slow = settings(std::nullopt, server.url());
  slow.discovery_time_limit = std::chrono::milliseconds(300);
  auto models = discover_compatible_models(slow, {});
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().to_string(), fmt::format("the request to `{}/models` took too long", server.url()));
  EXPECT_EQ(server.count("GET", "/models"), 1u) << "a time-out is not retried";
}

}  // namespace
}  // namespace velumi::llm
