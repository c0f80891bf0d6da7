// Everything the program says when it gives up, and how a run ends: a failure prints its
// message on standard output and ends the run with status 1.
#pragma once

#include <cstdio>

namespace tavori {

namespace message {
inline constexpr char usage[] = "\nUsage: %s In_file Out_file Freq.(11/22/44) [n_tap] \n";
inline constexpr char cant_open[] = "\n** Can't open %s **";
inline constexpr char illegal_wav[] = "\n** Illegal .WAV file **\n";
inline constexpr char not_pcm[] = "\n** TAVORI can't deal ADPCM file. ** \n";
inline constexpr char not_16_bit[] = "\n** TAVORI can't deal 8 bit file. ** \n";
inline constexpr char bad_channels[] = "\n** TAVORI can't deal %d channel file. ** \n";
inline constexpr char bad_input_rate[] = "\n** TAVORI can't deal %ld Hz file. ** \n";
inline constexpr char illegal_tap_size[] = "\n** Illegal tap size. ** \n";
inline constexpr char illegal_filename[] = "\n** Illegal filename **";
inline constexpr char illegal_frequency[] = "\n** Illegal frequncy value **";
inline constexpr char output_too_large[] = "\n** Output too large for .WAV file **";
inline constexpr char cant_write[] = "\n** Can't write %s **";
inline constexpr char unexpected_end[] = "\n** Unexpected end of %s **";
inline constexpr char in0_too_large[] = "*** Too large parameter in function in0. ***";
}  // namespace message

// Prints the message (a printf format) and ends the run with status 1.
[[noreturn]] void fail(const char* format, ...);

// Ends the run: closes the files it still holds, removes an unfinished output and ends the
// process with the status. A fuzzing build throws run_ended instead, so that one process
// can run input after input.
[[noreturn]] void end_run(int status);
struct run_ended {
  int status;
};

// The run's open files, closed by end_run however the run ends.
void hold_file(std::FILE* file);
// Closes a held file now; false if that failed (its last writes did not reach the file).
bool close_file(std::FILE* file);

// From now until finish_output(), a failure, SIGINT, SIGTERM, SIGHUP or SIGPIPE removes
// `path`: a half-written WAV file claims more data than it holds. Only regular files are
// ever removed, never a device or a pipe.
void watch_unfinished_output(const char* path, bool is_regular_file);
void finish_output();

}  // namespace tavori
