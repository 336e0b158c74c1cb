// The updater's readers: version order, the release feed and the minisign
// signature check, each as a table.

#include <gtest/gtest.h>

#include <compare>
#include <string>

#include "base/tests/scratch_dir.h"
#include "base/text/base64.h"
#include "shell/tests/update_signing.h"
#include "shell/updater/minisign.h"
#include "shell/updater/semantic_version.h"
#include "shell/updater/update_feed.h"

namespace velumi::shell::testing {
namespace {

using velumi::testing::SigningKey;

// Each row is compared in both directions, and the second loop lists texts that parsing must
// refuse.
TEST(UpdateVersion, OrdersAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  for (const Case& c : {
           // Compared as text, 10 would sort before 2 and 0.61.10 would look older than 0.61.2, so
           // the numeric parts must be compared by value.
           Case{"0.61.10", "0.61.2", std::strong_ordering::greater},  // numbers, not text
           Case{"0.61.2", "0.61.2", std::strong_ordering::equal},
           Case{"1.0.0", "0.99.99", std::strong_ordering::greater},
           Case{"1.0.0", "1.0.0-rc.1", std::strong_ordering::greater},  // a pre-release is older
           Case{"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
           Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
           Case{"1.0.0-beta.2", "1.0.0-beta.11", std::strong_ordering::less},
           Case{"1.0.0-rc.1", "1.0.0-beta.11", std::strong_ordering::greater},
           Case{"1.0.0+build.5", "1.0.0", std::strong_ordering::equal},  // build metadata is ignored
           Case{"v2.0.0", "1.99.99", std::strong_ordering::greater},
           Case{"18446744073709551615.0.0", "18446744073709551614.9.9", std::strong_ordering::greater},
       }) {
    auto a = SemanticVersion::parse(c.a);
    auto b = SemanticVersion::parse(c.b);
    // The assertion has to end the test here, because the next lines dereference both results.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_TRUE((*a <=> *b) == c.order) << c.a << " vs " << c.b;
    // Comparing 0 with an ordering turns it round: greater becomes less, and equal stays equal.
    // For 1.0.0 against 1.0.0-rc.1 the first comparison gives greater, so the swapped one must
    // give less.
    EXPECT_TRUE((*b <=> *a) == (0 <=> (*a <=> *b))) << c.b << " vs " << c.a;
  }
  // Refused are a wrong count of numbers, a leading zero (also in a numeric pre-release part), an
  // empty part after a hyphen, a plus or a dot, an underscore and a leading space. The long number
  // is 2^64, one more than the largest value of 64 bits, which the table above accepts.
  for (const char* text : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", "x.y.z",
                           "1.0.0-rc_1", "18446744073709551616.0.0", " 1.0.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(text)) << '"' << text << '"';
  }
}

TEST(UpdateFeed, ReadsTheReleaseOfThisPlatform) {
  struct Case {
    const char* name;
    std::string feed;
    std::string error;  // empty: read
    // False together with an empty error means that the feed was read well but holds no package
    // for this platform, which is a success without a release and not an error.
    bool offers = true;
  };
  // The text is a bare member without outer braces, so that the lambda below can splice it into
  // the `platforms` object.
  const std::string entry = R"("linux-x86_64": {"url": "https://example.org/velumi.tar.gz", "signature": "c2ln"})";
  // `extra` brings its own trailing comma, so a replaced or empty one still leaves valid JSON
  // around it.
  auto feed = [](const std::string& platforms, const std::string& extra = R"("notes": "Fixes", )") {
    return R"({"version": "0.62.0", )" + extra + R"("pub_date": "2025-05-01T00:00:00Z", "platforms": {)" + platforms +
           "}}";
  };
  // Each faulty feed breaks one thing. The last row's notes alone are as long as the whole feed
  // may be, so the text around them takes it past the bound.
  const Case cases[] = {
      {"with this platform", feed(entry), ""},
      {"notes null, no date", R"({"version": "0.62.0", "notes": null, "platforms": {)" + entry + "}}", ""},
      {"other platforms only", feed(R"("windows-x86_64": {"url": "https://example.org/v.zip", "signature": "c2ln"})"),
       "", false},
      {"http to this machine",
       feed(R"("linux-x86_64": {"url": "http://127.0.0.1:9/velumi.tar.gz", "signature": "c2ln"})"), ""},
      {"bad JSON", R"({"version": "0.62.0", )", "failed to read the update feed: "},
      {"not an object", "[]", "failed to read the update feed: the feed is not a JSON object"},
      {"no version", R"({"platforms": {}})", "failed to read the update feed: the feed lacks `version`"},
      {"version not semantic", R"({"version": "0.62", "platforms": {}})",
       "failed to read the update feed: `version` \"0.62\" is not a semantic version"},
      {"no platforms", R"({"version": "0.62.0"})", "failed to read the update feed: the feed lacks `platforms`"},
      {"missing signature", feed(R"("linux-x86_64": {"url": "https://example.org/velumi.tar.gz"})"),
       "failed to read the update feed: the entry `linux-x86_64` lacks `signature`"},
      {"missing url", feed(R"("linux-x86_64": {"signature": "c2ln"})"),
       "failed to read the update feed: the entry `linux-x86_64` lacks `url`"},
      {"url not https", feed(R"("linux-x86_64": {"url": "http://example.org/velumi.tar.gz", "signature": "c2ln"})"),
       "failed to read the update feed: the package address `http://example.org/velumi.tar.gz` must use https"},
      {"notes not text", feed(entry, R"("notes": 5, )"), "failed to read the update feed: `notes` is not a string"},
      {"too long", feed(entry, R"("notes": ")" + std::string(kMaxFeedBytes, 'x') + R"(", )"),
       "failed to read the update feed: the feed is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = parse_update_feed(c.feed);
    if (!c.error.empty()) {
      ASSERT_FALSE(release);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The bad JSON row needs it, as its expected text stops where the parser's own detail
      // begins.
      EXPECT_EQ(release.error().to_string().rfind(c.error, 0), 0u) << release.error().to_string();
      continue;
    }
    ASSERT_TRUE(release) << release.error().to_string();
    // The result has two levels: the outer one tells a read feed from a faulty one, the inner one
    // tells whether there is a release.
    ASSERT_EQ(release->has_value(), c.offers);
    if (!c.offers) continue;
    EXPECT_EQ((*release)->version, "0.62.0");
    EXPECT_EQ((*release)->signature, "c2ln");
  }
  // Notes, date and address are checked on one complete feed, because the rows above differ in
  // them: one has null notes and no date, another a loopback address.
  auto full = parse_update_feed(feed(entry));
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->notes, "Fixes");
  EXPECT_EQ((*full)->pub_date, "2025-05-01T00:00:00Z");
  EXPECT_EQ((*full)->url, "https://example.org/velumi.tar.gz");
}

// Replaces the first `from` in `text`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  // A text without `from` is recorded as a failure, so a case can't pass unnoticed on an unchanged
  // file. An ASSERT can't stand here, since it needs a function that returns nothing.
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at `npos` would throw, so the text is returned as it came.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A signature file has four lines: an untrusted comment, the Base64 of algorithm, key id and
// signature, the trusted comment, and a second signature that covers the first one and the trusted
// comment. The refused rows each disturb one part of this chain, the package or the key.
TEST(UpdateSignature, ChecksTheKeyIdThePackageAndTheTrustedComment) {
  ScratchDir dir;
  const std::string package = "a package's bytes, not compressed for the test\n";
  const auto path = dir.path() / "velumi.tar.gz";
  SigningKey key, other;
  const std::string key_text = key.public_key_text();
  ASSERT_EQ(key_text.size(), kMinisignKeyTextLength);
  std::string flipped = package;
  // One bit changes and the length stays the same, so only a check of the content can notice it.
  flipped[7] ^= 0x01;
  const std::string mismatch = "the update's signature does not match: ";
  const std::string signature = key.signature_file(package);
  // The file with the bytes of its second line changed by `change`.
  auto with_signature_line = [&](auto change) {
    std::string file = signature;
    const auto start = file.find('\n') + 1;
    const auto end = file.find('\n', start);
    // Decoded, the line holds the algorithm in bytes 0 and 1, the key id in bytes 2 to 9 and the
    // 64 bytes of the signature after them. The changes below rely on these positions.
    std::string line = *decode_base64(file.substr(start, end - start));
    change(line);
    file.replace(start, end - start, encode_base64(line));
    return file;
  };
  // Byte 2 is the first of the key id. An XOR with a value other than zero gives a different id
  // whatever random id the key drew.
  const std::string foreign_id = with_signature_line([](std::string& line) { line[2] ^= 0x55; });
  // Byte 1 is the second letter of the algorithm, so `ED` becomes `EC`.
  const std::string unknown_algorithm = with_signature_line([](std::string& line) { line[1] = 'C'; });
  struct Case {
    const char* name;
    std::string on_disk;
    std::string signature_file;
    std::string key_text;
    std::string error;  // empty: accepted
  };
  // The row with 3 lines starts its backward search before the final newline, finds the one that
  // ends the third line and cuts after it. The row with a changed key id expects only the text
  // before the ids.
  const Case cases[] = {
      {"good, prehashed", package, signature, key_text, ""},
      {"good, older form over the bytes", package, key.signature_file(package, "Ed"), key_text, ""},
      {"good, empty package", "", key.signature_file(""), key_text, ""},
      {"one bit of the package flipped", flipped, signature, key_text,
       mismatch + "the package was changed or damaged after it was signed"},
      {"one bit flipped, older form", flipped, key.signature_file(package, "Ed"), key_text,
       mismatch + "the package was changed or damaged after it was signed"},
      {"trusted comment changed", package, replaced(signature, "timestamp:1700000000", "timestamp:1700000001"),
       key_text, mismatch + "the trusted comment was changed after it was signed"},
      {"signed with another key", package, other.signature_file(package), key_text,
       mismatch + "the package was signed with key " + key_id_text(other.key_id()) + ", but this build trusts key " +
           key_id_text(key.key_id())},
      {"key id changed in the signature", package, foreign_id, key_text,
       mismatch + "the package was signed with key "},
      {"key text one character short", package, signature, key_text.substr(1),
       mismatch + "the public key is not a minisign public key: 151 characters, not 152"},
      {"signature file of 3 lines", package, signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1),
       key_text, mismatch + "the signature file has 3 lines, not 4"},
      {"unknown algorithm", package, unknown_algorithm, key_text,
       mismatch + "the signature's algorithm `EC` is unknown"},
      {"third line not a trusted comment", package, replaced(signature, "\ntrusted comment: ", "\ncomment: "), key_text,
       mismatch + "the third line of the signature file is not a trusted comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one path, so each writes its own package over the one before.
    dir.write(path, std::as_bytes(std::span(c.on_disk)));
    // The whole signature file is encoded once more here, as the feed carries it, so its second
    // and fourth lines are Base64 within Base64.
    auto verified = verify_update_package(path, encode_base64(c.signature_file), c.key_text);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().to_string();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().to_string().rfind(c.error, 0), 0u) << verified.error().to_string();
    }
  }
  // Text that is not Base64 at all, and a signature longer than its bound.
  auto garbled = verify_update_package(path, "not base64!", key_text);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().to_string(), mismatch + "the signature is not Base64 text");
  // Four extra characters keep the length a multiple of four, and `A` belongs to the Base64
  // alphabet, so the length is the only thing to object to.
  auto huge = verify_update_package(path, std::string(kMaxSignatureTextLength + 4, 'A'), key_text);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), mismatch + "the signature is longer than 8192 characters");
}

TEST(UpdateSignature, TheBuiltInKeyIsAMinisignPublicKey) {
  // The build's key must read, or no update could ever install.
  auto key = parse_minisign_public_key(VELUMI_UPDATE_PUBKEY_FOR_TESTS);
  EXPECT_TRUE(key) << key.error().to_string();
}

}  // namespace
}  // namespace velumi::shell::testing
