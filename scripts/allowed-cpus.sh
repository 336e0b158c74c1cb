# shellcheck shell=bash
# Sourced by the build and test scripts: `allowed_cpus` prints how many CPUs
# this shell may use, for their -j. nproc counts the affinity mask (which
# taskset, a container's CPU set and systemd's CPUAffinity narrow); OpenMP's
# variables, which nproc would follow too, are left out: they set libtorch's
# threads, not how many jobs run. A cgroup v2 CPU quota (`docker --cpus=2`)
# cuts the count, rounded up, as Velumi's own thread counts are cut.
allowed_cpus() {
  local cpus quota period
  cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
  if read -r quota period 2>/dev/null </sys/fs/cgroup/cpu.max && [[ $quota =~ ^[0-9]+$ && $period =~ ^[1-9][0-9]*$ ]]; then
    quota=$(( (quota + period - 1) / period ))
    if (( quota >= 1 && quota < cpus )); then cpus=$quota; fi
  fi
  echo "$cpus"
}
