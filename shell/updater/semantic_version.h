#pragma once
// Semantic versions ("0.61.10", "1.0.0-beta.2+build.5") and their order:
// major, minor and patch compare as numbers, a pre-release is older than
// its release, pre-release identifiers compare one by one (numbers as
// numbers and below words, words by their bytes, a longer list wins a tie),
// and build metadata is ignored. A leading "v" is accepted, as release tags
// often carry one.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velumi::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // empty for a release

  // None when `text` is not a semantic version.
  static std::optional<SemanticVersion> parse(std::string_view text);

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace velumi::shell
