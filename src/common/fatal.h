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
// TAVORI_KERNEL names a kernel the library does not have, or one this processor cannot run.
inline constexpr char unknown_kernel[] = "\n** Unknown kernel %s **";
inline constexpr char unusable_kernel[] = "\n** Kernel %s can't run here **";
// Notices on standard error after a conversion; they never change the fixed text.
inline constexpr char clipped_notice[] = "tavori: %lld samples clipped\n";
inline constexpr char truncated_notice[] = "tavori: %s holds %lld of the %lld frames its header announces\n";
// The line after a fixed message, and the same for a failure that names nothing.
inline constexpr char reason_line[] = "tavori: %s: %s\n";
inline constexpr char reason_line_without_subject[] = "tavori: %s\n";
}  // namespace message

// What the reason lines say, where the system's own text does not.
namespace reason {
// The header.
inline constexpr char empty_file[] = "an empty file";
inline constexpr char not_riff_wave[] = "not a RIFF WAVE file";
inline constexpr char big_endian_riff[] = "a big-endian RIFX file; only RIFF WAVE files are read";
inline constexpr char other_riff_form[] = "a RIFF file of form \"%s\", not WAVE";
inline constexpr char ends_inside_header[] = "the file ends inside its header";
inline constexpr char no_data_chunk[] = "the file has no data chunk";
inline constexpr char data_before_format[] = "no format chunk before its data chunk";
inline constexpr char short_format[] = "a format chunk of %u bytes; it needs at least 16";
inline constexpr char chunk_past_end[] = "its \"%s\" chunk runs past the end of the file";
// The content.
inline constexpr char named_coding[] = "coding %u (%s); only PCM (1) is converted";
inline constexpr char unnamed_coding[] = "coding %u; only PCM (1) is converted";
inline constexpr char extensible_coding[] = "coding 0xFFFE (extensible) of sub-format %u (%s); only PCM (1) is converted";
inline constexpr char extensible_unnamed_coding[] = "coding 0xFFFE (extensible) of sub-format %u; only PCM (1) is converted";
inline constexpr char extensible_unknown_coding[] =
    "coding 0xFFFE (extensible) without a standard sub-format; only PCM (1) is converted";
inline constexpr char sample_width[] = "%u-bit samples; only 16-bit PCM is converted";
inline constexpr char channel_count[] = "%u channels; only mono and stereo are converted";
inline constexpr char input_rate[] =
    "%lu Hz; only 11025, 22050 and 44100 Hz are converted (use sox or ffmpeg for other rates)";
inline constexpr char ended_early[] = "the sound ends before the length its header announces; what arrived is converted";
inline constexpr char output_too_large[] = "converted, it would take %llu bytes; a WAV file holds at most 4294967259";
inline constexpr char stream_too_large[] = "converted, it passes 4294967259 bytes, the most a WAV file holds";
// The arguments, named with their text as given.
inline constexpr char tap_argument[] = "n_tap %s";
inline constexpr char tap_range[] = "must be 2 to 256";
inline constexpr char target_argument[] = "Freq. %s";
inline constexpr char target_range[] = "must be 11, 22 or 44";
// The output.
inline constexpr char same_file[] = "the same file as the input";
// The environment's choice of kernel, named as given.
inline constexpr char kernel_setting[] = "TAVORI_KERNEL %s";
inline constexpr char kernel_unknown[] = "not one of %s";
inline constexpr char kernel_unusable[] = "this processor lacks the instructions it needs";
}  // namespace reason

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

// A reason filled in like printf, for fail_because(subject, format_reason(...).text, ...).
struct formatted_reason {
  char text[512];
};
formatted_reason format_reason(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavori
