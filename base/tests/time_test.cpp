/*
 * Pins how UUIDs and UTC times are read and written, down to the exact words given for refused
 * input. Most tests walk a table of rows, parse or write each one and compare it with a literal.
 * The UUID tests also make ids in bulk, on one thread and on four, to check their order and that
 * none repeats. The time tests also carry instants through text or calendar fields and back, which
 * must lose nothing, not even a nanosecond.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/time/date_time.h"
#include "base/time/uuid.h"

namespace velumi {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptedFormsReadTheSameValueAndWriteLowerCase) {
  // Braces are accepted around the hyphenated form only in part of these rows' sense: around 32
  // bare digits they are refused, as the next test shows.
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (auto text : forms) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().reason;
    EXPECT_EQ(id->to_string(), kCanonical) << text;
  }
}

TEST(Uuid, RejectedFormsGiveTheParserReason) {
  struct Row {
    std::string_view text;
    std::string_view message;
  };
  // Groups are numbered from 0, while characters are placed by their offset in the whole text,
  // brace included: the `x` is the last of 36 characters after a `{` at 0, so it is found at 36. A
  // bad character is reported ahead of a wrong length: `67e55044 10b1` is 13 long, yet fails for
  // the space at 8.
  const Row rows[] = {
      {"", "UUID parsing failed: invalid length: found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"67e5504410b1426f9247bb680e5fe0c", "UUID parsing failed: invalid length: found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8aa", "UUID parsing failed: invalid length: found 34"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-67e55044-10b1",
       "UUID parsing failed: invalid length: found 50"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b14-26f-9247-bb680e5fe0c8", "UUID parsing failed: invalid group length in group 1: expected 4, found 5"},
      {"67e55044-10b1-426f9247-bb680e5fe0c8", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "UUID parsing failed: invalid group count: expected 5, found 6"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "UUID parsing failed: invalid character: found `g` at 35"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", "UUID parsing failed: invalid character: found `x` at 36"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid character: found `{` at 0"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb68é5fe0c8", "UUID parsing failed: invalid character: found `é` at 28"},
      {"67e55044 10b1", "UUID parsing failed: invalid character: found ` ` at 8"},
      {"67e5\xff", "UUID parsing failed: non-UTF8 input"},
  };
  for (const auto& row : rows) {
    auto id = Uuid::parse(row.text);
    ASSERT_FALSE(id.has_value()) << row.text;
    EXPECT_EQ(id.error().message(), row.message) << row.text;
  }
}

TEST(Uuid, VersionSevenIncreasesStrictlyAsBytesAndText) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(Uuid::now_v7());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]);
    // Text order follows byte order because the hex digits are lower case and of fixed width, and
    // '0' to '9' sort before 'a' to 'f'.
    ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string());
  }
  for (const auto& id : ids) {
    EXPECT_EQ(id.version(), 7u);
    // Eight digits, a hyphen, four digits and another hyphen come first, so index 14 is the first
    // digit of the third group, which holds the version.
    EXPECT_EQ(id.to_string()[14], '7');
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 9562 variant
  }
  // The timestamp is the clock's milliseconds, big-endian.
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | ids.back().bytes()[i];
  auto now = static_cast<std::uint64_t>(DateTime::now().unix_millis());
  EXPECT_LE(ms, now + 1000);
  // The minute is added to `ms` rather than taken from `now`, so the unsigned values cannot wrap.
  EXPECT_GE(ms + 60'000, now);
}

TEST(Uuid, VersionSevenIsDistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  // Sized before the threads start: each thread then appends only to its own inner vector, and the
  // outer one never moves, so no lock is needed.
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Uuid::now_v7());
    });
  for (auto& t : threads) t.join();
  std::unordered_set<Uuid> all;
  for (const auto& list : made) {
    // Equal neighbours would still count as sorted; the size of the set, 4 * 2000 = 8000, is what
    // rules out duplicates.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

TEST(Uuid, RandomVersionFour) {
  auto a = Uuid::random_v4(), b = Uuid::random_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 4u);
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
  EXPECT_EQ(Uuid::parse(a.to_string()).value(), a);
}

TEST(DateTime, WritesTheFewestFractionDigitsThatHoldTheValue) {
  struct Row {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string_view text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'000'000 ns is written
  // .120, 1'000 ns needs six digits and 1 ns needs nine. Seconds before 1970 are negative, so -1
  // is the last second of 1969.
  const Row rows[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1714564800, 0, "2024-05-01T12:00:00Z"},
      {1714564800, 120'000'000, "2024-05-01T12:00:00.120Z"},
      {1714564800, 1'000, "2024-05-01T12:00:00.000001Z"},
      {1714564800, 1, "2024-05-01T12:00:00.000000001Z"},
      {1714564800, 123'456'000, "2024-05-01T12:00:00.123456Z"},
      {1714564800, 999'999'999, "2024-05-01T12:00:00.999999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& row : rows) {
    auto t = DateTime::from_unix(row.seconds, row.nanos);
    EXPECT_EQ(t.to_rfc3339(), row.text);
    auto back = DateTime::parse_rfc3339(row.text);
    ASSERT_TRUE(back.has_value()) << row.text << ": " << back.error().reason;
    EXPECT_EQ(*back, t) << row.text;
  }
}

TEST(DateTime, ParsesOffsetsAndLenientSeparators) {
  struct Row {
    std::string_view text;
    std::string_view utc;
  };
  // An offset is subtracted to reach UTC, which may change the day or month: 00:30 at +01:00 on 1
  // May is 23:30 on 30 April. A tenth fraction digit is dropped. Second 60 reads as the first
  // second of the next minute, and the offset counts there too: 08:59:60.25 at +09:00 is
  // 23:59:60.25 in UTC.
  const Row rows[] = {
      {"2024-05-01T12:00:00+09:00", "2024-05-01T03:00:00Z"},
      {"2024-05-01T12:00:00-01:30", "2024-05-01T13:30:00Z"},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01t12:00:00 UTC", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00utc  ", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T00:30:00.5+01:00", "2024-04-30T23:30:00.500Z"},
      {"2024-05-01T12:00:00.1234567891Z", "2024-05-01T12:00:00.123456789Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2017-01-01T08:59:60.25+09:00", "2017-01-01T00:00:00.250Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& row : rows) {
    auto t = DateTime::parse_rfc3339(row.text);
    ASSERT_TRUE(t.has_value()) << row.text << ": " << t.error().reason;
    EXPECT_EQ(t->to_rfc3339(), row.utc) << row.text;
  }
}

TEST(DateTime, RejectsMalformedTextWithItsReason) {
  struct Row {
    std::string_view text;
    std::string_view reason;
  };
  // Second 60 is refused when the UTC time is not 23:59: 23:59:60 at +01:00 is 22:59:60 in UTC.
  // The two rows at the ends of the calendar have valid fields, but their offsets carry the UTC
  // time into year 10000 or to before year 0.
  const Row rows[] = {
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00Q", "input contains invalid characters"},
      {"2024-05-01T12:00:00Zabc", "trailing input"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:60Z", "no possible date and time matching input"},
      {"2016-12-31T23:59:60+01:00", "no possible date and time matching input"},
      {"9999-12-31T23:30:00-01:00", "input is not enough for unique date and time"},
      {"0000-01-01T00:30:00+01:00", "input is not enough for unique date and time"},
      {"", "premature end of input"},
  };
  for (const auto& row : rows) {
    auto t = DateTime::parse_rfc3339(row.text);
    ASSERT_FALSE(t.has_value()) << row.text;
    EXPECT_EQ(t.error().reason, row.reason) << row.text;
  }
}

TEST(DateTime, CivilRoundTripsAcrossCenturies) {
  // Every 37 hours and a few nanoseconds over four centuries, both directions.
  for (std::int64_t s = -6'000'000'000; s < 7'000'000'000; s += 37 * 3600 * 97 + 13) {
    // The loop steps by 12,920,413 seconds, a little under 150 days, which gives about a thousand
    // instants at shifting times of day. The low 16 bits of `s` are at most 65535 even when `s` is
    // negative, so they always make a valid nanosecond count.
    auto t = DateTime::from_unix(s, static_cast<std::uint32_t>(s & 0xFFFF));
    auto back = DateTime::from_civil(t.civil());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, t);
  }
  // Rounding goes down, not towards zero: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(DateTime::from_unix_millis(-1).to_rfc3339(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(DateTime::from_unix_millis(-1).unix_millis(), -1);
}

}  // namespace
}  // namespace velumi
