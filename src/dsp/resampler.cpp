// The stream resampler and the checks of its settings, shared with the one-shot.
#include "tavori/resampler.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "float_environment.h"
#include "resampler_setup.h"
#include "stage_chain.h"

namespace tavori {
namespace {

constexpr int max_channels = 64;
// Frame counts beyond this would overflow the arithmetic of the lengths; no buffer is
// anywhere near it.
constexpr int64_t max_frames = std::numeric_limits<int64_t>::max() / 512;
// output_frames() answers up to this many input frames.
constexpr int64_t max_counted_frames = int64_t{1} << 62;

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }
[[noreturn]] void refuse_setting(const char* setting, const std::string& why) { throw setting_error(setting, why); }

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string rates_text(int64_t in_rate, int64_t out_rate) {
  return std::to_string(in_rate) + " Hz to " + std::to_string(out_rate) + " Hz";
}

void check_rates(int64_t in_rate, int64_t out_rate) {
  if (in_rate <= 0 || out_rate <= 0) {
    refuse_setting(in_rate <= 0 ? "in_rate" : "out_rate", "the rates must be positive, not " + std::to_string(in_rate) + " Hz and " + std::to_string(out_rate) +
           " Hz");
  }
  if (in_rate > max_rate || out_rate > max_rate) {
    refuse_setting(in_rate > max_rate ? "in_rate" : "out_rate", "the rates must be at most " + std::to_string(max_rate) + " Hz, and " + rates_text(in_rate, out_rate) +
           " is not");
  }
  if (out_rate > 256 * in_rate || in_rate > 256 * out_rate) {
    refuse_setting("out_rate", "the output rate must be 1/256 to 256 times the input rate, and " + rates_text(in_rate, out_rate) +
           " is not");
  }
}

rate_factors factors_of(int64_t in_rate, int64_t out_rate) {
  if (in_rate % out_rate == 0) {
    const int64_t down = in_rate / out_rate;
    if (down == 1 || down == 2 || down == 4) return {1, static_cast<int>(down), 0};
  } else if (out_rate % in_rate == 0) {
    const int64_t up = out_rate / in_rate;
    if (up == 2 || up == 4) return {static_cast<int>(up), 1, 0};
  }
  refuse_setting("out_rate", "the classic filter takes an output rate 1/4, 1/2, 1, 2 or 4 times the input rate, and " +
         rates_text(in_rate, out_rate) + " is not; quality high takes any ratio from 1/256 to 256 (the presets are "
         "classic, medium, high and very_high)");
}

const dsp_variant* kernel_of(const std::string& name) {
  if (name.empty()) return &chosen_dsp_variant();
  const dsp_variant* kernel = find_dsp_variant(name);
  if (kernel == nullptr) {
    std::string known;
    for (const dsp_variant& v : dsp_variants()) known += (known.empty() ? "" : ", ") + std::string(v.name);
    refuse_setting("kernel", "there is no kernel \"" + name + "\"; the kernels are " + known);
  }
  if (!kernel->usable()) refuse_setting("kernel", "this processor cannot run the kernel \"" + name + "\"");
  return kernel;
}

}  // namespace

static void check_common(const resampler_settings& settings) {
  if (settings.channels < 1 || settings.channels > max_channels) {
    refuse_setting("channels", "channels must be 1 to 64, not " + std::to_string(settings.channels));
  }
  switch (settings.quality) {
    case quality::classic:
    case quality::medium:
    case quality::high:
    case quality::very_high:
      return;
  }
  refuse_setting("quality", "quality " + std::to_string(static_cast<int>(settings.quality)) +
         " is none of the presets classic, medium, high and very_high");
}

