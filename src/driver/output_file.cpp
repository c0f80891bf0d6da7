#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "fatal.h"

namespace tavori {
namespace {

constexpr size_t buffer_bytes = 1 << 18;

// The temporary file's name while it has one, for the signal handler: static, so that the
// handler neither allocates nor reads an object that is being changed.
char pending_name[4200];
volatile std::sig_atomic_t pending = 0;

void set_pending(const std::string& name) {
  pending = 0;
  if (name.size() >= sizeof pending_name) return;
  std::memcpy(pending_name, name.c_str(), name.size() + 1);
  pending = 1;
}

extern "C" void on_interrupt(int) {
  if (pending) ::unlink(pending_name);
  ::_exit(1);
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links ends at, existing or not: a link is kept and the file
// it names is replaced, as writing through the link would change that file.
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return path;
    const std::string next(target.data(), static_cast<size_t>(length));
    path = next.starts_with('/') ? next : folder_of(path) + "/" + next;
  }
  return path;  // a loop: opening it fails as fopen would
}

// ".NAME.XXXXXX": hidden, and showing where it came from if a crash leaves it behind.
std::string temporary_name(const std::string& target) {
  static std::minstd_rand generator(std::random_device{}());
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(6, 'x');
  for (char& c : suffix) c = letters[generator() % (sizeof letters - 1)];
  return folder_of(target) + "/." + base_of(target) + "." + suffix;
}

// The name through which an O_TMPFILE can be given a name of its own.
std::string proc_name(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool write_all(int fd, const unsigned char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

output_file::output_file(const char* name, bool to_standard_output) : name_(name), buffer_(buffer_bytes) {
  if (to_standard_output) {
    fd_ = 1;
    owns_fd_ = false;
  } else {
    const std::string target = follow_links(name);
    struct stat status {};
    const bool exists = ::stat(target.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) fail(message::cant_open, name_);
    if (exists && !S_ISREG(status.st_mode)) {
      fd_ = ::open(name, O_WRONLY | O_CLOEXEC);  // a FIFO, a terminal, a device: in place
    } else {
      open_replacement(target, exists, status);
    }
    if (fd_ < 0) fail(message::cant_open, name_);
  }
  struct stat status {};
  const int flags = ::fcntl(fd_, F_GETFL);
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  seekable_ = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 &&
              position >= 0;
  start_offset_ = seekable_ ? position : 0;
}

void output_file::open_replacement(const std::string& target, bool target_exists, const struct stat& target_status) {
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
  if (fd_ < 0 && errno != EACCES && errno != EROFS && errno != ENOENT) {
    // No O_TMPFILE on this file system.
    for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
      const std::string candidate = temporary_name(target);
      set_pending(candidate);
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temporary_ = candidate;
      } else {
        pending = 0;
        if (errno != EEXIST) break;
      }
    }
  }
  if (fd_ < 0) {
    // A folder that takes no new file: a writable file in it is still written in place.
    if (target_exists) fd_ = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return;
  }
  target_ = target;
  // A replaced file keeps its permissions and, for root, its owner; a new one gets what
  // creating it would have given.
  if (target_exists) {
    if (::geteuid() == 0 && ::fchown(fd_, target_status.st_uid, target_status.st_gid) != 0) {
      // Keeping the owner is best effort, as cp -p does.
    }
    ::fchmod(fd_, target_status.st_mode & 07777);
  } else {
    ::fchmod(fd_, new_file_mode());
  }
}

output_file::~output_file() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  if (!temporary_.empty()) {
    pending = 0;
    ::unlink(temporary_.c_str());
  }
}

void output_file::write_failed() const {
  fail(message::cant_write, name_);
}

void output_file::flush() {
  if (buffered_ > 0 && !write_all(fd_, buffer_.data(), buffered_)) write_failed();
  buffered_ = 0;
}

void output_file::write(const void* bytes, size_t count) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  if (buffered_ + count > buffer_.size()) {
    flush();
    if (count >= buffer_.size()) {
      if (!write_all(fd_, from, count)) write_failed();
      return;
    }
  }
  std::memcpy(buffer_.data() + buffered_, from, count);
  buffered_ += count;
}

void output_file::rewrite_header(const unsigned char (&header)[wav_header_bytes]) {
  flush();
  if (::pwrite(fd_, header, wav_header_bytes, start_offset_) != wav_header_bytes) write_failed();
}

void output_file::commit() {
  flush();
  if (unnamed_) {
    const std::string unnamed = proc_name(fd_);
    for (int tries = 0; tries < 100 && temporary_.empty(); ++tries) {
      const std::string candidate = temporary_name(target_);
      set_pending(candidate);
      if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = candidate;
      } else {
        pending = 0;
        if (errno != EEXIST) write_failed();
      }
    }
    if (temporary_.empty()) write_failed();
  }
  const int fd = fd_;
  fd_ = -1;
  if (owns_fd_ && ::close(fd) != 0) write_failed();
  if (!temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) write_failed();
    pending = 0;
    temporary_.clear();
  }
}

void install_signal_handlers() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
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
