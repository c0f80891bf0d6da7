// The input file of a run: opened by name or as standard input, its header read, and how the
// conversion reads its samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include "segment_source.h"
#include "wav.h"

namespace tavori {

class input_file {
 public:
  // "-" is standard input. Fails with "Can't open" when the file cannot be read. With a
  // cancel flag, a named FIFO or device is opened without waiting for a writer, and every
  // read of it wakes for the flag (cancellable_io.h).
  explicit input_file(const char* name, const std::atomic<bool>* cancel = nullptr);
  // A caller's descriptor, read where it stands through a duplicate and left open. `name`
  // is how failures name it.
  input_file(int fd, const char* name);
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  std::FILE* get() const { return file_; }
  const struct stat& status() const { return status_; }
  bool is_regular() const { return S_ISREG(status_.st_mode); }

  // The sample bytes after the header: a regular file's length is known before the run.
  uint64_t bytes_left() const;

 private:
  // Closes the file, or gives standard input its own buffering back.
  void let_go() noexcept;
  // Larger than stdio's own, to cut the number of system calls.
  static constexpr size_t buffer_bytes = 1 << 16;
  std::unique_ptr<char[]> buffer_;
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  struct stat status_ {};
};

// The header, and the lengths from the sample bytes that are there: a truncated regular file
// is reported by what it holds; a pipe is not read ahead. Fails with "Illegal .WAV file".
wav_info read_input_header(const input_file& in, const char* in_name);

// The input as the conversion reads it: a regular file by position, its length what it
// holds (past the marker of a saved stream, even beyond 4 GiB); a pipe in order, its length
// the header's unless the header marks it unknown.
struct input_plan {
  conversion_input input;
  bool truncated = false;  // a regular file that holds less than its header announces
  int64_t frames_announced = 0;
};
input_plan plan_input(const input_file& in, const wav_info& info, const char* in_name);

}  // namespace tavori
