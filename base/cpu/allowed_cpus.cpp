#include "base/cpu/allowed_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/cpu/cgroup_files.h"

namespace velumi::cpu {
namespace {

namespace fs = std::filesystem;

// The kernel's own texts are far shorter: a mount table of some thousand
// lines, a quota file of two numbers. A longer one is not read.
constexpr std::size_t kMaxMountinfoBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxMembershipBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxQuotaBytes = 256;
// Groups nest a few levels deep; only this many from the mount point down
// are read.
constexpr int kMaxLevels = 64;

// The file's text, or none when it cannot be read or is longer than
// `limit`. Read in pieces: /proc files give no size beforehand.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char piece[4096];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    text.append(piece, static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

using QuotaOf = std::optional<std::uint64_t> (*)(const fs::path& group);

std::optional<std::uint64_t> quota_v2(const fs::path& group) {
  const auto text = read_text(group / "cpu.max", kMaxQuotaBytes);
  return text ? cpus_of_cpu_max(*text) : std::nullopt;
}

std::optional<std::uint64_t> quota_v1(const fs::path& group) {
  const auto quota = read_text(group / "cpu.cfs_quota_us", kMaxQuotaBytes);
  const auto period = read_text(group / "cpu.cfs_period_us", kMaxQuotaBytes);
  return quota && period ? cpus_of_cfs(*quota, *period) : std::nullopt;
}

// The smallest quota of `group` and the groups above it up to the mount
// point: a parent's quota holds for all its children.
std::optional<std::uint64_t> smallest_quota(const fs::path& root, const std::optional<std::string>& group,
                                            const std::optional<CgroupMount>& mount, QuotaOf quota_of) {
  if (!group || !mount) return std::nullopt;
  const auto below = group_below(*group, mount->root);
  const auto point = group_below(mount->point, "/");  // a plain path, no ".." step
  if (!below || !point) return std::nullopt;
  // The mount point's own group first, then each step down to the process's.
  fs::path at = root / *point;
  std::optional<std::uint64_t> smallest = quota_of(at);
  std::string_view steps = *below;
  for (int level = 1; level < kMaxLevels && !steps.empty(); ++level) {
    const std::size_t end = steps.find('/');
    at /= steps.substr(0, end);
    steps.remove_prefix(end == std::string_view::npos ? steps.size() : end + 1);
    if (const auto cpus = quota_of(at)) smallest = smallest ? std::min(*smallest, *cpus) : *cpus;
  }
  return smallest;
}

std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

std::size_t affinity_cpu_count() {
  // A mask larger than cpu_set_t for machines with more than 1024 CPUs:
  // the call fails with EINVAL while the mask is too small.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const std::size_t count = got == 0 ? static_cast<std::size_t>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::size_t> cpu_quota_count(const fs::path& root) {
  const auto membership_text = read_text(root / "proc/self/cgroup", kMaxMembershipBytes);
  if (!membership_text) return std::nullopt;
  const CgroupMembership membership = parse_cgroup_membership(*membership_text);
  CgroupMounts mounts;
  if (const auto mountinfo = read_text(root / "proc/self/mountinfo", kMaxMountinfoBytes))
    mounts = parse_cgroup_mounts(*mountinfo);
  else
    mounts = {CgroupMount{"/", "/sys/fs/cgroup"}, CgroupMount{"/", "/sys/fs/cgroup/cpu"}};
  const auto cpus = smaller(smallest_quota(root, membership.unified, mounts.unified, quota_v2),
                            smallest_quota(root, membership.cpu, mounts.cpu, quota_v1));
  if (!cpus) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*cpus, SIZE_MAX));
}

std::size_t allowed_cpu_count(const fs::path& root) {
  const std::size_t mask = affinity_cpu_count();
  const std::optional<std::size_t> quota = cpu_quota_count(root);
  if (!quota) return mask;
  return mask == 0 ? *quota : std::min(mask, *quota);
}

std::size_t allowed_cpu_count() { return allowed_cpu_count("/"); }

}  // namespace velumi::cpu
