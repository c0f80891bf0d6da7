// convert_file: the input's header read by its first bytes, every refusal made, then the
// output opened and the sound streamed through the resampler (or passed through at an equal
// rate) into the output's family member and sample format.
#include "file_conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <future>
#include <new>
#include <sched.h>
#include <thread>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/stat.h>
#include <unistd.h>
#include <type_traits>
#include <vector>

#include "coded_formats.h"
#include "fatal.h"
#include "input_file.h"
#include "output_file.h"
#include "piece_conversion.h"

namespace tavori {

// The base class is built first, while file and reason are still whole; the members then take them
// over by move. That order comes from the language, whatever order the initializers are written
// in, so what() reads "file: reason" and the parts stay available separately.
file_error::file_error(std::string file, int error, std::string reason)
    : std::runtime_error(file + ": " + reason), file_(std::move(file)), error_(error), reason_(std::move(reason)) {}

// Carries ECANCELED, and since it is itself a file_error, a handler that must tell a cancel from a
// failure has to catch this type before file_error, as convert_request does.
conversion_stopped::conversion_stopped(std::string file)
    : file_error(std::move(file), ECANCELED, "the conversion was cancelled") {}

namespace {

// Input frames read, converted and written at a time.
constexpr size_t chunk_frames = 16384;
// The most a file converted at once may take of memory, its input and output in single
// precision together: some twenty minutes of stereo at 48 kHz. A longer one is streamed on
// one thread, in little memory.
constexpr int64_t whole_in_memory_bytes = int64_t{1} << 30;

// Frames decoded or encoded at once by every processor, a piece each.
constexpr size_t block_frames = size_t{1} << 20;

// The processors this process may run on.
int processors() {
  // The affinity mask counts, not the machine's processors, so a process confined to 2 of 16 gets
  // 2. A failed call gives 1, and the result is at least 1, so it can serve directly as a thread
  // count.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// work(first, end) over [0, count) in pieces of chunk_frames, on as many threads as there are
// pieces and `most_threads`; the threads are joined before it returns.
template <class Work>
void in_parallel(int most_threads, size_t count, Work&& work) {
  // Rounded up, so that the last piece may be short: 40000 frames make 3 pieces, [0, 16384),
  // [16384, 32768) and [32768, 40000). A count of 0 makes no pieces, and work is then not called.
  const size_t pieces = (count + chunk_frames - 1) / chunk_frames;
  const auto threads = static_cast<size_t>(std::min<int64_t>(most_threads, static_cast<int64_t>(pieces)));
  std::atomic<size_t> next{0};
  const auto take_pieces = [&] {
    // Each fetch_add hands out a piece number once, so no two threads work on the same frames, and
    // a quick thread simply takes more pieces. The work must not throw: an exception that leaves a
    // helper's function ends the process, which is why the callers record failures in atomics.
    for (size_t piece; (piece = next.fetch_add(1)) < pieces;) {
      work(piece * chunk_frames, std::min(count, (piece + 1) * chunk_frames));
    }
  };
  std::vector<std::jthread> helpers;
  // Starts at 1 because the calling thread takes pieces as well. The jthreads join when the vector
  // is destroyed at the end of the function, so the locals they capture by reference outlive them.
  for (size_t i = 1; i < threads; ++i) helpers.emplace_back(take_pieces);
  take_pieces();
}

// A whole sound in the precision the filter computes in (float, or double for very-high),
// its pages asked to be huge: the first touch of half a gigabyte in 4 KiB pages costs as
// much as the resampling. Left unset: every sample is written before it is read.
class sound_buffer {
 public:
  // A count of 0 still maps one value, because mmap refuses a length of zero.
  sound_buffer(size_t count, size_t value_bytes) : bytes_(std::max<size_t>(count, 1) * value_bytes) {
    // Anonymous pages get their memory when first touched, so the mapping itself costs little and
    // the threads that write the samples share the cost of the first touch. The huge-page advice
    // below is a hint whose result is ignored: without it the buffer works the same, only slower.
    void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    ::madvise(memory, bytes_, MADV_HUGEPAGE);
    data_ = memory;
  }
  ~sound_buffer() { release(); }
  sound_buffer(const sound_buffer&) = delete;
  sound_buffer& operator=(const sound_buffer&) = delete;
  template <class Value>
  Value* as() const {
    // The caller must ask for the type whose size it gave as value_bytes; nothing here remembers
    // or checks it.
    return static_cast<Value*>(data_);
  }
  // May be called early to give the memory back, and again by the destructor: the null pointer
  // left behind makes the second call do nothing. Pointers taken from as() are dead afterwards.
  void release() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = nullptr;
  }

 private:
  size_t bytes_;
  void* data_ = nullptr;
};

// One task at a time on a thread of its own: post() starts it on a slot, wait() sleeps until
// it is done and throws what it threw. The destructor lets a posted task finish.
class helper_thread {
 public:
  // The thread runs serve() as soon as it is made, so whatever the task captures by reference must
  // exist before this object and outlive it.
  explicit helper_thread(std::function<void(size_t)> task) : task_(std::move(task)), thread_([this] { serve(); }) {}
  ~helper_thread() {
    {
      // The flag is set under the mutex so that serve() cannot miss it between testing its
      // condition and falling asleep. A failure that nobody waited for is dropped here, since a
      // destructor has no way to hand it on.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  helper_thread(const helper_thread&) = delete;
  helper_thread& operator=(const helper_thread&) = delete;

  // There is room for one slot only, so the caller must wait() for the previous task before
  // posting another; a second post would overwrite slot_ and the first could be lost.
  void post(size_t slot) {
    {
      const std::lock_guard lock(mutex_);
      slot_ = slot;
      posted_ = true;
    }
    changed_.notify_all();
  }

  // Returns at once when nothing was posted, which lets a loop wait before its first post. Once it
  // returns, what the task wrote is visible to the caller through the mutex.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !posted_; });
    // The stored exception is cleared as it is thrown, so one failure is reported once and does
    // not come back at the next wait().
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return posted_ || stopping_; });
      // Reached with nothing posted only when stopping. Since posted_ is tested rather than
      // stopping_, a task posted just before the destructor ran is still carried out.
      if (!posted_) return;
      const size_t slot = slot_;
      // The task runs without the lock; the poster could otherwise not even enter wait() or the
      // destructor while a long read or write was under way.
      lock.unlock();
      std::exception_ptr failure;
      try {
        task_(slot);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      // The failure is stored before posted_ is cleared, both under the lock, so a waiter that
      // sees the task done also sees how it ended. A successful task stores null.
      failure_ = failure;
      posted_ = false;
      changed_.notify_all();
    }
  }

