// The output file, replaced whole through a temporary file or written in place under a lock,
// and the signal handlers that remove an unfinished one.
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cancellable_io.h"
#include "fatal.h"

namespace tavori {
namespace {

constexpr size_t buffer_bytes = 1 << 18;
// The kernel's own bound on a chain of symbolic links (SYMLOOP_MAX on Linux).
constexpr int max_link_hops = 40;

// The temporary file's name while it has one, for the signal handler: static, so that the
// handler neither allocates nor reads an object that is being changed. Only the command
// line uses it; callers in code may convert on several threads at once.
char pending_name[4200];
volatile std::sig_atomic_t pending = 0;

void set_pending(const std::string& name) {
  pending = 0;
  if (name.size() >= sizeof pending_name) return;
  std::memcpy(pending_name, name.c_str(), name.size() + 1);
  pending = 1;
}

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the unfinished output, then ends the process by the signal itself, so that the
// shell sees the interrupt (status 128 + N) and a loop over files stops.
extern "C" void on_interrupt(int signal_number) {
  if (pending) ::unlink(pending_name);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// From the rename on, an interrupt changes nothing: the new file is in place, or about to
// be, and the status must say so. The signals stay pending until the process ends.
void hold_interrupts() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : interrupt_signals) sigaddset(&held, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a chain of symbolic links ends at, existing or not: a link is kept and the file
// it names is replaced, as writing through the link would change that file. A loop, or a
// chain longer than the kernel follows, is ELOOP.
std::string follow_links(std::string path, const char* name) {
  for (int hops = 0; hops <= max_link_hops; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return path;
    const std::string next(target.data(), static_cast<size_t>(length));
    path = next.starts_with('/') ? next : folder_of(path) + "/" + next;
  }
  fail_errno(ELOOP, name, message::cant_open, name);
}

// ".tavori-XXXXXX": hidden, short whatever Out_file's name (a name the folder takes leaves
// room for it), and showing where it came from if a crash leaves it behind.
std::string temporary_name(const std::string& target) {
  thread_local std::minstd_rand generator(std::random_device{}());
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(6, 'x');
  for (char& c : suffix) c = letters[generator() % (sizeof letters - 1)];
  return folder_of(target) + "/.tavori-" + suffix;
}

// The name through which an O_TMPFILE can be given a name of its own.
std::string proc_name(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// A line of /proc/self/status, after its label, or empty.
std::string process_status(std::string_view label) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(label)) return line.substr(label.size());
  }
  return {};
}

// Read, not set and restored: umask() changes the whole process, and callers in code may
// convert on several threads at once.
mode_t new_file_mode() {
  const std::string mask = process_status("Umask:");
  if (!mask.empty()) return 0666 & ~static_cast<mode_t>(std::stoul(mask, nullptr, 8));
  const mode_t old_mask = ::umask(0);
  ::umask(old_mask);
  return 0666 & ~old_mask;
}

// 0 when everything is written, otherwise the error. The two pieces go out in one call. A
// non-blocking descriptor is waited for while `cancel` is unset.
int write_all(int fd, const unsigned char* bytes, size_t count, const unsigned char* more = nullptr,
              size_t more_count = 0, const std::atomic<bool>* cancel = nullptr) {
  while (count + more_count > 0) {
    iovec pieces[2] = {{const_cast<unsigned char*>(bytes), count}, {const_cast<unsigned char*>(more), more_count}};
    const ssize_t n = count > 0 ? ::writev(fd, pieces, 2) : ::write(fd, more, more_count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && cancel != nullptr) {
      if (!wait_ready(fd, POLLOUT, *cancel)) return ECANCELED;
      continue;
    }
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    auto done = static_cast<size_t>(n);
    const size_t from_first = std::min(done, count);
    bytes += from_first;
    count -= from_first;
    done -= from_first;
    more += done;
    more_count -= done;
  }
  return 0;
}

// CAP_FOWNER lets a process rename over any file in a sticky folder.
bool may_rename_any_file() {
  const std::string capabilities = process_status("CapEff:");
  if (capabilities.empty()) return ::geteuid() == 0;
  constexpr unsigned long long cap_fowner = 1ULL << 3;
  return (std::stoull(capabilities, nullptr, 16) & cap_fowner) != 0;
}

// A file that can be written but not renamed over: another user's file in a sticky folder
// (/tmp), or a file that is a mount point of its own, as a bind-mounted file in a container
// is (st_dev alone misses a bind mount of the same file system).
bool cannot_replace(const std::string& target, const struct stat& status) {
  const std::string folder = folder_of(target);
  struct stat folder_status {};
  if (::stat(folder.c_str(), &folder_status) != 0) return false;
  const uid_t me = ::geteuid();
  if ((folder_status.st_mode & S_ISVTX) != 0 && me != folder_status.st_uid && me != status.st_uid &&
      !may_rename_any_file()) {
    return true;
  }
  struct statx file_mount {}, folder_mount {};
  if (::statx(AT_FDCWD, target.c_str(), 0, STATX_MNT_ID, &file_mount) == 0 &&
      ::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &folder_mount) == 0 &&
      (file_mount.stx_mask & folder_mount.stx_mask & STATX_MNT_ID) != 0) {
    return file_mount.stx_mnt_id != folder_mount.stx_mnt_id;
  }
  return status.st_dev != folder_status.st_dev;
}