resampler_setup make_setup(const resampler_settings& settings) {
  check_common(settings);
  check_rates(settings.in_rate, settings.out_rate);
  if (settings.quality != quality::classic) refuse("the classic filter's setup asked for another preset");
  const rate_factors factors = factors_of(settings.in_rate, settings.out_rate);
  const classic_filter& filter = settings.classic;
  if (filter.n_tap < 2 || filter.n_tap > max_taps) {
    refuse_setting("classic.n_tap", "n_tap must be 2 to 256, not " + std::to_string(filter.n_tap));
  }
  if (!(filter.rolloff > 0 && filter.rolloff <= 1)) {
    refuse_setting("classic.rolloff", "rolloff must be above 0 and at most 1, not " + number_text(filter.rolloff));
  }
  if (!(filter.beta >= 0 && filter.beta <= 50)) {
    refuse_setting("classic.beta", "beta must be a number from 0 to 50, not " + number_text(filter.beta));
  }
  resampler_setup setup{};
  setup.kernel = kernel_of(settings.kernel);
  setup.straightforward = setup.kernel->resample == resample_block;
  setup.channels = settings.channels;
  setup.n_tap = filter.n_tap;
  setup.plan = plan_blocks(factors, filter.n_tap, 0);
  design_filter(filter.n_tap, factors.n_up, factors.n_down, setup.coef, filter.rolloff, filter.beta);
  return setup;
}

preset_setup make_preset_setup(const resampler_settings& settings) {
  check_common(settings);
  check_rates(settings.in_rate, settings.out_rate);
  if (settings.quality == quality::classic) refuse("a preset's setup asked for the classic filter");
  const int64_t common = std::gcd(settings.in_rate, settings.out_rate);
  preset_setup setup;
  setup.channels = settings.channels;
  setup.kernel = kernel_of(settings.kernel);
  setup.straightforward = setup.kernel->run_stage == run_stage_straightforward;
  const preset_kind kind = settings.quality == quality::medium      ? preset_kind::medium
                           : settings.quality == quality::very_high ? preset_kind::very_high
                                                                    : preset_kind::high;
  setup.plan = plan_preset(kind, settings.out_rate / common, settings.in_rate / common);
  return setup;
}

int64_t preset_output_frames(const conversion_stages& plan, int64_t in_frames) {
  const int128 frames = (2 * static_cast<int128>(in_frames) * plan.up + plan.down) / (2 * plan.down);
  if (frames > std::numeric_limits<int64_t>::max()) refuse("the output of " + std::to_string(in_frames) + " frames is too long");
  return static_cast<int64_t>(frames);
}

int64_t output_length(const conversion_plan& plan, int64_t in_frames) {
  const int64_t whole = in_frames / plan.n_down;
  const int64_t rest = in_frames % plan.n_down;
  const int128 frames = static_cast<int128>(whole) * plan.n_up + (2 * rest * plan.n_up + plan.n_down) / (2 * plan.n_down);
  if (frames > std::numeric_limits<int64_t>::max()) refuse("the output of " + std::to_string(in_frames) + " frames is too long");
  return static_cast<int64_t>(frames);
}

namespace {

// The magnitude's bits above those of 2^64: beyond the range, an infinity or not a number
// (whose exponent bits are all set). One pass with no branch, which the compiler turns into
// vectors.
template <class Value, class Bits>
bool values_in_range(const Value* values, size_t count, Bits magnitude_mask, Bits max_bits) {
  Bits outside = 0;
  for (size_t i = 0; i < count; ++i) {
    Bits bits;
    std::memcpy(&bits, values + i, sizeof bits);
    outside |= static_cast<Bits>((bits & magnitude_mask) > max_bits);
  }
  return outside == 0;
}

}  // namespace

bool all_in_range(const float* values, size_t count) {
  return values_in_range(values, count, uint32_t{0x7fffffff}, max_input_bits);
}

bool all_in_range(const double* values, size_t count) {
  constexpr uint64_t max_bits = 0x43f0000000000000;  // 2^64
  static_assert(std::bit_cast<uint64_t>(18446744073709551616.0) == max_bits);
  return values_in_range(values, count, uint64_t{0x7fffffffffffffff}, max_bits);
}