  std::function<void(size_t)> task_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool posted_ = false;
  bool stopping_ = false;
  size_t slot_ = 0;
  std::exception_ptr failure_;
  // Declared last on purpose: members are built in the order of declaration, and the thread starts
  // using the task, the mutex and the flags at once, so they must already exist.
  std::thread thread_;
};

// Every refusal of this unit that names a file goes through here as a file_error. An error of 0
// means the reason is not a system error.
[[noreturn]] void refuse(const std::string& file, const std::string& reason, int error = 0) {
  throw file_error(file, error, reason);
}

// The extension with its dot, in lower case, or empty when the last path component has none:
// "take.2.FLAC" gives ".flac", while "old.wav/take" gives nothing because its dot lies before the
// last slash. Only ASCII letters are folded, so the locale plays no part.
std::string lower_extension(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension;
}

// Where the output goes, by its format: the WAV family's member or a coded format.
struct output_choice {
  // Tells which of the next two fields counts: container when true, coded when false. The other
  // one holds a filler value and must not be read as a choice.
  bool family = true;
  wav_container container = wav_container::wav;
  coded_format coded = coded_format::flac;
};

output_choice family_choice(wav_container container) { return {true, container, coded_format::flac}; }
output_choice coded_choice(coded_format format) { return {false, wav_container::wav, format}; }

// An unknown or empty extension gives no choice rather than an error, and output_of then falls
// back on the input's format.
std::optional<output_choice> choice_by_extension(const std::string& extension) {
  if (extension == ".wav") return family_choice(wav_container::wav);
  if (extension == ".w64") return family_choice(wav_container::w64);
  if (extension == ".rf64") return family_choice(wav_container::rf64);
  if (extension == ".flac") return coded_choice(coded_format::flac);
  if (extension == ".aiff" || extension == ".aif") return coded_choice(coded_format::aiff);
  if (extension == ".aifc") return coded_choice(coded_format::aifc);
  if (extension == ".ogg" || extension == ".oga") return coded_choice(coded_format::ogg_vorbis);
  if (extension == ".opus") return coded_choice(coded_format::opus);
  if (extension == ".mp3") return coded_choice(coded_format::mp3);
  return std::nullopt;
}

// The input's own format where OUT's name does not say: a lossy one is never written unasked,
// and gives a WAV.
output_choice output_of(const file_request& request, const std::optional<coded_format>& coded,
                        wav_container input_family) {
  // The format is settled in three steps: what the options ask for, then the output's name, then
  // the input's own format. An explicit container therefore wins over the name, and x.flac may be
  // written as a WAV if that is asked.
  switch (request.options.container) {
    case file_container::wav: return family_choice(wav_container::wav);
    case file_container::w64: return family_choice(wav_container::w64);
    case file_container::rf64: return family_choice(wav_container::rf64);
    case file_container::flac: return coded_choice(coded_format::flac);
    case file_container::aiff: return coded_choice(coded_format::aiff);
    case file_container::aifc: return coded_choice(coded_format::aifc);
    case file_container::ogg_vorbis: return coded_choice(coded_format::ogg_vorbis);
    case file_container::opus: return coded_choice(coded_format::opus);
    case file_container::mp3: return coded_choice(coded_format::mp3);
    case file_container::by_name: break;
  }
  // An output given as a descriptor has no name of its own to go by, so the step is skipped for
  // it.
  if (request.out_fd < 0) {
    if (const auto named = choice_by_extension(lower_extension(request.out_name))) return *named;
  }
  // A RIFX input is big-endian; its output becomes an ordinary WAV, while the other family members
  // keep their container.
  if (!coded) return family_choice(input_family == wav_container::rifx ? wav_container::wav : input_family);
  if (*coded == coded_format::flac || *coded == coded_format::aiff || *coded == coded_format::aifc) {
    return coded_choice(*coded);
  }
  return family_choice(wav_container::wav);
}

// The format asked for, or the input's own. With "keep", an 8-bit input is written at 16 bits, a
// 24-bit one stays at 24 and a float one stays float.
sample_format output_format(file_sample_format asked, const sample_format& input) {
  switch (asked) {
    case file_sample_format::keep: break;
    case file_sample_format::pcm16: return {sample_coding::pcm, 16};
    case file_sample_format::pcm24: return {sample_coding::pcm, 24};
    case file_sample_format::pcm32: return {sample_coding::pcm, 32};
    case file_sample_format::float32: return {sample_coding::ieee_float, 32};
    case file_sample_format::float64: return {sample_coding::ieee_float, 64};
  }
  return input.bits == 8 ? sample_format{sample_coding::pcm, 16} : input;
}

// The bits of precision a sample of the input carries.
int precision_bits(const sound_description& sound) {
  // A float carries its significand, 24 bits in single precision and 53 in double, not its storage
  // width. For integers the valid bits count: 20-bit sound stored in 24 gives 20. Dither is
  // decided by comparing this with the output's width.
  if (sound.format.coding == sample_coding::ieee_float) return sound.format.bits == 32 ? 24 : 53;
  return sound.valid_bits;
}

// Another name of the input, by its name or as the same regular file: opening it for
// writing would empty the input.
// OUT's status as it stands: its descriptor's, standard output's, or the named file's; false
// where there is none (a new file).
bool output_status(const file_request& request, struct stat& status) {
  if (request.out_fd >= 0) return ::fstat(request.out_fd, &status) == 0;
  if (request.out_is_standard_output) return ::fstat(1, &status) == 0;
  // A name that stands for an open descriptor is asked about through that descriptor, so that the
  // answer concerns the very file the output will go to.
  if (const int descriptor = named_descriptor(request.out_name.c_str()); descriptor >= 0) {
    return ::fstat(descriptor, &status) == 0;
  }
  return ::stat(request.out_name.c_str(), &status) == 0;
}

bool same_file(const input_file& in, const file_request& request) {
  // Equal names are enough to refuse, even where neither can be examined. "-" is left out because
  // it means standard input on one side and standard output on the other.
  if (request.in_fd < 0 && request.out_fd < 0 && request.in_name != "-" && request.in_name == request.out_name &&
      !request.out_is_standard_output) {
    return true;
  }
  struct stat out_status {};
  // Catches what the names do not show, such as links and redirected descriptors. Only regular
  // files count: a terminal or device may rightly be both ends. This must run before the output is
  // opened.
  return output_status(request, out_status) && S_ISREG(out_status.st_mode) && in.is_regular() &&
         same_inode(in.status(), out_status);
}

// Whole frames of the input's stored samples, up to its known length or its end.
class sample_reader {
 public:
  sample_reader(std::FILE* file, std::string name, int frame_bytes, bool bounded, int64_t frames)
      : file_(file), name_(std::move(name)), frame_bytes_(static_cast<size_t>(frame_bytes)), bounded_(bounded),
        left_(frames) {}

  // Fewer than asked only at the end.
  size_t read(unsigned char* bytes, size_t frames) {
    // A bounded read stops at the known length, so chunks that follow the samples in the file are
    // not taken for sound. With 100 frames left, a request for 16384 reads 100.
    if (bounded_) frames = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(frames), left_));
    const size_t got = frames > 0 ? std::fread(bytes, frame_bytes_, frames, file_) : 0;
    if (got < frames && std::ferror(file_)) refuse(name_, std::strerror(errno), errno);
    // Set only when the stream gave less than was asked after the cut above. Reaching the known
    // length exactly is therefore not an early end.
    if (got < frames) ended_ = true;
    if (bounded_) left_ -= static_cast<int64_t>(got);
    return got;
  }
  // The input stopped before the length it announced.
  bool ended_early() const { return bounded_ && ended_ && left_ > 0; }

 private:
  std::FILE* file_;
  std::string name_;
  size_t frame_bytes_;
  bool bounded_;
  int64_t left_;
  bool ended_ = false;
};

struct input_extent {
  bool length_known = true;
  // Counts whole frames; bytes of a partial last frame are dropped by the division.
  int64_t frames = 0;            // when length_known
  int64_t frames_announced = 0;  // by the header, when it states a length
  bool truncated = false;        // a regular file that holds less than its header announces
};

// A regular file is known by what it holds; a pipe by what its header says, if anything.
input_extent extent_of(const input_file& in, const sound_description& sound) {
  const auto frame_bytes = static_cast<uint64_t>(sound.frame_bytes());
  input_extent extent;
  extent.frames_announced = sound.length_known ? static_cast<int64_t>(sound.data_bytes / frame_bytes) : 0;
  if (in.is_regular()) {
    const uint64_t held = in.bytes_left();
    // The smaller of the two, so that neither trailing chunks nor missing data count as sound.
    // With 4-byte frames, 1000 bytes announced and 600 held, there are 250 frames announced, 150
    // to convert, and truncated is set.
    const uint64_t bytes = sound.length_known ? std::min(held, sound.data_bytes) : held;
    extent.frames = static_cast<int64_t>(bytes / frame_bytes);
    extent.truncated = sound.length_known && extent.frames < extent.frames_announced;
  } else {
    extent.length_known = sound.length_known;
    extent.frames = extent.frames_announced;
  }
  return extent;
}

sound_description read_header(const input_file& in, const std::string& name, const unsigned char* start, size_t got) {
  try {
    // The bytes already taken from the stream go along with it, since a pipe cannot be rewound to
    // read them again. Afterwards the stream stands at the first sample, which the readers below
    // rely on.
    return read_family_header(in.get(), start, got);
  } catch (const family_header_error& error) {
    refuse(name, error.what(), error.error);
  }
}

// The INFO entries a WAV or RF64 output carries: the six tags, each once.
std::vector<std::pair<std::string, std::string>> carried_info_tags(
    const std::vector<std::pair<std::string, std::string>>& tags, wav_container container) {
  std::vector<std::pair<std::string, std::string>> carried;
  if (container == wav_container::w64) return carried;
  for (const auto& [id, text] : tags) {
    // An id is turned into a tag name and back, so that every entry is stored under the id
    // info_id_of gives for its tag. Ids without a tag are dropped, and of several entries for the
    // same tag the first one stays.
    const char* tag = info_tag_name(id);
    if (tag == nullptr) continue;
    const char* key = info_id_of(tag);
    const bool seen = std::any_of(carried.begin(), carried.end(), [&](const auto& kept) { return kept.first == key; });
    if (!seen) carried.emplace_back(key, text);
  }
  return carried;
}

