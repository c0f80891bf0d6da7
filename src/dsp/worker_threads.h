// The threads a conversion runs on, for the one-shot and the command line alike: how many
// processors this process may use, and a pool that runs one job on several of them.
#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace tavori {

// No conversion is cut finely enough to keep more threads busy.
inline constexpr int max_threads = 256;

// The processors this process may run on (taskset, cgroup limits), 1 to max_threads.
int processors_allowed();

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
