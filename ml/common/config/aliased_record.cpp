/*
 * Reads a JSON record whose members may have second names. An array goes straight to
 * `json::read_record`; for an object, each key is resolved to a member index and the `read_member`
 * callback consumes the value. A set of bits holds the members seen, for the duplicate check in
 * the loop and the missing check after it.
 */
#include "ml/common/config/aliased_record.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json/read_failure.h"

namespace velumi::ml {
namespace {

std::optional<std::size_t> match_member(const json::RecordSpec& spec, std::span<const MemberAlias> aliases,
                                        std::string_view name) {
  // Declared names are tried first, so an alias cannot hide a member.
  for (std::size_t m = 0; m < spec.members.size(); ++m)
    if (spec.members[m].name == name) return m;
  for (const auto& alias : aliases)
    if (alias.name == name) return alias.member;
  return std::nullopt;
}

}  // namespace

void read_record_with_aliases(json::Source& src, const json::RecordSpec& spec, std::span<const MemberAlias> aliases,
                              json::FunctionRef<void(std::size_t)> read_member) {
  // The array form has no names, so aliases do not apply to it.
  if (src.peek() != json::Source::Kind::object) {
    json::read_record(src, spec, read_member);
    return;
  }
  std::uint64_t seen = 0;  // records have fewer than 64 members
  src.begin_object();
  while (auto name = src.next_key()) {
    const auto m = match_member(spec, aliases, *name);
    if (!m) {
      // The name's view dies with the next string read.
      std::string skipped(*name);
      // The value of an unknown key must still be consumed to reach the next key.
      src.read_colon();
      json::with_step(json::PathStep(std::move(skipped)), [&] { src.skip_value(); });
      continue;
    }
    // A member at index 3 has bit 8. Its alias resolves to the same index, finds the bit set and
    // fails before the value is read.
    const std::uint64_t bit = std::uint64_t{1} << *m;
    if (seen & bit) src.fail(fmt::format("duplicate field `{}`", spec.members[*m].name));
    seen |= bit;
    src.read_colon();
    json::with_step(json::PathStep(std::string(spec.members[*m].name)), [&] { read_member(*m); });
  }
  // Members are checked in declaration order, so the first missing required one is reported.
  for (std::size_t m = 0; m < spec.members.size(); ++m)
    if (!(seen & (std::uint64_t{1} << m)) && spec.members[m].presence == json::Presence::required)
      src.fail(fmt::format("missing field `{}`", spec.members[m].name));
}

}  // namespace velumi::ml