tag_list common_tags(const std::vector<std::pair<std::string, std::string>>& info) {
  tag_list tags;
  // The WAV container is passed only because a W64 would be given no entries at all; the names
  // that come out do not depend on the container.
  for (const auto& [id, text] : carried_info_tags(info, wav_container::wav)) tags.emplace_back(info_tag_name(id), text);
  return tags;
}

std::vector<std::pair<std::string, std::string>> info_of(const tag_list& tags, wav_container container) {
  std::vector<std::pair<std::string, std::string>> info;
  if (container == wav_container::w64) return info;
  for (const auto& [tag, text] : tags) {
    // Tags that have no INFO id are left out of a family output.
    if (const char* id = info_id_of(tag)) info.emplace_back(id, text);
  }
  return info;
}

// The first bytes of the input, which tell its format.
size_t read_start(const input_file& in, const std::string& name, unsigned char (&start)[12]) {
  // An input shorter than 12 bytes is no error here; the count returned tells the callers how much
  // of the array holds data. The bytes are consumed, so each later reader must be handed them or
  // seek back over them.
  const size_t got = std::fread(start, 1, sizeof start, in.get());
  if (got < sizeof start && std::ferror(in.get())) refuse(name, std::strerror(errno), errno);
  return got;
}

// A regular file from where its sound starts, read and sought through its stream.
class file_source final : public byte_source {
 public:
  file_source(std::FILE* file, int64_t start, int64_t length) : file_(file), start_(start), length_(length) {
    ::fseeko(file_, start_, SEEK_SET);
  }
  size_t read(void* bytes, size_t count) override {
    const size_t got = std::fread(bytes, 1, count, file_);
    // A short count without a stream error is the end of the file and is returned as it is.
    // codec_error is thrown instead of file_error because this class does not know the input's
    // name; the code that calls the decoder adds it.
    if (got < count && std::ferror(file_)) throw codec_error(std::strerror(errno));
    return got;
  }
  bool seekable() const override { return true; }
  // Offsets count from where the sound starts, not from the start of the file, so a descriptor
  // handed over in mid-file works. With start_ at 100, seek(0) goes to byte 100 and tell() then
  // gives 0.
  bool seek(int64_t offset) override { return offset >= 0 && ::fseeko(file_, start_ + offset, SEEK_SET) == 0; }
  int64_t tell() const override { return ::ftello(file_) - start_; }
  int64_t length() const override { return length_; }

 private:
  std::FILE* file_;
  int64_t start_;
  int64_t length_;
};

// A pipe read in order: the first bytes, already taken, then the rest.
class stream_source final : public byte_source {
 public:
  stream_source(std::FILE* file, const unsigned char* start, size_t got) : file_(file), start_(start, start + got) {}
  size_t read(void* bytes, size_t count) override {
    auto* to = static_cast<unsigned char*>(bytes);
    size_t given = 0;
    if (position_ < static_cast<int64_t>(start_.size())) {
      // A request may span both parts: after 12 bytes were taken for detection, a first read of
      // 4096 copies those 12 and reads 4084 from the pipe.
      given = std::min(count, start_.size() - static_cast<size_t>(position_));
      std::memcpy(to, start_.data() + position_, given);
    }
    if (given < count) {
      given += std::fread(to + given, 1, count - given, file_);
      if (given < count && std::ferror(file_)) throw codec_error(std::strerror(errno));
    }
    position_ += static_cast<int64_t>(given);
    return given;
  }
  bool seekable() const override { return false; }
  // Only a seek to the present position succeeds, as it needs no movement; anything else is
  // refused and the decoder must cope.
  bool seek(int64_t offset) override { return offset == position_; }
  int64_t tell() const override { return position_; }
  int64_t length() const override { return -1; }

 private:
  std::FILE* file_;
  std::vector<unsigned char> start_;
  int64_t position_ = 0;
};

// A pipe in a format libsndfile reads by seeking: held whole in an unnamed memory file first.
class spooled_source final : public byte_source {
 public:
  spooled_source(stream_source& stream, const std::atomic<bool>* cancel) : fd_(::memfd_create("tavori-input", MFD_CLOEXEC)) {
    if (fd_ < 0) throw codec_error(std::strerror(errno));
    std::vector<unsigned char> chunk(1 << 16);
    for (size_t got; (got = stream.read(chunk.data(), chunk.size())) > 0;) {
      // Looked at once per chunk of at most 64 KiB, so a cancel is noticed while the pipe keeps
      // delivering. The error passes through open_coded as a file_error, and convert_request turns
      // it into conversion_stopped because the flag is set.
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw codec_error("the conversion was cancelled");
      // write() may take less than it is given or be interrupted, so the rest of the chunk is
      // offered again until all of it is stored.
      for (size_t done = 0; done < got;) {
        const ssize_t put = ::write(fd_, chunk.data() + done, got - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw codec_error(std::strerror(errno));
        done += static_cast<size_t>(put);
      }
      length_ += static_cast<int64_t>(got);
    }
  }
  ~spooled_source() override { ::close(fd_); }
  spooled_source(const spooled_source&) = delete;
  spooled_source& operator=(const spooled_source&) = delete;
  size_t read(void* bytes, size_t count) override {
    // pread keeps to position_ and leaves the descriptor's own offset alone, so after the
    // spooling, which ends at the end of the file, no rewind is needed: position_ starts at 0.
    const ssize_t got = ::pread(fd_, bytes, count, position_);
    if (got < 0) throw codec_error(std::strerror(errno));
    position_ += got;
    return static_cast<size_t>(got);
  }
  bool seekable() const override { return true; }
  bool seek(int64_t offset) override {
    if (offset < 0) return false;
    // A position past the end is accepted; a read there returns 0, as at the end of any file.
    position_ = offset;
    return true;
  }
  int64_t tell() const override { return position_; }
  int64_t length() const override { return length_; }

 private:
  int fd_;
  int64_t length_ = 0;
  int64_t position_ = 0;
};

// A coded input, opened on its bytes: the streams live as long as the decoder.
struct coded_input {
  // Members are destroyed in reverse order, so the decoder goes first, while the source it reads
  // from still exists. Keep it declared last.
  std::unique_ptr<stream_source> stream;
  std::unique_ptr<byte_source> source;
  std::unique_ptr<sound_decoder> decoder;
};

coded_input open_coded(const input_file& in, const std::string& name, coded_format format, const unsigned char* start,
                       size_t got, const std::atomic<bool>* cancel) {
  coded_input opened;
  try {
    byte_source* source = nullptr;
    if (in.is_regular()) {
      // The detection bytes are given back by position: a stream that began at 100 stands at 112
      // after 12 bytes, and the sound starts at 112 - 12 = 100. The length grows by the same 12.
      const int64_t at = ::ftello(in.get()) - static_cast<int64_t>(got);
      opened.source = std::make_unique<file_source>(in.get(), at, static_cast<int64_t>(in.bytes_left()) + static_cast<int64_t>(got));
      source = opened.source.get();
    } else {
      opened.stream = std::make_unique<stream_source>(in.get(), start, got);
      source = opened.stream.get();
      // FLAC is decoded from the pipe as it arrives, so it needs no copy and can start before the
      // input is complete. Every other format waits until the pipe has been read to its end.
      if (format != coded_format::flac) {
        opened.source = std::make_unique<spooled_source>(*opened.stream, cancel);
        source = opened.source.get();
      }
    }
    // All three openers get the byte source chosen above, and a failure in any of them is refused
    // under the input's name.
    opened.decoder = format == coded_format::flac  ? open_flac_decoder(*source)
                     : format == coded_format::mp3 ? open_mp3_decoder(*source)
                                                   : open_sndfile_decoder(*source, format);
  } catch (const codec_error& error) {
    refuse(name, error.what());
  }
  return opened;
}

// The output's bytes for an encoder: appended, or written over what is there where the
// output can seek.
class output_sink final : public byte_sink {
 public:
  // Position 0 is the first byte the encoder writes, even if something was written to the output
  // before the sink was made. position_ stays between 0 and end_ throughout.
  explicit output_sink(output_file& out) : out_(out), start_(out.bytes_written()) {}
  void write(const void* bytes, size_t count) override {
    const auto* from = static_cast<const unsigned char*>(bytes);
    if (position_ < end_) {
      // The part that lies over existing bytes is rewritten and the rest appended. With end_ at
      // 1000 and the position at 990, a write of 30 bytes replaces 10 and appends 20, leaving both
      // at 1020.
      const size_t over = static_cast<size_t>(std::min<int64_t>(end_ - position_, static_cast<int64_t>(count)));
      out_.rewrite_at(start_ + position_, from, over);
      position_ += static_cast<int64_t>(over);
      from += over;
      count -= over;
    }
    if (count == 0) return;
    out_.write(from, count);
    end_ += static_cast<int64_t>(count);
    position_ = end_;
  }
  bool seekable() const override { return out_.can_seek(); }
  bool seek(int64_t offset) override {
    // Seeking past the end is refused, since write() appends at end_ and could not leave a gap. An
    // output that cannot seek accepts only its end, where it already stands.
    if (offset < 0 || offset > end_ || (!seekable() && offset != end_)) return false;
    position_ = offset;
    return true;
  }
  int64_t tell() const override { return position_; }
  int64_t length() const override { return end_; }

