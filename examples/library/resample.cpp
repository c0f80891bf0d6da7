// Resampling through libtavori's stream object.
//
//   tavori_resample                                       a generated sine, 48000 -> 24000 Hz
//   tavori_resample IN.wav OUT.wav RATE [n_tap [rolloff [beta]]]
//
// The second form converts a 16-bit PCM WAV file to RATE Hz (1/4, 1/2, 1, 2 or 4 times its
// own), feeding the stream a few thousand frames at a time, as a program that reads a file
// or a device would.
#include <tavori/resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Converts sound through one resampler object, either a sine made in memory or a WAV file read
// whole, and reports what came out. Both paths set up the settings, build the stream from them and
// hand it to stream_through, which feeds it at most this many frames a call and joins the pieces.
// The file path reads 16-bit samples before that and writes them back after it. Failures in
// reading or writing travel as exceptions to main, which turns them into an exit status.
constexpr size_t chunk_frames = 4096;

// The top byte is widened before its shift, because 128 << 24 would not fit an int. Bytes 80 BB 00
// 00 give 0xBB80 = 48000 on a host of either byte order.
uint32_t get_u32le(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get_u16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_u32le(std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i)); }
// Only the low 16 bits are kept, so a sample of -2 goes out as FE FF.
void put_u16le(std::string& s, uint32_t v) { for (int i = 0; i < 2; ++i) s += static_cast<char>(v >> (8 * i)); }

// channels stays 0 until a format chunk is read, and read_wav returns no sound without one.
struct pcm_sound {
  int channels = 0;
  int64_t rate = 0;
  std::vector<int16_t> samples;  // interleaved
};

// The "fmt " and "data" chunks of a RIFF/WAVE file; everything else is skipped, with the pad
// byte after a chunk of odd length.
pcm_sound read_wav(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that could not be opened is caught here; an empty one passes and fails the size test
  // below.
  if (!file.eof() && !file) throw std::runtime_error(std::string(path) + ": cannot be read");
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error(std::string(path) + ": not a WAV file");
  }
  pcm_sound sound;
  bool have_format = false;
  // The condition leaves room for a whole 8-byte chunk header, so the subtraction of 8 below
  // cannot wrap.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const unsigned char* header = bytes.data() + at;
    // A length that claims more than the file holds is cut to the bytes present, so a truncated
    // file still yields its samples.
    const size_t length = std::min<size_t>(get_u32le(header + 4), bytes.size() - at - 8);
    const unsigned char* body = header + 8;
    if (std::memcmp(header, "fmt ", 4) == 0 && length >= 16) {
      // Only format tag 1 passes, so 16-bit sound under the extensible tag is refused too. The bit
      // depth at offset 14 is why the chunk must have 16 bytes.
      if (get_u16le(body) != 1 || get_u16le(body + 14) != 16) throw std::runtime_error(std::string(path) + ": not 16-bit PCM");
      sound.channels = get_u16le(body + 2);
      sound.rate = get_u32le(body + 4);
      have_format = true;
    } else if (std::memcmp(header, "data", 4) == 0 && have_format && sound.channels > 0) {
      // Counts whole frames only: 10 bytes of stereo make 10 / 4 = 2 frames, and the last 2 bytes
      // are dropped.
      const size_t frames = length / (2 * static_cast<size_t>(sound.channels));
      sound.samples.resize(frames * static_cast<size_t>(sound.channels));
      for (size_t i = 0; i < sound.samples.size(); ++i) sound.samples[i] = static_cast<int16_t>(get_u16le(body + 2 * i));
      return sound;
    }
    // A chunk of 7 bytes moves on by 8 + 7 + 1 = 16.
    at += 8 + length + (length & 1);
  }
  // Also reached when the data chunk comes before the format, since its layout was unknown at that
  // point and it was skipped.
  throw std::runtime_error(std::string(path) + ": no format and data chunks");
}

void write_wav(const char* path, const pcm_sound& sound) {
  const auto data_bytes = static_cast<uint32_t>(sound.samples.size() * 2);
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36.
  put_u32le(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32le(out, 16);
  put_u16le(out, 1);
  put_u16le(out, static_cast<uint32_t>(sound.channels));
  put_u32le(out, static_cast<uint32_t>(sound.rate));
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
  put_u32le(out, static_cast<uint32_t>(sound.rate * sound.channels * 2));
  put_u16le(out, static_cast<uint32_t>(sound.channels * 2));
  put_u16le(out, 16);
  out += "data";
  put_u32le(out, data_bytes);
  for (int16_t s : sound.samples) put_u16le(out, static_cast<uint16_t>(s));
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) throw std::runtime_error(std::string(path) + ": cannot be written");
}

