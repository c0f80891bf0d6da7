// The presets against the peers: ten minutes of white noise in memory, stereo and mono, over
// ten rate pairs, each converter given the whole buffer in one call. tavori's one-shot at
// medium, high and very_high on one thread and on every processor allowed; libsoxr's
// soxr_oneshot at MQ and HQ in single precision and VHQ in double, no dither, one thread;
// libsamplerate's src_simple at its best and medium sinc; and, where they were found at
// build time, FFmpeg's swresample at its default and with its soxr engine, speexdsp at
// quality 10 and zita-resampler with its longest filter. Every converter of one thread runs
// pinned to the first processor allowed; tavori on all of them gets the whole set. Every
// figure is the median of the rounds, the contenders taking turns in an order that turns
// each round, so the ratios within one run are of the same conditions.
//
// Beside each tavori row: the plan's products per input sample (per frame and channel, as
// the planner counts them), the rate of products that the measured throughput means, and
// that rate over the core's peak of separate vector multiplies and adds (mul_add_peak.h,
// as the kernel benchmark measures it); and for the peer nearest to the preset, the share
// of the peak the plan would need to run at the peer's throughput, the target that follows
// from it and whether it is met.
#include "library_compare_presets.h"

#include <pthread.h>
#include <samplerate.h>
#include <sched.h>
#include <soxr.h>
#include <tavori/resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "conversion_stages.h"
#include "mul_add_peak.h"

#if defined(TAVORI_BENCH_SWRESAMPLE)
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#endif
#if defined(TAVORI_BENCH_SPEEXDSP)
#include <speex/speex_resampler.h>
#endif
#if defined(TAVORI_BENCH_ZITA)
#include <zita-resampler/resampler.h>
#endif

namespace tavori_bench {
namespace {

struct rate_pair {
  int64_t in_rate, out_rate;
};
// Reduced by their greatest common divisor the pairs range from 1/2 for 44100 -> 22050, through
// 160/147 for 44100 -> 48000, to 16000/16001 for the last, whose rates share no factor.
const rate_pair pairs[] = {{44100, 48000}, {48000, 44100}, {48000, 16000}, {44100, 16000}, {96000, 44100},
                           {8000, 16000},  {16000, 48000}, {44100, 22050}, {22050, 44100}, {16001, 16000}};

// ---- Processors ----

std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> list;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) list.push_back(cpu);
    }
  }
  // The one-thread runs take the front of this list, so it must hold at least one entry even when
  // the mask could not be read.
  if (list.empty()) list.push_back(0);
  return list;
}

// Sets the mask of the calling thread, and it stays until the next call. Threads started
// afterwards inherit it, which is how a converter that starts its own threads is held to the same
// set.
void run_on(const std::vector<int>& processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : processors) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::string processor_name() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  std::string name = "unknown processor", family, model;
  // A flag is needed because name begins with a fallback text, so being empty cannot tell whether
  // the line was found, as it does for family and model.
  bool named = false;
  while (std::getline(info, line)) {
    const auto value = [&line] {
      const size_t colon = line.find(':');
      return colon == std::string::npos ? std::string() : line.substr(line.find_first_not_of(' ', colon + 1));
    };
    if (!named && line.rfind("model name", 0) == 0) {
      name = value();
      named = true;
    } else if (family.empty() && line.rfind("cpu family", 0) == 0) {
      family = value();
    } else if (model.empty() && line.rfind("model\t", 0) == 0) {
      // The tab in the prefix matters: the "model name" lines of the further processors fall
      // through to this test once the name is set, and must not be taken for the model number.
      model = value();
    }
  }
  return name + (family.empty() ? "" : ", family " + family + " model " + model);
}

// ---- The peak ----

double peak_of_one(const peak_loop& loop) {
  // One attempt times 400 x 65536 = 26,214,400 rounds in a single stretch, so the two clock
  // readings weigh next to nothing. The rate is that count times the loop's mul_adds_per_round,
  // over the seconds.
  constexpr int64_t rounds = 1 << 16;
  constexpr int calls = 400;
  double best = 0;
  // Interruptions can only lower a rate, so the best attempt is kept and not the mean.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < calls; ++c) loop.rounds(rounds);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(calls) * rounds * loop.mul_adds_per_round / seconds);
  }
  return best;
}