// Waits for any other tavori run writing the same file in place; the lock binds only
// programs that take it.
void lock_exclusively(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

int named_descriptor(const char* name) {
  const std::string_view text(name);
  if (text == "/dev/stdin") return 0;
  if (text == "/dev/stdout") return 1;
  if (text == "/dev/stderr") return 2;
  std::string_view digits;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (text.starts_with(prefix)) digits = text.substr(prefix.size());
  }
  if (digits.empty() || digits.size() > 9) return -1;
  int fd = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

output_file::output_file(const char* name, const output_options& options)
    : name_(name), options_(options), buffer_(buffer_bytes) {
  if (options.to_standard_output) {
    fd_ = 1;
    owns_fd_ = false;
  } else if (const int descriptor = named_descriptor(name); descriptor >= 0) {
    // The descriptor itself, whatever it is open on: reading its /proc link as a path would
    // make a file named "pipe:[N]", and reopening a socket fails.
    fd_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) fail_errno(errno, name_, message::cant_open, name_);
  } else {
    struct stat status {};
    if (::stat(name, &status) == 0) {
      if (S_ISDIR(status.st_mode)) fail_errno(EISDIR, name_, message::cant_open, name_);
      if (!S_ISREG(status.st_mode)) {
        // A FIFO, a terminal, a device: written in place, neither created nor emptied.
        if (options.cancel != nullptr) {
          fd_ = open_for_writing(name, *options.cancel);
          waits_for_cancel_ = true;
        } else {
          fd_ = ::open(name, O_WRONLY | O_CLOEXEC);
        }
        if (fd_ < 0) fail_errno(errno, name_, message::cant_open, name_);
      } else {
        const std::string target = follow_links(name, name_);
        struct stat target_status {};
        if (::stat(target.c_str(), &target_status) == 0 && same_inode(status, target_status)) {
          open_named(target, true, status);
        } else {
          // A link the kernel follows but whose text is no path to the file (/proc/PID/fd/N
          // of a deleted file): the file itself, in place.
          open_in_place(name);
        }
      }
    } else if (errno == ENOENT) {
      open_named(follow_links(name, name_), false, status);
    } else {
      fail_errno(errno, name_, message::cant_open, name_);
    }
  }
  struct stat status {};
  const int flags = ::fcntl(fd_, F_GETFL);
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  seekable_ = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 &&
              position >= 0;
  start_offset_ = seekable_ ? position : 0;
}

void output_file::open_named(const std::string& target, bool exists, const struct stat& status) {
  if (exists) {
    // Whoever may not write the file may not replace it either, whatever the folder allows:
    // a write-protected file is how people protect one.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      fail_errno(errno, name_, message::cant_open, name_);
    }
    if (cannot_replace(target, status)) {
      open_in_place(target);
      return;
    }
  }
  open_replacement(target, exists, status);
}

void output_file::open_in_place(const std::string& target) {
  fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) fail_errno(errno, name_, message::cant_open, name_);
  lock_exclusively(fd_);
  if (::ftruncate(fd_, 0) != 0) fail_errno(errno, name_, message::cant_open, name_);
  writes_back_early_ = true;
}

void output_file::open_replacement(const std::string& target, bool exists, const struct stat& status) {
  const std::string folder = folder_of(target);
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    // The unnamed file gets its name through /proc; without /proc, use a named one.
    if (::access(proc_name(fd_).c_str(), F_OK) == 0) {
      unnamed_ = true;
    } else {
      ::close(fd_);
      fd_ = -1;
      errno = EOPNOTSUPP;
    }
  }
  // No O_TMPFILE on this file system (EISDIR from kernels that predate it).
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
      const std::string candidate = temporary_name(target);
      if (options_.handles_signals) set_pending(candidate);
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temporary_ = candidate;
      } else {
        if (options_.handles_signals) pending = 0;
        if (errno != EEXIST) break;
      }
    }
  }
  if (fd_ < 0) {
    // Only a folder that refuses a new file for lack of permission leads to writing a
    // writable file in place; a full disk, a quota or too many open files leave it alone.
    const int error = errno;
    if (exists && (error == EACCES || error == EPERM)) {
      open_in_place(target);
      return;
    }
    fail_errno(error, name_, message::cant_open, name_);
  }
  target_ = target;
  writes_back_early_ = exists;
  // A replaced file keeps its permissions and, for root, its owner; a new one gets what
  // creating it would have given.
  if (exists) {
    if (::geteuid() == 0 && ::fchown(fd_, status.st_uid, status.st_gid) != 0) {
      // Keeping the owner is best effort, as cp -p does.
    }
    ::fchmod(fd_, status.st_mode & 07777);
  } else {
    ::fchmod(fd_, new_file_mode());
  }
}

