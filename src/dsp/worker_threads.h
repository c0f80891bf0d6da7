// The threads a conversion runs on, for the one-shot and the command line alike: how many
// processors this process may use, how many workers to start when none are asked for, and
// a pool that runs one job on several threads.
#pragma once

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace tavori {

// No conversion is cut finely enough to keep more threads busy.
inline constexpr int max_threads = 256;

// Where the CPU quota of this process's cgroup is read from: the running system's files, or
// made-up ones in a test.
struct cgroup_files {
  std::filesystem::path membership = "/proc/self/cgroup";  // the cgroups this process is in
  std::filesystem::path mount = "/sys/fs/cgroup";          // where the hierarchies lie
};

// The processors that the CPU quota of the cgroup and of each cgroup above it allows, the
// smallest, rounded up: cgroup v2's cpu.max, v1's cpu.cfs_quota_us / cpu.cfs_period_us. 0
// where no quota holds or none can be read.
int cgroup_cpu_quota(const cgroup_files& files = {});

// What the default thread count is made of.
struct processor_state {
  int affinity = 1;  // the processors this process may run on (taskset, cpusets)
  int online = 1;    // the machine's
  int quota = 0;     // cgroup_cpu_quota(), 0 for none
  int runnable = 0;  // the machine's runnable threads, this one among them; 0 when unknown
};

// This process's, with `runnable` left unknown.
processor_state current_processors(const cgroup_files& files = {});

// The affinity's processors, capped by the quota: 1 to max_threads.
int usable_processors(const processor_state& state);
// usable_processors() of this process: the one-shot's default.
int processors_allowed();

// The workers to start for a conversion that `work_threads` keep busy: no more than the
// usable processors, and on a machine this process may use whole, fewer by the threads
// already running there. The runnable count is the whole machine's, so it says nothing of
// a set of processors that taskset, a cpuset or a quota gives this process, and is not
// taken from one. Never fewer than two where two may be used.
int default_workers(int work_threads, const processor_state& state);

// The machine's runnable threads, this one among them, from the fourth field of a file in
// the form of /proc/loadavg ("running/existing"); 0 when it cannot be read.
int runnable_threads(const std::filesystem::path& loadavg = "/proc/loadavg");

// Runs `work` on `count` threads, this one among them, and returns once every one is done.
// Threads that cannot be started (EAGAIN) leave fewer, which share the work.
template <class Work>
void run_on_threads(int count, Work& work) {
  std::vector<std::jthread> helpers;
  try {
    for (int i = 1; i < count; ++i) helpers.emplace_back([&work] { work(); });
  } catch (const std::system_error&) {
  }
  work();
}

}  // namespace tavori
