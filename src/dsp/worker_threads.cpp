// How many processors a conversion may use: the CPU affinity of this process.
#include "worker_threads.h"

#include <algorithm>
#include <sched.h>

namespace tavori {

int processors_allowed() {
  cpu_set_t allowed;
  int count = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) count = CPU_COUNT(&allowed);
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(count, 1, max_threads);
}

}  // namespace tavori
