// The shared test helpers: files built byte by byte, the program run as a child, the peers' readers.
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <random>
#include <thread>
#include <chrono>
#include <stdexcept>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// Compares each table row with the pairs kept so far. The nine rows reduce to five: 1/1, 1/2, 1/4,
// 2/1 and 4/1.
std::vector<factor_pair> factor_pairs() {
  std::vector<factor_pair> pairs;
  for (const rate_pair& p : rate_pairs) {
    const bool seen = std::any_of(pairs.begin(), pairs.end(),
                                  [&](const factor_pair& f) { return f.n_up == p.n_up && f.n_down == p.n_down; });
    if (!seen) pairs.push_back({p.n_up, p.n_down});
  }
  return pairs;
}

bytes& bytes::text(const std::string& s) {
  data.insert(data.end(), s.begin(), s.end());
  return *this;
}

// Only the low 16 bits are stored and the rest is dropped; 0x1234 becomes the bytes 34 12.
bytes& bytes::u16(uint32_t value) {
  data.push_back(static_cast<unsigned char>(value));
  data.push_back(static_cast<unsigned char>(value >> 8));
  return *this;
}

// The low half goes first, so 0x11223344 becomes 44 33 22 11.
bytes& bytes::u32(uint32_t value) {
  u16(value & 0xFFFF);
  return u16(value >> 16);
}

bytes& bytes::zeros(size_t count) {
  data.insert(data.end(), count, 0);
  return *this;
}

bytes& bytes::append(const byte_string& more) {
  data.insert(data.end(), more.begin(), more.end());
  return *this;
}

bytes& bytes::samples(const std::vector<int16_t>& values) {
  // The cast keeps the two's complement bits of a negative sample: -2 becomes 0xFFFE, stored as FE
  // FF.
  for (int16_t v : values) u16(static_cast<uint16_t>(v));
  return *this;
}

byte_string format_fields(int format_tag, int channels, uint32_t rate, int bits) {
  // Bytes in one frame. Stereo at 16 bits gives 2 * 16 / 8 = 4, and at 22050 Hz a byte rate of
  // 88200.
  const auto align = static_cast<uint32_t>(channels * bits / 8);
  return bytes{}
      .u16(static_cast<uint32_t>(format_tag))
      .u16(static_cast<uint32_t>(channels))
      .u32(rate)
      .u32(rate * align)
      .u16(align)
      .u16(static_cast<uint32_t>(bits))
      .data;
}

// The plain 16 bytes come first, then the extension's own length, 22, and that many bytes: valid
// bits (2), channel mask (4, front left and right), and the GUID, whose first four bytes carry the
// sub-format and whose last twelve are fixed.
byte_string extensible_format_fields(uint32_t rate, int sub_format) {
  return bytes{}
      .append(format_fields(0xFFFE, 2, rate, 16))
      .u16(22)
      .u16(16)
      .u32(3)
      .u32(static_cast<uint32_t>(sub_format))
      .append({0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71})
      .data;
}

byte_string chunk(const std::string& id, const byte_string& payload, bool pad) {
  bytes b;
  // The length field leaves out the pad byte: three bytes of payload are announced as 3 but take 8
  // + 3 + 1 = 12 bytes in the file.
  b.text(id).u32(static_cast<uint32_t>(payload.size())).append(payload);
  if (pad && payload.size() % 2 != 0) b.zeros(1);
  return b.data;
}

byte_string riff_wave(const byte_string& chunks) {
  // The extra 4 counts the word WAVE; the eight bytes of RIFF and the length itself are not
  // counted.
  return bytes{}.text("RIFF").u32(static_cast<uint32_t>(chunks.size() + 4)).text("WAVE").append(chunks).data;
}

byte_string canonical_wav(int channels, uint32_t rate, const std::vector<int16_t>& samples) {
  const byte_string data = bytes{}.samples(samples).data;
  return riff_wave(bytes{}.append(chunk("fmt ", format_fields(1, channels, rate, 16))).append(chunk("data", data)).data);
}

uint32_t u32_at(const byte_string& b, size_t at) {
  // The top byte is widened before its shift, because an unsigned char promotes to int and a value
  // of 0x80 or more would reach the sign bit. The caller makes sure that four bytes exist at this
  // offset.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}

void set_u32(byte_string& b, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

wav_samples read_canonical_wav(const std::filesystem::path& path) {
  const byte_string b = read_file(path);
  // The size test comes first, so that the comparisons and the fixed offsets below stay inside the
  // buffer.
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 36, "data", 4) != 0) {
    throw std::runtime_error("not a 44-byte-header WAV file: " + path.string());
  }
  wav_samples w;
  w.riff_length = u32_at(b, 4);
  w.channels = b[22] | b[23] << 8;
  w.rate = u32_at(b, 24);
  w.data_length = u32_at(b, 40);
  // Samples are taken up to the end of the file, not up to data_length, so a test can compare the
  // announced length with what is really there. An odd last byte is left out.
  for (size_t i = 44; i + 1 < b.size(); i += 2) w.samples.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
  return w;
}