output_file::~output_file() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  if (!temporary_.empty()) {
    if (options_.handles_signals) pending = 0;
    ::unlink(temporary_.c_str());
  }
}

void output_file::write_failed(int error) const {
  fail_errno(error, name_, message::cant_write, name_);
}

void output_file::flush() {
  if (buffered_ > 0) write_out(buffer_.data(), buffered_);
  buffered_ = 0;
}

// When a new file replaces an existing one, ext4 writes the new file's blocks out before the
// rename or truncation lets the old ones go, so that a crash leaves the old sound or the new
// one; then the old blocks are freed, and on a file system that discards them at once, that
// waits behind those writes. Begun a few megabytes at a time as the file is written, the
// write-out is mostly done by the time the name moves (the rename took half as long). Only
// begun, never waited for: a failure shows where it always does, and a new file is left to
// the kernel's own pace.
constexpr int64_t write_back_bytes = 4 << 20;

void output_file::write_out(const unsigned char* bytes, size_t count, const unsigned char* more, size_t more_count) {
  if (const int error = write_all(fd_, bytes, count, more, more_count, waits_for_cancel_ ? options_.cancel : nullptr)) {
    write_failed(error);
  }
  written_ += static_cast<int64_t>(count + more_count);
  if (writes_back_early_ && written_ - written_back_ >= write_back_bytes) {
    ::sync_file_range(fd_, start_offset_ + written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
  }
}

// Every write() but the last covers whole stretches of the file the buffer's size long, from
// a multiple of that size: the page cache then takes them in large pieces, and 100 MB goes in
// a seventh faster than in writes that start 44 bytes (the header) past a boundary. The
// buffer holds the start of the stretch under way; a write that completes it takes the rest
// of the stretch, and any whole stretches after it, straight from `bytes`.
void output_file::write(const void* bytes, size_t count) {
  // An empty piece (a sound of no frames) may come with no buffer at all.
  if (count == 0) return;
  const auto* from = static_cast<const unsigned char*>(bytes);
  const size_t stretch = buffer_.size();
  const size_t room = stretch - static_cast<size_t>((start_offset_ + written_) % static_cast<int64_t>(stretch)) - buffered_;
  if (count < room) {
    std::memcpy(buffer_.data() + buffered_, from, count);
    buffered_ += count;
    return;
  }
  const size_t direct = room + (count - room) / stretch * stretch;
  write_out(buffer_.data(), buffered_, from, direct);
  buffered_ = count - direct;
  std::memcpy(buffer_.data(), from + direct, buffered_);
}

void output_file::rewrite_header(const unsigned char (&header)[wav_header_bytes]) {
  rewrite_start(header, wav_header_bytes);
}

void output_file::rewrite_start(const unsigned char* header, size_t count) {
  flush();
  const ssize_t written = ::pwrite(fd_, header, count, start_offset_);
  if (written < 0 || static_cast<size_t>(written) != count) write_failed(written < 0 ? errno : ENOSPC);
}

void output_file::rewrite_at(int64_t offset, const unsigned char* bytes, size_t count) {
  flush();
  const ssize_t written = ::pwrite(fd_, bytes, count, start_offset_ + offset);
  if (written < 0 || static_cast<size_t>(written) != count) write_failed(written < 0 ? errno : ENOSPC);
}

void output_file::commit() {
  flush();
  if (options_.handles_signals && !target_.empty()) hold_interrupts();
  if (unnamed_) {
    const std::string unnamed = proc_name(fd_);
    for (int tries = 0; tries < 100 && temporary_.empty(); ++tries) {
      const std::string candidate = temporary_name(target_);
      if (options_.handles_signals) set_pending(candidate);
      if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = candidate;
      } else {
        const int error = errno;
        if (options_.handles_signals) pending = 0;
        if (error != EEXIST) write_failed(error);
      }
    }
    if (temporary_.empty()) write_failed(EEXIST);
  }
  const int fd = fd_;
  fd_ = -1;
  if (owns_fd_ && ::close(fd) != 0) write_failed(errno);
  if (!temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      // Refused at the end anyway (a mount point, a sticky folder, another file system): the
      // finished file is copied in, rather than the work thrown away.
      if (error != EBUSY && error != EPERM && error != EXDEV) write_failed(error);
      copy_into_target();
      ::unlink(temporary_.c_str());
    }
    if (options_.handles_signals) pending = 0;
    temporary_.clear();
  }
}

void output_file::copy_into_target() {
  const int from = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) write_failed(errno);
  const int to = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  int error = to < 0 ? errno : 0;
  if (error == 0) {
    lock_exclusively(to);
    if (::ftruncate(to, 0) != 0) error = errno;
  }
  while (error == 0) {
    const ssize_t n = ::read(from, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    error = write_all(to, buffer_.data(), static_cast<size_t>(n));
  }
  ::close(from);
  if (to >= 0 && ::close(to) != 0 && error == 0) error = errno;
  if (error != 0) write_failed(error);
}

void install_signal_handlers() {
  for (int signal_number : interrupt_signals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tavori
