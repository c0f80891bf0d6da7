// The program's refusals and failures in words: the fixed messages and the reason lines.
#include "run_failures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "dsp.h"
#include "rate_argument.h"
#include "tavori/resampler.h"

namespace tavori {
namespace {

// The coding as the reason line names it: the tag, its common name, and for
// WAVE_FORMAT_EXTENSIBLE the coding inside.
[[noreturn]] void refuse_coding(const wav_info& info, const char* in_name) {
  // Held as an unsigned 16-bit value, so a tag with its top bit set compares equal to 0xFFFE
  // whatever the signedness of the field.
  const auto tag = static_cast<uint16_t>(info.format_tag);
  formatted_reason why{};
  // Tested before the lookup below, so a sub_format of 0 gets its own reason and is never passed
  // to coding_name.
  if (tag == 0xFFFE && info.sub_format == 0) {
    // Through "%s" the fixed text is copied as it stands, and a percent sign in it would not be
    // read as a conversion.
    why = format_reason("%s", reason::extensible_unknown_coding);
  } else if (tag == 0xFFFE) {
    const char* name = coding_name(info.sub_format);
    why = name != nullptr ? format_reason(reason::extensible_coding, unsigned{info.sub_format}, name)
                          : format_reason(reason::extensible_unnamed_coding, unsigned{info.sub_format});
  } else if (const char* name = coding_name(tag)) {
    why = format_reason(reason::named_coding, unsigned{tag}, name);
  } else {
    why = format_reason(reason::unnamed_coding, unsigned{tag});
  }
  fail_because(in_name, why.text, message::not_pcm);
}

}  // namespace

// Each fault either points `why` at a fixed text or formats one with a detail from `error`; both
// ways meet in the single fail_because at the end.
void fail_header(const wav_header_error& error, const char* in_name) {
  using fault = wav_header_error::fault;
  const char* why = "";
  // Declared outside the switch because `why` may point into its text, which must still exist when
  // fail_because reads it.
  formatted_reason formatted{};
  switch (error.found) {
    case fault::empty_file: why = reason::empty_file; break;
    case fault::not_riff_wave: why = reason::not_riff_wave; break;
    case fault::big_endian_riff: why = reason::big_endian_riff; break;
    case fault::ends_inside_header: why = reason::ends_inside_header; break;
    case fault::no_data_chunk: why = reason::no_data_chunk; break;
    case fault::data_before_format: why = reason::data_before_format; break;
    case fault::other_riff_form:
      formatted = format_reason(reason::other_riff_form, error.id);
      why = formatted.text;
      break;
    case fault::short_format:
      formatted = format_reason(reason::short_format, unsigned{error.format_size});
      why = formatted.text;
      break;
    case fault::chunk_past_end:
      formatted = format_reason(reason::chunk_past_end, error.id);
      why = formatted.text;
      break;
    // The one case that reports a system error: it uses the number stored in `error`, since errno
    // may have changed by now.
    case fault::read_failed: fail_errno(error.error, in_name, message::illegal_wav);
  }
  fail_because(in_name, why, message::illegal_wav);
}

// Returns only for PCM with 16 bits and one or two channels; the first check that fails decides
// the message.
void check_convertible(const wav_info& info, const char* in_name) {
  if (!info.pcm_coding) refuse_coding(info, in_name);
  const auto bits = static_cast<uint16_t>(info.bits);
  if (bits != 16) fail_because(in_name, format_reason(reason::sample_width, unsigned{bits}).text, message::not_16_bit);
  const auto channels = static_cast<uint16_t>(info.channels);
  // Zero is refused here as well, so a frame that passes is 2 or 4 bytes long.
  if (channels != 1 && channels != 2) {
    fail_because(in_name, format_reason(reason::channel_count, unsigned{channels}).text, message::bad_channels, channels);
  }
}

void check_tap_count(long n_tap, const char* as_given) {
  // Both ends are allowed. The comparison is made on the long, before any narrowing to int could
  // bring a huge value back into range.
  if (n_tap < 2 || n_tap > max_taps) {
    fail_because(format_reason(reason::tap_argument, as_given).text, reason::tap_range, message::illegal_tap_size);
  }
}

int32_t check_rates(long target, const char* target_text, int32_t sample_rate, const char* in_name) {
  const int32_t out_rate = target_rate(target);
  if (out_rate == 0) {
    fail_because(format_reason(reason::target_argument, target_text).text, reason::target_range,
                 message::illegal_frequency);
  }
  // The target is known to be good here, so an empty result can only mean the input rate.
  if (!plan_factors(target, sample_rate)) {
    // Unsigned: a rate field of 0xFFFFFFFF is 4294967295 Hz, not -1.
    const auto rate = static_cast<unsigned long>(static_cast<uint32_t>(sample_rate));
    fail_because(in_name, format_reason(reason::input_rate, rate).text, message::bad_input_rate, static_cast<long>(rate));
  }
  return out_rate;
}

void check_output_size(int64_t output_frames, int channels, const char* in_name, size_check when) {
  // Widened before multiplying: 1073741824 stereo frames make 4294967296 bytes, which 32-bit
  // arithmetic would wrap to 0.
  const uint64_t bytes = static_cast<uint64_t>(output_frames) * static_cast<uint64_t>(channels) * 2;
  if (fits_in_wav(bytes)) return;
  // The final size is not known while a stream is still being read, so this reason gives no byte
  // count.
  if (when == size_check::while_reading) fail_because(in_name, reason::stream_too_large, message::output_too_large);
  fail_because(in_name, format_reason(reason::output_too_large, static_cast<unsigned long long>(bytes)).text,
               message::output_too_large);
}

void check_kernel(const std::string& name) {
  if (name.empty() || kernel_usable(name)) return;
  // Copied into a string because the formatted temporary ends with this statement, while the
  // subject is used further down.
  const std::string subject = format_reason(reason::kernel_setting, name.c_str()).text;
  const std::vector<std::string> names = kernel_names();
  bool known = false;
  std::string listed;
  // One pass both looks for the name and builds the list for the reason: "a" and "b" become "a,
  // b".
  for (const std::string& known_name : names) {
    known = known || known_name == name;
    listed += (listed.empty() ? "" : ", ") + known_name;
  }
  // A name in the list that still failed kernel_usable exists but cannot run here. This call does
  // not return, so the one after it handles only names that are not listed.
  if (known) fail_because(subject.c_str(), reason::kernel_unusable, message::unusable_kernel, name.c_str());
  fail_because(subject.c_str(), format_reason(reason::kernel_unknown, listed.c_str()).text, message::unknown_kernel,
               name.c_str());
}

// Makes no comparison itself: the caller has already found that both names lead to one file.
void refuse_same_file(const char* out_name) {
  fail_because(out_name, reason::same_file, message::illegal_filename);
}

// Returns the failure instead of throwing it, so the caller decides when to report it.
run_failure failure_of(const std::exception& error, const char* subject) {
  run_failure failure{};
  // Standard containers throw length_error when asked for more than their maximum size, so it
  // counts as a lack of memory too. The pointer casts give null on a mismatch and also match
  // derived classes.
  const bool memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr ||
                      dynamic_cast<const std::length_error*>(&error) != nullptr;
  std::snprintf(failure.text, sizeof failure.text, "%s", memory ? message::out_of_memory : message::internal_error);
  // snprintf cuts a long text to the field and still ends it with a zero byte.
  std::snprintf(failure.reason, sizeof failure.reason, "%s", memory ? std::strerror(ENOMEM) : error.what());
  std::snprintf(failure.subject, sizeof failure.subject, "%s", subject);
  failure.error = memory ? ENOMEM : 0;
  return failure;
}

}  // namespace tavori
