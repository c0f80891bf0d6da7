// Every refusal and failure of a run put into words in one place: what the header reader
// found, what the file holds, the arguments, the environment's kernel, the output's size and
// any exception, each turned into its fixed message (fatal.h) and its reason line. The
// lower layers report what they found; only this file knows how the program says it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "fatal.h"
#include "wav.h"

namespace tavori {

[[noreturn]] void fail_header(const wav_header_error& error, const char* in_name);

// The coding, the sample width and the channel count, refused in that order.
void check_convertible(const wav_info& info, const char* in_name);

// n_tap outside 2 to 256; `as_given` names it in the reason.
void check_tap_count(long n_tap, const char* as_given);

// A Freq. other than 11, 22 or 44, then an input rate other than 11025, 22050 or 44100.
// Returns the output rate. `target_text` names the argument as given, `in_name` the input.
int32_t check_rates(long target, const char* target_text, int32_t sample_rate, const char* in_name);

// When the output's size is judged: before the run, from the length the input announces,
// or while a stream of unknown length is read, as soon as the output passes the limit.
enum class size_check { before_run, while_reading };
// Refuses an output of `output_frames` frames that a WAV file's 32-bit lengths cannot hold.
void check_output_size(int64_t output_frames, int channels, const char* in_name, size_check when);

// A kernel named by TAVORI_KERNEL that the library does not have or this processor cannot
// run; an empty name is the fastest and always fine.
void check_kernel(const std::string& name);

[[noreturn]] void refuse_same_file(const char* out_name);

// An exception that ended the run: a lack of memory is "Out of memory", anything else an
// internal error with the exception's own text as the reason.
run_failure failure_of(const std::exception& error, const char* subject);

}  // namespace tavori
