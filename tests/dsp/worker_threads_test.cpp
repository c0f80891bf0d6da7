// The default thread count: the CPU quota read from made-up cgroup files of both versions,
// the machine's runnable count, and the workers that a conversion starts from them.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "worker_threads.h"

namespace {

using tavori::cgroup_cpu_quota;
using tavori::default_workers;
using tavori::processor_state;

// A made-up /proc/self/cgroup and /sys/fs/cgroup, holding the given files.
struct fake_cgroups {
  // Declared before files, because members are built in declaration order and the initializer of
  // files takes its paths from dir.
  test_support::scratch_dir dir;
  tavori::cgroup_files files{dir / "proc-self-cgroup", dir / "sys-fs-cgroup"};

  // A v2 hierarchy lies at the mount itself unless the files name one in "unified".
  fake_cgroups(const std::string& membership, const std::vector<std::pair<std::string, std::string>>& contents) {
    // The membership text is written as given: "0::/run" is a v2 line, "4:cpu,cpuacct:/a" a v1
    // line with its controllers.
    write(files.membership, membership);
    // Only the first entry of contents decides where this marker goes, so a hybrid case has to
    // list its unified/ file first. An empty list puts it in unified as well, since the || binds
    // tighter than the ?:.
    write(files.mount / (contents.empty() || contents[0].first.starts_with("unified/") ? "unified" : ".") /
              "cgroup.controllers",
          "cpu memory\n");
    // Paths are relative to the mount. One with a leading slash would replace the mount in
    // operator/ and land outside the scratch directory.
    for (const auto& [path, text] : contents) write(files.mount / path, text);
  }
  // Makes the parent directories first, since an ofstream creates a file but no directory. The
  // stream is a temporary, closed at the end of its statement, so the text is on file before the
  // code under test reads it.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

// Each case gives the two kinds of file and the whole number of processors expected, where 0
// stands for no quota. A fraction rounds up: 150000 / 100000 is 1.5 and gives 2, and 20000 /
// 100000 is 0.2 and gives 1, which keeps a tiny quota apart from none. With 4 processors in the
// cgroup and 1 in its parent, the answer is 1.
TEST(CgroupQuota, TheTightestQuotaFromTheProcessesCgroupUpRoundedUp) {
  struct quota_case {
    const char* what;
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files;
    int processors;
  };
  const quota_case cases[] = {
      {"v2, one and a half processors", "0::/app.slice/run\n", {{"app.slice/run/cpu.max", "150000 100000\n"}}, 2},
      {"v2, a tighter parent",
       "0::/app.slice/run\n",
       {{"app.slice/run/cpu.max", "400000 100000\n"}, {"app.slice/cpu.max", "100000 100000\n"}},
       1},
      {"v2, no limit", "0::/app.slice/run\n", {{"app.slice/run/cpu.max", "max 100000\n"}}, 0},
      {"v2, a fraction of one", "0::/run\n", {{"run/cpu.max", "20000 100000\n"}}, 1},
      {"v2, a container's own root under the host's path", "0::/system.slice/docker-1.scope\n",
       {{"cpu.max", "250000 100000\n"}}, 3},
      {"v2, unreadable text", "0::/run\n", {{"run/cpu.max", "lots 100000\n"}}, 0},
      {"v2, no cpu.max", "0::/run\n", {{"run/cgroup.procs", "1\n"}}, 0},
      {"v1, cpu,cpuacct",
       "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, mounted as cpu, the container's root",
       "3:cpuacct,cpu:/docker/abc\n",
       {{"cpu/cpu.cfs_quota_us", "50000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, no limit",
       "4:cpu,cpuacct:/\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 together, the tighter",
       "4:cpu,cpuacct:/a\n0::/a\n",
       {{"cpu,cpuacct/a/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.max", "200000 100000\n"}},
       2},
      {"v2 in unified beside v1, as systemd's hybrid layout has it",
       "1:cpu:/\n0::/user.slice\n",
       {{"unified/user.slice/cpu.max", "100000 100000\n"}, {"cpu/cpu.cfs_quota_us", "-1\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"a v1 controller that is not cpu", "5:cpuset:/a\n", {{"cpuset/a/cpu.cfs_quota_us", "100000\n"}}, 0},
      {"no membership", "", {}, 0},
  };
  for (const quota_case& c : cases) {
    // Lives to the end of the iteration, so the files are there while cgroup_cpu_quota reads them.
    const fake_cgroups cgroups(c.membership, c.files);
    EXPECT_EQ(cgroup_cpu_quota(cgroups.files), c.processors) << c.what;
  }
  // Neither path is created, so both the membership file and the mount are absent; that has to
  // read as no quota rather than fail.
  const test_support::scratch_dir empty;
  EXPECT_EQ(cgroup_cpu_quota({empty / "none", empty / "none"}), 0) << "no files at all";
}

// The load is subtracted only when the affinity covers all online processors and there is no
// quota. With 15 online and 11 runnable, one of them the caller itself, 15 - 10 leaves 5. With 40
// runnable the difference is negative and the floor of 2 applies. An affinity or a quota of 1
// still gives 1, and work_threads caps the result.
TEST(DefaultWorkers, TheLoadCountsOnlyOnAWholeMachineAndTwoWorkersAtLeast) {
  struct workers_case {
    const char* what;
    int work_threads;
    // A quota of 0 means no limit and a runnable of 0 an unknown load, the same zeros that the two
    // readers return in the other tests here.
    processor_state processors;
    int workers;
  };
  const workers_case cases[] = {
      {"taskset -c 0,1 on a busy machine", 8, {.affinity = 2, .online = 15, .quota = 0, .runnable = 8}, 2},
      {"a cpuset of 4 on a busy machine", 8, {.affinity = 4, .online = 15, .quota = 0, .runnable = 30}, 4},
      {"a quiet whole machine", 8, {.affinity = 15, .online = 15, .quota = 0, .runnable = 1}, 8},
      {"a whole machine with 10 threads running", 8, {.affinity = 15, .online = 15, .quota = 0, .runnable = 11}, 5},
      {"a whole machine, oversubscribed", 8, {.affinity = 15, .online = 15, .quota = 0, .runnable = 40}, 2},
      {"a whole machine, load unknown", 8, {.affinity = 15, .online = 15, .quota = 0, .runnable = 0}, 8},
      {"a quota of 3 in a busy container", 8, {.affinity = 15, .online = 15, .quota = 3, .runnable = 40}, 3},
      {"a quota of 1", 8, {.affinity = 15, .online = 15, .quota = 1, .runnable = 1}, 1},
      {"a quota above the affinity", 8, {.affinity = 2, .online = 15, .quota = 6, .runnable = 1}, 2},
      {"one processor", 8, {.affinity = 1, .online = 15, .quota = 0, .runnable = 9}, 1},
      {"less work than processors", 3, {.affinity = 15, .online = 15, .quota = 0, .runnable = 1}, 3},
  };
  for (const workers_case& c : cases) EXPECT_EQ(default_workers(c.work_threads, c.processors), c.workers) << c.what;
}

// The fourth field is runnable/total, so "3/812" gives 3. A line without that field, or with
// something other than a number before the slash, gives 0, which default_workers takes as load
// unknown.
TEST(DefaultWorkers, RunnableThreadsComeFromTheFourthFieldOfLoadavg) {
  const test_support::scratch_dir dir;
  const std::pair<std::string, int> cases[] = {
      {"0.52 0.58 0.59 3/812 12345\n", 3}, {"7.01 6.00 5.12 12/1030 99\n", 12}, {"0.52 0.58 0.59\n", 0},
      {"garbage\n", 0}, {"0.1 0.1 0.1 x/10 1\n", 0},
  };
  for (const auto& [text, runnable] : cases) {
    // Opening the stream truncates the file, so nothing of a longer previous case remains, and the
    // temporary closes it before the next line reads it.
    std::ofstream(dir / "loadavg") << text;
    EXPECT_EQ(tavori::runnable_threads(dir / "loadavg"), runnable) << text;
  }
  EXPECT_EQ(tavori::runnable_threads(dir / "missing"), 0);
}

}  // namespace
