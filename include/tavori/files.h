// Sound files converted whole: tavori::convert_file reads a WAV, RF64, Wave64, FLAC, AIFF,
// AIFF-C, Ogg Vorbis, Opus or MP3 file, or another that libsndfile reads (the format told by
// its first bytes, never its name), and writes the sound at another rate, sample format or
// format, with its title, artist, album, date, comment and track where the output holds
// them, as the command line's option mode does.
//
// What it promises:
// - The output is replaced whole or not at all: a failure, a cancel or a killed process
//   leaves an existing file as it was. Every refusal of the input or the settings comes
//   before the output is opened. The input itself (by any path) is refused as the output.
// - Pipes and other streams of unknown length are read to their end; into a pipe, their
//   sizes are written unknown (0xFFFFFFFF in a WAV, all ones in RF64 and W64).
// - The same bytes for any run and thread count: TPDF dither is a function of the frame and
//   channel alone. A WAV, RF64 or Wave64 file of known length is converted at a preset in
//   pieces on the processors this process may run on (or options.threads of them), each
//   piece read, resampled and written while others are, in a few MiB a thread; with the
//   classic filter, one whose samples in and out take up to 1 GiB in single precision is
//   converted in memory on those processors. Anything else, and any file with
//   options.threads 1, is streamed on the calling thread, in little memory.
// Nothing in it prints, reads the environment or touches signals; several threads may
// convert at once. Errors are file_error; a cancel is conversion_stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "tavori/resampler.h"

namespace tavori {

// The output's sample format; keep is the input's (16-bit for an 8-bit input).
enum class file_sample_format { keep, pcm16, pcm24, pcm32, float32, float64 };

// The output's format; by_name takes it from the output's extension (.wav, .w64, .rf64,
// .flac, .aiff or .aif, .aifc, .ogg or .oga, .opus, .mp3), else the input's: the WAV
// family's member, FLAC, AIFF or AIFF-C, and a 16-bit WAV for a lossy input. A WAV whose
// announced length passes 4 GiB is written as RF64. The lossy formats are written only when
// asked for, at the encoder settings of tavori(1).
enum class file_container { by_name, wav, w64, rf64, flac, aiff, aifc, ogg_vorbis, opus, mp3 };

struct file_progress {
  int64_t frames_done = 0;    // input frames read so far
  int64_t frames_total = -1;  // the input's frames, -1 for a stream of unknown length
  int64_t rate = 0;           // the input's rate
};

struct file_options {
  int64_t rate = 0;  // the output's rate in Hz; 0 keeps the input's
  // Any preset; very_high carries the samples in double from the file to the file.
  tavori::quality quality = tavori::quality::high;
  classic_filter classic{};  // with quality::classic only
  file_sample_format format = file_sample_format::keep;
  // TPDF dither of ±1 least significant bit, where integer output has fewer bits than the
  // input's samples; never on float output.
  bool dither = false;
  file_container container = file_container::by_name;
  // The processors a file converted in pieces or in memory may use; 0 is every one this
  // process may run on. 1 streams the file on the calling thread instead, as a caller
  // converting several files at once wants.
  int threads = 0;
  // Polled while converting, and by every wait on a FIFO, terminal or device; once true the
  // call throws conversion_stopped, and the output is left as it was.
  const std::atomic<bool>* cancel = nullptr;
  // Called after each chunk of the sound, on the calling thread.
  std::function<void(const file_progress&)> progress{};
};

struct file_outcome {
  int64_t frames = 0;   // output frames written
  int64_t clipped = 0;  // samples saturated to the integer output's range
  bool truncated = false;  // a regular input file held fewer frames than its header announced
};

// Why a conversion failed: the file concerned (as named to convert_file, /dev/fd/N for a
// descriptor), the errno of the system call that failed (0 where none did), and the reason
// in plain words ("a rate of 0 Hz", or the system's text). what() is "FILE: reason".
class TAVORI_API file_error : public std::runtime_error {
 public:
  file_error(std::string file, int error, std::string reason);
  const std::string& file() const { return file_; }
  int error() const { return error_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string file_;
  int error_;
  std::string reason_;
};

// The cancel flag was set; the output is as it was.
class TAVORI_API conversion_stopped : public file_error {
 public:
  explicit conversion_stopped(std::string file);
};

// "-" is standard input or output.
TAVORI_API file_outcome convert_file(const std::string& in_path, const std::string& out_path,
                                     const file_options& options = {});
// Descriptors, read and written where they stand and left open; the output is written in
// place, so replacing it whole is the caller's part.
TAVORI_API file_outcome convert_file(int in_fd, int out_fd, const file_options& options = {});

}  // namespace tavori
