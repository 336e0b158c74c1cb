#pragma once
// The texts the kernel gives about a process's control groups, read for
// the CPU quota they set: which group the process is in
// (/proc/self/cgroup), where the group hierarchies are mounted
// (/proc/self/mountinfo), and the quota files themselves (cgroup v2
// "cpu.max", v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us"). A text that
// does not read as the kernel writes it gives nothing: the caller then
// counts no quota rather than a wrong one.
//
//   "200000 100000" (cpu.max)          → 2 CPUs
//   "150000 100000"                    → 2 (a part of a CPU needs a whole one)
//   "max 100000", or v1 quota "-1"     → no quota

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velumi::cpu {

// The CPUs a cgroup v2 "cpu.max" allows (quota over period, rounded up), or
// none for "max" and for a text that is not "<quota> <period>".
std::optional<std::uint64_t> cpus_of_cpu_max(std::string_view text);

// The same for cgroup v1's quota and period files; a quota of -1 is none.
std::optional<std::uint64_t> cpus_of_cfs(std::string_view quota, std::string_view period);

// The process's groups from /proc/self/cgroup: its cgroup v2 group ("0::…")
// and the v1 group of the hierarchy that holds the "cpu" controller.
struct CgroupMembership {
  std::optional<std::string> unified;
  std::optional<std::string> cpu;
};
CgroupMembership parse_cgroup_membership(std::string_view text);

// A mounted hierarchy: the group shown at its mount point, and the point.
struct CgroupMount {
  std::string root;
  std::string point;
};
struct CgroupMounts {
  std::optional<CgroupMount> unified;  // the first "cgroup2" mount
  std::optional<CgroupMount> cpu;      // the first "cgroup" mount with the "cpu" controller
};
CgroupMounts parse_cgroup_mounts(std::string_view mountinfo);

// `group` relative to the mount's `root` ("" for the root itself), or none
// when the group lies outside the mount or names a "." or ".." step, so
// that the path never leads outside the mounted hierarchy.
std::optional<std::string> group_below(std::string_view group, std::string_view root);

}  // namespace velumi::cpu
