/*
 * Checks how errors gather context on their way up and which log records get through. The error
 * tests build chains by hand and through the propagating macro. The log tests change the filter,
 * which outlives a test, so the first of them sets `info` again at its end.
 */
#include <gtest/gtest.h>

#include "base/error/error.h"
#include "base/log/log.h"

namespace velumi {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value `{}` is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns from this function with the context put in front, so the line
  // below sees only positive values.
  int x = VELUMI_TRY_CONTEXT(parse_positive(v), "failed to double `{}`", v);
  return 2 * x;
}

TEST(Error, ChainPrintsOuterFirstJoinedByColon) {
  auto inner = Error("permission denied");
  auto e = Error("failed to open project `{}`", "/tmp/a").caused_by(inner);
  // Context goes to the front: it becomes the message, while the root cause stays the innermost
  // error.
  e.context("failed to start");
  EXPECT_EQ(e.to_string(), "failed to start: failed to open project `/tmp/a`: permission denied");
  EXPECT_EQ(e.message(), "failed to start");
  EXPECT_EQ(e.root_cause(), "permission denied");
}

TEST(Error, TryPropagatesWithContext) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to double `-1`: value `-1` is not positive");
  auto w = with_context(parse_positive(0), "outer");
  // One link for `outer` and one for the parser's own error.
  EXPECT_EQ(w.error().chain().size(), 2u);
}

TEST(Error, FromErrnoNamesTheSystemError) {
  auto e = Error::from_errno("failed to read `x`", ENOENT);
  EXPECT_EQ(e.to_string(), "failed to read `x`: No such file or directory");
}

TEST(Log, FilterDirectivesPickTheLongestMatchingTarget) {
  // The part without a target is the default. `velumi_app::pipeline::engine` lies below both named
  // targets and follows the longer one, so only errors pass.
  log::set_filter("warn,velumi_app=debug,velumi_app::pipeline=error");
  struct Row {
    log::Level level;
    const char* target;
    bool enabled;
  } rows[] = {
      {log::Level::info, "velumi_core", false},
      {log::Level::warn, "velumi_core", true},
      {log::Level::debug, "velumi_app", true},
      {log::Level::debug, "velumi_app::store", true},
      {log::Level::warn, "velumi_app::pipeline", false},
      {log::Level::error, "velumi_app::pipeline::engine", true},
      {log::Level::debug, "velumi_application", false},  // not below `velumi_app`
  };
  for (const auto& r : rows) EXPECT_EQ(log::enabled(r.level, r.target), r.enabled) << r.target;
  log::set_filter("info");
}

TEST(Log, CaptureSinkSeesFieldsAndOnlyEnabledRecords) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  log::set_stderr_enabled(false);
  log::set_filter("info");
  // Below `info`, so it must not reach the sink; the single record counted later is the warning.
  log::debug("velumi_app::pipeline", "hidden");
  log::warn("velumi_app::pipeline", "pipeline step failed", {{"engine", "lama-manga"}, {"page", 3}});
  log::set_stderr_enabled(true);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(sink->contains(log::Level::warn, "pipeline step failed"));
  EXPECT_EQ(records[0].format(), "pipeline step failed engine=lama-manga page=3");
}

}  // namespace
}  // namespace velumi