// name stays null and the rates stay 0 when there is no vector loop for this processor;
// compare_presets tests name before it prints or merges peaks.
struct peaks {
  double one = 0, all = 0;                // single precision, mul-adds a second
  double one_double = 0, all_double = 0;  // double precision
  const char* name = nullptr;
};

// One thread pinned to each processor, all started together; the sum of their own rates.
double peak_of_all(const peak_loop& loop, const std::vector<int>& processors) {
  // Sized before the threads start, so each can write its own element without a lock and no
  // element moves.
  std::vector<double> rates(processors.size());
  // The count must equal the number of threads started below, or arrive_and_wait would not release
  // them together.
  std::latch start(static_cast<std::ptrdiff_t>(processors.size()));
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < processors.size(); ++i) {
    threads.emplace_back([&, i] {
      // Pinning comes before the latch, so that moving to the processor is over when the measuring
      // starts.
      run_on({processors[i]});
      start.arrive_and_wait();
      rates[i] = peak_of_one(loop);
    });
  }
  // Destroying a jthread joins it. This has to happen before the sum, since the threads write to
  // rates and use the latch by reference.
  threads.clear();
  return std::accumulate(rates.begin(), rates.end(), 0.0);
}

// Measures both precisions on one processor, then on all at once. The calling thread is pinned for
// the first part and has the whole set again on return, except that without a vector loop it
// returns early and leaves the mask as it was.
peaks measure_peaks(const std::vector<int>& one, const std::vector<int>& all) {
  peaks p;
  const peak_loop single = widest_peak_loop(false), twice = widest_peak_loop(true);
  if (single.rounds == nullptr) return p;
  p.name = single.name;
  run_on(one);
  p.one = peak_of_one(single);
  p.one_double = peak_of_one(twice);
  run_on(all);
  p.all = peak_of_all(single, all);
  p.all_double = peak_of_all(twice, all);
  return p;
}

// ---- The sound and the contenders ----

struct sound {
  size_t in_frames = 0;       // of each input, stereo and mono
  std::vector<float> in;      // stereo noise; its first in_frames values are the mono input
  std::vector<double> in_double;
  // The contenders write over these same buffers in turn, the double one for double precision.
  // They are sized once per rate pair for stereo, and mono uses the front part.
  std::vector<float> out;
  std::vector<double> out_double;
};

// One conversion to time. The sound is borrowed and must outlive the job; jobs for stereo and mono
// point to the same one.
struct job {
  rate_pair pair;
  int channels;
  sound* s;
  size_t in_values() const { return s->in_frames * static_cast<size_t>(channels); }
  // The whole output, floor(n × out / in + 1/2) frames, as tavori makes it.
  size_t out_frames() const {
    // Numerator and denominator are doubled so that the added half stays in whole numbers: 100
    // frames from 44100 to 48000 give (9,600,000 + 44,100) / 88,200 = 109.34, so 109 frames. The
    // 128-bit product leaves room for long inputs.
    return static_cast<size_t>((static_cast<tavori::int128>(s->in_frames) * pair.out_rate * 2 + pair.in_rate) /
                               (2 * pair.in_rate));
  }
  // Room for converters that make a few frames more.
  size_t out_room_frames() const { return s->out.size() / static_cast<size_t>(channels); }
};

// Ends the whole process, so callers go on only after a success and a failed conversion never
// enters the medians.
[[noreturn]] void fail(const char* who, const std::string& what) {
  std::fprintf(stderr, "library_compare: %s: %s\n", who, what.c_str());
  std::exit(1);
}

// ---- tavori ----

tavori::resampler_settings settings_of(const job& j, tavori::quality q) {
  tavori::resampler_settings s;
  s.in_rate = j.pair.in_rate;
  s.out_rate = j.pair.out_rate;
  s.channels = j.channels;
  s.quality = q;
  return s;
}