template <class Value>
static void require_values_in_range(const Value* values, size_t count) {
  if (all_in_range(values, count)) return;
  size_t first = 0;
  while (first < count && all_in_range(values + first, 1)) ++first;
  throw input_value_error(static_cast<int64_t>(first), first < count ? static_cast<double>(values[first]) : 0.0,
                          "the input holds a value that is infinite, not a number or beyond 2^64 in magnitude");
}

void require_in_range(const float* values, size_t count) { require_values_in_range(values, count); }
void require_in_range(const double* values, size_t count) { require_values_in_range(values, count); }

void require_whole_frames(size_t values, int channels) {
  if (values % static_cast<size_t>(channels) != 0) {
    throw part_frame_error(static_cast<int64_t>(values), channels,
                           "the input must hold whole frames, and " + std::to_string(values) +
                               " values are not a multiple of " + std::to_string(channels) + " channels");
  }
}

void require_output_room(size_t values, int channels, int64_t frames, bool whole_output) {
  const auto room = static_cast<int64_t>(values / static_cast<size_t>(channels));
  if (room >= frames) return;
  throw output_buffer_too_small(frames, room,
                                "the output holds room for " + std::to_string(room) + " frames, and " +
                                    (whole_output ? std::to_string(frames) + " are needed"
                                                  : "this call returns " + std::to_string(frames)));
}

// The errors' own code lives here, so that their type information is the shared library's.
setting_error::setting_error(const char* setting, const std::string& message)
    : std::invalid_argument(message), setting_(setting) {}
setting_error::~setting_error() = default;
input_value_error::input_value_error(int64_t index, double value, const std::string& message)
    : std::invalid_argument(message), index_(index), value_(value) {}
input_value_error::~input_value_error() = default;
part_frame_error::part_frame_error(int64_t values, int channels, const std::string& message)
    : std::invalid_argument(message), values_(values), channels_(channels) {}
part_frame_error::~part_frame_error() = default;
output_buffer_too_small::output_buffer_too_small(int64_t expected, int64_t actual, const std::string& message)
    : std::invalid_argument(message), expected_(expected), actual_(actual) {}
output_buffer_too_small::~output_buffer_too_small() = default;
call_after_last_error::call_after_last_error(int64_t frames_returned, const std::string& message)
    : std::invalid_argument(message), frames_returned_(frames_returned) {}
call_after_last_error::~call_after_last_error() = default;

std::vector<std::string> kernel_names() {
  std::vector<std::string> names;
  for (const dsp_variant& v : dsp_variants()) names.emplace_back(v.name);
  return names;
}

bool kernel_usable(std::string_view name) {
  const dsp_variant* kernel = find_dsp_variant(name);
  return kernel != nullptr && kernel->usable();
}

const char* version() { return TAVORI_VERSION; }

namespace {

// The stream. The filter's output is one sequence, the same however the input is cut: the
// kernels compute output j from the stuffed values before j × n_down, whatever call it falls
// in. So the input is staged per channel and resampled a piece at a time, each piece a
// multiple of n_down frames so that no output straddles two calls; the first n_skip outputs
// are dropped, and the last call feeds zeros until output_frames(n) have come out.
struct classic_stream {
  resampler_setup setup;
  int piece_frames;  // input frames of one kernel call at most
  int unit_frames;   // a kernel call takes a multiple of this many
  std::vector<float> work;       // each channel's: its history, then the kernel's scratch
  std::vector<float> staged;     // each channel's input not yet resampled, piece_frames values
  std::vector<float> resampled;  // one channel's output of one kernel call
  int held = 0;                  // frames staged, the same for every channel
  int64_t frames_in = 0;
  int64_t resampled_frames = 0;  // of the filter's output, the n_skip dropped ones included
  int64_t frames_out = 0;
  int64_t clipped = 0;
  bool finished = false;