void write_file(const std::filesystem::path& path, const byte_string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream in a failed state, so this one test after the write reports
  // that as well.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

byte_string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return byte_string(std::istreambuf_iterator<char>(in), {});
}

std::string as_text(const byte_string& b) {
  return {b.begin(), b.end()};
}

const byte_string old_content = bytes{}.text("the user's old file").data;

byte_string start_of_a_long_stream(size_t frames) {
  byte_string start = canonical_wav(2, 22050, noise(2 * frames, 3));
  // Rate, seconds and bytes per frame: 5,292,000 bytes. Only the data length at byte 40 is
  // changed; the RIFF length still counts the short content.
  const uint32_t announced = 22050 * 60 * 4;
  set_u32(start, 40, announced);
  return start;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

scratch_dir::scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavori-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the folder's name can be read from pattern
  // only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // The overload with an error code keeps the destructor from throwing when something cannot be
  // removed.
  std::filesystem::remove_all(path, ignored);
}

run_options with_stdin(std::string bytes) {
  run_options options;
  options.stdin_bytes = std::move(bytes);
  return options;
}

run_options with_argv0(const char* argv0) {
  run_options options;
  options.argv0 = argv0;
  return options;
}

run_options with_file_size_limit(long long bytes) {
  run_options options;
  options.file_size_limit = bytes;
  return options;
}