// The output span has exactly the length of out_frames(), not the larger room some peers are
// given. A thread count of 0 is what the runs on all processors pass.
void tavori_single(const job& j, tavori::quality q, int threads) {
  tavori::resample(settings_of(j, q), std::span<const float>(j.s->in.data(), j.in_values()),
                   std::span<float>(j.s->out.data(), j.out_frames() * static_cast<size_t>(j.channels)), threads);
}

// very_high computes in double precision and takes double samples. Until the library has
// both, its columns stay empty: these find out at compile time whether the double one-shot
// exists, and very_high_taken() at run time whether the preset is taken.
template <class Settings>
concept double_oneshot = requires(const Settings& s, std::span<const double> in, std::span<double> out) {
  // Only checked for whether it compiles; the call is never made here.
  tavori::resample(s, in, out, 1);
};

// A template so that the branch not chosen is dropped without being compiled for these settings;
// in an ordinary function the double call would have to exist. Returns false, with the output
// untouched, when it does not.
template <class Settings>
bool tavori_double(const job& j, const Settings& settings, int threads) {
  if constexpr (double_oneshot<Settings>) {
    tavori::resample(settings, std::span<const double>(j.s->in_double.data(), j.in_values()),
                     std::span<double>(j.s->out_double.data(), j.out_frames() * static_cast<size_t>(j.channels)),
                     threads);
    return true;
  } else {
    return false;
  }
}

// Decides once, before any timing, whether the very_high rows exist. It needs both the double
// one-shot and a constructor that accepts the preset.
bool very_high_taken() {
  if (!double_oneshot<tavori::resampler_settings>) return false;
  tavori::resampler_settings s;
  s.in_rate = 44100;
  s.out_rate = 48000;
  s.quality = tavori::quality::very_high;
  try {
    // The object itself is not used: whether its constructor throws is the answer. Only
    // setting_error counts as a refusal; another exception passes through to the caller.
    tavori::resampler probe(s);
    return true;
  } catch (const tavori::setting_error&) {
    return false;
  }
}

