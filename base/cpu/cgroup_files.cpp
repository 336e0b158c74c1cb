/*
 * Turns the text of the kernel's control group files into group paths, mount points and CPU
 * counts, without opening a file itself. The parsers cut fields off the front of a view until it
 * is empty, and pass over lines they cannot use. A caller joins the two halves with `group_below`,
 * which turns a process's group and a mount's root into the path to follow under the mount point.
 */
#include "base/cpu/cgroup_files.h"

#include <cstddef>

#include "base/text/decimal.h"

namespace velumi::cpu {
namespace {

// A count the kernel writes: ASCII digits only (no sign, no space).
std::optional<std::uint64_t> digits(std::string_view text) {
  // An unlimited quota is written as "max" in v2 and "-1" in v1; both stop here and so count as no
  // quota.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto value = parse_u64_decimal(text);
  return value ? std::optional(*value) : std::nullopt;
}

// The kernel ends these one-line files with a line feed.
std::string_view one_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> cpus_of(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 1 + 1 = 2 CPUs, 200000 gives 2. Adding period - 1 before
  // dividing could overflow for a huge quota.
  return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

// The next field of `rest` up to `separator`, taken off its front.
std::string_view take_field(std::string_view& rest, char separator) {
  // Without a separator the whole rest is the field and `rest` becomes empty, which is what ends
  // the callers' loops.
  const std::size_t end = rest.find(separator);
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return field;
}

// Compares whole names, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool lists(std::string_view comma_list, std::string_view name) {
  while (!comma_list.empty())
    if (take_field(comma_list, ',') == name) return true;
  return false;
}

// A mountinfo path with its octal escapes (\040 for a space, …) undone; a
// broken escape stays as it is written.
std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    // A first digit of at most 3 keeps the value within one byte: \377 is 255, and \040 is 4 * 8 =
    // 32, a space.
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3) && text[i + 1] <= '3') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> cpus_of_cpu_max(std::string_view text) {
  std::string_view rest = one_line(text);
  const std::string_view quota = take_field(rest, ' ');
  // More than two fields is not the expected form. A missing period leaves `rest` empty and gives
  // none through `digits`.
  if (rest.find(' ') != std::string_view::npos) return std::nullopt;
  return cpus_of(digits(quota), digits(rest));
}

std::optional<std::uint64_t> cpus_of_cfs(std::string_view quota, std::string_view period) {
  return cpus_of(digits(one_line(quota)), digits(one_line(period)));
}

CgroupMembership parse_cgroup_membership(std::string_view text) {
  CgroupMembership membership;
  while (!text.empty()) {
    std::string_view line = take_field(text, '\n');
    const std::string_view id = take_field(line, ':');
    const std::string_view controllers = take_field(line, ':');
    if (line.empty() || line.front() != '/') continue;  // no group path
    // A v2 line such as "0::/a/b" has id 0 and no controllers; v1 lines name theirs, as in
    // "4:cpu,cpuacct:/a". Only two colons are consumed, so a colon in the path survives.
    if (id == "0" && controllers.empty()) {
      if (!membership.unified) membership.unified = std::string(line);
    } else if (lists(controllers, "cpu") && !membership.cpu) {
      membership.cpu = std::string(line);
    }
  }
  return membership;
}

CgroupMounts parse_cgroup_mounts(std::string_view mountinfo) {
  CgroupMounts mounts;
  while (!mountinfo.empty()) {
    std::string_view line = take_field(mountinfo, '\n');
    // "<id> <parent> <major:minor> <root> <point> <options> [<tag:value> …] - <type> <source> <super options>"
    const std::size_t dash = line.find(" - ");
    // The number of optional tags varies, so the type and options are found from the dash rather
    // than by counting from the start.
    if (dash == std::string_view::npos) continue;
    std::string_view after = line.substr(dash + 3);
    const std::string_view type = take_field(after, ' ');
    take_field(after, ' ');  // the source
    const std::string_view super_options = take_field(after, ' ');
    std::string_view before = line.substr(0, dash);
    for (int skipped = 0; skipped < 3; ++skipped) take_field(before, ' ');
    const std::string_view root = take_field(before, ' ');
    const std::string_view point = take_field(before, ' ');
    if (root.empty() || point.empty()) continue;
    // Unescaped only after the split, since a restored space would otherwise cut the path in two.
    CgroupMount mount{unescaped(root), unescaped(point)};
    if (type == "cgroup2" && !mounts.unified) mounts.unified = std::move(mount);
    else if (type == "cgroup" && lists(super_options, "cpu") && !mounts.cpu) mounts.cpu = std::move(mount);
  }
  return mounts;
}

std::optional<std::string> group_below(std::string_view group, std::string_view root) {
  if (!group.starts_with('/') || !root.starts_with('/')) return std::nullopt;
  // "/" becomes empty, so every absolute group lies below it. With root "/docker", group
  // "/docker/ab" gives "ab" and "/docker" itself gives an empty path.
  if (root.ends_with('/')) root.remove_suffix(1);
  if (!group.starts_with(root)) return std::nullopt;
  std::string_view below = group.substr(root.size());
  if (below.empty()) return std::string();
  if (!below.starts_with('/')) return std::nullopt;  // "/docker/ab" is not under "/docker/a"
  below.remove_prefix(1);
  for (std::string_view steps = below; !steps.empty();) {
    const std::string_view step = take_field(steps, '/');
    // A ".." step could lead out of the mount point once the result is appended to it.
    if (step.empty() || step == "." || step == "..") return std::nullopt;
  }
  // The loop misses a trailing slash: taking "a" from "a/" already leaves nothing, so no empty
  // step is seen.
  if (below.ends_with('/')) return std::nullopt;
  return std::string(below);
}

}  // namespace velumi::cpu