// The whole input through the stream, chunk by chunk, and the last call to flush the end.
template <class Sample>
std::vector<Sample> stream_through(tavori::resampler& stream, const std::vector<Sample>& in) {
  const auto channels = static_cast<size_t>(stream.settings().channels);
  const size_t frames = in.size() / channels;
  // Sized for the whole conversion in advance and returned at that size, so the pieces copied
  // below must add up to it.
  std::vector<Sample> out(static_cast<size_t>(stream.output_frames(static_cast<int64_t>(frames))) * channels);
  // Reused by each call, so it has room for the most frames that one full chunk can yield.
  std::vector<Sample> piece(static_cast<size_t>(stream.max_output_frames(chunk_frames)) * channels);
  size_t written = 0;
  for (size_t first = 0;; first += chunk_frames) {
    const size_t count = std::min(chunk_frames, frames - first);
    // 10000 frames go in as 4096, 4096 and 1808, the third marked last. With 8192 the second full
    // chunk is the last, and no empty call follows; empty input makes a single call of no frames,
    // also marked last.
    const bool last = first + count == frames;
    const auto got = static_cast<size_t>(
        stream.process(std::span(in).subspan(first * channels, count * channels), std::span(piece), last));
    // The output position is counted apart from the input's, because the frames a call returns
    // need not match those it took.
    std::copy_n(piece.begin(), got * channels, out.begin() + static_cast<std::ptrdiff_t>(written * channels));
    written += got;
    if (last) break;
  }
  return out;
}

int generated_sine() {
  tavori::resampler_settings settings;
  settings.in_rate = 48000;
  settings.out_rate = 24000;
  settings.channels = 2;
  std::vector<float> in(2 * 48000);
  for (size_t i = 0; i < in.size() / 2; ++i) {
    // One second with the same signal in both channels, 48 frames to a period.
    in[2 * i] = in[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000));
  }
  tavori::resampler stream(settings);
  const std::vector<float> out = stream_through(stream, in);
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  std::printf("tavori %s: a 1 kHz sine, %zu frames at 48000 Hz, became %zu frames at 24000 Hz, peak %.4f "
              "(0.5 in), residual delay %.3f frames\n",
              tavori::version(), in.size() / 2, out.size() / 2, static_cast<double>(peak), stream.residual_delay());
  return 0;
}

int convert_file(int argc, char** argv) {
  pcm_sound sound = read_wav(argv[1]);
  tavori::resampler_settings settings;
  settings.in_rate = sound.rate;
  settings.out_rate = std::atoll(argv[3]);
  settings.channels = sound.channels;
  // The command line's filter, so that the file is the one `tavori` writes.
  settings.quality = tavori::quality::classic;
  // argc counts the program's name, so a fifth argument is n_tap; filter values not given keep the
  // defaults of the settings.
  if (argc > 4) settings.classic.n_tap = std::atoi(argv[4]);
  if (argc > 5) settings.classic.rolloff = std::atof(argv[5]);
  if (argc > 6) settings.classic.beta = std::atof(argv[6]);
  tavori::resampler stream(settings);
  // Taken now, because the next line replaces the input samples with the output.
  const size_t in_frames = sound.samples.size() / static_cast<size_t>(sound.channels);
  sound.samples = stream_through(stream, sound.samples);
  // write_wav builds the header from this field, so the new rate must be set before the call.
  sound.rate = settings.out_rate;
  write_wav(argv[2], sound);
  std::printf("%s: %zu frames at %lld Hz became %zu frames at %lld Hz in %s (n_tap %d, rolloff %g, beta %g), "
              "%lld samples clipped\n",
              argv[1], in_frames, static_cast<long long>(settings.in_rate),
              sound.samples.size() / static_cast<size_t>(sound.channels), static_cast<long long>(settings.out_rate),
              argv[2], settings.classic.n_tap, settings.classic.rolloff, settings.classic.beta, static_cast<long long>(stream.clipped()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 1) return generated_sine();
    // One or two arguments fall through to the usage text and status 2, which keeps misuse apart
    // from a failed conversion's 1.
    if (argc >= 4) return convert_file(argc, argv);
    std::fprintf(stderr, "usage: %s [IN.wav OUT.wav RATE [n_tap [rolloff [beta]]]]\n", argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
}