 private:
  output_file& out_;
  int64_t start_;
  int64_t position_ = 0;
  int64_t end_ = 0;
};

// Whether OUT is a pipe, terminal or device, which is written in order only.
bool output_is_stream(const file_request& request) {
  struct stat status {};
  // An output that does not exist yet will become a regular file, so a failed status means false.
  return output_status(request, status) && !S_ISREG(status.st_mode);
}

// Works in a fixed order: settle the output's format, build the resampler, make the refusals that
// can be known in advance, and only then open the output and write its header. One of four paths
// converts the samples, after which the padding, the corrected header and the commit follow. A
// failure thrown before commit() leaves the output uncommitted.
file_outcome convert_family(const input_file& in, const file_request& request, const sound_description& input,
                            wav_container container) {
  const std::string& in_name = request.in_name;
  const file_options& options = request.options;
  const input_extent extent = extent_of(in, input);

  sound_description output;
  output.format = output_format(options.format, input.format);
  output.channels = input.channels;
  output.channel_mask = input.extensible ? input.channel_mask : 0;
  // 0 is allowed and means the input's rate, as the assignment below shows.
  if (options.rate < 0 || options.rate > max_family_rate) {
    refuse(in_name, "an output rate of " + std::to_string(options.rate) + " Hz; 1 to " +
                        std::to_string(max_family_rate) + " Hz are written");
  }
  output.rate = options.rate != 0 ? options.rate : input.rate;
  output.container = container;
  output.tags = carried_info_tags(input.tags, container);

  // Every preset gives the input back at an equal rate: the samples then skip the filter's
  // precision, and every format keeps its bits. The classic filter is a filter there too.
  const bool pass_through = output.rate == input.rate && options.quality != quality::classic;
  const bool in_double = options.quality == quality::very_high;
  const size_t value_bytes = in_double ? sizeof(double) : sizeof(float);
  // Null exactly when the samples pass through unchanged; the code below tests this pointer to
  // choose its path and to compute the output's length.
  std::unique_ptr<resampler> stream;
  if (!pass_through) {
    resampler_settings settings;
    settings.in_rate = input.rate;
    settings.out_rate = output.rate;
    settings.channels = input.channels;
    settings.quality = options.quality;
    settings.classic = options.classic;
    try {
      stream = std::make_unique<resampler>(settings);
    } catch (const std::invalid_argument& error) {
      refuse(in_name, error.what());
    }
  }
  const auto out_frames_of = [&](int64_t frames) { return stream ? stream->output_frames(frames) : frames; };
  const auto out_frame_bytes = static_cast<uint64_t>(output.frame_bytes());
  const uint64_t announced_bytes = extent.length_known ? static_cast<uint64_t>(out_frames_of(extent.frames)) * out_frame_bytes : 0;
  // The size is compared before the header is written, since the container cannot change
  // afterwards. A sound of unknown length keeps the WAV container and is watched in put() instead.
  if (output.container == wav_container::wav && extent.length_known &&
      !fits_in_riff(announced_bytes, make_family_header(output, true, 0).size())) {
    output.container = wav_container::rf64;
  }
  // Rounding loses something only when the output has fewer bits than the input carries: 24 bits
  // to 16 is dithered, 16 to 16 or 16 to 24 is not, and a float output never is.
  const bool dither = options.dither && output.format.coding == sample_coding::pcm &&
                      output.format.bits < precision_bits(input);
  // The last check before the output is opened, so a refusal up to here leaves an existing file as
  // it was.
  if (same_file(in, request)) refuse(request.out_name, "the same file as the input");

  output_options out_options;
  out_options.to_standard_output = request.out_is_standard_output;
  out_options.handles_signals = request.handles_signals;
  out_options.cancel = options.cancel;
  const std::string out_name = request.out_fd >= 0 ? "/dev/fd/" + std::to_string(request.out_fd) : request.out_name;
  output_file out(out_name.c_str(), out_options);
  // A pipe of unknown length gets a header that says so. Where the output can seek, the true size
  // is written over it at the end.
  const std::vector<unsigned char> header = make_family_header(output, extent.length_known, announced_bytes);
  out.write(header.data(), header.size());

  const int channels = input.channels;
  // Bounded by the frames to convert, not by those announced, so a file known to be short does not
  // count as ending early.
  sample_reader reader(in.get(), in_name, input.frame_bytes(), extent.length_known, extent.frames);
  const auto samples = [channels](size_t frames) { return frames * static_cast<size_t>(channels); };
  const bool big_endian = input.container == wav_container::rifx;
  const size_t header_bytes = header.size();
  // The one case where the 4 GiB limit can be passed unnoticed by the check above: the size was
  // unknown, and the header must later be rewritten with a true size that a RIFF field can hold.
  const bool unknown_seekable_wav = !extent.length_known && out.can_seek() && output.container == wav_container::wav;
  const auto report = [&](int64_t done) {
    if (options.progress) options.progress({done, extent.length_known ? extent.frames : -1, input.rate});
  };
  const auto check_cancel = [&] {
    // Relaxed order is enough, because the flag is the only thing read and no other data depends
    // on it.
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) throw conversion_stopped(in_name);
  };
  const auto decode = [&](const unsigned char* bytes, size_t frames, int64_t first, auto* values) {
    if (!decode_samples(bytes, frames, channels, input.format, big_endian, values)) {
      refuse(in_name, "a float sample within the frames from " + std::to_string(first) + " is not a finite number");
    }
  };
  std::vector<unsigned char> raw(chunk_frames * static_cast<size_t>(input.frame_bytes()));

  file_outcome outcome;
  outcome.truncated = extent.truncated;
  uint64_t bytes_written = 0;
  // Encodes and writes output frames, counting them and the saturated samples.
  std::vector<unsigned char> encoded;
  const auto put = [&](const auto* values, size_t frames) {
    encoded.resize(samples(frames) * static_cast<size_t>(output.format.bytes()));
    // outcome.frames is still the index of the first frame of this block, which the dither needs;
    // it must be advanced only after the encoding.
    outcome.clipped += encode_samples(values, frames, channels, output.format, dither, outcome.frames, encoded.data());
    const size_t bytes = frames * out_frame_bytes;
    // Tested before the block is written, so the limit is not first passed and then noticed.
    if (unknown_seekable_wav && !fits_in_riff(bytes_written + bytes, header_bytes)) {
      refuse(in_name, "converted, it passes 4 GiB, the most a WAV file holds; an RF64 or W64 output (.rf64, .w64) holds it");
    }
    out.write(encoded.data(), bytes);
    bytes_written += bytes;
    outcome.frames += static_cast<int64_t>(frames);
  };

