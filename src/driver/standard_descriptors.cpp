// Standing in for the standard descriptors a caller closed.
#include "standard_descriptors.h"

#include <fcntl.h>

namespace tavori {

standard_descriptors hold_standard_descriptors() {
  standard_descriptors held;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      held.closed[fd] = true;
      ::open("/dev/null", O_RDWR);
    }
  }
  return held;
}

}  // namespace tavori
