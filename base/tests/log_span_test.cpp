/*
 * Tests how log spans put a chain of names and fields in front of the records written while they
 * are open. The fixture sends records to a capturing sink and resets the filter, which is shared
 * state, around each test. The tests open spans as scoped objects, write records inside and
 * outside them, and then compare the chain stored in each record. They also check that a span
 * refused by the filter formats no field, that a chain belongs to one thread, and that span fields
 * appear in the captured text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/log/span.h"

namespace velumi {
namespace {

// A span field value that counts how often it is formatted.
struct CountedField {
  // The formatter receives the field as const, so the count lives outside it behind a pointer. The
  // integer pointed to must outlive the span.
  int* formatted;
};

}  // namespace
}  // namespace velumi

// A specialisation of an fmt template cannot be declared inside namespace velumi, so that
// namespace is closed above and reopened below.
template <>
struct fmt::formatter<velumi::CountedField> : fmt::formatter<int> {
  auto format(const velumi::CountedField& c, fmt::format_context& ctx) const {
    // The count is raised before it is printed, so a field formatted for the first time reads
    // count=1, as the filter test expects.
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace velumi {
namespace {

constexpr std::string_view kSpanTestTarget = "velumi_app::pipeline";

// Captures records under a filter, off stderr.
class LogSpan : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stderr_enabled(false);
    log::set_filter("info");
  }
  // The filter and the stderr switch outlive the fixture, so both are put back for whichever test
  // runs next.
  void TearDown() override {
    log::set_filter("info");
    log::set_stderr_enabled(true);
  }

  // The chain of every record written so far, in order.
  std::vector<std::string> chains() const {
    std::vector<std::string> out;
    for (const log::Record& r : sink_->records()) out.push_back(r.spans);
    return out;
  }

  // The declaration order matters: guard_ is initialised from sink_, and members are built in the
  // order they are declared. Both exist before SetUp runs, and guard_ is destroyed first.
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard_{sink_};
};

TEST_F(LogSpan, NestedSpansChainOutermostFirstAndClosingRestoresTheOuterChain) {
  log::info(kSpanTestTarget, "before");
  {
    log::Span run(log::Level::info, kSpanTestTarget, "run");
    log::info(kSpanTestTarget, "in run");
    {
      // The braces set each span's lifetime. Its destructor ends it, so "after load" must show the
      // chain without engine_load.
      log::Span step(log::Level::info, kSpanTestTarget, "step", {{"engine", "lama-manga"}, {"page", 7}});
      // The error field belongs to the record, not the span, so it follows the message in the line
      // and is absent from the chain.
      log::warn(kSpanTestTarget, "in step", {{"error", "boom"}});
      {
        // This span has a different target from the others, but the chain shows only names and
        // fields, so the target does not appear there.
        log::Span load(log::Level::info, "velumi_app::pipeline::engine", "engine_load", {{"engine", "lama-manga"}});
        log::info(kSpanTestTarget, "in load");
      }
      log::info(kSpanTestTarget, "after load");
    }
    log::info(kSpanTestTarget, "after step");
  }
  log::info(kSpanTestTarget, "after run");

  EXPECT_EQ(chains(), (std::vector<std::string>{
                          "",
                          "run",
                          "run:step{engine=lama-manga page=7}",
                          "run:step{engine=lama-manga page=7}:engine_load{engine=lama-manga}",
                          "run:step{engine=lama-manga page=7}",
                          "run",
                          "",
                      }));
  // Index 2 is the "in step" record, after "before" and "in run". A record outside any span, such
  // as index 0, starts directly with its target and has no empty prefix.
  EXPECT_EQ(sink_->records()[2].format_line(),
            "run:step{engine=lama-manga page=7}: velumi_app::pipeline: in step error=boom");
  EXPECT_EQ(sink_->records()[0].format_line(), "velumi_app::pipeline: before");
}

TEST_F(LogSpan, ASpanBelowTheFilterOpensNothingAndFormatsNoField) {
  struct Row {
    const char* filter;
    log::Level level;
    std::string_view target;
    // The rows show that a filter entry also covers targets nested below it, so velumi_ml=debug
    // reaches velumi_ml::lama but not velumi_app::pipeline. A more specific entry overrides the
    // default even when it is stricter.
    bool opens;
  } rows[] = {
      {"info", log::Level::debug, "velumi_ml::lama", false},
      {"info", log::Level::trace, "velumi_ml::lama", false},
      {"info", log::Level::info, "velumi_ml::lama", true},
      {"info,velumi_ml=debug", log::Level::debug, "velumi_ml::lama", true},
      {"info,velumi_ml=debug", log::Level::debug, "velumi_app::pipeline", false},
      {"debug,velumi_ml::lama=warn", log::Level::info, "velumi_ml::lama", false},
      {"warn,velumi_ml", log::Level::trace, "velumi_ml::lama", true},  // a bare target lets all through
      {"off", log::Level::error, "velumi_ml::lama", false},
  };
  for (const Row& row : rows) {
    log::set_filter(row.filter);
    // All rows share one sink, so the records of the previous row must go before the chains are
    // compared.
    sink_->clear();
    int formatted = 0;
    {
      // The outer span and both records are at warn, which passes every filter in the table except
      // "off". A missing inner span therefore shows up as a plain "run" and not as a missing
      // record.
      log::Span outer(log::Level::warn, kSpanTestTarget, "run");
      {
        log::Span span(row.level, row.target, "inference", {{"count", CountedField{&formatted}}});
        EXPECT_EQ(span.opened(), row.opens) << row.filter;
        log::warn(kSpanTestTarget, "inside");
      }
      log::warn(kSpanTestTarget, "after");
    }
    EXPECT_EQ(formatted, row.opens ? 1 : 0) << row.filter;
    // With "off" nothing is recorded at all. Otherwise there are two records, and only the first
    // can carry the inner span.
    const std::vector<std::string> expected =
        std::string_view(row.filter) == "off" ? std::vector<std::string>{}
        : row.opens                           ? std::vector<std::string>{"run:inference{count=1}", "run"}
                                              : std::vector<std::string>{"run", "run"};
    EXPECT_EQ(chains(), expected) << row.filter;
  }
}

TEST_F(LogSpan, SpansStayOnTheThreadThatOpenedThem) {
  log::Span run(log::Level::info, kSpanTestTarget, "run");
  // The new thread starts with an empty chain although run is open on the thread that created it,
  // and its own span must not leak back.
  std::thread other([] {
    log::info(kSpanTestTarget, "other thread, outside");
    log::Span own(log::Level::info, kSpanTestTarget, "worker");
    log::info(kSpanTestTarget, "other thread, inside");
  });
  // Joining here fixes the order of the three records and ensures the other thread has finished
  // writing before the sink is read.
  other.join();
  log::info(kSpanTestTarget, "opening thread");

  std::vector<std::string> by_message;
  for (const log::Record& r : sink_->records()) by_message.push_back(r.message + " <" + r.spans + ">");
  EXPECT_EQ(by_message, (std::vector<std::string>{"other thread, outside <>", "other thread, inside <worker>",
                                                   "opening thread <run>"}));
}

TEST_F(LogSpan, CapturedTextCarriesSpanFields) {
  // Tests that look for a secret in the log must see span fields too.
  log::Span span(log::Level::info, kSpanTestTarget, "step", {{"page", "secret-page"}});
  log::info(kSpanTestTarget, "hello");
  EXPECT_NE(sink_->all_text().find("step{page=secret-page}: velumi_app::pipeline: hello"), std::string::npos)
      << sink_->all_text();
}

}  // namespace
}  // namespace velumi