  // On one thread the stream is as fast and needs no whole copy of the sound.
  const int64_t whole_bytes = extent.length_known ? (extent.frames + out_frames_of(extent.frames)) * channels *
                                                        static_cast<int64_t>(value_bytes)
                                                  : 0;
  bool pieces_ended_early = false;
  // At a preset, a regular file of known length goes in pieces (piece_conversion.h).
  if (stream && options.quality != quality::classic && options.threads != 1 && in.is_regular() &&
      extent.length_known) {
    piece_conversion pieces;
    pieces.settings = stream->settings();
    pieces.in_double = in_double;
    pieces.in_name = in_name;
    // The pieces are read through the descriptor at offsets of their own, so the starting place
    // has to be taken from the stream: its buffer has read ahead, and the descriptor's offset is
    // not the position of the first sample.
    pieces.in_fd = ::fileno(in.get());
    const off_t data_start = ::ftello(in.get());
    if (data_start < 0) refuse(in_name, std::strerror(errno), errno);
    pieces.data_start = static_cast<uint64_t>(data_start);
    pieces.in_format = input.format;
    pieces.big_endian = big_endian;
    pieces.in_frames = extent.frames;
    pieces.out_frames = out_frames_of(extent.frames);
    pieces.out_format = output.format;
    pieces.dither = dither;
    pieces.threads = options.threads > 0 ? options.threads : processors();
    pieces.cancel = options.cancel;
    pieces.report = report;
    const piece_outcome done = convert_in_pieces(pieces, out);
    outcome.frames = done.frames;
    outcome.clipped += done.clipped;
    bytes_written = done.bytes_written;
    // The sample_reader is not used on this path and so cannot tell that the input fell short;
    // this flag stands in for it at the end.
    pieces_ended_early = done.ended_early;
  } else if (stream && options.threads != 1 && in.is_regular() && extent.length_known &&
             whole_bytes <= whole_in_memory_bytes) {
    // The classic filter, which has no parts of a one-shot: a file of known length is
    // converted at once on every processor; the one-shot gives the stream's bits, and the
    // samples are decoded and encoded in pieces on every processor too (the dither depends
    // on the frame alone).
    const size_t total_in = static_cast<size_t>(extent.frames);
    const int threads = options.threads > 0 ? options.threads : processors();
    // Both buffers count samples, not frames. Twenty minutes of stereo at 48 kHz are 57.6 million
    // frames, 115.2 million samples and 460.8 MB in single precision, for the input alone.
    sound_buffer whole_in(samples(total_in), value_bytes);
    // The next block is read while this one is decoded, and a block written while the next
    // is encoded: one thread for the file, the rest for the samples.
    const auto frame_bytes = static_cast<size_t>(input.frame_bytes());
    std::vector<unsigned char> blocks[2] = {std::vector<unsigned char>(block_frames * frame_bytes),
                                            std::vector<unsigned char>(block_frames * frame_bytes)};
    const auto read_block = [&](int which, size_t from) {
      return reader.read(blocks[which].data(), std::min(block_frames, total_in - from));
    };
    // An atomic flag rather than an exception, because the decoding runs in helper threads, from
    // which an exception may not escape.
    std::atomic<bool> not_finite{false};
    size_t done = 0;
    std::future<size_t> reading = std::async(std::launch::async, read_block, 0, size_t{0});
    for (int which = 0; done < total_in; which ^= 1) {
      // get() both waits for the block and rethrows a read error on this thread. It also empties
      // the future, so no read is under way when check_cancel() throws.
      const size_t got = reading.get();
      if (got == 0) break;
      check_cancel();
      // The next read goes into the other block, so it may run while this one is decoded. It is
      // started only if frames remain, and the reader is used by one read at a time because the
      // previous one has been collected.
      if (done + got < total_in) reading = std::async(std::launch::async, read_block, which ^ 1, done + got);
      in_parallel(threads, got, [&](size_t first, size_t end) {
        const unsigned char* bytes = blocks[which].data() + first * frame_bytes;
        const size_t at = samples(done + first);
        if (!(in_double ? decode_samples(bytes, end - first, channels, input.format, big_endian, whole_in.as<double>() + at)
                        : decode_samples(bytes, end - first, channels, input.format, big_endian, whole_in.as<float>() + at))) {
          not_finite = true;
        }
      });
      if (not_finite) {
        // The pending read uses the reader and the other block, so it is let finish before the
        // failure leaves this scope.
        if (reading.valid()) reading.wait();
        refuse(in_name, "a float sample within the frames from " + std::to_string(done) + " is not a finite number");
      }
      done += got;
      // Reading counts as the first half of the work and writing as the second. Of 1,000,000 input
      // frames, 600,000 read reports 300,000, and the output half written reports 750,000.
      report(static_cast<int64_t>(done) / 2);
    }
    // A file cut short while it is read: the rest is silence, the header holds, and the
    // shortfall is told once the output is in place.
    const auto total_out = static_cast<size_t>(out_frames_of(extent.frames));
    sound_buffer whole_out(samples(total_out), value_bytes);
    const auto resample_whole = [&](auto* values_in, auto* values_out) {
      // The buffer was left unset, so the frames that did not arrive must be filled before the
      // filter reads them. When everything arrived, done equals total_in and the range is empty.
      std::fill(values_in + samples(done), values_in + samples(total_in), 0);
      resample(stream->settings(), std::span<const std::remove_pointer_t<decltype(values_in)>>(values_in, samples(total_in)),
               std::span(values_out, samples(total_out)), options.threads);
    };
    try {
      if (in_double) {
        resample_whole(whole_in.as<double>(), whole_out.as<double>());
      } else {
        resample_whole(whole_in.as<float>(), whole_out.as<float>());
      }
    } catch (const std::invalid_argument& error) {
      refuse(in_name, error.what());
    }
    // The input is no longer needed once resampled; freeing it here keeps its memory from being
    // held while the output is encoded and written.
    whole_in.release();
    std::vector<unsigned char> encodings[2];
    std::future<void> writing;
    for (size_t written = 0, which = 0; written < total_out; which ^= 1) {
      check_cancel();
      const size_t frames = std::min(block_frames, total_out - written);
      std::vector<unsigned char>& encoding = encodings[which];
      encoding.resize(frames * out_frame_bytes);
      // Each piece adds its own count of saturated samples, and the pieces run at the same time.
      // The total is taken after in_parallel has joined them.
      std::atomic<int64_t> clipped{0};
      in_parallel(threads, frames, [&](size_t first, size_t end) {
        const size_t at = samples(written + first);
        // The frame's place in the whole output, not in the block, so that the result does not
        // depend on how the work was cut up or on the number of threads.
        const auto frame = static_cast<int64_t>(written + first);
        unsigned char* bytes = encoding.data() + first * out_frame_bytes;
        clipped += in_double ? encode_samples(whole_out.as<double>() + at, end - first, channels, output.format, dither,
                                              frame, bytes)
                             : encode_samples(whole_out.as<float>() + at, end - first, channels, output.format, dither,
                                              frame, bytes);
      });
      outcome.clipped += clipped;
      // The previous write must end before the next begins, which keeps the blocks in order. It
      // also frees the other encoding buffer for the next round and brings a write error to this
      // thread.
      if (writing.valid()) writing.get();
      writing = std::async(std::launch::async, [&out, &encoding] { out.write(encoding.data(), encoding.size()); });
      bytes_written += frames * out_frame_bytes;
      outcome.frames += static_cast<int64_t>(frames);
      written += frames;
      report(extent.frames / 2 + static_cast<int64_t>(static_cast<double>(written) / static_cast<double>(total_out) *
                                                      static_cast<double>(extent.frames) / 2));
    }
    if (writing.valid()) writing.get();
  } else if (stream) {
    // The most the resampler may give for one full chunk, so values_out never needs to grow inside
    // the loop.
    const size_t most_out = static_cast<size_t>(stream->max_output_frames(chunk_frames));
    // The argument's value is not used, only its type: 0.0 selects buffers of double and 0.0f of
    // float, and the same loop serves both.
    const auto run_stream = [&](auto value) {
      using Value = decltype(value);
      std::vector<Value> values_in(samples(chunk_frames));
      std::vector<Value> values_out(samples(most_out));
      int64_t frames_read = 0;
      for (bool last = false; !last;) {
        check_cancel();
        const size_t got = reader.read(raw.data(), chunk_frames);
        // A short read marks the end, and the resampler is told so that it gives out what it still
        // holds. An input of exactly 32768 frames takes three rounds: two full ones and an empty
        // one that only flushes.
        last = got < chunk_frames;
        decode(raw.data(), got, frames_read, values_in.data());
        frames_read += static_cast<int64_t>(got);
        size_t produced = 0;
        try {
          produced = static_cast<size_t>(stream->process(std::span<const Value>(values_in.data(), samples(got)),
                                                         std::span<Value>(values_out), last));
        } catch (const std::invalid_argument& error) {
          refuse(in_name, error.what());
        }
        put(values_out.data(), produced);
        report(frames_read);
      }
    };
    if (in_double) {
      run_stream(0.0);
    } else {
      run_stream(0.0f);
    }
  } else {
    // The samples themselves, through doubles, which hold every format exactly.
    std::vector<double> decoded(samples(chunk_frames));
    int64_t frames_read = 0;
    for (bool last = false; !last;) {
      check_cancel();
      const size_t got = reader.read(raw.data(), chunk_frames);
      last = got < chunk_frames;
      decode(raw.data(), got, frames_read, decoded.data());
      frames_read += static_cast<int64_t>(got);
      put(decoded.data(), got);
      report(frames_read);
    }
  }
  const unsigned char padding[8] = {};
  // Zero bytes that bring the data to the alignment of the container: an even size in RIFF, a
  // multiple of 8 in W64. They are not counted in bytes_written, as the header states the size of
  // the sound alone.
  out.write(padding, family_trailer_bytes(output.container, bytes_written));
  const bool ended_early = reader.ended_early() || pieces_ended_early;
  // Needed when the first header could not state the true size. A pipe keeps the header it was
  // given, since nothing can be written over it.
  if ((!extent.length_known || ended_early) && out.can_seek()) {
    const std::vector<unsigned char> final_header = make_family_header(output, true, bytes_written);
    out.rewrite_start(final_header.data(), final_header.size());
  }
  // The output takes its final place here. The refusal below comes after it on purpose: the caller
  // learns of the shortfall, but the converted part is kept.
  out.commit();
  if (ended_early) {
    refuse(in_name, "the sound ends before the length its header announces; what arrived is converted");
  }
  return outcome;
}

