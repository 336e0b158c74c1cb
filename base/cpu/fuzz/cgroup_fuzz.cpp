// Fuzz target: the control-group texts a process reads for its CPU quota.
// The input's first two lines are a quota and a period file, the whole
// input also a "cpu.max", a /proc/self/cgroup and a mount table. Nothing
// may crash or hang; a quota is at least one CPU and never more than the
// quota's own count of microseconds; and a group path found below a mount
// never climbs out of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cpu/cgroup_files.h"
#include "base/fuzz/lines.h"
#include "base/fuzz/require.h"
#include "base/text/decimal.h"

namespace {

using velumi::fuzz::require;

void check_below(const std::optional<std::string>& group, const std::optional<velumi::cpu::CgroupMount>& mount) {
  if (!group || !mount) return;
  const auto below = velumi::cpu::group_below(*group, mount->root);
  if (!below) return;
  require(!below->starts_with('/') && !below->ends_with('/'));
  std::string_view rest = *below;
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view step = rest.substr(0, end);
    require(!step.empty() && step != "." && step != "..");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  const std::string_view quota = velumi::fuzz::take_line(rest);
  const std::string_view period = velumi::fuzz::take_line(rest);

  if (const auto cpus = velumi::cpu::cpus_of_cfs(quota, period)) {
    const auto micros = velumi::parse_u64_decimal(quota);
    require(*cpus >= 1 && micros && *cpus <= *micros);
  }
  if (const auto cpus = velumi::cpu::cpus_of_cpu_max(input)) require(*cpus >= 1);

  const velumi::cpu::CgroupMembership membership = velumi::cpu::parse_cgroup_membership(input);
  const velumi::cpu::CgroupMounts mounts = velumi::cpu::parse_cgroup_mounts(input);
  check_below(membership.unified, mounts.unified);
  check_below(membership.cpu, mounts.cpu);
  return 0;
}
