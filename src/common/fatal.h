// Everything the program says when it gives up, and how a failure travels: fail() throws a
// run_failure carrying the formatted message up to the program's entry, which prints it
// and ends with status 1. Whatever the run had opened closes itself on the way.
//
// A failure may also carry why: the file or argument concerned and the reason, which the
// entry prints on standard error as "tavori: SUBJECT: REASON" after the fixed message.
#pragma once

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
inline constexpr char cant_read[] = "\n** Can't read %s **";
inline constexpr char unexpected_end[] = "\n** Unexpected end of %s **";
inline constexpr char out_of_memory[] = "\n** Out of memory **";
inline constexpr char internal_error[] = "\n** Internal error **";
inline constexpr char in0_too_large[] = "*** Too large parameter in function in0. ***";
// Notices on standard error after a conversion; they never change the fixed text.
inline constexpr char clipped_notice[] = "tavori: %lld samples clipped\n";
inline constexpr char truncated_notice[] = "tavori: %s holds %lld of the %lld frames its header announces\n";
}  // namespace message

struct run_failure {
  char text[4200];     // the fixed message as printed; file names are at most PATH_MAX long
  char subject[4200];  // the file or argument concerned, or empty when there is no reason
  char reason[512];    // why, in plain words or the system's own text
  int error = 0;       // the errno of the system call that failed, or 0
};

// Formats the message (a printf format) and throws it as a run_failure.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, with the reason line: `subject` and `reason` as the line shows them.
[[noreturn]] void fail_because(const char* subject, const char* reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same, the reason being the system's text for `error` (an errno value).
[[noreturn]] void fail_errno(int error, const char* subject, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace tavori
