// How many processors a conversion may use and how many workers it starts by default: the
// CPU affinity, the cgroup's CPU quota and the machine's load.
#include "worker_threads.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tavori {
namespace {

std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

std::optional<int64_t> whole_number(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// quota / period rounded up; 0 for no limit (v2's "max", v1's -1) or what cannot be read.
int quota_processors(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((*quota + *period - 1) / *period, max_threads));
}

// cgroup v2: cpu.max holds "QUOTA PERIOD" or "max PERIOD".
int v2_quota(const std::filesystem::path& dir) {
  const std::optional<std::string> line = first_line(dir / "cpu.max");
  if (!line) return 0;
  const size_t space = line->find(' ');
  if (space == std::string::npos) return 0;
  const std::string_view text(*line);
  return quota_processors(whole_number(text.substr(0, space)), whole_number(text.substr(space + 1)));
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
int v1_quota(const std::filesystem::path& dir) {
  const std::optional<std::string> quota = first_line(dir / "cpu.cfs_quota_us");
  const std::optional<std::string> period = first_line(dir / "cpu.cfs_period_us");
  if (!quota || !period) return 0;
  return quota_processors(whole_number(*quota), whole_number(*period));
}

// The tightest quota from the cgroup `path` up to the root of the hierarchy at `root`. In a
// container the hierarchy is often mounted from the container's own cgroup down, while the
// membership still names the host's path: the folders that do not exist are passed over, and
// the root is the container's.
template <class Quota>
int tightest_quota(const std::filesystem::path& root, std::filesystem::path path, Quota quota_of) {
  int tightest = 0;
  const auto take = [&](int quota) {
    if (quota > 0 && (tightest == 0 || quota < tightest)) tightest = quota;
  };
  for (path = path.relative_path(); !path.empty(); path = path.parent_path()) take(quota_of(root / path));
  take(quota_of(root));
  return tightest;
}

bool names_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

int cgroup_cpu_quota(const cgroup_files& files) {
  std::ifstream membership(files.membership);
  int tightest = 0;
  for (std::string line; std::getline(membership, line);) {
    // "ID:CONTROLLERS:PATH"; v2's is "0::PATH".
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::filesystem::path path = line.substr(second + 1);
    int quota = 0;
    if (controllers.empty()) {
      // Beside v1's hierarchies (systemd's hybrid layout), v2's lies in "unified".
      const std::filesystem::path root = std::filesystem::exists(files.mount / "cgroup.controllers")
                                             ? files.mount
                                             : files.mount / "unified";
      quota = tightest_quota(root, path, v2_quota);
    } else if (names_cpu_controller(controllers)) {
      // Mounted under the controllers' own names ("cpu,cpuacct"), often with "cpu" a link to it.
      const std::filesystem::path root = std::filesystem::exists(files.mount / controllers)
                                             ? files.mount / controllers
                                             : files.mount / "cpu";
      quota = tightest_quota(root, path, v1_quota);
    }
    if (quota > 0 && (tightest == 0 || quota < tightest)) tightest = quota;
  }
  return tightest;
}

processor_state current_processors(const cgroup_files& files) {
  processor_state state;
  cpu_set_t allowed;
  int affinity = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) affinity = CPU_COUNT(&allowed);
  if (affinity <= 0) affinity = static_cast<int>(std::thread::hardware_concurrency());
  state.affinity = std::max(affinity, 1);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  state.online = static_cast<int>(std::clamp<long>(online, state.affinity, std::numeric_limits<int>::max()));
  state.quota = cgroup_cpu_quota(files);
  return state;
}

int usable_processors(const processor_state& state) {
  const int usable = state.quota > 0 ? std::min(state.affinity, state.quota) : state.affinity;
  return std::clamp(usable, 1, max_threads);
}

int processors_allowed() { return usable_processors(current_processors()); }

int default_workers(int work_threads, const processor_state& state) {
  const int usable = usable_processors(state);
  int idle = usable;
  const bool whole_machine = state.affinity >= state.online && state.quota == 0;
  if (whole_machine && state.runnable > 0) idle = usable - (state.runnable - 1);
  return std::clamp(std::min(work_threads, idle), std::min(2, usable), usable);
}

int runnable_threads(const std::filesystem::path& loadavg) {
  const std::optional<std::string> line = first_line(loadavg);
  if (!line) return 0;
  // "0.52 0.58 0.59 3/812 12345": the fourth field, before its slash.
  size_t start = 0;
  for (int field = 0; field < 3 && start != std::string::npos; ++field) {
    start = line->find(' ', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return 0;
  const size_t slash = line->find('/', start);
  if (slash == std::string::npos) return 0;
  const std::optional<int64_t> running = whole_number(std::string_view(*line).substr(start, slash - start));
  return running && *running > 0 ? static_cast<int>(std::min<int64_t>(*running, max_threads * 64)) : 0;
}

}  // namespace tavori