// The sound of any input as the general conversion reads it: at the 16-bit scale, with what
// the output takes from it.
struct general_input {
  int channels = 0;
  int64_t rate = 0;
  sample_format format;  // what the output keeps where -b does not say
  // Compared with the output's bits to decide on dither; it may differ from format.bits, as for a
  // decoded lossy sound.
  int precision = 16;    // bits of precision in a sample
  uint32_t channel_mask = 0;
  tag_list tags;
  bool length_known = false;
  bool length_certain = false;  // known before reading, and no estimate
  int64_t frames = 0;
  bool truncated = false;
  // Returns the frames read, fewer than asked only at the end, and may throw codec_error.
  // convert_general calls it from its reader thread, so it must not touch what the calling thread
  // uses.
  std::function<size_t(double*, size_t)> read;
  // Coded inputs keep this default; only a family input replaces it with its reader's answer.
  std::function<bool()> ended_early = [] { return false; };
};

// A conversion where the input or the output is not of the WAV family: one thread, in
// chunks, through the decoder and encoder of the formats.
file_outcome convert_general(const input_file& in, const file_request& request, general_input& input,
                             const output_choice& choice) {
  const std::string& in_name = request.in_name;
  const file_options& options = request.options;
  const int channels = input.channels;
  if (options.rate < 0 || options.rate > max_family_rate) {
    refuse(in_name, "an output rate of " + std::to_string(options.rate) + " Hz; 1 to " +
                        std::to_string(max_family_rate) + " Hz are written");
  }
  const int64_t out_rate = options.rate != 0 ? options.rate : input.rate;
  const bool lossy_out = !choice.family && is_lossy(choice.coded);
  const std::string out_label = request.out_fd >= 0 ? "/dev/fd/" + std::to_string(request.out_fd) : request.out_name;
  // Asking for a sample width makes no sense where the encoder takes floats, so it is refused
  // openly instead of being ignored.
  if (lossy_out && options.format != file_sample_format::keep) {
    refuse(out_label, std::string("an ") + coded_format_name(choice.coded) +
                          " output takes no -b: its encoder takes the samples as they are");
  }
  // The float format also switches off dither further down, as that is done for integer samples
  // only.
  const sample_format out_format = lossy_out ? sample_format{sample_coding::ieee_float, 32}
                                             : output_format(options.format, input.format);
  if (!choice.family && !lossy_out) {
    const std::string name = coded_format_name(choice.coded);
    // Reached by a float input whose format is kept, or by an explicit float format. The user has
    // to choose a width, because rounding to integers loses precision and is not done unasked.
    if (out_format.coding != sample_coding::pcm) {
      refuse(out_label, name + " holds integer samples; -b 16, 24" + (choice.coded == coded_format::flac ? "" : " or 32") +
                            " writes them");
    }
    if (choice.coded == coded_format::flac && out_format.bits == 32) {
      refuse(out_label, "FLAC is written at 16 or 24 bits; -b 16 or -b 24");
    }
  }

  // The output's header, for a family member.
  sound_description output;
  output.format = out_format;
  output.channels = channels;
  output.rate = out_rate;
  output.channel_mask = input.channel_mask;
  output.container = choice.container;
  output.tags = info_of(input.tags, choice.container);

  // As for the family: every preset passes the samples as they are at an equal rate, and
  // very-high computes in double from the file to the file.
  const bool pass_through = out_rate == input.rate && options.quality != quality::classic;
  const bool in_double = options.quality == quality::very_high;
  std::unique_ptr<resampler> stream;
  if (!pass_through) {
    resampler_settings settings;
    settings.in_rate = input.rate;
    settings.out_rate = out_rate;
    settings.channels = channels;
    settings.quality = options.quality;
    settings.classic = options.classic;
    try {
      stream = std::make_unique<resampler>(settings);
    } catch (const std::invalid_argument& error) {
      refuse(in_name, error.what());
    }
  }
  const auto out_frames_of = [&](int64_t frames) { return stream ? stream->output_frames(frames) : frames; };
  // -1 stands for unknown, here and in the encoding's settings.
  const int64_t frames_expected = input.length_known ? out_frames_of(input.frames) : -1;
  const bool into_stream = output_is_stream(request);

  coded_encoding encoding;
  if (!choice.family) {
    encoding.format = choice.coded;
    encoding.channels = channels;
    encoding.rate = out_rate;
    encoding.bits = out_format.bits;
    encoding.channel_mask = input.channel_mask;
    encoding.frames = frames_expected;
    encoding.tags = input.tags;
    // Asked before the output is opened, so that a rate, channel count or output the encoder
    // cannot serve is refused with the existing file still intact.
    if (const std::string reason = encoding_refusal(encoding, into_stream); !reason.empty()) refuse(out_label, reason);
  }
  // A length that is only an estimate may go into the header when the output can be corrected at
  // the end. In a pipe the wrong size would stay, so the header there states a length only if it
  // is certain.
  const bool header_length_known = !into_stream || input.length_certain;
  const auto out_frame_bytes = static_cast<uint64_t>(output.frame_bytes());
  if (choice.family && output.container == wav_container::wav && frames_expected >= 0 &&
      !fits_in_riff(static_cast<uint64_t>(frames_expected) * out_frame_bytes, make_family_header(output, true, 0).size())) {
    output.container = wav_container::rf64;
  }
  const bool dither = options.dither && out_format.coding == sample_coding::pcm && out_format.bits < input.precision;
  if (same_file(in, request)) refuse(request.out_name, "the same file as the input");

  output_options out_options;
  out_options.to_standard_output = request.out_is_standard_output;
  out_options.handles_signals = request.handles_signals;
  out_options.cancel = options.cancel;
  output_file out(out_label.c_str(), out_options);
  output_sink sink(out);
  std::unique_ptr<sound_encoder> encoder;
  std::vector<unsigned char> header;
  if (choice.family) {
    const uint64_t announced = frames_expected >= 0 ? static_cast<uint64_t>(frames_expected) * out_frame_bytes : 0;
    header = make_family_header(output, header_length_known && frames_expected >= 0, announced);
    out.write(header.data(), header.size());
  } else {
    try {
      encoder = open_encoder(encoding, sink);
    } catch (const codec_error& error) {
      refuse(out_label, error.what());
    }
  }

  file_outcome outcome;
  outcome.truncated = input.truncated;
  uint64_t bytes_written = 0;
  // A chunk of the output in the form its writer takes, made on the calling thread (the
  // rounding, dither and count of saturated samples) and written on the writer's.
  struct output_chunk {
    std::vector<unsigned char> encoded;  // the family's bytes, or integers' on their way
    std::vector<int32_t> integers;
    std::vector<float> floats;
    size_t frames = 0;
  };
  // Two chunks, so that one can be filled while the other is written.
  output_chunk chunks[2];
  // The calling thread's own count of frames, used as the dither position. outcome.frames cannot
  // serve, because the writer thread advances it later and at the same time.
  int64_t frames_prepared = 0;
  const auto prepare = [&](const auto* values, size_t frames, output_chunk& chunk) {
    const size_t count = frames * static_cast<size_t>(channels);
    chunk.frames = frames;
    if (lossy_out) {
      chunk.floats.resize(count);
      // Samples are at the 16-bit scale and the encoder takes them at full scale 1: 16384 becomes
      // 0.5. Nothing is rounded or saturated here, so clipped stays 0 for a lossy output.
      for (size_t i = 0; i < count; ++i) chunk.floats[i] = static_cast<float>(values[i] / 32768);
    } else {
      chunk.encoded.resize(count * static_cast<size_t>(out_format.bytes()));
      // The integer formats go through the same encoder as the family, so rounding, dither and the
      // count of saturated samples agree whatever the container.
      outcome.clipped += encode_samples(values, frames, channels, out_format, dither, frames_prepared, chunk.encoded.data());
      if (!choice.family) {
        // Little-endian samples of the output's width, sign-extended.
        chunk.integers.resize(count);
        const int width = out_format.bytes();
        const int unused = 32 - 8 * width;
        const unsigned char* at = chunk.encoded.data();
        for (size_t i = 0; i < count; ++i, at += width) {
          uint32_t value = 0;
          for (int b = 0; b < width; ++b) value |= static_cast<uint32_t>(at[b]) << (8 * b);
          // Shifting up puts the sample's sign bit in bit 31, and the signed shift down spreads
          // it. The 24-bit value 0xFFFFFE becomes 0xFFFFFE00 and then -2. At 32 bits the shift is
          // 0.
          chunk.integers[i] = static_cast<int32_t>(value << unused) >> unused;
        }
      }
    }
    frames_prepared += static_cast<int64_t>(frames);
  };
  // Runs on the writer's thread. What it throws is kept by helper_thread and appears on the
  // calling thread at the next writer.wait().
  const auto emit = [&](const output_chunk& chunk) {
    try {
      if (lossy_out) {
        encoder->write_floats(chunk.floats.data(), chunk.frames);
      } else if (choice.family) {
        const size_t bytes = chunk.encoded.size();
        // Tested for a known length as well, because that length may be an estimate and the sound
        // may turn out longer.
        if (output.container == wav_container::wav && !fits_in_riff(bytes_written + bytes, header.size())) {
          refuse(in_name, "converted, it passes 4 GiB, the most a WAV file holds; an RF64 or W64 output (.rf64, .w64) holds it");
        }
        out.write(chunk.encoded.data(), bytes);
        bytes_written += bytes;
      } else {
        encoder->write_integers(chunk.integers.data(), chunk.frames);
      }
    } catch (const codec_error& error) {
      refuse(out_label, error.what());
    }
    outcome.frames += static_cast<int64_t>(chunk.frames);
  };
  const auto check_cancel = [&] {
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) throw conversion_stopped(in_name);
  };
  const auto read = [&](double* values, size_t frames) {
    try {
      return input.read(values, frames);
    } catch (const codec_error& error) {
      refuse(in_name, error.what());
    }
  };
  const auto report = [&](int64_t done) {
    if (options.progress) options.progress({done, input.length_known ? input.frames : -1, input.rate});
  };

  // Three stages at once: the next chunk decoded on one thread and the last one encoded on
  // another while this one is resampled and rounded; each codec is used by one thread at a
  // time.
  const size_t samples_in = chunk_frames * static_cast<size_t>(channels);
  const size_t most_out = stream ? static_cast<size_t>(stream->max_output_frames(chunk_frames)) : chunk_frames;
  std::vector<double> decoded[2] = {std::vector<double>(samples_in), std::vector<double>(samples_in)};
  size_t decoded_frames[2] = {0, 0};
  // Only the buffers of the precision in use get a size; the others stay empty.
  std::vector<float> single_in(stream && !in_double ? samples_in : 0);
  std::vector<float> resampled(stream && !in_double ? most_out * static_cast<size_t>(channels) : 0);
  std::vector<double> resampled_double(stream && in_double ? most_out * static_cast<size_t>(channels) : 0);
  // The two helpers are declared after every buffer they use. If something below throws, they are
  // destroyed first, and their destructors wait for the running task before the buffers go.
  helper_thread reader([&](size_t slot) { decoded_frames[slot] = read(decoded[slot].data(), chunk_frames); });
  helper_thread writer([&](size_t slot) { emit(chunks[slot]); });
  int64_t frames_read = 0;
  reader.post(0);
  for (size_t slot = 0, last = 0; last == 0; slot ^= 1) {
    // Gives the chunk asked for in the previous round, or rethrows the error met while reading it.
    reader.wait();
    check_cancel();
    const size_t got = decoded_frames[slot];
    last = got < chunk_frames ? 1 : 0;
    // The next chunk is decoded into the other slot while this one is worked on. After a short
    // chunk nothing more is asked for, so the decoder is not read past its end.
    if (last == 0) reader.post(slot ^ 1);
    const std::vector<double>& values = decoded[slot];
    const size_t count = got * static_cast<size_t>(channels);
    for (size_t i = 0; i < count; ++i) {
      // Checked here for every input. One NaN or infinity would otherwise spread through the
      // filter into the frames around it.
      if (!std::isfinite(values[i])) {
        refuse(in_name, "a float sample within the frames from " + std::to_string(frames_read) + " is not a finite number");
      }
    }
    frames_read += static_cast<int64_t>(got);
    // The writer still holds the other slot's chunk.
    if (stream && in_double) {
      size_t produced = 0;
      try {
        produced = static_cast<size_t>(stream->process(std::span<const double>(values.data(), count),
                                                       std::span<double>(resampled_double), last != 0));
      } catch (const std::invalid_argument& error) {
        refuse(in_name, error.what());
      }
      prepare(resampled_double.data(), produced, chunks[slot]);
    } else if (stream) {
      for (size_t i = 0; i < count; ++i) single_in[i] = static_cast<float>(values[i]);
      size_t produced = 0;
      try {
        produced = static_cast<size_t>(stream->process(std::span<const float>(single_in.data(), count),
                                                       std::span<float>(resampled), last != 0));
      } catch (const std::invalid_argument& error) {
        refuse(in_name, error.what());
      }
      prepare(resampled.data(), produced, chunks[slot]);
    } else {
      prepare(values.data(), got, chunks[slot]);
    }
    // The previous write must be done before the next is posted. This also guarantees that the
    // chunk to be filled in the next round is no longer being read by the writer.
    writer.wait();
    writer.post(slot);
    report(frames_read);
  }
  // The last chunk must be out, and its possible failure known, before the trailer or the
  // encoder's end is written from this thread.
  writer.wait();
  if (choice.family) {
    const unsigned char padding[8] = {};
    out.write(padding, family_trailer_bytes(output.container, bytes_written));
    // Done whenever the output can seek, not only for an unknown length: an estimated length in
    // the first header is put right here.
    if (out.can_seek()) {
      const std::vector<unsigned char> final_header = make_family_header(output, true, bytes_written);
      out.rewrite_start(final_header.data(), final_header.size());
    }
  } else {
    try {
      // The encoder may still hold sound and may go back to complete its own header, so it must
      // finish before the commit.
      encoder->finish();
    } catch (const codec_error& error) {
      refuse(out_label, error.what());
    }
  }
  out.commit();
  if (input.ended_early()) {
    refuse(in_name, "the sound ends before the length its header announces; what arrived is converted");
  }
  return outcome;
}

