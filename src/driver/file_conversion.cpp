// convert_file: the input's header read by its first bytes, every refusal made, then the
// output opened and the sound streamed through the resampler (or passed through at an equal
// rate) into the output's family member and sample format.
#include "file_conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <future>
#include <new>
#include <sched.h>
#include <thread>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <type_traits>
#include <vector>

#include "fatal.h"
#include "input_file.h"
#include "output_file.h"

namespace tavori {

file_error::file_error(std::string file, int error, std::string reason)
    : std::runtime_error(file + ": " + reason), file_(std::move(file)), error_(error), reason_(std::move(reason)) {}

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
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// work(first, end) over [0, count) in pieces of chunk_frames, on as many threads as there are
// pieces and `most_threads`; the threads are joined before it returns.
template <class Work>
void in_parallel(int most_threads, size_t count, Work&& work) {
  const size_t pieces = (count + chunk_frames - 1) / chunk_frames;
  const auto threads = static_cast<size_t>(std::min<int64_t>(most_threads, static_cast<int64_t>(pieces)));
  std::atomic<size_t> next{0};
  const auto take_pieces = [&] {
    for (size_t piece; (piece = next.fetch_add(1)) < pieces;) {
      work(piece * chunk_frames, std::min(count, (piece + 1) * chunk_frames));
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t i = 1; i < threads; ++i) helpers.emplace_back(take_pieces);
  take_pieces();
}

// A whole sound in the precision the filter computes in (float, or double for very-high),
// its pages asked to be huge: the first touch of half a gigabyte in 4 KiB pages costs as
// much as the resampling. Left unset: every sample is written before it is read.
class sound_buffer {
 public:
  sound_buffer(size_t count, size_t value_bytes) : bytes_(std::max<size_t>(count, 1) * value_bytes) {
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
    return static_cast<Value*>(data_);
  }
  void release() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = nullptr;
  }

 private:
  size_t bytes_;
  void* data_ = nullptr;
};

[[noreturn]] void refuse(const std::string& file, const std::string& reason, int error = 0) {
  throw file_error(file, error, reason);
}

std::string lower_extension(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension;
}

wav_container output_container(const file_request& request, wav_container input) {
  switch (request.options.container) {
    case file_container::wav: return wav_container::wav;
    case file_container::w64: return wav_container::w64;
    case file_container::rf64: return wav_container::rf64;
    case file_container::by_name: break;
  }
  if (request.out_fd < 0) {
    const std::string extension = lower_extension(request.out_name);
    if (extension == ".wav") return wav_container::wav;
    if (extension == ".w64") return wav_container::w64;
    if (extension == ".rf64") return wav_container::rf64;
  }
  return input == wav_container::rifx ? wav_container::wav : input;
}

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
  if (sound.format.coding == sample_coding::ieee_float) return sound.format.bits == 32 ? 24 : 53;
  return sound.valid_bits;
}

// Another name of the input, by its name or as the same regular file: opening it for
// writing would empty the input.
bool same_file(const input_file& in, const file_request& request) {
  if (request.in_fd < 0 && request.out_fd < 0 && request.in_name != "-" && request.in_name == request.out_name &&
      !request.out_is_standard_output) {
    return true;
  }
  struct stat out_status {};
  int found = -1;
  if (request.out_fd >= 0) {
    found = ::fstat(request.out_fd, &out_status);
  } else if (request.out_is_standard_output) {
    found = ::fstat(1, &out_status);
  } else if (const int descriptor = named_descriptor(request.out_name.c_str()); descriptor >= 0) {
    found = ::fstat(descriptor, &out_status);
  } else {
    found = ::stat(request.out_name.c_str(), &out_status);
  }
  return found == 0 && S_ISREG(out_status.st_mode) && in.is_regular() && same_inode(in.status(), out_status);
}

// Whole frames of the input's stored samples, up to its known length or its end.
class sample_reader {
 public:
  sample_reader(std::FILE* file, std::string name, int frame_bytes, bool bounded, int64_t frames)
      : file_(file), name_(std::move(name)), frame_bytes_(static_cast<size_t>(frame_bytes)), bounded_(bounded),
        left_(frames) {}

  // Fewer than asked only at the end.
  size_t read(unsigned char* bytes, size_t frames) {
    if (bounded_) frames = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(frames), left_));
    const size_t got = frames > 0 ? std::fread(bytes, frame_bytes_, frames, file_) : 0;
    if (got < frames && std::ferror(file_)) refuse(name_, std::strerror(errno), errno);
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
    const uint64_t bytes = sound.length_known ? std::min(held, sound.data_bytes) : held;
    extent.frames = static_cast<int64_t>(bytes / frame_bytes);
    extent.truncated = sound.length_known && extent.frames < extent.frames_announced;
  } else {
    extent.length_known = sound.length_known;
    extent.frames = extent.frames_announced;
  }
  return extent;
}

