// The conversion of tavori/files.h, and what the option mode needs of it beyond the public
// call: the command line's hold on signals and standard output, and the header report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "coded_formats.h"
#include "tavori/files.h"
#include "wav_family.h"

namespace tavori {

struct file_request {
  std::string in_name;  // "-" for standard input; names the descriptor in failures
  std::string out_name;
  int in_fd = -1;   // a caller's descriptor instead of in_name
  int out_fd = -1;  // a caller's descriptor instead of out_name
  bool out_is_standard_output = false;  // out_name is "-" or another name of descriptor 1
  // The command line: an interrupt removes the temporary output (output_file.h).
  bool handles_signals = false;
  file_options options;
};

file_outcome convert_request(const file_request& request);

// What -i reports of a file: its header (the WAV family's, or a coded format's), and its
// frames counted (a stream of unknown length, and FLAC, read to its end).
struct file_details {
  sound_description sound;
  std::optional<coded_description> coded;
  int64_t frames = 0;
};
file_details inspect_file(const std::string& name);

// The rate of -r and --rate as given: Hz, or kHz with a "k" ("44.1k"); 0 for text that is
// neither. Values under 1000 are returned as they are, for the caller's hint.
int64_t parse_rate(const std::string& text);

}  // namespace tavori