// A family input for the general conversion.
general_input family_input(const input_file& in, const std::string& name, const sound_description& sound,
                           const input_extent& extent, std::shared_ptr<sample_reader>& reader) {
  general_input input;
  input.channels = sound.channels;
  input.rate = sound.rate;
  input.format = sound.format;
  input.precision = precision_bits(sound);
  input.channel_mask = sound.extensible ? sound.channel_mask : 0;
  input.tags = common_tags(sound.tags);
  input.length_known = extent.length_known;
  input.length_certain = extent.length_known;
  input.frames = extent.frames;
  input.truncated = extent.truncated;
  // Shared between the two functions stored in the input, read and ended_early, so that the second
  // reports on the very reader the first used.
  reader = std::make_shared<sample_reader>(in.get(), name, sound.frame_bytes(), extent.length_known, extent.frames);
  auto raw = std::make_shared<std::vector<unsigned char>>();
  const bool big_endian = sound.container == wav_container::rifx;
  // The description is captured by value and the buffer by shared pointer, so the function does
  // not depend on the locals of this call. The buffer is kept between calls to spare an allocation
  // per chunk.
  input.read = [reader, raw, sound, big_endian](double* values, size_t frames) {
    raw->resize(frames * static_cast<size_t>(sound.frame_bytes()));
    const size_t got = reader->read(raw->data(), frames);
    decode_samples(raw->data(), got, sound.channels, sound.format, big_endian, values);
    return got;
  };
  input.ended_early = [reader] { return reader->ended_early(); };
  return input;
}