  explicit classic_stream(const resampler_settings& s) : setup(make_setup(s)) {
    const conversion_plan& plan = setup.plan;
    // The straightforward loop runs as the reference build does, one plan block a call; the
    // fast kernels take any multiple of n_down.
    piece_frames = call_frames(setup);
    unit_frames = setup.straightforward ? plan.block_in : plan.n_down;
    const auto channels = static_cast<size_t>(setup.channels);
    work.assign(work_floats(setup) * channels, 0.0f);
    staged.assign(static_cast<size_t>(piece_frames) * channels, 0.0f);
    resampled.assign(static_cast<size_t>(piece_frames * plan.n_up / plan.n_down), 0.0f);
  }

  float* staged_channel(int c) { return staged.data() + static_cast<size_t>(c) * static_cast<size_t>(piece_frames); }

  // The frames a call with `frames` more input returns: everything the input so far
  // completes, or with `last` the rest of the whole length.
  int64_t frames_due(int64_t frames, bool last) const {
    const conversion_plan& plan = setup.plan;
    if (last) return output_length(plan, frames_in + frames) - frames_out;
    const int64_t consumed = (held + frames) / unit_frames * unit_frames;
    const int64_t resampled_after = resampled_frames + consumed * plan.n_up / plan.n_down;
    return std::max<int64_t>(0, resampled_after - plan.n_skip) - frames_out;
  }

  template <class Sample>
  void stage(const Sample* frames, int count) {
    const int ch = setup.channels;
    for (int c = 0; c < ch; ++c) samples_to_float(*setup.kernel, count, frames + c, staged_channel(c) + held, ch);
  }

  template <class Sample>
  void store(const float* values, int count, Sample* out, int stride, int64_t& count_clipped) const {
    count_clipped += float_to_samples(*setup.kernel, count, values, out, stride);
  }

  // Resamples the first `count` staged frames of every channel and puts out what of the
  // result lies between the skip and `limit` output frames; `out` receives output frame
  // `out_first` at its start.
  template <class Sample>
  void run_piece(int count, Sample* out, int64_t out_first, int64_t limit) {
    const conversion_plan& plan = setup.plan;
    const int ch = setup.channels;
    const int produced = count * plan.n_up / plan.n_down;
    const int64_t first = resampled_frames;
    const int64_t from = std::max(first, plan.n_skip + frames_out);
    const int64_t to = std::min(first + produced, plan.n_skip + limit);
    for (int c = 0; c < ch; ++c) {
      setup.kernel->resample(staged_channel(c), resampled.data(), count, setup.coef, setup.n_tap, plan.n_up,
                             plan.n_down, work.data() + static_cast<size_t>(c) * work_floats(setup));
      if (from < to) {
        store(resampled.data() + (from - first), static_cast<int>(to - from),
              out + (frames_out - out_first) * ch + c, ch, clipped);
      }
    }
    frames_out += std::max<int64_t>(0, to - from);
    resampled_frames += produced;
  }

