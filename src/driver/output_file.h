// The output file of a conversion, replaced whole or not at all.
//
// A regular or absent Out_file is written to a temporary file in the same folder, unnamed
// (O_TMPFILE) where the file system allows, and renamed over Out_file by commit() once it
// is complete; a run that fails, is interrupted or is killed leaves Out_file as it was.
//
// Some outputs are written in place instead, decided before anything is converted:
// - standard output, a descriptor named as /dev/fd/N, /proc/self/fd/N, /dev/stdout or
//   /dev/stderr (through a duplicate of N), a FIFO, a terminal or a device: never renamed
//   or removed;
// - a writable file in a folder that refuses a new one (EACCES, EPERM), a file that cannot
//   be renamed over (another user's file in a sticky folder, a mount point): opened without
//   truncating, locked with flock (so that two tavori runs do not mix their output), then
//   emptied.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "wav.h"

namespace tavori {

// N for a name that stands for descriptor N: /dev/fd/N, /proc/self/fd/N, /dev/stdin,
// /dev/stdout, /dev/stderr. -1 for any other name.
int named_descriptor(const char* name);

// The same file: one device, one inode.
bool same_inode(const struct stat& a, const struct stat& b);

struct output_options {
  bool to_standard_output = false;  // Out_file is "-" or another name of descriptor 1
  // The command line: an interrupt removes the temporary file, and the signals are held
  // from the rename to the end of the process. Callers in code leave signals alone.
  bool handles_signals = false;
  // A caller's cancel flag: then a FIFO, terminal or device named as Out_file is opened
  // without waiting for a reader, and every write to it wakes for the flag, failing with
  // ECANCELED once it is set (cancellable_io.h).
  const std::atomic<bool>* cancel = nullptr;
};

class output_file {
 public:
  // Fails with "Can't open" when the output cannot be created or may not be written.
  output_file(const char* name, const output_options& options);
  ~output_file();  // without commit(), removes the temporary file
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(const void* bytes, size_t count);
  // A regular file not opened for appending: the header can be rewritten at the end.
  bool can_seek() const { return seekable_; }
  // Writes the header again over the first 44 bytes of the output.
  void rewrite_header(const unsigned char (&header)[wav_header_bytes]);
  // The same for a header of any length.
  void rewrite_start(const unsigned char* header, size_t count);
  // Writes over bytes already written, `offset` from the start of the output (can_seek()).
  void rewrite_at(int64_t offset, const unsigned char* bytes, size_t count);
  // The bytes written so far, from the start of the output.
  int64_t bytes_written() const { return written_ + static_cast<int64_t>(buffered_); }
  // Everything is written: flushes, closes and gives the file its name.
  void commit();

 private:
  void flush();
  void write_out(const unsigned char* bytes, size_t count, const unsigned char* more = nullptr, size_t more_count = 0);
  [[noreturn]] void write_failed(int error) const;
  void open_named(const std::string& target, bool exists, const struct stat& status);
  void open_in_place(const std::string& target);
  void open_replacement(const std::string& target, bool exists, const struct stat& status);
  void copy_into_target();

  const char* name_;
  output_options options_;
  int fd_ = -1;
  bool owns_fd_ = true;       // descriptor 1 is never closed
  bool unnamed_ = false;      // an O_TMPFILE, named only by commit()
  bool waits_for_cancel_ = false;  // a non-blocking descriptor whose writes wait for options_.cancel
  std::string temporary_;     // the temporary file's name, when it has one
  std::string target_;        // the file a temporary one replaces
  bool seekable_ = false;
  int64_t start_offset_ = 0;  // where the header begins (standard output may be part-way in)
  std::vector<unsigned char> buffer_;
  size_t buffered_ = 0;
  // Over an existing file, the write-out is begun as the bytes go.
  bool writes_back_early_ = false;
  int64_t written_ = 0;       // the bytes written so far, past start_offset_
  int64_t written_back_ = 0;  // of those, the bytes whose write-out has begun
};

// SIGINT, SIGTERM and SIGHUP remove the temporary output and end the process by the same
// signal, unless the caller had them ignored (nohup, a background job). SIGPIPE and SIGXFSZ
// are ignored, so that a closed pipe or a file-size limit fails the write instead of
// killing the process.
void install_signal_handlers();

}  // namespace tavori