// The plan's products per input sample; none where the planner has no such preset.
template <class Kind>
std::optional<double> products_per_input(tavori::quality q, int64_t up, int64_t down) {
  // The caller passes up and down in lowest terms, such as 160 and 147 for 44100 -> 48000. An
  // empty result becomes dashes in the table.
  switch (q) {
    case tavori::quality::medium:
      return tavori::lay_out_preset(Kind::medium, up, down).products_per_input();
    case tavori::quality::high:
      return tavori::lay_out_preset(Kind::high, up, down).products_per_input();
    case tavori::quality::very_high:
      // Kind is a template parameter so that a missing very_high enumerator makes this test false
      // instead of stopping the build.
      if constexpr (requires { Kind::very_high; }) {
        return tavori::lay_out_preset(Kind::very_high, up, down).products_per_input();
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// ---- The peers ----

void soxr_run(const job& j, unsigned long recipe, bool double_precision) {
  // Input and output use the same interleaved sample type, so the timing includes no change of
  // precision at the caller's side.
  const soxr_datatype_t type = double_precision ? SOXR_FLOAT64_I : SOXR_FLOAT32_I;
  soxr_io_spec_t io = soxr_io_spec(type, type);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  // The cast gives both arms a common type; a pointer to double and a pointer to float have none.
  const void* in = double_precision ? static_cast<const void*>(j.s->in_double.data()) : j.s->in.data();
  void* out = double_precision ? static_cast<void*>(j.s->out_double.data()) : j.s->out.data();
  size_t done_in = 0, done_out = 0;
  const soxr_error_t error =
      soxr_oneshot(static_cast<double>(j.pair.in_rate), static_cast<double>(j.pair.out_rate),
                   static_cast<unsigned>(j.channels), in, j.s->in_frames, &done_in, out, j.out_frames(), &done_out, &io,
                   &quality, &runtime);
  // soxr reports an error as a text and success as null, so the pointer serves as both test and
  // message.
  if (error != nullptr) fail("soxr", error);
}

void samplerate_run(const job& j, int converter_type) {
  SRC_DATA data{};
  data.data_in = j.s->in.data();
  data.data_out = j.s->out.data();
  data.input_frames = static_cast<long>(j.s->in_frames);
  // This is the capacity of the buffer in frames, not the length wanted, so the converter may make
  // somewhat more than out_frames().
  data.output_frames = static_cast<long>(j.out_room_frames());
  data.src_ratio = static_cast<double>(j.pair.out_rate) / static_cast<double>(j.pair.in_rate);
  const int error = src_simple(&data, converter_type, j.channels);
  if (error != 0) fail("libsamplerate", src_strerror(error));
}

#if defined(TAVORI_BENCH_SWRESAMPLE)
// The whole input in one call, then the flush.
void swresample_run(const job& j, bool soxr_engine) {
  // One layout serves both sides, so the channels are not mixed. Setting up the context and
  // freeing it are part of the timed run.
  AVChannelLayout layout;
  av_channel_layout_default(&layout, j.channels);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(j.pair.out_rate), &layout,
                          AV_SAMPLE_FMT_FLT, static_cast<int>(j.pair.in_rate), 0, nullptr) < 0) {
    fail("swresample", "swr_alloc_set_opts2 failed");
  }
  // The engine has to be chosen between allocation and swr_init, which sets the context up from
  // its options.
  if (soxr_engine) av_opt_set_int(swr, "resampler", SWR_ENGINE_SOXR, 0);
  if (swr_init(swr) < 0) fail("swresample", "swr_init failed");
  const auto* in = reinterpret_cast<const uint8_t*>(j.s->in.data());
  auto* out = reinterpret_cast<uint8_t*>(j.s->out.data());
  const int room = static_cast<int>(j.out_room_frames());
  // The sample format is packed, with all channels in one plane, so a single pointer each way is
  // enough. The result is the number of frames made per channel.
  const int made = swr_convert(swr, &out, room, &in, static_cast<int>(j.s->in_frames));
  if (made < 0) fail("swresample", "swr_convert failed");
  // Continues right behind the frames already written: 1000 stereo frames are 1000 x 2 x 4 = 8000
  // bytes.
  uint8_t* rest = out + static_cast<size_t>(made) * static_cast<size_t>(j.channels) * sizeof(float);
  // A null input asks for the frames still held back in the converter; the room left is smaller by
  // what the first call made.
  if (swr_convert(swr, &rest, room - made, nullptr, 0) < 0) fail("swresample", "the flush failed");
  swr_free(&swr);
  av_channel_layout_uninit(&layout);
}
#endif

#if defined(TAVORI_BENCH_SPEEXDSP)
void speex_run(const job& j) {
  int error = 0;
  SpeexResamplerState* state =
      speex_resampler_init(static_cast<spx_uint32_t>(j.channels), static_cast<spx_uint32_t>(j.pair.in_rate),
                           static_cast<spx_uint32_t>(j.pair.out_rate), 10, &error);
  if (state == nullptr) fail("speexdsp", speex_resampler_strerror(error));
  // Both counts are variables because the call takes their addresses: they go in as the frames
  // available and come back as the frames used and made.
  spx_uint32_t in_frames = static_cast<spx_uint32_t>(j.s->in_frames);
  spx_uint32_t out_frames = static_cast<spx_uint32_t>(j.out_room_frames());
  error = speex_resampler_process_interleaved_float(state, j.s->in.data(), &in_frames, j.s->out.data(), &out_frames);
  // The outcome is already held in error, so the state can be freed before it is examined.
  speex_resampler_destroy(state);
  if (error != RESAMPLER_ERR_SUCCESS) fail("speexdsp", speex_resampler_strerror(error));
}
#endif

#if defined(TAVORI_BENCH_ZITA)
constexpr unsigned zita_half_length = 96;  // its longest filter

// A nonzero answer from setup means the ratio is refused. Asking first lets the rounds skip the
// pair, where zita_run would end the program.
bool zita_takes(const rate_pair& p) {
  Resampler probe;
  return probe.setup(static_cast<unsigned>(p.in_rate), static_cast<unsigned>(p.out_rate), 1, zita_half_length) == 0;
}

void zita_run(const job& j) {
  Resampler zita;
  if (zita.setup(static_cast<unsigned>(j.pair.in_rate), static_cast<unsigned>(j.pair.out_rate),
                 static_cast<unsigned>(j.channels), zita_half_length) != 0) {
    fail("zita-resampler", "setup refused the ratio");
  }
  // process() works from these public members and stops when either count runs out. The output
  // room exceeds what the ratio calls for, so it is the input that ends the run.
  zita.inp_count = static_cast<unsigned>(j.s->in_frames);
  zita.inp_data = j.s->in.data();
  zita.out_count = static_cast<unsigned>(j.out_room_frames());
  zita.out_data = j.s->out.data();
  zita.process();
}
#endif

// The name is also a key: index_of looks it up, --without matches its beginning, and a name
// starting with "tavori" is kept out of the peer columns.
struct contender {
  std::string name;
  bool all_processors = false;
  std::function<bool(const rate_pair&)> takes;  // empty: every pair
  std::function<void(const job&)> run;
};

// Times the whole run, including any setup and teardown the converter does in it. The processor
// mask is set before this is called, outside the clock.
double seconds_of(const contender& c, const job& j) {
  const auto start = std::chrono::steady_clock::now();
  c.run(j);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. It must not be given an empty list. Five times
// give the third; four, such as 1, 2, 3 and 6, give (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char* quality_name(tavori::quality q) {
  switch (q) {
    case tavori::quality::medium:
      return "medium";
    case tavori::quality::high:
      return "high";
    case tavori::quality::very_high:
      return "very_high";
    default:
      return "classic";
  }
}

// A preset, the peer nearest to it, and the targets against that peer: `fast` where the
// plan needs less than half the core's peak at the peer's throughput, `slow` elsewhere.
struct preset_target {
  tavori::quality quality;
  // Must match the name given to add_peer exactly. If --without removed that peer, the last three
  // columns of the table show dashes.
  const char* nearest;
  double fast, slow;
  bool double_precision;
};
const preset_target targets[] = {{tavori::quality::medium, "soxr MQ", 1.5, 1.0, false},
                                 {tavori::quality::high, "soxr HQ", 1.5, 1.0, false},
                                 {tavori::quality::very_high, "soxr VHQ", 1.2, 0.8, true}};
// These two goals are only printed beside the worst ratios; no code compares against them.
constexpr double against_best_target = 20;  // libsamplerate best, always
constexpr double all_threads_target = 8;    // all threads over one, with 15 processors

// Used both to register a contender and to find it again, so the two always agree, as in "tavori
// high 1" and "tavori high all".
std::string tavori_name(tavori::quality q, bool all) {
  return std::string("tavori ") + quality_name(q) + (all ? " all" : " 1");
}

}  // namespace