  template <class Sample>
  int64_t process(std::span<const Sample> in, std::span<Sample> out, bool last) {
    if (finished) throw call_after_last_error(frames_out, "the stream has ended: process() was called after its last call");
    const int ch = setup.channels;
    require_whole_frames(in.size(), ch);
    const auto frames = static_cast<int64_t>(in.size() / static_cast<size_t>(ch));
    if (frames > max_frames - frames_in) refuse("the input is too long");
    if constexpr (checks_range<Sample>) require_in_range(in.data(), in.size());
    const int64_t due = frames_due(frames, last);
    require_output_room(out.size(), ch, due, false);

    const conversion_plan& plan = setup.plan;
    const int64_t out_first = frames_out;
    const int64_t limit = last ? output_length(plan, frames_in + frames) : max_frames;
    Sample* const out_frames = out.data();
    const Sample* next = in.data();
    for (int64_t left = frames; left > 0;) {
      const int take = static_cast<int>(std::min<int64_t>(piece_frames - held, left));
      stage(next, take);
      held += take;
      next += static_cast<size_t>(take) * static_cast<size_t>(ch);
      left -= take;
      if (held == piece_frames) {
        run_piece(held, out_frames, out_first, limit);
        held = 0;
      }
    }
    // What is staged, as far as it completes outputs; fewer than n_down frames wait.
    if (held >= unit_frames && !setup.straightforward) {
      const int count = held / unit_frames * unit_frames;
      run_piece(count, out_frames, out_first, limit);
      for (int c = 0; c < ch; ++c) std::copy_n(staged_channel(c) + count, held - count, staged_channel(c));
      held -= count;
    }
    frames_in += frames;

    if (last) {
      // The end flushed through the filter: zeros after the last frame, until the whole
      // length is out.
      while (frames_out < limit) {
        int count = piece_frames;
        if (!setup.straightforward) {
          const int64_t missing = plan.n_skip + limit - resampled_frames;
          const int64_t needed = (missing * plan.n_down + plan.n_up - 1) / plan.n_up;
          const int64_t whole_units = (needed + unit_frames - 1) / unit_frames * unit_frames;
          count = static_cast<int>(std::min<int64_t>(whole_units, piece_frames));
        }
        for (int c = 0; c < ch; ++c) std::fill(staged_channel(c) + held, staged_channel(c) + count, 0.0f);
        run_piece(count, out_frames, out_first, limit);
        held = 0;
      }
      finished = true;
    }
    return frames_out - out_first;
  }

  int64_t output_frames(int64_t in_frames) const { return output_length(setup.plan, in_frames); }

  // (frames in × n_up − frames out × n_down) / n_down, exact but for the one division.
  double delay() const {
    const int128 numerator = static_cast<int128>(frames_in) * setup.plan.n_up - static_cast<int128>(frames_out) * setup.plan.n_down;
    return static_cast<double>(numerator) / setup.plan.n_down;
  }
  // Before its last call the stream has run every whole unit of its input but the n_skip
  // outputs of the filter's delay: what it holds back is those and less than a unit.
  double max_delay() const {
    const conversion_plan& plan = setup.plan;
    const int longest_unit = plan.block_in;  // the straightforward loop's, the fast kernels' n_down
    return plan.n_skip + static_cast<double>(longest_unit - 1) * plan.n_up / plan.n_down;
  }

  void reset() {
    std::fill(work.begin(), work.end(), 0.0f);
    std::fill(staged.begin(), staged.end(), 0.0f);
    held = 0;
    frames_in = resampled_frames = frames_out = clipped = 0;
    finished = false;
  }

  int64_t max_output_frames(int64_t chunk_frames) const {
    // A call returns at most what its chunk and the frames still staged (fewer than a block)
    // complete, and with the last call the skip and the rounding of the length on top.
    const conversion_plan& plan = setup.plan;
    return (chunk_frames + plan.block_in - 1) * plan.n_up / plan.n_down + plan.n_skip + 1;
  }

  double residual_delay() const {
    // Output j of the filter is centred (n_tap + 1) / 2 stuffed values before j × n_down.
    return (setup.n_tap + 1) / (2.0 * setup.plan.n_down) - setup.plan.n_skip;
  }
};


// The stream of a preset. Every output frame is a function of its index (stage_chain.h), so
// the stream appends what comes, runs the chain as far as the input completes outputs, and
// with the last call appends the silence after the sound that the last outputs read. Value
// is what the plan computes in.
template <class Value>
struct preset_stream {
  preset_setup setup;
  std::optional<basic_stage_chain<Value>> chain;  // none at equal rates
  int64_t lookahead = 0;             // input frames past an output's time that it may read
  int64_t frames_in = 0;
  int64_t frames_out = 0;
  int64_t clipped = 0;
  bool finished = false;

