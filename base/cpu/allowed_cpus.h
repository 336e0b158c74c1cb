#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask (which
// `taskset`, a container's CPU set and systemd's CPUAffinity narrow), and no
// more than its control group's CPU quota allows, rounded up (`docker
// --cpus=2` sets a quota of two CPUs on a machine of any size). Threads
// that compute side by side beyond that count only wait for each other.
//
//   params.n_threads = std::min<std::size_t>(wanted, cpu::allowed_cpu_count());
//
// Read again on every call: a container's quota may change while it runs.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace velumi::cpu {

// The CPUs of the calling thread's affinity mask (sched_getaffinity); 0
// when unknown.
std::size_t affinity_cpu_count();

// The smallest CPU quota, rounded up to whole CPUs, of the process's control
// group and the groups above it, cgroup v2 and v1 alike; none without one.
// The files are read under `root` ("/" for the system's own; a test gives
// a folder laid out the same way): proc/self/cgroup for the groups,
// proc/self/mountinfo for where their hierarchies are mounted (else the
// usual sys/fs/cgroup and sys/fs/cgroup/cpu). A file that cannot be read or
// does not read as the kernel writes it counts as no quota.
std::optional<std::size_t> cpu_quota_count(const std::filesystem::path& root);

// The affinity count cut to the quota of the groups under `root`; 0 when
// neither is known.
std::size_t allowed_cpu_count(const std::filesystem::path& root);
std::size_t allowed_cpu_count();

}  // namespace velumi::cpu
