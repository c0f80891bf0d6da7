// The formats beyond the WAV family: FLAC through libFLAC (files and pipes, with its channel
// mask and Vorbis comments), MP3 in through libmpg123, and AIFF, AIFF-C, Ogg Vorbis, Opus,
// MP3 out and the rest libsndfile reads through libsndfile. Decoders give samples at the 16-bit scale the conversion computes at;
// encoders take integers of the output's width, or floats for the lossy formats. Both work
// on byte streams the caller supplies, so that the output file keeps its own guarantees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavori {

enum class coded_format { flac, aiff, aifc, ogg_vorbis, opus, mp3, other };

// The six tags carried between formats, by these names: title, artist, album, date, comment
// and track.
using tag_list = std::vector<std::pair<std::string, std::string>>;
inline constexpr const char* carried_tags[] = {"title", "artist", "album", "date", "comment", "track"};

// What the first bytes say: FLAC for "fLaC", libsndfile's for FORM, OggS, ID3, an MPEG frame
// sync or anything else libsndfile may know; nullopt for the WAV family's RIFF, RIFX, RF64
// and Wave64 starts.
std::optional<coded_format> coded_format_of_start(const unsigned char* start, size_t got);

// The format's name for people ("FLAC", "Ogg Vorbis"), "this format" for other.
const char* coded_format_name(coded_format format);
bool is_lossy(coded_format format);

// Why something cannot be decoded or encoded, in plain words; the caller names the file.
struct codec_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct coded_description {
  coded_format format = coded_format::other;
  std::string format_name;  // "FLAC", "AIFF", "AIFF-C", "Ogg Vorbis", "Opus", "MP3", libsndfile's name
  int channels = 0;
  int64_t rate = 0;
  int bits = 0;           // the stored width of the samples, 0 where they are coded lossily
  bool floating = false;  // float samples stored (AIFF-C, CAF and the like)
  uint32_t channel_mask = 0;  // the speakers, 0 where the file states none and has no default
  bool length_known = false;
  int64_t frames = 0;  // when length_known
  tag_list tags;
};

// The bytes of the input. A source that cannot seek is read once, in order.
class byte_source {
 public:
  virtual ~byte_source() = default;
  virtual size_t read(void* bytes, size_t count) = 0;  // fewer only at the end
  virtual bool seekable() const = 0;
  virtual bool seek(int64_t offset) = 0;  // from the start; false where it cannot
  virtual int64_t tell() const = 0;
  virtual int64_t length() const = 0;  // -1 where not known
};

class sound_decoder {
 public:
  virtual ~sound_decoder() = default;
  const coded_description& description() const { return description_; }
  // Interleaved at the 16-bit scale; fewer frames than asked only at the end of the sound.
  // Throws codec_error for a stream that breaks off or contradicts its header.
  virtual size_t read(double* out, size_t frames) = 0;

 protected:
  coded_description description_;
};

// FLAC from any source: a pipe is read in order.
std::unique_ptr<sound_decoder> open_flac_decoder(byte_source& source);
// MPEG audio (MP3) from a seekable source, through libmpg123, quietly.
std::unique_ptr<sound_decoder> open_mp3_decoder(byte_source& source);
// The rest from a seekable source, `told` by its first bytes (AIFF-C from AIFF); throws
// codec_error for what libsndfile does not read.
std::unique_ptr<sound_decoder> open_sndfile_decoder(byte_source& source, coded_format told);

// The bytes of the output. Writes are at the position; a sink that cannot seek takes them in
// order only.
class byte_sink {
 public:
  virtual ~byte_sink() = default;
  virtual void write(const void* bytes, size_t count) = 0;
  virtual bool seekable() const = 0;
  virtual bool seek(int64_t offset) = 0;  // from the start, within what is written
  virtual int64_t tell() const = 0;
  virtual int64_t length() const = 0;
};

struct coded_encoding {
  coded_format format = coded_format::flac;
  int channels = 0;
  int64_t rate = 0;
  int bits = 16;  // of FLAC and AIFF: 16 or 24 into FLAC, 8 to 32 into AIFF
  uint32_t channel_mask = 0;
  int64_t frames = -1;  // the frames to come where known, for the headers that state them
  tag_list tags;
};

// Why the output format cannot hold the sound ("FLAC holds 1 to 8 channels"), or empty. The
// caller refuses before the output is opened.
std::string encoding_refusal(const coded_encoding& encoding, bool into_pipe);

// The encoder's setting, as the manual states it.
class sound_encoder {
 public:
  virtual ~sound_encoder() = default;
  // Integer samples of `bits` (FLAC, AIFF), interleaved.
  virtual void write_integers(const int32_t* samples, size_t frames) = 0;
  // Samples of full scale ±1 (the lossy formats).
  virtual void write_floats(const float* samples, size_t frames) = 0;
  // Ends the stream and writes what its headers want at the end. Throws codec_error.
  virtual void finish() = 0;
};

std::unique_ptr<sound_encoder> open_encoder(const coded_encoding& encoding, byte_sink& sink);

// The channel mask FLAC implies for 1 to 8 channels where it states none.
uint32_t flac_default_channel_mask(int channels);

}  // namespace tavori