  explicit preset_stream(const resampler_settings& s) : setup(make_preset_setup(s)) {
    if (setup.plan->stages.empty()) return;
    chain.emplace(setup.plan, *setup.kernel, setup.channels);
    start();
    // How far ahead of its time an output reads, with a frame of each stage's rounding.
    double scale = 1;
    lookahead = chain->input_end_for(1) + 1;
    for (const polyphase_stage& stage : setup.plan->stages) {
      lookahead += static_cast<int64_t>(2 * scale) + 2;
      scale *= static_cast<double>(stage.down) / static_cast<double>(stage.up);
    }
  }

  // The chain at output 0, with the silence before the sound that the first outputs read.
  void start() {
    chain->restart(0);
    for (int64_t at = chain->first_input(); at < 0;) {
      const auto count = static_cast<int>(std::min<int64_t>(-at, chain->room()));
      chain->append_silence(count);
      chain->run([](int64_t, int, const auto&) {});
      at += count;
    }
  }

  void reset() {
    if (chain) start();
    frames_in = frames_out = clipped = 0;
    finished = false;
  }

  int64_t output_frames(int64_t in_frames) const { return preset_output_frames(*setup.plan, in_frames); }

  // (frames in × up − frames out × down) / down, exact but for the one division.
  double delay() const {
    const conversion_stages& plan = *setup.plan;
    const int128 numerator = static_cast<int128>(frames_in) * plan.up - static_cast<int128>(frames_out) * plan.down;
    return static_cast<double>(numerator) / static_cast<double>(plan.down);
  }
  // Before the last call every output that the input completes is out, and an output is
  // complete once the input reaches `lookahead` frames past its time.
  double max_delay() const {
    if (!chain) return 0;
    const conversion_stages& plan = *setup.plan;
    return static_cast<double>(static_cast<int128>(lookahead) * plan.up) / static_cast<double>(plan.down) + 1;
  }

  int64_t max_output_frames(int64_t chunk_frames) const {
    if (!chain) return chunk_frames;
    const conversion_stages& plan = *setup.plan;
    const int128 frames = (static_cast<int128>(chunk_frames) + lookahead) * plan.up / plan.down + 2;
    if (frames > std::numeric_limits<int64_t>::max()) refuse("a chunk of " + std::to_string(chunk_frames) + " frames is too long");
    return static_cast<int64_t>(frames);
  }

  static double residual_delay() { return 0; }

  int64_t frames_due(int64_t frames, bool last) const {
    if (last) return output_frames(frames_in + frames) - frames_out;
    if (!chain) return frames;
    return std::max<int64_t>(0, chain->outputs_complete(frames_in + frames) - frames_out);
  }

  template <class Sample>
  int64_t process(std::span<const Sample> in, std::span<Sample> out, bool last) {
    if (finished) throw call_after_last_error(frames_out, "the stream has ended: process() was called after its last call");
    const int ch = setup.channels;
    require_whole_frames(in.size(), ch);
    const auto frames = static_cast<int64_t>(in.size() / static_cast<size_t>(ch));
    if (frames > max_frames - frames_in) refuse("the input is too long");
    if constexpr (checks_range<Sample>) require_in_range(in.data(), in.size());
    const int64_t due = frames_due(frames, last);
    require_output_room(out.size(), ch, due, false);
    const int64_t out_first = frames_out;
    if (!chain) {
      std::copy(in.begin(), in.end(), out.begin());
      frames_in += frames;
      frames_out += frames;
      finished = last;
      return frames;
    }
    const int64_t limit = last ? output_frames(frames_in + frames) : -1;
    if (last) chain->set_output_end(limit);
    Sample* const out_frames = out.data();
    const auto deliver = [&](int64_t first, int count, const auto& channel) {
      Sample* to = out_frames + (first - out_first) * ch;
      for (int c = 0; c < ch; ++c) clipped += values_to_samples(*setup.kernel, count, channel(c), to + c, ch);
      frames_out = first + count;
    };
    const Sample* next = in.data();
    for (int64_t left = frames; left > 0;) {
      const auto take = static_cast<int>(std::min<int64_t>(left, chain->room()));
      chain->append(next, take);
      chain->run(deliver);
      next += static_cast<size_t>(take) * static_cast<size_t>(ch);
      left -= take;
    }
    frames_in += frames;
    if (last) {
      const int64_t needed = chain->input_end_for(limit);
      while (chain->input_end() < needed) {
        chain->append_silence(static_cast<int>(std::min<int64_t>(needed - chain->input_end(), chain->room())));
        chain->run(deliver);
      }
      chain->run(deliver);
      finished = true;
    }
    return frames_out - out_first;
  }
};

}  // namespace