// Builds the list of contenders, times each on every pair it takes, then prints the tables.
// Results go to standard output as Markdown and progress to standard error. A missed target does
// not change the return value; a converter that reports an error ends the program through fail().
// Expects at least one round and a positive length.
int compare_presets(const preset_run_options& options) {
  const std::vector<int> all = allowed_processors();
  const std::vector<int> one = {all.front()};
  const bool very_high = very_high_taken();

  std::vector<contender> contenders;
  for (const preset_target& t : targets) {
    if (t.quality == tavori::quality::very_high && !very_high) continue;
    for (const bool on_all : {false, true}) {
      const int threads = on_all ? 0 : 1;
      contender c{tavori_name(t.quality, on_all), on_all, {}, {}};
      if (t.double_precision) {
        c.run = [threads, q = t.quality](const job& j) {
          if (!tavori_double(j, settings_of(j, q), threads)) fail("tavori", "no double one-shot");
        };
      } else {
        c.run = [threads, q = t.quality](const job& j) { tavori_single(j, q, threads); };
      }
      contenders.push_back(std::move(c));
    }
  }
  // Peers are registered for one processor. Without a takes function the stored one is empty,
  // which means that the peer is run on every pair.
  const auto add_peer = [&contenders](std::string name, std::function<void(const job&)> run,
                                      std::function<bool(const rate_pair&)> takes = nullptr) {
    contenders.push_back({std::move(name), false, std::move(takes), std::move(run)});
  };
  add_peer("soxr MQ", [](const job& j) { soxr_run(j, SOXR_MQ, false); });
  add_peer("soxr HQ", [](const job& j) { soxr_run(j, SOXR_HQ, false); });
  add_peer("soxr VHQ", [](const job& j) { soxr_run(j, SOXR_VHQ, true); });
  add_peer("SRC best", [](const job& j) { samplerate_run(j, SRC_SINC_BEST_QUALITY); });
  add_peer("SRC medium", [](const job& j) { samplerate_run(j, SRC_SINC_MEDIUM_QUALITY); });
#if defined(TAVORI_BENCH_SWRESAMPLE)
  add_peer("swr", [](const job& j) { swresample_run(j, false); });
  add_peer("swr soxr", [](const job& j) { swresample_run(j, true); });
#endif
#if defined(TAVORI_BENCH_SPEEXDSP)
  add_peer("speex 10", speex_run);
#endif
#if defined(TAVORI_BENCH_ZITA)
  add_peer("zita 96", zita_run, zita_takes);
#endif
  // Only the beginning of a name counts: "soxr" removes "soxr MQ" but not "swr soxr". This must
  // come before the timing and before index_of is used, because results are tied to positions in
  // this list.
  std::erase_if(contenders, [&options](const contender& c) {
    return std::any_of(options.without.begin(), options.without.end(),
                       [&c](const std::string& prefix) { return c.name.rfind(prefix, 0) == 0; });
  });
  const auto index_of = [&contenders](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < contenders.size(); ++i) {
      if (contenders[i].name == name) return i;
    }
    return std::nullopt;
  };

  peaks peak = measure_peaks(one, all);
  std::printf("Processor: %s; %zu processors allowed, one-thread runs on processor %d. tavori %s, libsoxr %s, "
              "libsamplerate %s",
              processor_name().c_str(), all.size(), one.front(), tavori::version(), soxr_version(), src_get_version());
