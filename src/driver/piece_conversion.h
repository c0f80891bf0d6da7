// A WAV-family file of known length converted at a preset in pieces of the output: each
// worker reads the input frames its piece reads, decodes, resamples, encodes it and hands it
// to the ordered writer, so that reading, resampling and writing overlap on every
// processor, in a few pieces' memory a worker whatever the file's length. The pieces are
// parts of the one-shot, so the bytes are those of the stream and of any thread count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <tavori/files.h>
#include <tavori/resampler.h>

#include "output_file.h"
#include "wav_family.h"

namespace tavori {

struct piece_conversion {
  resampler_settings settings;  // at a preset
  bool in_double = false;       // the plan computes in double
  std::string in_name;
  int in_fd = -1;           // a regular file, read with pread from data_start on
  uint64_t data_start = 0;  // the first sample's byte
  sample_format in_format;
  bool big_endian = false;
  int64_t in_frames = 0;  // what the file holds
  int64_t out_frames = 0;
  sample_format out_format;
  bool dither = false;
  int threads = 1;
  const std::atomic<bool>* cancel = nullptr;
  // Input frames done, now and then, on the calling thread.
  std::function<void(int64_t)> report;
};

struct piece_outcome {
  int64_t frames = 0;  // output frames written
  int64_t clipped = 0;
  uint64_t bytes_written = 0;
  bool ended_early = false;  // the file shrank while it was read: the rest is silence
};

// Writes every output frame to `out` after what it holds. Errors are file_error (or
// conversion_stopped), thrown once every worker has stopped.
piece_outcome convert_in_pieces(const piece_conversion& conversion, output_file& out);

}  // namespace tavori