struct resampler::state {
  using any_stream = std::variant<classic_stream, preset_stream<float>, preset_stream<double>>;
  resampler_settings settings;
  any_stream stream;

  static any_stream make(const resampler_settings& s) {
    const float_environment environment;
    if (s.quality == quality::classic) return any_stream(std::in_place_index<0>, s);
    if (s.quality == quality::very_high) return any_stream(std::in_place_index<2>, s);
    return any_stream(std::in_place_index<1>, s);
  }
  explicit state(const resampler_settings& s) : settings(s), stream(make(s)) {}

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), stream);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), stream);
  }
};

namespace {

template <class T>
T& live(const std::unique_ptr<T>& state) {
  if (!state) throw std::invalid_argument("this resampler has been moved from");
  return *state;
}

}  // namespace

resampler::resampler(const resampler_settings& settings) : state_(std::make_unique<state>(settings)) {}
resampler::~resampler() = default;
resampler::resampler(resampler&&) noexcept = default;
resampler& resampler::operator=(resampler&&) noexcept = default;

const resampler_settings& resampler::settings() const { return live(state_).settings; }

int64_t resampler::output_frames(int64_t in_frames) const {
  if (in_frames < 0 || in_frames > max_counted_frames) {
    refuse("a frame count must be 0 to 2^62, not " + std::to_string(in_frames));
  }
  return live(state_).visit([&](const auto& s) { return s.output_frames(in_frames); });
}

int64_t resampler::max_output_frames(int64_t chunk_frames) const {
  if (chunk_frames < 0 || chunk_frames > max_frames) {
    refuse("a frame count must be 0 or more, not " + std::to_string(chunk_frames));
  }
  return live(state_).visit([&](const auto& s) { return s.max_output_frames(chunk_frames); });
}

double resampler::residual_delay() const {
  return live(state_).visit([](const auto& s) { return s.residual_delay(); });
}

int64_t resampler::process(std::span<const float> in, std::span<float> out, bool last) {
  const float_environment environment;
  return live(state_).visit([&](auto& s) { return s.process(in, out, last); });
}

int64_t resampler::process(std::span<const int16_t> in, std::span<int16_t> out, bool last) {
  const float_environment environment;
  return live(state_).visit([&](auto& s) { return s.process(in, out, last); });
}

double resampler::delay() const {
  return live(state_).visit([](const auto& s) { return s.delay(); });
}
double resampler::max_delay() const {
  return live(state_).visit([](const auto& s) { return s.max_delay(); });
}
void resampler::reset() {
  const float_environment environment;
  live(state_).visit([](auto& s) { s.reset(); });
}

int64_t resampler::process(std::span<const int32_t> in, std::span<int32_t> out, bool last) {
  const float_environment environment;
  return live(state_).visit([&](auto& s) { return s.process(in, out, last); });
}

int64_t resampler::process(std::span<const double> in, std::span<double> out, bool last) {
  const float_environment environment;
  return live(state_).visit([&](auto& s) { return s.process(in, out, last); });
}

int64_t resampler::clipped() const {
  return live(state_).visit([](const auto& s) { return s.clipped; });
}
bool resampler::finished() const {
  return live(state_).visit([](const auto& s) { return s.finished; });
}

}  // namespace tavori
