// How many CPUs the process may use: its affinity mask, cut by the CPU
// quota of its control groups, read from a fake system tree laid out as
// /proc and /sys/fs/cgroup are.

#include "base/cpu/allowed_cpus.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cpu/cgroup_files.h"
#include "base/tests/one_cpu_thread.h"
#include "base/tests/scratch_dir.h"

namespace velumi::cpu {
namespace {

namespace fs = std::filesystem;

// The lines a container on cgroup v2 and one on cgroup v1 see.
constexpr std::string_view kV2Member = "0::/\n";
// In a mount line the fourth field is the part of the hierarchy that is mounted, the fifth the
// mount point, and the file system type follows the lone dash. With `/` mounted, a group's path
// goes below the mount point unchanged.
constexpr std::string_view kV2Mounts = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// One line for each hierarchy, with its controllers in the middle. The cpu controller shares its
// line with cpuacct and is not on the first line, so finding it takes a search through the lines
// and through the comma-separated names.
constexpr std::string_view kV1Member = "12:memory:/\n4:cpu,cpuacct:/\n1:name=systemd:/\n";
// The tmpfs line is the parent folder and no hierarchy. The cpu line has an optional field,
// `shared:9`, before the dash, so what follows the dash has no fixed position. The controllers are
// named among the last options.
constexpr std::string_view kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr std::string_view kV1Cpu = "sys/fs/cgroup/cpu,cpuacct/";

using Files = std::vector<std::pair<std::string, std::string>>;

// A system tree under a scratch folder: each file at its path.
struct FakeSystem {
  ScratchDir dir;
  // Rows name only files, so the folders above each one are made here. An empty list leaves the
  // scratch folder empty, which stands for a system without control groups.
  explicit FakeSystem(const Files& files) {
    for (const auto& [path, text] : files) {
      // The paths in the rows must have no leading slash: joining an absolute path would replace
      // the scratch folder and point at the real system.
      const fs::path file = dir.path() / path;
      fs::create_directories(file.parent_path());
      dir.write(file, std::as_bytes(std::span(text)));
    }
  }
};

// The process is in the root group, so its `cpu.max` lies right at the mount point. The text is
// written as given, so a row decides itself about the final line feed.
Files v2(std::string cpu_max) {
  return {{"proc/self/cgroup", std::string(kV2Member)},
          {"proc/self/mountinfo", std::string(kV2Mounts)},
          {"sys/fs/cgroup/cpu.max", std::move(cpu_max)}};
}

// Version 1 splits into two files what `cpu.max` holds on one line, so a row can spoil either
// number while the other stays well formed.
Files v1(std::string quota, std::string period) {
  return {{"proc/self/cgroup", std::string(kV1Member)},
          {"proc/self/mountinfo", std::string(kV1Mounts)},
          {std::string(kV1Cpu) + "cpu.cfs_quota_us", std::move(quota)},
          {std::string(kV1Cpu) + "cpu.cfs_period_us", std::move(period)}};
}

// The count is the quota divided by the period, rounded up so that a part of a CPU still gets a
// whole one: 150000 / 100000 is 1.5 and gives 2, 50000 / 100000 gives 1, and 250000 / 50000 gives
// 5.
TEST(CpuQuota, TheQuotaFilesOfTheProcesssGroupsGiveWholeCpus) {
  struct Case {
    const char* name;
    Files files;
    // Empty means that no quota applies, which the caller must be able to tell from a count.
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"v2 without a quota", v2("max 100000\n"), std::nullopt},
      {"v2 quota of two CPUs", v2("200000 100000\n"), 2},
      {"v2 one and a half CPUs need two", v2("150000 100000\n"), 2},
      {"v2 half a CPU needs one", v2("50000 100000\n"), 1},
      {"v2 without the final line feed", v2("300000 100000"), 3},
      {"v1 without a quota", v1("-1\n", "100000\n"), std::nullopt},
      {"v1 quota of three CPUs", v1("300000\n", "100000\n"), 3},
      {"v1 quota over a short period", v1("250000\n", "50000\n"), 5},
      // What does not read as the kernel writes it counts as no quota.
      {"v2 empty", v2(""), std::nullopt},
      {"v2 a word", v2("unlimited\n"), std::nullopt},
      {"v2 quota without a period", v2("200000\n"), std::nullopt},
      {"v2 three numbers", v2("200000 100000 1\n"), std::nullopt},
      {"v2 a sign", v2("+200000 100000\n"), std::nullopt},
      {"v2 a leading space", v2(" 200000 100000\n"), std::nullopt},
      {"v2 two spaces", v2("200000  100000\n"), std::nullopt},
      {"v2 a period of 0", v2("200000 0\n"), std::nullopt},
      {"v2 a quota of 0", v2("0 100000\n"), std::nullopt},
      {"v2 past 64 bits", v2("99999999999999999999999 100000\n"), std::nullopt},
      {"v2 longer than any quota file", v2(std::string(300, '1') + " 100000\n"), std::nullopt},
      {"v1 empty quota", v1("", "100000\n"), std::nullopt},
      {"v1 negative quota other than -1", v1("-200000\n", "100000\n"), std::nullopt},
      {"v1 a period of 0", v1("200000\n", "0\n"), std::nullopt},
      {"nothing but the membership", {{"proc/self/cgroup", std::string(kV2Member)}}, std::nullopt},
      {"no membership", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each row gets a tree of its own, so that a file from an earlier row cannot stand in for one
    // this row leaves out.
    const FakeSystem system(c.files);
    EXPECT_EQ(cpu_quota_count(system.dir.path()), c.cpus) << c.name;
  }
}

// Every group from the process's own up to the mounted root can limit it, and the smallest limit
// wins. With 800000 / 100000 = 8 on the parent and 3 on the child the result is 3; with `max` on
// the child the parent's 2 remains.
TEST(CpuQuota, TheGroupIsFoundWhereItsHierarchyIsMounted) {
  // Two levels below the root, so that a quota can sit on the group itself, on its parent or on a
  // sibling. Levels without a `cpu.max` are passed over, not treated as a failure.
  const std::string nested = "0::/machine.slice/job.scope\n";
  struct Case {
    const char* name;
    Files files;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"a parent's quota holds for its child",
       {{"proc/self/cgroup", nested},
        {"proc/self/mountinfo", std::string(kV2Mounts)},
        {"sys/fs/cgroup/machine.slice/cpu.max", "200000 100000\n"},
        {"sys/fs/cgroup/machine.slice/job.scope/cpu.max", "max 100000\n"}},
       2},
      {"the smallest of the groups on the way",
       {{"proc/self/cgroup", nested},
        {"proc/self/mountinfo", std::string(kV2Mounts)},
        {"sys/fs/cgroup/machine.slice/cpu.max", "800000 100000\n"},
        {"sys/fs/cgroup/machine.slice/job.scope/cpu.max", "300000 100000\n"}},
       3},
      {"a sibling's quota is not the process's",
       {{"proc/self/cgroup", nested},
        {"proc/self/mountinfo", std::string(kV2Mounts)},
        {"sys/fs/cgroup/machine.slice/other.scope/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"a mount that shows the container's group as its root",
       {{"proc/self/cgroup", "0::/docker/4f2a\n"},
        {"proc/self/mountinfo", "30 25 0:26 /docker/4f2a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"a group outside the mounted one",
       {{"proc/self/cgroup", "0::/other\n"},
        {"proc/self/mountinfo", "30 25 0:26 /docker/4f2a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       std::nullopt},
      {"a group path that climbs out of the hierarchy",
       {{"proc/self/cgroup", "0::/../../../etc\n"},
        {"proc/self/mountinfo", std::string(kV2Mounts)},
        {"etc/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"an escaped space in the mount point",
       {{"proc/self/cgroup", std::string(kV2Member)},
        {"proc/self/mountinfo", "30 25 0:26 / /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup v2/cpu.max", "100000 100000\n"}},
       1},
      {"v2 at the usual place without a mount table",
       {{"proc/self/cgroup", std::string(kV2Member)}, {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v1 at the usual place without a mount table",
       {{"proc/self/cgroup", "3:cpu:/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1's cpu controller and a v2 hierarchy beside it: the smaller",
       {{"proc/self/cgroup", std::string(kV1Member) + "0::/\n"},
        {"proc/self/mountinfo",
         std::string(kV1Mounts) + "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {std::string(kV1Cpu) + "cpu.cfs_quota_us", "600000\n"},
        {std::string(kV1Cpu) + "cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/cpu.max", "200000 100000\n"}},
       2},
      {"a v1 hierarchy without the cpu controller",
       {{"proc/self/cgroup", "12:memory:/\n"},
        {"proc/self/mountinfo", "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {"sys/fs/cgroup/memory/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/memory/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const FakeSystem system(c.files);
    EXPECT_EQ(cpu_quota_count(system.dir.path()), c.cpus) << c.name;
  }
}

// `group_below` gives the part of a group's path below the mounted root. It compares whole
// components, so `/docker/4f2ab` is not below `/docker/4f2a` although the text begins the same.
// Paths with dots, empty components or a trailing slash are refused and not tidied up: `/a/../b`
// does not become `/b`.
TEST(CpuQuota, AGroupPathNeverLeadsOutOfItsMount) {
  struct Case {
    std::string_view group;
    std::string_view root;
    // An empty string and no value differ: the first says that the group is the mounted root
    // itself, so its files are at the mount point; the second says that the mount does not show
    // the group.
    std::optional<std::string> below;
  } cases[] = {
      {"/", "/", ""},
      {"/a/b", "/", "a/b"},
      {"/docker/4f2a", "/docker/4f2a", ""},
      {"/docker/4f2a/job", "/docker/4f2a/", "job"},
      {"/docker/4f2ab", "/docker/4f2a", std::nullopt},
      {"/other", "/docker", std::nullopt},
      {"/a/../b", "/", std::nullopt},
      {"/..", "/", std::nullopt},
      {"/a/./b", "/", std::nullopt},
      {"/a//b", "/", std::nullopt},
      {"/a/b/", "/", std::nullopt},
      {"a/b", "/", std::nullopt},
      {"", "/", std::nullopt},
      {"/a", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(group_below(c.group, c.root), c.below) << '"' << c.group << "\" under \"" << c.root << '"';
}

// The result is the smaller of mask and quota. On a machine with a mask of 8, the third row writes
// a quota of 1100000 over 100000, which is 11 CPUs, and still expects 8.
TEST(AllowedCpus, TheAffinityMaskIsCutByTheQuotaAndNeverRaised) {
  // Taken at run time, since the count depends on the machine and on how the test process was
  // started; the rows are built around it.
  const std::size_t mask = affinity_cpu_count();
  ASSERT_GE(mask, 1u);
  struct Case {
    const char* name;
    Files files;
    std::size_t cpus;
  } cases[] = {
      {"no quota", v2("max 100000\n"), mask},
      {"a quota of one CPU", v2("100000 100000\n"), 1},
      {"a quota larger than the mask", v2(std::to_string(100000 * (mask + 3)) + " 100000\n"), mask},
      {"a malformed quota", v2("2 CPUs\n"), mask},
      {"no control groups", {}, mask},
  };
  for (const Case& c : cases) {
    const FakeSystem system(c.files);
    EXPECT_EQ(allowed_cpu_count(system.dir.path()), c.cpus) << c.name;
  }
}

TEST(AllowedCpus, TheMaskIsTheCallingThreadsAffinity) {
  // This type has a fixed size. Where the kernel's own mask is larger the call fails, and the
  // assertion ends the test before a wrong count is compared.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(affinity_cpu_count(), static_cast<std::size_t>(CPU_COUNT(&set)));

  // Narrowed to one of its CPUs, the thread counts one, under a quota of
  // more CPUs too.
  const FakeSystem system(v2("800000 100000\n"));
  // Both start at 0, which no check below accepts, so a callback that did not run cannot pass for
  // a count of one.
  std::size_t mask = 0;
  std::size_t allowed = 0;
  // Both counts are taken inside the callback because they depend on the affinity of the thread
  // that asks. The quota allows 800000 / 100000 = 8 CPUs, so a result of 1 can come only from the
  // mask.
  ASSERT_TRUE(testing::on_one_allowed_cpu([&] {
    mask = affinity_cpu_count();
    allowed = allowed_cpu_count(system.dir.path());
  }));
  EXPECT_EQ(mask, 1u);
  EXPECT_EQ(allowed, 1u);
}

}  // namespace
}  // namespace velumi::cpu
