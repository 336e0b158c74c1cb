/*
 * Turns the feed's JSON into the release for one platform, with three outcomes: a release, none
 * when the platform has no entry, or an error. The general fields are checked before the platform
 * is looked up, so a bad version is an error even when there is nothing to offer. The string
 * helpers separate absent members from wrongly typed ones, and the public function puts one
 * headline over each failure.
 */
#include "shell/updater/update_feed.h"

#include "ai/codex_config.h"
#include "base/json/value.h"
#include "runtime/http/url.h"
#include "shell/updater/semantic_version.h"

namespace velumi::shell {
namespace {

// A string member; none when missing or null, an error for another kind.
Result<std::optional<std::string>> optional_string(const json::Value& object, std::string_view name) {
  // The outer Result carries a wrong type and the inner optional an absence, so callers can choose
  // a default for the one and still fail on the other.
  const json::Value* member = object.find(name);
  if (member == nullptr || member->is_null()) return std::nullopt;
  if (!member->is_string()) return fail("`{}` is not a string", name);
  return member->as_string();
}

// Missing and null members both read as lacking, with `where` naming the object that was searched;
// an empty string passes.
Result<std::string> required_string(const json::Value& object, std::string_view name, std::string_view where) {
  auto value = VELUMI_TRY_VALUE(optional_string(object, name));
  if (!value) return fail("{} lacks `{}`", where, name);
  return std::move(*value);
}

Result<std::optional<FeedRelease>> read_feed(std::string_view text, std::string_view platform) {
  // Comes before the parser, so an oversized text is never parsed.
  if (text.size() > kMaxFeedBytes) return fail("the feed is larger than {} bytes", kMaxFeedBytes);
  auto parsed = json::parse(text);
  if (!parsed) return fail("{}", parsed.error().to_string());
  const json::Value& feed = *parsed;
  if (!feed.is_object()) return fail("the feed is not a JSON object");

  FeedRelease release;
  release.version = VELUMI_TRY_VALUE(required_string(feed, "version", "the feed"));
  // Only validates: the release keeps the text as the feed wrote it, including a leading "v".
  if (!SemanticVersion::parse(release.version))
    return fail("`version` \"{}\" is not a semantic version", release.version);
  release.notes = VELUMI_TRY_VALUE(optional_string(feed, "notes")).value_or("");
  release.pub_date = VELUMI_TRY_VALUE(optional_string(feed, "pub_date"));

  const json::Value* platforms = feed.find("platforms");
  if (platforms == nullptr) return fail("the feed lacks `platforms`");
  if (!platforms->is_object()) return fail("`platforms` is not an object");
  const json::Value* entry = platforms->find(platform);
  // No entry is a normal answer, unlike a feed without `platforms`, which is an error above.
  if (entry == nullptr || entry->is_null()) return std::nullopt;
  if (!entry->is_object()) return fail("the entry `{}` is not an object", platform);
  const std::string where = fmt::format("the entry `{}`", platform);
  release.url = VELUMI_TRY_VALUE(required_string(*entry, "url", where));
  release.signature = VELUMI_TRY_VALUE(required_string(*entry, "signature", where));
  // Checked here so that a release with a refused address never reaches the caller.
  if (!ai::is_secure_service_url(release.url))
    return fail("the package address `{}` must use https", runtime::display_url(release.url));
  return release;
}

}  // namespace

Result<std::optional<FeedRelease>> parse_update_feed(std::string_view text, std::string_view platform) {
  auto release = read_feed(text, platform);
  if (!release) return fail(Error("failed to read the update feed").caused_by(release.error()));
  return release;
}

}  // namespace velumi::shell