namespace {

// In the child, after fork: the settings of run_options, then the program.
[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const run_options& options) {
  // Ignored signals and the signal mask survive exec, so both are reset here. This must come
  // before the loop over ignored_signals, which it would otherwise undo.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number : options.ignored_signals) ::signal(signal_number, SIG_IGN);
  // Replaces the pipe that the caller has already put on descriptor 0.
  if (!options.stdin_path.empty()) {
    const int fd = ::open(options.stdin_path.c_str(), O_RDONLY);
    ::dup2(fd, 0);
    ::close(fd);
  }
  if (!options.stdout_path.empty()) {
    const int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  if (options.file_size_limit >= 0) {
    // Past the limit a write raises SIGXFSZ, which ends the program by default; if that signal is
    // among the ignored ones, the write fails with EFBIG instead.
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // putenv keeps the pointer and makes no copy, so the strings in options must live until exec.
  for (const std::string& setting : options.environment) ::putenv(const_cast<char*>(setting.c_str()));
  // Done after the redirections: open returns the lowest free number, so closing 0, 1 or 2 any
  // earlier would let the files above land on it.
  for (int fd : options.closed_descriptors) ::close(fd);
  if (options.own_process_group) ::setpgid(0, 0);
  std::vector<char*> argv;
  // Changes only the name the program sees. The file to run is still program, which execvp looks
  // up in PATH when it has no slash.
  argv.push_back(const_cast<char*>(options.argv0 ? options.argv0 : program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The list must end in a null pointer. If exec fails the child leaves with 127, as a shell
  // reports a missing command, and through _exit, so that the parent's copied stdio buffers and
  // exit handlers are left alone.
  argv.push_back(nullptr);
  ::execvp(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

int exit_status(int status) {
  // An exit code of 3 stays 3; a death by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> as_user(uid_t uid, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Feeds the input and collects both outputs in one poll loop. Doing them one after the other could
// deadlock: the child would block on a full output pipe while the parent blocked on a full input
// pipe.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options) {
  const std::string& stdin_bytes = options.stdin_bytes;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0 || ::pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The copies on 0, 1 and 2 stay open. If the child kept the write end of its own input pipe,
    // its standard input would never reach the end.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) ::close(fd);
    exec_child(program, args, options);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  run_result result;
  size_t fed = 0;
  int in_fd = in_pipe[1];
  // With nothing to feed, the pipe is closed at once and the child reads end of file.
  if (stdin_bytes.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // An output ends when read returns 0, which needs every write end closed; that is why the parent
  // has dropped its own copies. A descendant of the child that holds one keeps the loop going.
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips a negative descriptor and clears its revents, so finished streams keep their slot
    // and the indexes stay fixed.
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    ::poll(fds, 3, -1);
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it too leads to a read, and only an
      // empty read closes the stream.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        } else {
          (i == 0 ? out_open : err_open) = false;
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe is non-blocking, so a long input goes in pieces and fed marks where the next
      // begins. An error, such as a reader that has gone, ends the feeding and drops the rest.
      const ssize_t n = ::write(in_fd, stdin_bytes.data() + fed, stdin_bytes.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if (n < 0 || fed == stdin_bytes.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  // The child may close its outputs before it has read all its input. Closing this end first gives
  // it end of file; otherwise waitpid could wait forever.
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = exit_status(status);
  return result;
}

// Input comes only through feed; options.stdin_bytes is not used here. The outputs go to /dev/null
// before exec_child runs, so a stdout_path can still replace the first.
background_run::background_run(const std::string& program, const std::vector<std::string>& args,
                               const run_options& options) {
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (int fd : {in_pipe[0], in_pipe[1], null}) ::close(fd);
    exec_child(program, args, options);
  }
  // Both sides set the group, so that it exists before either goes on.
  if (options.own_process_group) ::setpgid(pid, pid);
  ::close(in_pipe[0]);
  stdin_fd = in_pipe[1];
}

background_run::~background_run() {
  if (stdin_fd >= 0) ::close(stdin_fd);
  // wait sets pid to -1 once the child is reaped, so a number the system may have given to another
  // process is not signalled.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// The pipe is blocking: a write waits while it is full, and may take only part of the data, hence
// the loop.
void background_run::feed(const byte_string& data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(stdin_fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("cannot feed the child");
    done += static_cast<size_t>(n);
  }
}

void wait_until_drained(int pipe_fd) {
  // Asks for the number of unread bytes every 5 ms, for about 10 seconds at most, and then goes on
  // without an error even if some remain.
  for (int tries = 0; tries < 2000; ++tries) {
    int unread = 0;
    if (::ioctl(pipe_fd, FIONREAD, &unread) == 0 && unread == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Time to turn what it read into output and come back for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void background_run::wait_until_drained() {
  // The qualified name is needed, since the member hides the free function of the same name.
  test_support::wait_until_drained(stdin_fd);
}

int background_run::stop_with(int signal_number) {
  ::kill(pid, signal_number);
  // Blocks until the child ends, so the signal should be one that ends it.
  return wait();
}

int background_run::wait() {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Marks the child as reaped for the destructor. Call wait once per run: with -1, waitpid would
  // take any child of the process.
  pid = -1;
  return exit_status(status);
}

std::string tavori_path() {
  return TAVORI_EXECUTABLE;
}

std::string tavori_repeated_path() {
  return TAVORI_REPEATED_EXECUTABLE;
}

// Block sizes 256 and 128 with two blocks give "BlockSize (in)=256 (out)=128 ", a line feed,
// "BlockNumber=0 1 " and a line feed.
std::string progress_text(int block_in, int block_out, size_t blocks) {
  std::string text = "BlockSize (in)=" + std::to_string(block_in) + " (out)=" + std::to_string(block_out) + " \nBlockNumber=";
  for (size_t b = 0; b < blocks; ++b) text += std::to_string(b) + " ";
  return text + "\n";
}

std::string progress_text(const rate_pair& pair, size_t in_frames) {
  // The division drops a part block: 1000 frames in blocks of 256 print three numbers, 0 to 2.
  return progress_text(pair.block_in, pair.block_out, in_frames / static_cast<size_t>(pair.block_in));
}

run_result run_tavori(const std::vector<std::string>& args) {
  return run_program(tavori_path(), args);
}

std::string sox_disagrees(const std::filesystem::path& path, uint32_t rate, int channels, size_t frames) {
  const run_result read = run_program("sox", {"-V2", path.string(), "-n"});
  if (read.status != 0 || !read.err.empty() || !read.out.empty()) {
    return "sox reading " + path.string() + ": status " + std::to_string(read.status) + ": " + read.err;
  }
  const std::string expected = std::to_string(rate) + "\n" + std::to_string(channels) + "\n" + std::to_string(frames) + "\n";
  std::string reported;
  // Each soxi call prints one value and a line feed, in the order in which expected was built.
  for (const char* flag : {"-r", "-c", "-s"}) reported += run_program("soxi", {flag, path.string()}).out;
  if (reported != expected) return "soxi reports\n" + reported + "expected\n" + expected;
  return {};
}

std::string sndfile_disagrees(const std::filesystem::path& path, uint32_t rate, int channels, size_t frames) {
  const run_result info = run_program("sndfile-info", {path.string()});
  if (info.status != 0) return "sndfile-info failed on " + path.string() + ": " + info.out + info.err;
  if (info.out.find("should") != std::string::npos || info.out.find("***") != std::string::npos) {
    return "sndfile-info warns:\n" + info.out;
  }
  for (const std::string& line : {"Sample Rate : " + std::to_string(rate), "Frames      : " + std::to_string(frames),
                                  "Channels    : " + std::to_string(channels)}) {
    // The line feeds on both sides make it match a whole line, so that 100 frames are not found in
    // a line that says 1000.
    if (info.out.find("\n" + line + "\n") == std::string::npos) return "sndfile-info lacks '" + line + "':\n" + info.out;
  }
  return {};
}

std::vector<int16_t> sine(size_t frames, double hz, uint32_t rate, double amplitude, double phase) {
  std::vector<int16_t> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    // There is no clamping, so the amplitude must keep the result within 16 bits. The phase is in
    // radians. At a quarter of the rate with amplitude 1000 and phase 0 the samples are 0, 1000,
    // 0, -1000.
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate + phase)));
  }
  return out;
}

std::vector<int16_t> noise(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  // The generator's sequence is fixed by the C++ standard but the distribution's is not, so the
  // same seed may give other samples with another standard library. count is in samples: stereo
  // needs two per frame.
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> v(count);
  for (int16_t& x : v) x = static_cast<int16_t>(sample(generator));
  return v;
}

std::vector<int16_t> interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
  std::vector<int16_t> out;
  // left sets the length: right must be at least as long, and what it has beyond that is dropped.
  for (size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

}  // namespace test_support