sound_description read_header(const input_file& in, const std::string& name) {
  try {
    return read_family_header(in.get());
  } catch (const family_header_error& error) {
    refuse(name, error.what(), error.error);
  }
}

file_outcome convert_opened(const input_file& in, const file_request& request) {
  const std::string& in_name = request.in_name;
  const file_options& options = request.options;
  const sound_description input = read_header(in, in_name);
  const input_extent extent = extent_of(in, input);

  sound_description output;
  output.format = output_format(options.format, input.format);
  output.channels = input.channels;
  output.channel_mask = input.extensible ? input.channel_mask : 0;
  if (options.rate < 0 || options.rate > max_family_rate) {
    refuse(in_name, "an output rate of " + std::to_string(options.rate) + " Hz; 1 to " +
                        std::to_string(max_family_rate) + " Hz are written");
  }
  output.rate = options.rate != 0 ? options.rate : input.rate;
  output.container = output_container(request, input.container);

  // At an equal rate the high filter passes the input unchanged; the samples then skip the
  // single-precision step, and every format keeps its bits.
  // Every preset gives the input back at equal rates: the samples pass as they are, every
  // bit kept. The classic filter is a filter at equal rates too.
  const bool pass_through = output.rate == input.rate && options.quality != quality::classic;
  const bool in_double = options.quality == quality::very_high;
  const size_t value_bytes = in_double ? sizeof(double) : sizeof(float);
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
  if (output.container == wav_container::wav && extent.length_known &&
      !fits_in_riff(announced_bytes, make_family_header(output, true, 0).size())) {
    output.container = wav_container::rf64;
  }
  const bool dither = options.dither && output.format.coding == sample_coding::pcm &&
                      output.format.bits < precision_bits(input);
  if (same_file(in, request)) refuse(request.out_name, "the same file as the input");

  output_options out_options;
  out_options.to_standard_output = request.out_is_standard_output;
  out_options.handles_signals = request.handles_signals;
  out_options.cancel = options.cancel;
  const std::string out_name = request.out_fd >= 0 ? "/dev/fd/" + std::to_string(request.out_fd) : request.out_name;
  output_file out(out_name.c_str(), out_options);
  const std::vector<unsigned char> header = make_family_header(output, extent.length_known, announced_bytes);
  out.write(header.data(), header.size());

  const int channels = input.channels;
  sample_reader reader(in.get(), in_name, input.frame_bytes(), extent.length_known, extent.frames);
  const auto samples = [channels](size_t frames) { return frames * static_cast<size_t>(channels); };
  const bool big_endian = input.container == wav_container::rifx;
  const size_t header_bytes = header.size();
  const bool unknown_seekable_wav = !extent.length_known && out.can_seek() && output.container == wav_container::wav;
  const auto report = [&](int64_t done) {
    if (options.progress) options.progress({done, extent.length_known ? extent.frames : -1, input.rate});
  };
  const auto check_cancel = [&] {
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
    outcome.clipped += encode_samples(values, frames, channels, output.format, dither, outcome.frames, encoded.data());
    const size_t bytes = frames * out_frame_bytes;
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
  if (stream && options.threads != 1 && in.is_regular() && extent.length_known &&
      whole_bytes <= whole_in_memory_bytes) {
    // A file of known length is converted at once on every processor: the one-shot gives
    // the stream's bits, and the samples are decoded and encoded in pieces on every
    // processor too (the dither depends on the frame alone).
    const size_t total_in = static_cast<size_t>(extent.frames);
    const int threads = options.threads > 0 ? options.threads : processors();
    sound_buffer whole_in(samples(total_in), value_bytes);
    // The next block is read while this one is decoded, and a block written while the next
    // is encoded: one thread for the file, the rest for the samples.
    const auto frame_bytes = static_cast<size_t>(input.frame_bytes());
    std::vector<unsigned char> blocks[2] = {std::vector<unsigned char>(block_frames * frame_bytes),
                                            std::vector<unsigned char>(block_frames * frame_bytes)};
    const auto read_block = [&](int which, size_t from) {
      return reader.read(blocks[which].data(), std::min(block_frames, total_in - from));
    };
    std::atomic<bool> not_finite{false};
    size_t done = 0;
    std::future<size_t> reading = std::async(std::launch::async, read_block, 0, size_t{0});
    for (int which = 0; done < total_in; which ^= 1) {
      const size_t got = reading.get();
      if (got == 0) break;
      check_cancel();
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
        if (reading.valid()) reading.wait();
        refuse(in_name, "a float sample within the frames from " + std::to_string(done) + " is not a finite number");
      }
      done += got;
      report(static_cast<int64_t>(done) / 2);
    }
    // A file cut short while it is read: the rest is silence, the header holds, and the
    // shortfall is told once the output is in place.
    const auto total_out = static_cast<size_t>(out_frames_of(extent.frames));
    sound_buffer whole_out(samples(total_out), value_bytes);
    const auto resample_whole = [&](auto* values_in, auto* values_out) {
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
    whole_in.release();
    std::vector<unsigned char> encodings[2];
    std::future<void> writing;
    for (size_t written = 0, which = 0; written < total_out; which ^= 1) {
      check_cancel();
      const size_t frames = std::min(block_frames, total_out - written);
      std::vector<unsigned char>& encoding = encodings[which];
      encoding.resize(frames * out_frame_bytes);
      std::atomic<int64_t> clipped{0};
      in_parallel(threads, frames, [&](size_t first, size_t end) {
        const size_t at = samples(written + first);
        const auto frame = static_cast<int64_t>(written + first);
        unsigned char* bytes = encoding.data() + first * out_frame_bytes;
        clipped += in_double ? encode_samples(whole_out.as<double>() + at, end - first, channels, output.format, dither,
                                              frame, bytes)
                             : encode_samples(whole_out.as<float>() + at, end - first, channels, output.format, dither,
                                              frame, bytes);
      });
      outcome.clipped += clipped;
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
    const size_t most_out = static_cast<size_t>(stream->max_output_frames(chunk_frames));
    const auto run_stream = [&](auto value) {
      using Value = decltype(value);
      std::vector<Value> values_in(samples(chunk_frames));
      std::vector<Value> values_out(samples(most_out));
      int64_t frames_read = 0;
      for (bool last = false; !last;) {
        check_cancel();
        const size_t got = reader.read(raw.data(), chunk_frames);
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
  out.write(padding, family_trailer_bytes(output.container, bytes_written));
  if ((!extent.length_known || reader.ended_early()) && out.can_seek()) {
    const std::vector<unsigned char> final_header = make_family_header(output, true, bytes_written);
    out.rewrite_start(final_header.data(), final_header.size());
  }
  out.commit();
  if (reader.ended_early()) {
    refuse(in_name, "the sound ends before the length its header announces; what arrived is converted");
  }
  return outcome;
}

}  // namespace

file_outcome convert_request(const file_request& request) {
  const std::atomic<bool>* cancel = request.options.cancel;
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  const std::string in_name = request.in_fd >= 0 ? "/dev/fd/" + std::to_string(request.in_fd) : request.in_name;
  try {
    if (request.in_fd >= 0) {
      const input_file in(request.in_fd, in_name.c_str());
      file_request named = request;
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
  request.out_is_standard_output = out_path == "-";
  request.options = options;
  return convert_request(request);
}

file_outcome convert_file(int in_fd, int out_fd, const file_options& options) {
  file_request request;
  request.in_fd = in_fd;
  request.out_fd = out_fd;
  request.options = options;
  return convert_request(request);
}

file_details inspect_file(const std::string& name) {
  try {
    const input_file in(name.c_str());
    file_details details;
    details.sound = read_header(in, name);
    const input_extent extent = extent_of(in, details.sound);
    if (extent.length_known) {
      details.frames = extent.frames;
    } else {
      std::vector<unsigned char> raw(chunk_frames * static_cast<size_t>(details.sound.frame_bytes()));
      sample_reader reader(in.get(), name, details.sound.frame_bytes(), false, 0);
      for (size_t got = chunk_frames; got == chunk_frames;) {
        got = reader.read(raw.data(), chunk_frames);
        details.frames += static_cast<int64_t>(got);
      }
    }
    return details;
  } catch (const run_failure& failure) {
    throw file_error(failure.subject[0] != '\0' ? failure.subject : name, failure.error, failure.reason);
  }
}

int64_t parse_rate(const std::string& text) {
  const bool kilo = !text.empty() && (text.back() == 'k' || text.back() == 'K');
  const std::string number = kilo ? text.substr(0, text.size() - 1) : text;
  const size_t point = number.find('.');
  const std::string whole = number.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
  const auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 12 || !digits(whole) || !digits(fraction)) return 0;
  if (point != std::string::npos && (!kilo || fraction.empty() || fraction.size() > 3)) return 0;
  int64_t value = std::stoll(whole);
  if (!kilo) return value;
  int64_t thousandths = 0;
  for (size_t i = 0; i < 3; ++i) thousandths = thousandths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return value * 1000 + thousandths;
}

}  // namespace tavori