#if defined(TAVORI_BENCH_SWRESAMPLE)
  // The version is packed a byte per part, so 0x010203 prints as 1.2.3.
  const unsigned swr_version = swresample_version();
  std::printf(", libswresample %u.%u.%u", swr_version >> 16, (swr_version >> 8) & 0xff, swr_version & 0xff);
#endif
#if defined(TAVORI_BENCH_ZITA)
  std::printf(", zita-resampler %d.%d", zita_resampler_major_version(), zita_resampler_minor_version());
#endif
  std::printf(".\n");
  if (peak.name != nullptr) {
    std::printf("Peak of %s: %.1f G multiply-adds/s on one core, %.1f G on all %zu; in double precision %.1f G and "
                "%.1f G.\n",
                peak.name, peak.one / 1e9, peak.all / 1e9, all.size(), peak.one_double / 1e9, peak.all_double / 1e9);
  }
  if (!very_high) std::printf("very_high: not taken by this build of the library; its rows are left out.\n");
  std::printf("%g s of white noise in memory per row, the whole buffer in one call; the median of %d round%s; M input "
              "samples (frames x channels) a second.\n",
              options.seconds, options.rounds, options.rounds == 1 ? "" : "s");

  // The seconds stand in the order of contenders, so one index serves both.
  struct row {
    rate_pair pair;
    int channels;
    std::vector<double> seconds;  // NaN where the contender does not take the pair
    double samples;               // input samples, frames x channels
  };
  std::vector<row> rows;
  // One generator with a fixed seed runs through all pairs, so the same options give the same
  // noise in each run of the program.
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::fprintf(stderr, "%-16s %s\n", "pair", "median seconds of each contender");
  for (const rate_pair& p : pairs) {
    sound s;
    s.in_frames = static_cast<size_t>(options.seconds * static_cast<double>(p.in_rate));
    s.in.resize(s.in_frames * 2);
    for (float& v : s.in) v = value(generator);
    s.in_double.assign(s.in.begin(), s.in.end());
    // Room for stereo with 8192 frames to spare. For 600 s from 44100 to 48000 that is (28,800,000
    // + 8192) x 2 = 57,616,384 values. The temporary job only lends its length calculation.
    const size_t room = (job{p, 2, &s}.out_frames() + 8192) * 2;
    // Touched once, so that no converter pays for the first use of the pages.
    s.out.assign(room, 0.0f);
    s.out_double.assign(room, 0.0);
    for (const int channels : {2, 1}) {
      const job j{p, channels, &s};
      std::vector<std::vector<double>> times(contenders.size());
      for (int r = 0; r < options.rounds; ++r) {
        for (size_t k = 0; k < contenders.size(); ++k) {
          // In round 0 contender 0 goes first; in round 1 contender 1 does and contender 0 goes
          // last.
          const size_t c = (k + static_cast<size_t>(r)) % contenders.size();
          if (contenders[c].takes && !contenders[c].takes(p)) continue;
          // Set anew before each run, because the contender before may have left the other mask.
          run_on(contenders[c].all_processors ? all : one);
          times[c].push_back(seconds_of(contenders[c], j));
        }
      }
      row result{p, channels, {}, static_cast<double>(s.in_frames) * channels};
      // A contender that skipped the pair has no times. The NaN carries through rate_of and is
      // printed as a dash in the tables.
      for (const auto& t : times) result.seconds.push_back(t.empty() ? NAN : median(t));
      std::fprintf(stderr, "%6lld -> %-6lld %s", static_cast<long long>(p.in_rate), static_cast<long long>(p.out_rate),
                   channels == 2 ? "stereo" : "mono  ");
      for (size_t c = 0; c < contenders.size(); ++c) std::fprintf(stderr, " %s %.3f;", contenders[c].name.c_str(), result.seconds[c]);
      std::fprintf(stderr, "\n");
      rows.push_back(std::move(result));
    }
  }
  // The last contender may have left this thread pinned to one processor, and measure_peaks
  // restores the mask only if it finds a loop.
  run_on(all);
  // Measured again after the rounds: on a shared machine the core's clock moves, and the
  // higher of the two is the peak.
  const peaks after = measure_peaks(one, all);
  if (peak.name != nullptr) {
    std::printf("Peak measured again after the rounds: %.1f G on one core, %.1f G on all; in double precision %.1f G "
                "and %.1f G. The higher of each pair is used below.\n",
                after.one / 1e9, after.all / 1e9, after.one_double / 1e9, after.all_double / 1e9);
    peak.one = std::max(peak.one, after.one);
    peak.all = std::max(peak.all, after.all);
    peak.one_double = std::max(peak.one_double, after.one_double);
    peak.all_double = std::max(peak.all_double, after.all_double);
  }

  // Millions of input samples a second: 600 s of stereo at 44100 Hz is 52,920,000 samples, so 2 s
  // of work gives 26.46.
  const auto rate_of = [](const row& r, size_t c) { return r.samples / r.seconds[c] / 1e6; };
  const auto pair_text = [](const row& r) {
    // The bar inside the text makes it fill two table columns, pair and sound.
    return std::to_string(r.pair.in_rate) + " -> " + std::to_string(r.pair.out_rate) + " | " +
           (r.channels == 2 ? "stereo" : "mono");
  };
  const auto print_rate = [](double rate) {
    if (std::isnan(rate)) {
      std::printf(" - |");
    } else {
      std::printf(" %.1f |", rate);
    }
  };

  std::printf("\nM input samples a second (\"1\": one thread; \"all\": %zu):\n\n| pair | sound |", all.size());
  for (const contender& c : contenders) std::printf(" %s |", c.name.c_str());
  std::printf("\n|---|---|");
  for (size_t c = 0; c < contenders.size(); ++c) std::printf("---:|");
  std::printf("\n");
  for (const row& r : rows) {
    std::printf("| %s |", pair_text(r).c_str());
    for (size_t c = 0; c < contenders.size(); ++c) print_rate(rate_of(r, c));
    std::printf("\n");
  }

  for (const preset_target& t : targets) {
    const auto one_thread = index_of(tavori_name(t.quality, false));
    const auto all_threads = index_of(tavori_name(t.quality, true));
    // Without its one-thread run a preset has nothing to compare, so its section is left out. The
    // run on all processors may be missing on its own and is tested separately.
    if (!one_thread) continue;
    const auto nearest = index_of(t.nearest);
    const auto best = index_of("SRC best");
    const double core_peak = t.double_precision ? peak.one_double : peak.one;
    std::printf("\ntavori %s on one thread: its throughput over each peer's; the plan's products per input sample "
                "(%s precision), the products a second they come to and their share of one core's peak "
                "(%.1f G); and against %s: the share of the peak the plan needs at that peer's throughput, the "
                "target that follows (%.1fx below half the peak, %.1fx above) and whether it is met. Also all "
                "threads over one (target %.0fx with 15 processors) and over libsamplerate best (target %.0fx).\n\n",
                quality_name(t.quality), t.double_precision ? "double" : "single", core_peak / 1e9, t.nearest, t.fast,
                t.slow, all_threads_target, against_best_target);
    std::printf("| pair | sound | M/s 1 | M/s all | all/1 | products/sample | G products/s | of peak |");
    // Keeps the peers' positions so that the header and each row list them in the same order.
    std::vector<size_t> peers;
    for (size_t c = 0; c < contenders.size(); ++c) {
      if (contenders[c].name.rfind("tavori", 0) != 0) {
        peers.push_back(c);
        std::printf(" /%s |", contenders[c].name.c_str());
      }
    }
    std::printf(" plan at %s's rate, of peak | target | met |\n|---|---|", t.nearest);
    // Six fixed columns after pair and sound, one for each peer, and three for the target; this
    // must follow any change to the header.
    for (size_t k = 0; k < 6 + peers.size() + 3; ++k) std::printf("---:|");
    std::printf("\n");
    for (const row& r : rows) {
      // The planner is given the ratio in lowest terms, so both rates are divided by their common
      // factor.
      const int64_t common = std::gcd(r.pair.in_rate, r.pair.out_rate);
      const std::optional<double> products =
          products_per_input<tavori::preset_kind>(t.quality, r.pair.out_rate / common, r.pair.in_rate / common);
      const double rate = rate_of(r, *one_thread);
      const double rate_all = all_threads ? rate_of(r, *all_threads) : NAN;
      std::printf("| %s |", pair_text(r).c_str());
      print_rate(rate);
      print_rate(rate_all);
      std::printf(" %.1f |", rate_all / rate);
      if (products) {
        // The rate is in millions, so dividing by 1e3 gives G products and multiplying by 1e6
        // gives products a second. With 100 products per sample at 50 M samples/s that is 5.0 G,
        // or 0.25 of a 20 G peak.
        std::printf(" %.0f | %.1f | %.2f |", *products, *products * rate / 1e3, *products * rate * 1e6 / core_peak);
      } else {
        std::printf(" - | - | - |");
      }
      for (size_t c : peers) {
        const double ratio = rate / rate_of(r, c);
        if (std::isnan(ratio)) {
          std::printf(" - |");
        } else {
          std::printf(" %.2f |", ratio);
        }
      }
      if (nearest && products) {
        // The load this plan would put on the core at the peer's speed. With 100 products per
        // sample and a 20 G peak, a peer at 80 M samples/s needs 0.40 and sets the fast target;
        // one at 120 M needs 0.60 and sets the slow one.
        const double needed = *products * rate_of(r, *nearest) * 1e6 / core_peak;
        const double target = needed < 0.5 ? t.fast : t.slow;
        const double ratio = rate / rate_of(r, *nearest);
        std::printf(" %.2f | %.1f | %s |", needed, target, ratio >= target ? "yes" : "no");
      } else {
        std::printf(" - | - | - |");
      }
      std::printf("\n");
    }
    if (best) {
      // The lowest ratio over all pairs and both sounds is reported, so a single slow row decides
      // the figure.
      double worst = INFINITY;
      for (const row& r : rows) worst = std::min(worst, rate_of(r, *one_thread) / rate_of(r, *best));
      std::printf("\nAgainst SRC best: at least %.1fx (target %.0fx).", worst, against_best_target);
    }
    if (all_threads) {
      double worst = INFINITY;
      for (const row& r : rows) worst = std::min(worst, rate_of(r, *all_threads) / rate_of(r, *one_thread));
      std::printf(" All threads over one: at least %.1fx on %zu processors (target %.0fx with 15).", worst, all.size(),
                  all_threads_target);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace tavori_bench
