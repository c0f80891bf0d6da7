// Waiting for a descriptor with poll and a timeout, so that the cancel flag is looked at
// while the other end of a FIFO keeps the conversion waiting.
#include "cancellable_io.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tavori {

bool wait_ready(int fd, short events, const std::atomic<bool>& cancel) {
  while (!cancel.load(std::memory_order_relaxed)) {
    pollfd waiting{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&waiting, 1, cancel_check_ms);
    // Readiness, a hang-up or an error: the read or write that follows tells which.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
  return false;
}

int open_for_writing(const char* name, const std::atomic<bool>& cancel) {
  for (;;) {
    const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // ENXIO: a FIFO that no one has open for reading. Nothing can be polled for a reader to
    // come, so the open is tried again a little later.
    if (fd >= 0 || errno != ENXIO) return fd;
    if (cancel.load(std::memory_order_relaxed)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(cancel_check_ms));
  }
  errno = ECANCELED;
  return -1;
}

namespace {

struct reader_state {
  int fd;
  const std::atomic<bool>* cancel;
};

// Poll comes first: a non-blocking read of a FIFO that no writer has opened yet returns 0,
// as at the end, where poll waits for the writer (it reports a hang-up only once a writer
// has come and gone).
extern "C" ssize_t read_waiting(void* cookie, char* bytes, size_t count) {
  const auto* state = static_cast<reader_state*>(cookie);
  for (;;) {
    if (!wait_ready(state->fd, POLLIN, *state->cancel)) {
      errno = ECANCELED;
      return -1;
    }
    const ssize_t n = ::read(state->fd, bytes, count);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

extern "C" int close_reader(void* cookie) {
  const auto* state = static_cast<reader_state*>(cookie);
  const int result = ::close(state->fd);
  delete state;
  return result;
}

}  // namespace

std::FILE* cancellable_reader(int fd, const std::atomic<bool>& cancel) {
  auto* state = new (std::nothrow) reader_state{fd, &cancel};
  if (state == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const cookie_io_functions_t functions{.read = read_waiting, .write = nullptr, .seek = nullptr, .close = close_reader};
  std::FILE* file = ::fopencookie(state, "rb", functions);
  if (file == nullptr) delete state;
  return file;
}

}  // namespace tavori