// A coded input for the general conversion.
general_input decoded_input(sound_decoder& decoder) {
  // A reference into the decoder, which must outlive the input returned here: input.read uses the
  // decoder on every call.
  const coded_description& d = decoder.description();
  general_input input;
  input.channels = d.channels;
  input.rate = d.rate;
  if (d.floating) {
    input.format = {sample_coding::ieee_float, d.bits};
    input.precision = d.bits == 32 ? 24 : 53;
  } else if (d.bits > 0) {
    // Rounded up to a width that can be stored: 20 bits are kept in 24, with the precision still
    // 20. An output of 24 bits then gets no dither, one of 16 bits does.
    input.format = {sample_coding::pcm, d.bits <= 8 ? 8 : d.bits <= 16 ? 16 : d.bits <= 24 ? 24 : 32};
    input.precision = d.bits;
  } else {
    input.format = {sample_coding::pcm, 16};  // a lossy input gives 16-bit samples
    // Higher than the 16 bits of the kept format, so writing a decoded lossy sound at 16 bits
    // counts as a loss of precision and is dithered if the options allow it.
    input.precision = 24;
  }
  input.channel_mask = d.channel_mask;
  input.tags = d.tags;
  input.length_known = d.length_known;
  // An MP3's length is treated as an estimate, so it is not written into a header that cannot be
  // corrected later.
  input.length_certain = d.length_known && d.format != coded_format::mp3;
  input.frames = d.frames;
  input.read = [&decoder](double* values, size_t frames) { return decoder.read(values, frames); };
  return input;
}

file_outcome convert_opened(const input_file& in, const file_request& request) {
  const std::string& in_name = request.in_name;
  unsigned char start[12];
  const size_t got = read_start(in, in_name, start);
  // The content decides, not the input's name. A start that matches no coded format is read as a
  // member of the WAV family, whose header reader refuses anything else.
  const std::optional<coded_format> coded = coded_format_of_start(start, got);
  if (!coded) {
    const sound_description sound = read_header(in, in_name, start, got);
    const output_choice choice = output_of(request, coded, sound.container);
    if (choice.family) return convert_family(in, request, sound, choice.container);
    std::shared_ptr<sample_reader> reader;
    general_input input = family_input(in, in_name, sound, extent_of(in, sound), reader);
    return convert_general(in, request, input, choice);
  }
  coded_input opened = open_coded(in, in_name, *coded, start, got, request.options.cancel);
  // The format comes from the decoder once it is open, not from the first bytes, so a kept format
  // follows what was actually found.
  const output_choice choice = output_of(request, opened.decoder->description().format, wav_container::wav);
  general_input input = decoded_input(*opened.decoder);
  return convert_general(in, request, input, choice);
}

}  // namespace

// Every failure of a conversion leaves here as a file_error, or as conversion_stopped if the
// cancel flag is set by then. The inner functions can therefore fail in whatever way is natural to
// them.
file_outcome convert_request(const file_request& request) {
  const std::atomic<bool>* cancel = request.options.cancel;
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  const std::string in_name = request.in_fd >= 0 ? "/dev/fd/" + std::to_string(request.in_fd) : request.in_name;
  try {
    if (request.in_fd >= 0) {
      const input_file in(request.in_fd, in_name.c_str());
      file_request named = request;
      // The copy gives the input a name for the messages. in_fd stays set, which keeps same_file
      // from comparing that made-up name.
      named.in_name = in_name;
      return convert_opened(in, named);
    }
    const input_file in(in_name.c_str(), cancel);
    return convert_opened(in, request);
  } catch (const conversion_stopped&) {
    throw;
  } catch (const file_error& error) {
    if (cancelled()) throw conversion_stopped(in_name);
    throw;
  } catch (const run_failure& failure) {
    // An open, read or write that the flag woke fails as any other would; it was the cancel.
    if (cancelled()) throw conversion_stopped(in_name);
    // Fills in the input's name or a general word where the failure carries none, so the message
    // has both parts.
    throw file_error(failure.subject[0] != '\0' ? failure.subject : in_name, failure.error,
                     failure.reason[0] != '\0' ? failure.reason : "failed");
  } catch (const std::bad_alloc&) {
    throw file_error(in_name, ENOMEM, std::strerror(ENOMEM));
  }
}

file_outcome convert_file(const std::string& in_path, const std::string& out_path, const file_options& options) {
  file_request request;
  request.in_name = in_path;
  request.out_name = out_path;
  // The name "-" stands for standard output, which has no file to replace.
  request.out_is_standard_output = out_path == "-";
  request.options = options;
  return convert_request(request);
}

// The descriptors are named /dev/fd/N further on, in messages and when the output is opened. With
// no name to go by, the output's format follows the options or the input.
file_outcome convert_file(int in_fd, int out_fd, const file_options& options) {
  file_request request;
  request.in_fd = in_fd;
  request.out_fd = out_fd;
  request.options = options;
  return convert_request(request);
}

// Reads only the header where that settles the length, and the whole sound where it does not, so
// the time taken ranges from an instant to a full decode.
file_details inspect_file(const std::string& name) {
  try {
    const input_file in(name.c_str());
    file_details details;
    unsigned char start[12];
    const size_t got = read_start(in, name, start);
    if (const std::optional<coded_format> coded = coded_format_of_start(start, got)) {
      coded_input opened = open_coded(in, name, *coded, start, got, nullptr);
      details.coded = opened.decoder->description();
      details.frames = details.coded->frames;
      if (!details.coded->length_known || details.coded->format == coded_format::flac) {
        // Counted: a stream that states no length, and a FLAC stream checked against its own.
        std::vector<double> values(chunk_frames * static_cast<size_t>(details.coded->channels));
        details.frames = 0;
        try {
          // A full chunk means there may be more, and the first short one ends the count. A
          // damaged FLAC stream fails on the way and is refused with the decoder's reason.
          for (size_t n = chunk_frames; n == chunk_frames;) {
            n = opened.decoder->read(values.data(), chunk_frames);
            details.frames += static_cast<int64_t>(n);
          }
        } catch (const codec_error& error) {
          refuse(name, error.what());
        }
      }
      return details;
    }
    details.sound = read_header(in, name, start, got);
    const input_extent extent = extent_of(in, details.sound);
    if (extent.length_known) {
      details.frames = extent.frames;
    } else {
      std::vector<unsigned char> raw(chunk_frames * static_cast<size_t>(details.sound.frame_bytes()));
      // Unbounded, because there is no length to hold it to; the count runs until the pipe closes.
      sample_reader reader(in.get(), name, details.sound.frame_bytes(), false, 0);
      for (size_t n = chunk_frames; n == chunk_frames;) {
        n = reader.read(raw.data(), chunk_frames);
        details.frames += static_cast<int64_t>(n);
      }
    }
    return details;
  } catch (const run_failure& failure) {
    throw file_error(failure.subject[0] != '\0' ? failure.subject : name, failure.error, failure.reason);
  } catch (const std::bad_alloc&) {
    throw file_error(name, ENOMEM, std::strerror(ENOMEM));
  }
}

// Gives the rate in Hz, or 0 for text that is not a rate. "44100" and "44.1k" both give 44100,
// while "44.1", "k", ".5k" and "-8k" give 0.
int64_t parse_rate(const std::string& text) {
  const bool kilo = !text.empty() && (text.back() == 'k' || text.back() == 'K');
  const std::string number = kilo ? text.substr(0, text.size() - 1) : text;
  const size_t point = number.find('.');
  const std::string whole = number.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
  const auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // At most 12 digits are taken, so neither stoll nor the multiplication by 1000 below can
  // overflow: the largest result is just under 10 to the 15th. Whether a rate can be written is
  // checked later, against max_family_rate.
  if (whole.empty() || whole.size() > 12 || !digits(whole) || !digits(fraction)) return 0;
  // A fraction makes sense only in kHz, and at most three digits of it, since a fourth would be a
  // fraction of a hertz.
  if (point != std::string::npos && (!kilo || fraction.empty() || fraction.size() > 3)) return 0;
  int64_t value = std::stoll(whole);
  if (!kilo) return value;
  int64_t thousandths = 0;
  // Missing digits count as zeros: the "1" of "44.1k" becomes 100 and the result 44100, while the
  // "025" of "11.025k" becomes 25 and the result 11025.
  for (size_t i = 0; i < 3; ++i) thousandths = thousandths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return value * 1000 + thousandths;
}

}  // namespace tavori
