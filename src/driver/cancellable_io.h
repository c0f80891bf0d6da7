// Opens, reads and writes of FIFOs, terminals and devices that wake for a caller's cancel
// flag instead of blocking for as long as the other end likes: a FIFO without a writer, a
// writer that holds it open and sends nothing, an output FIFO that no one reads. Used only
// by callers in code that pass a cancel flag; the command line blocks as it always has.
#pragma once

#include <atomic>
#include <cstdio>

namespace tavori {

// How often a wait looks at the cancel flag, in milliseconds.
inline constexpr int cancel_check_ms = 50;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); false once `cancel` is set.
bool wait_ready(int fd, short events, const std::atomic<bool>& cancel);

// A FIFO, terminal or device opened for writing without blocking: a FIFO is tried again
// until a reader opens it. The descriptor is non-blocking. -1 with errno on failure,
// ECANCELED once `cancel` is set.
int open_for_writing(const char* name, const std::atomic<bool>& cancel);

// A stream that reads the non-blocking descriptor `fd` (and closes it), each read waiting
// with poll; once `cancel` is set, a read fails with ECANCELED. Null with errno on failure.
std::FILE* cancellable_reader(int fd, const std::atomic<bool>& cancel);

}  // namespace tavori
