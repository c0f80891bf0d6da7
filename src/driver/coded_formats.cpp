// FLAC through libFLAC's stream coder and the other formats through libsndfile's virtual I/O,
// on the caller's byte streams. A failure inside a callback is kept and thrown once the
// library has returned, never through its C frames.
#include "coded_formats.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace tavori {

// Judges a sound by its first `got` bytes. nullopt stands both for too short a start and for the
// WAV family, which this code leaves to another reader. The answer is a first guess, not a
// verdict: sndfile_decoder sets the final format from what libsndfile finds in the file.
std::optional<coded_format> coded_format_of_start(const unsigned char* start, size_t got) {
  const auto starts = [&](const char* magic) {
    const size_t n = std::strlen(magic);
    return got >= n && std::memcmp(start, magic, n) == 0;
  };
  // Too short for any format's start: the WAV family's reader says why.
  if (got < 4) return std::nullopt;
  if (starts("RIFF") || starts("RIFX") || starts("RF64") || starts("riff")) return std::nullopt;
  if (starts("fLaC")) return coded_format::flac;
  // The form type follows the 4-byte id and the 4-byte size, so 12 bytes are needed to see it.
  // With fewer, the file counts as plain AIFF.
  if (starts("FORM")) return got >= 12 && std::memcmp(start + 8, "AIFC", 4) == 0 ? coded_format::aifc : coded_format::aiff;
  if (starts("OggS")) return coded_format::ogg_vorbis;  // or Opus: libsndfile tells
  // MPEG audio starts with an ID3v2 tag or directly with a frame, whose first eleven bits are set.
  // FF FB passes, since 0xFB & 0xE0 is 0xE0; FF 1B does not, since 0x1B & 0xE0 is 0.
  if (starts("ID3") || (got >= 2 && start[0] == 0xFF && (start[1] & 0xE0) == 0xE0)) return coded_format::mp3;
  return coded_format::other;
}

// There is no default case, so a compiler that checks switches over enums can point out a new
// format without a name. `other` falls out of the switch to a phrase that still fits into a
// sentence.
const char* coded_format_name(coded_format format) {
  switch (format) {
    case coded_format::flac: return "FLAC";
    case coded_format::aiff: return "AIFF";
    case coded_format::aifc: return "AIFF-C";
    case coded_format::ogg_vorbis: return "Ogg Vorbis";
    case coded_format::opus: return "Opus";
    case coded_format::mp3: return "MP3";
    case coded_format::other: break;
  }
  return "this format";
}

bool is_lossy(coded_format format) {
  return format == coded_format::ogg_vorbis || format == coded_format::opus || format == coded_format::mp3;
}

// Used in both directions: flac_decoder assumes this mask when the file states none, and
// flac_encoder writes a mask comment only when the mask differs from it. Both must use the same
// table, or a layout would change on the way through FLAC. Six channels give masks[5], 0x3F, with
// six bits set; a count outside 1 to 8 gives 0, no layout.
uint32_t flac_default_channel_mask(int channels) {
  // FLAC's assignment: mono, stereo, 3.0, quad, 5.0, 5.1, 6.1 (back centre, sides), 7.1.
  static constexpr uint32_t masks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
  return channels >= 1 && channels <= 8 ? masks[channels - 1] : 0;
}

namespace {

// A library's handle, freed by its own call, also when a constructor throws.
template <class T, auto release>
struct handle_deleter {
  // unique_ptr does not call its deleter on a null handle, so `release` need not cope with one.
  void operator()(T* handle) const { release(handle); }
};
// The releasing function is part of the type, so the deleter holds no state and each handle type
// is tied to the right call at compile time.
template <class T, auto release>
using owned = std::unique_ptr<T, handle_deleter<T, release>>;

// Drops the result of sf_close, which suits cleanup. sndfile_encoder::finish closes the file
// itself, because there the result tells whether the output is complete.
void close_sndfile(SNDFILE* file) { sf_close(file); }
// Closing ends the use of the stream; deleting frees the handle. Both are needed, in this order.
void close_mpg123(mpg123_handle* handle) {
  mpg123_close(handle);
  mpg123_delete(handle);
}

constexpr const char channel_mask_comment[] = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";
// libFLAC's default level, as the flac tool uses it.
constexpr unsigned flac_compression_level = 5;

// Vorbis comment names of the carried tags; DESCRIPTION is read as a comment too.
const char* vorbis_name(const std::string& tag) {
  if (tag == "title") return "TITLE";
  if (tag == "artist") return "ARTIST";
  if (tag == "album") return "ALBUM";
  if (tag == "date") return "DATE";
  if (tag == "comment") return "COMMENT";
  if (tag == "track") return "TRACKNUMBER";
  // flac_encoder skips a tag without a name here. metadata_callback, however, compares a
  // std::string with this result, which must not be null there, so a tag added to carried_tags
  // needs a line above as well.
  return nullptr;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// unaltered. Vorbis comment names are compared without regard to case, hence the need for it.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// The readers ask this before adding a tag, which makes the first value found for a key the one
// that stays.
bool has_tag(const tag_list& tags, const std::string& key) {
  return std::any_of(tags.begin(), tags.end(), [&](const auto& tag) { return tag.first == key; });
}

// A mask as the flac tool writes it ("0x060F"), or decimal.
std::optional<uint32_t> parse_mask(const std::string& text) {
  // "0x" alone is not taken as hexadecimal: its size is 2, so it is read as decimal and refused at
  // the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Eight hexadecimal or ten decimal digits are enough for 32 bits. The limit also keeps the
  // 64-bit sum below from overflowing before it is compared with the largest mask.
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // For "0x060F" the value runs 0, 6, 96, 1551, which is 0x60F.
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
  }
  // Ten decimal digits can still pass 32 bits: 4294967296 is refused here, 4294967295 is accepted.
  if (value > 0xFFFFFFFF) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// ---- FLAC in ----

class flac_decoder final : public sound_decoder {
 public:
  // Reads the metadata at once, so that description_ is complete when the constructor returns;
  // samples are decoded later, in read(). libFLAC keeps `this` as its callback data, so the object
  // must stay at its address, and `source` must outlive it.
  explicit flac_decoder(byte_source& source) : source_(source), decoder_(FLAC__stream_decoder_new()) {
    if (decoder_ == nullptr) throw std::bad_alloc();
    // Must be set before the stream is initialised. The signature is compared only when
    // finish_stream() ends the decoding, so a mismatch shows after the last samples have been
    // decoded.
    FLAC__stream_decoder_set_md5_checking(decoder_.get(), true);
    // libFLAC reports only STREAMINFO by default; without this call the tags and the channel mask
    // would not reach metadata_callback.
    FLAC__stream_decoder_set_metadata_respond(decoder_.get(), FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (FLAC__stream_decoder_init_stream(decoder_.get(), read_callback, nullptr, nullptr, nullptr, eof_callback,
                                         write_callback, metadata_callback, error_callback,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      throw codec_error("libFLAC's decoder could not be started");
    }
    description_.format = coded_format::flac;
    description_.format_name = "FLAC";
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get())) fail_from_state();
    // A callback may have kept an error although the call itself succeeded, for instance after a
    // lost sync that libFLAC got over.
    settle();
    if (!streaminfo_seen_) throw codec_error("a FLAC stream without its STREAMINFO block");
    if (description_.rate <= 0) throw codec_error("a FLAC stream of a rate of 0 Hz");
    // Decided only after the metadata has been read, since the channel count and a mask comment
    // arrive in separate blocks. A flag is used, not a test for 0, so that a mask of 0 stated by
    // the file is kept.
    if (!has_mask_) description_.channel_mask = flac_default_channel_mask(description_.channels);
  }

  // Decodes whole FLAC frames into pending_ until it holds enough for the request, then copies out
  // what was asked for. The rest waits for the next call. Fewer frames than asked for, down to 0,
  // come back only once the stream has ended.
  size_t read(double* out, size_t frames) override {
    const auto channels = static_cast<size_t>(description_.channels);
    while (pending_.size() - taken_ < frames * channels && !ended_) {
      // Samples already given out are dropped before more are decoded, so the buffer stays near
      // the size of one request plus one FLAC frame. This is done only when a refill is needed,
      // which spares small reads from moving the remainder each time.
      if (taken_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken_));
        taken_ = 0;
      }
      if (!FLAC__stream_decoder_process_single(decoder_.get())) fail_from_state();
      settle();
      // The end has to be noticed here, since process_single reports success at the end of the
      // stream too; without this the loop would not finish.
      if (FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) finish_stream();
    }
    const size_t given = std::min(frames, (pending_.size() - taken_) / channels);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), given * channels, out);
    taken_ += given * channels;
    return given;
  }

 private:
  // Called by libFLAC with the room in `buffer` as *bytes, which is replaced by the number of
  // bytes delivered. An exception must not cross the C frames, so it is kept in failure_ and the
  // decoder is told to abort; settle() throws it afterwards.
  static FLAC__StreamDecoderReadStatus read_callback(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                     void* data) {
    auto& self = *static_cast<flac_decoder*>(data);
    try {
      *bytes = self.source_.read(buffer, *bytes);
    } catch (...) {
      self.failure_ = std::current_exception();
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    if (*bytes == 0) {
      // Remembered for eof_callback, which has no other way to know that the source has run out.
      self.source_ended_ = true;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__bool eof_callback(const FLAC__StreamDecoder*, void* data) {
    return static_cast<flac_decoder*>(data)->source_ended_;
  }

  // Fills description_ from the blocks. STREAMINFO comes first in a FLAC stream, and the frames
  // that follow are checked against what is stored here.
  static void metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
    auto& self = *static_cast<flac_decoder*>(data);
    coded_description& d = self.description_;
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
      const FLAC__StreamMetadata_StreamInfo& info = block->data.stream_info;
      self.streaminfo_seen_ = true;
      d.channels = static_cast<int>(info.channels);
      d.rate = info.sample_rate;
      d.bits = static_cast<int>(info.bits_per_sample);
      // A total of 0 is how FLAC states that the length is unknown, as in a stream encoded into a
      // pipe.
      d.length_known = info.total_samples != 0;
      d.frames = static_cast<int64_t>(info.total_samples);
      // Brings each width to the scale of 16-bit samples, on which full scale is 32768. A 24-bit
      // stream is halved eight times, a factor of 1/256; an 8-bit one is doubled eight times, a
      // factor of 256. At 16 bits neither loop runs. Powers of two keep the products exact in a
      // double.
      self.scale_ = 1.0;
      for (int b = d.bits; b > 16; --b) self.scale_ /= 2;
      for (int b = d.bits; b < 16; ++b) self.scale_ *= 2;
    } else if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
      const FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
      for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
        const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
        // Built from the stated length, since the entry is a counted run of bytes.
        const std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = upper(text.substr(0, equals));
        const std::string value = text.substr(equals + 1);
        if (name == channel_mask_comment) {
          // A mask that cannot be parsed is ignored, and the default for the channel count
          // applies. Either way the comment is not carried on as a tag.
          if (const auto mask = parse_mask(value)) {
            d.channel_mask = *mask;
            self.has_mask_ = true;
          }
          continue;
        }
        for (const char* tag : carried_tags) {
          const bool matches = name == vorbis_name(tag) || (name == "DESCRIPTION" && std::string(tag) == "comment");
          // The first of several equal names wins, so a second ARTIST is dropped. COMMENT and
          // DESCRIPTION share one key, and whichever comes first fills it.
          if (matches && !has_tag(d.tags, tag)) d.tags.emplace_back(tag, value);
        }
      }
    }
  }

  // Receives one decoded FLAC frame, a separate array for each channel, and appends it to pending_
  // interleaved and scaled.
  static FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                       const FLAC__int32* const channel_data[], void* data) {
    auto& self = *static_cast<flac_decoder*>(data);
    const coded_description& d = self.description_;
    const FLAC__FrameHeader& header = frame->header;
    // The whole stream is read with one channel count and one scale. A frame with another count
    // would shift the channels against each other in pending_, and one with another width would
    // come out at the wrong level, so the decoding stops.
    if (static_cast<int>(header.channels) != d.channels || static_cast<int>(header.bits_per_sample) != d.bits ||
        (header.sample_rate != 0 && header.sample_rate != d.rate)) {
      self.reason_ = "a FLAC frame of " + std::to_string(header.channels) + " channels, " +
                     std::to_string(header.bits_per_sample) + " bits, " + std::to_string(header.sample_rate) +
                     " Hz where STREAMINFO states " + std::to_string(d.channels) + ", " + std::to_string(d.bits) +
                     " and " + std::to_string(d.rate);
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    try {
      // Two channels of 4096 samples add 8192 values, in the order left, right, left, right.
      const size_t at = self.pending_.size();
      self.pending_.resize(at + header.blocksize * header.channels);
      double* out = self.pending_.data() + at;
      for (unsigned i = 0; i < header.blocksize; ++i) {
        for (unsigned c = 0; c < header.channels; ++c) *out++ = channel_data[c][i] * self.scale_;
      }
    } catch (...) {
      self.failure_ = std::current_exception();
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Counted in frames, not in single values, to be compared with the total of STREAMINFO in
    // finish_stream().
    self.decoded_ += header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void error_callback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
    auto& self = *static_cast<flac_decoder*>(data);
    // The first reason is kept, as later errors are often only its consequences. libFLAC itself
    // would go on after these errors; a text in reason_ makes the next settle() end the reading.
    if (!self.reason_.empty()) return;
    switch (status) {
      case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: self.reason_ = "a damaged FLAC stream (lost sync)"; break;
      case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: self.reason_ = "a damaged FLAC frame header"; break;
      case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: self.reason_ = "a FLAC frame fails its CRC"; break;
      default: self.reason_ = "a damaged FLAC stream"; break;
    }
  }

  // What a callback kept is thrown here, after libFLAC has returned.
  void settle() {
    // The exception of the source goes before any text, because it is the cause of what libFLAC
    // reports after it. exchange clears failure_, so it is thrown once; reason_ stays, so a
    // damaged stream fails again at the next settle().
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (!reason_.empty()) throw codec_error(reason_);
  }

  // For a call that libFLAC itself reports as failed. A kept failure explains more than the
  // decoder's state, so settle() comes first and the state is asked only if nothing was kept.
  [[noreturn]] void fail_from_state() {
    settle();
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_.get());
    if (state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    throw codec_error(state == FLAC__STREAM_DECODER_END_OF_STREAM ? "the FLAC stream ends inside its metadata"
                                                                  : "a damaged FLAC stream");
  }

  // Checks the whole stream once its end is reached. ended_ is set first, so that a read() after a
  // failure here does not decode again.
  void finish_stream() {
    ended_ = true;
    const bool signature_holds = FLAC__stream_decoder_finish(decoder_.get());
    settle();
    // Tested before the signature: a stream that breaks off also fails its MD5 check, and the two
    // counts say more about what happened.
    if (description_.length_known && decoded_ != static_cast<uint64_t>(description_.frames)) {
      throw codec_error("the FLAC stream holds " + std::to_string(decoded_) + " frames where its STREAMINFO states " +
                        std::to_string(description_.frames));
    }
    if (!signature_holds) throw codec_error("the FLAC samples do not match the MD5 signature of its STREAMINFO");
  }

  byte_source& source_;
  owned<FLAC__StreamDecoder, FLAC__stream_decoder_delete> decoder_;
  // Interleaved samples on the 16-bit scale. Those before taken_ have been given out; those from
  // taken_ on are still owed to the reader.
  std::vector<double> pending_;
  size_t taken_ = 0;
  double scale_ = 1.0;
  uint64_t decoded_ = 0;
  bool streaminfo_seen_ = false;
  bool has_mask_ = false;
  bool source_ended_ = false;
  bool ended_ = false;
  std::string reason_;
  std::exception_ptr failure_;
};

// ---- FLAC out ----

class flac_encoder final : public sound_encoder {
 public:
  // Sets up the encoder, attaches the comments and starts the stream. Settings and metadata must
  // be in place before the init call, since libFLAC refuses changes afterwards. As in the decoder,
  // `this` is kept as callback data.
  flac_encoder(const coded_encoding& encoding, byte_sink& sink)
      : sink_(sink), encoder_(FLAC__stream_encoder_new()) {
    if (encoder_ == nullptr) throw std::bad_alloc();
    const auto rate = static_cast<uint32_t>(encoding.rate);
    FLAC__stream_encoder_set_channels(encoder_.get(), static_cast<uint32_t>(encoding.channels));
    FLAC__stream_encoder_set_bits_per_sample(encoder_.get(), static_cast<uint32_t>(encoding.bits));
    FLAC__stream_encoder_set_sample_rate(encoder_.get(), rate);
    FLAC__stream_encoder_set_compression_level(encoder_.get(), flac_compression_level);
    // The streamable subset requires that a frame header can state the rate by itself. For other
    // rates the restriction is lifted, because with it the init call would refuse the stream.
    FLAC__stream_encoder_set_streamable_subset(encoder_.get(), FLAC__format_sample_rate_is_subset(rate));
    comments_.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
    if (comments_ == nullptr) throw std::bad_alloc();
    for (const auto& [tag, value] : encoding.tags) {
      if (const char* name = vorbis_name(tag)) add_comment(name, value);
    }
    // A comment is needed only for a layout that a reader would not assume. Stereo with mask 0x3
    // writes none; seven channels with 0x60F differ from the default 0x70F and write "0x060F". A
    // mask of 0 states no layout.
    if (encoding.channel_mask != 0 && encoding.channel_mask != flac_default_channel_mask(encoding.channels)) {
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%04X", encoding.channel_mask);
      add_comment(channel_mask_comment, mask);
    }
    FLAC__StreamMetadata* blocks[] = {comments_.get()};
    FLAC__stream_encoder_set_metadata(encoder_.get(), blocks, 1);
    // With seeking, libFLAC goes back at the end and completes STREAMINFO with the length and the
    // signature. Without it, as in a pipe, those fields stay as first written. The seek and tell
    // callbacks must be given together or not at all.
    const bool seekable = sink_.seekable();
    if (FLAC__stream_encoder_init_stream(encoder_.get(), write_callback, seekable ? seek_callback : nullptr,
                                         seekable ? tell_callback : nullptr, nullptr,
                                         this) != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      // The init call already writes the start of the stream, so the sink may have failed here;
      // its own exception then goes before the encoder's state.
      settle();
      throw codec_error(std::string("libFLAC's encoder refused the stream: ") +
                        FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder_.get())]);
    }
    settle();
  }

  // Takes interleaved samples at the encoding's own width, right-aligned in 32 bits. `frames`
  // counts samples per channel.
  void write_integers(const int32_t* samples, size_t frames) override {
    if (frames == 0) return;
    if (!FLAC__stream_encoder_process_interleaved(encoder_.get(), samples, static_cast<uint32_t>(frames))) fail();
  }
  void write_floats(const float*, size_t) override { throw codec_error("FLAC takes integer samples"); }
  // Writes out what libFLAC still buffers and, on a seekable sink, the final STREAMINFO. The
  // output is complete only after this has returned without throwing.
  void finish() override {
    if (!FLAC__stream_encoder_finish(encoder_.get())) fail();
    settle();
  }

 private:
  // The entry is allocated by the first call and handed over by the second: with false for copy,
  // the comment block takes the entry's memory as its own, so nothing is freed here.
  void add_comment(const char* name, const std::string& value) {
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value.c_str()) ||
        !FLAC__metadata_object_vorbiscomment_append_comment(comments_.get(), entry, false)) {
      return;  // a text that is not UTF-8 is left out
    }
  }

  static FLAC__StreamEncoderWriteStatus write_callback(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                       size_t bytes, uint32_t, uint32_t, void* data) {
    auto& self = *static_cast<flac_encoder*>(data);
    try {
      // The sink's exceptions are kept in the same way as the source's in the decoder, and thrown
      // by settle() or fail() once libFLAC has returned.
      self.sink_.write(buffer, bytes);
    } catch (...) {
      self.failure_ = std::current_exception();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static FLAC__StreamEncoderSeekStatus seek_callback(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
    auto& self = *static_cast<flac_encoder*>(data);
    return self.sink_.seek(static_cast<int64_t>(offset)) ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                                         : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  }
  static FLAC__StreamEncoderTellStatus tell_callback(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
    *offset = static_cast<FLAC__uint64>(static_cast<flac_encoder*>(data)->sink_.tell());
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

  void settle() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  [[noreturn]] void fail() {
    // If the sink failed, the encoder's state says only that a callback gave an error, so the kept
    // exception is thrown instead.
    settle();
    throw codec_error(std::string("libFLAC's encoder failed: ") +
                      FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder_.get())]);
  }

  byte_sink& sink_;
  owned<FLAC__StreamEncoder, FLAC__stream_encoder_delete> encoder_;
  // Deleted after the encoder, which points at it.
  owned<FLAC__StreamMetadata, FLAC__metadata_object_delete> comments_;
  std::exception_ptr failure_;
};

// ---- MPEG audio in ----

// Through libmpg123 itself, which libsndfile also uses, so that its notes of damaged frames
// can be kept quiet: nothing here prints.
class mp3_decoder final : public sound_decoder {
 public:
  // Opens the stream, fixes its format, measures its length and collects the tags, all before the
  // first read(). libmpg123 keeps the address of `source`, which must outlive the decoder.
  explicit mp3_decoder(byte_source& source) : handle_(mpg123_new(nullptr, nullptr)) {
    if (handle_ == nullptr) throw std::bad_alloc();
    // Gapless decoding cuts the padding an encoder added at both ends, where the file states it.
    // Float output avoids rounding and clipping to 16 bits.
    mpg123_param(handle_.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0);
    // Without automatic resampling, samples arrive at the rate of the file itself.
    mpg123_param(handle_.get(), MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0);
    // Empties the list of accepted formats; the loop then allows each rate libmpg123 knows, mono
    // or stereo, in 32-bit float only.
    mpg123_format_none(handle_.get());
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i) mpg123_format(handle_.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_replace_reader_handle(handle_.get(), read_callback, seek_callback, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle_.get(), &source) != MPG123_OK) {
      fail("libmpg123 could not open the stream");
    }
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle_.get(), &rate, &channels, &encoding) != MPG123_OK) fail("not an MPEG audio stream");
    if (encoding != MPG123_ENC_FLOAT_32) fail("libmpg123 gives no float samples");
    // From here on only the format just found is accepted, so that libmpg123 cannot switch to
    // another rate or channel count in the middle of the stream unnoticed.
    mpg123_format_none(handle_.get());
    mpg123_format(handle_.get(), rate, channels, encoding);
    coded_description& d = description_;
    mpg123_frameinfo info{};
    mpg123_info(handle_.get(), &info);
    d.format = coded_format::mp3;
    d.format_name = info.layer == 3 ? "MP3" : "MPEG layer " + std::to_string(info.layer);
    d.channels = channels;
    d.rate = rate;
    // Goes through the whole stream to count its frames exactly, as an MPEG file need not state
    // its length. If the scan fails, the length stays unknown and the sound can still be read.
    if (mpg123_scan(handle_.get()) == MPG123_OK) {
      const off_t length = mpg123_length(handle_.get());
      d.length_known = length >= 0;
      d.frames = d.length_known ? static_cast<int64_t>(length) : 0;
    }
    read_tags();
  }

  // Gathers up to `frames` frames, refilling pending_ each time it is used up. A read that brings
  // no samples but no error either just goes round the loop again.
  size_t read(double* out, size_t frames) override {
    const auto channels = static_cast<size_t>(description_.channels);
    size_t given = 0;
    while (given < frames && !ended_) {
      if (taken_ == pending_.size()) {
        // Room for 16384 floats, which is 8192 stereo frames; the second resize shrinks it to what
        // was actually decoded.
        pending_.resize(16384);
        size_t bytes = 0;
        const int status = mpg123_read(handle_.get(), pending_.data(), pending_.size() * sizeof(float), &bytes);
        pending_.resize(bytes / sizeof(float));
        taken_ = 0;
        if (status == MPG123_DONE) ended_ = true;
        if (status == MPG123_NEW_FORMAT) fail("an MPEG stream whose rate or channels change");
        if (status != MPG123_OK && status != MPG123_DONE) fail(mpg123_strerror(handle_.get()));
      }
      // Counted in single values, not frames: with 100 stereo frames still wanted and 150 values
      // left, 150 are taken and `given` grows by 75.
      const size_t take = std::min((frames - given) * channels, pending_.size() - taken_);
      // libmpg123's floats have full scale at 1.0; the factor brings them to the 16-bit scale of
      // the other decoders. Values past full scale are kept as they are.
      for (size_t i = 0; i < take; ++i) out[given * channels + i] = pending_[taken_ + i] * 32768.0;
      taken_ += take;
      given += take / channels;
    }
    return given;
  }

 private:
  static mpg123_ssize_t read_callback(void* data, void* bytes, size_t count) {
    try {
      return static_cast<mpg123_ssize_t>(static_cast<byte_source*>(data)->read(bytes, count));
    } catch (...) {
      // -1 is the reader's way to report an error to libmpg123; the exception ends here, as it
      // must not pass through C frames.
      return -1;
    }
  }
  static off_t seek_callback(void* data, off_t offset, int whence) {
    auto& source = *static_cast<byte_source*>(data);
    // The source seeks only to absolute positions, so the offset is added to the current position
    // or the length. At position 100, an offset of -20 from SEEK_CUR seeks to 80. A negative
    // length means it is unknown, and seeking from the end is then refused.
    const int64_t base = whence == SEEK_CUR ? source.tell() : whence == SEEK_END ? source.length() : 0;
    if (base < 0 || !source.seek(base + offset)) return -1;
    return static_cast<off_t>(source.tell());
  }

  [[noreturn]] void fail(const std::string& reason) { throw codec_error(reason); }

  static std::string text_of(const mpg123_string* text) {
    if (text == nullptr || text->p == nullptr || text->fill == 0) return {};
    // `fill` counts the closing zero byte as well, so strnlen finds the real end of the text, and
    // cannot run past the buffer if that byte is missing.
    return std::string(text->p, strnlen(text->p, text->fill));
  }
  static std::string fixed_text(const char* text, size_t size) {
    // ID3v1 fields have a fixed size and no closing zero when full, so the search stops at `size`.
    // Shorter texts may be padded with spaces, which are removed.
    std::string value(text, strnlen(text, size));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }

  // ID3v2 is read before ID3v1, and `add` keeps the first value that is not empty. The short fixed
  // fields of ID3v1 thus only fill gaps. The texts belong to the handle and are copied into
  // description_.
  void read_tags() {
    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;
    if ((mpg123_meta_check(handle_.get()) & MPG123_ID3) == 0 || mpg123_id3(handle_.get(), &v1, &v2) != MPG123_OK) return;
    tag_list& tags = description_.tags;
    const auto add = [&tags](const char* tag, const std::string& value) {
      if (!value.empty() && !has_tag(tags, tag)) tags.emplace_back(tag, value);
    };
    if (v2 != nullptr) {
      add("title", text_of(v2->title));
      add("artist", text_of(v2->artist));
      add("album", text_of(v2->album));
      add("date", text_of(v2->year));
      add("comment", text_of(v2->comment));
      for (size_t i = 0; i < v2->texts; ++i) {
        const char* id = v2->text[i].id;
        // Frame ids are four characters without a closing zero, hence memcmp and not a string
        // comparison.
        if (std::memcmp(id, "TRCK", 4) == 0) add("track", text_of(&v2->text[i].text));
        // ID3v2.4's recording time, where 2.3 had its year.
        if (std::memcmp(id, "TDRC", 4) == 0) add("date", text_of(&v2->text[i].text));
      }
    }
    if (v1 != nullptr) {
      add("title", fixed_text(v1->title, sizeof v1->title));
      add("artist", fixed_text(v1->artist, sizeof v1->artist));
      add("album", fixed_text(v1->album, sizeof v1->album));
      add("date", fixed_text(v1->year, sizeof v1->year));
      add("comment", fixed_text(v1->comment, sizeof v1->comment));
      // ID3v1.1 keeps the track in the comment's last byte.
      if (v1->comment[28] == 0 && v1->comment[29] != 0) add("track", std::to_string(static_cast<unsigned char>(v1->comment[29])));
    }
  }

  owned<mpg123_handle, close_mpg123> handle_;
  std::vector<float> pending_;
  size_t taken_ = 0;
  bool ended_ = false;
};

// ---- libsndfile ----

constexpr struct {
  // Pairs libsndfile's string ids with the tag keys used here; the decoder and the encoder both
  // walk this table, so an entry added to it works in both directions.
  int id;
  const char* tag;
} sndfile_tags[] = {{SF_STR_TITLE, "title"}, {SF_STR_ARTIST, "artist"}, {SF_STR_ALBUM, "album"},
                    {SF_STR_DATE, "date"},   {SF_STR_COMMENT, "comment"}, {SF_STR_TRACKNUMBER, "track"}};

// libsndfile's text without its closing full stop, which the reason line does not want.
std::string sndfile_reason(const char* text) {
  std::string reason = text != nullptr ? text : "libsndfile failed";
  while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  // The first letter is lowered because the text follows a colon, but not when a second capital
  // shows an acronym: "Bad file." becomes "bad file", while "RIFF header" stays.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && (reason.size() < 2 || reason[1] < 'A' || reason[1] > 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return "libsndfile: " + reason;
}

sf_count_t source_length(void* data) { return static_cast<byte_source*>(data)->length(); }
// Positions are worked out as in mp3_decoder's seek_callback; libsndfile expects the new position
// back, or -1 on failure.
sf_count_t source_seek(sf_count_t offset, int whence, void* data) {
  auto& source = *static_cast<byte_source*>(data);
  const int64_t base = whence == SEEK_CUR ? source.tell() : whence == SEEK_END ? source.length() : 0;
  if (base < 0 || !source.seek(base + offset)) return -1;
  return source.tell();
}
sf_count_t source_read(void* bytes, sf_count_t count, void* data) {
  return static_cast<sf_count_t>(static_cast<byte_source*>(data)->read(bytes, static_cast<size_t>(count)));
}
// The table of virtual I/O functions has a place for writing; the decoder opens its file for
// reading only, so this reports that nothing was written.
sf_count_t source_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t source_tell(void* data) { return static_cast<byte_source*>(data)->tell(); }

// libsndfile reads an AIFF whose chunks claim more than the file holds as far as the bytes
// go; such a file is refused here, as a FLAC stream that breaks off is.
void check_aiff_chunks(byte_source& source) {
  const int64_t length = source.length();
  unsigned char form[12];
  // Without a known length there is nothing to compare the stated sizes with, and a start this
  // short is left for libsndfile to judge.
  if (length < 0 || !source.seek(0) || source.read(form, sizeof form) != sizeof form) return;
  // AIFF sizes are big-endian. The bytes are widened to 64 bits before the shift, so a size above
  // 0x7FFFFFFF stays positive.
  const auto size_at = [](const unsigned char* p) {
    return static_cast<int64_t>(p[0]) << 24 | static_cast<int64_t>(p[1]) << 16 | static_cast<int64_t>(p[2]) << 8 | p[3];
  };
  const int64_t form_size = size_at(form + 4);
  // The stated size leaves out the 8 bytes of id and size. A file of 100 bytes may state up to 92;
  // 93 is refused.
  if (form_size > length - 8) {
    throw codec_error("its FORM chunk states " + std::to_string(form_size) + " bytes; the file holds " +
                      std::to_string(length - 8) + " after it");
  }
  // Walks from chunk to chunk after the 12-byte form header, reading only their 8-byte headers.
  // Fewer than 8 bytes left over at the end are not taken for a chunk.
  for (int64_t at = 12; at + 8 <= length;) {
    unsigned char chunk[8];
    if (!source.seek(at) || source.read(chunk, sizeof chunk) != sizeof chunk) break;
    const int64_t size = size_at(chunk + 4);
    // Compared with the bytes left rather than by adding the size to `at`, and before the pad byte
    // is counted, so a last chunk of odd size without its pad byte passes.
    if (size > length - at - 8) {
      std::string id(reinterpret_cast<const char*>(chunk), 4);
      // The id comes from the file and goes into a message, so bytes that are not printable ASCII
      // are shown as question marks.
      for (char& c : id) c = c >= 0x20 && c < 0x7F ? c : '?';
      throw codec_error("a chunk \"" + id + "\" of " + std::to_string(size) + " bytes; the file holds " +
                        std::to_string(length - at - 8) + " after its header");
    }
    // Chunks start at even offsets: an odd size is followed by one pad byte that the size does not
    // count. A size of 5 and one of 6 both move on by 14.
    at += 8 + size + (size & 1);
  }
  // The same source is handed to libsndfile next, so the walk leaves it at the start.
  source.seek(0);
}

class sndfile_decoder final : public sound_decoder {
 public:
  // Opens the file through the source_ functions, then translates libsndfile's description. `told`
  // is the guess from the first bytes; it decides about the chunk check and tells AIFF-C from
  // AIFF, for which libsndfile has one major format.
  sndfile_decoder(byte_source& source, coded_format told) {
    if (told == coded_format::aiff || told == coded_format::aifc) check_aiff_chunks(source);
    SF_VIRTUAL_IO io{source_length, source_seek, source_read, source_write, source_tell};
    SF_INFO info{};
    file_.reset(sf_open_virtual(&io, SFM_READ, &info, &source));
    if (file_ == nullptr) {
      // A failed open leaves no handle to ask, so the error is fetched with a null one, as
      // libsndfile provides for.
      const int error = sf_error(nullptr);
      throw codec_error(error == SF_ERR_UNRECOGNISED_FORMAT
                            ? "not a sound file tavori reads (WAV, RF64, W64, FLAC, AIFF, Ogg, MP3, or another "
                              "format libsndfile knows)"
                            : sndfile_reason(sf_error_number(error)));
    }
    coded_description& d = description_;
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    if (info.samplerate <= 0) throw codec_error("a rate of " + std::to_string(info.samplerate) + " Hz");
    if (info.channels <= 0 || info.channels > 64) {
      throw codec_error(std::to_string(info.channels) + " channels; tavori converts 1 to 64");
    }
    d.channels = info.channels;
    d.rate = info.samplerate;
    // libsndfile gives SF_COUNT_MAX as the frame count when it cannot tell the length.
    d.length_known = info.frames >= 0 && info.frames != SF_COUNT_MAX;
    d.frames = d.length_known ? info.frames : 0;
    if (major == SF_FORMAT_AIFF) {
      d.format = told == coded_format::aifc ? coded_format::aifc : coded_format::aiff;
      d.format_name = d.format == coded_format::aifc ? "AIFF-C" : "AIFF";
    } else if (major == SF_FORMAT_OGG && sub == SF_FORMAT_OPUS) {
      d.format = coded_format::opus;
      d.format_name = "Opus";
    } else if (major == SF_FORMAT_OGG && sub == SF_FORMAT_VORBIS) {
      d.format = coded_format::ogg_vorbis;
      d.format_name = "Ogg Vorbis";
    } else if (major == SF_FORMAT_MPEG && sub == SF_FORMAT_MPEG_LAYER_III) {
      d.format = coded_format::mp3;
      d.format_name = "MP3";
    } else {
      SF_FORMAT_INFO format_info{};
      format_info.format = major;
      d.format = coded_format::other;
      d.format_name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &format_info, sizeof format_info) == 0 &&
                              format_info.name != nullptr
                          ? format_info.name
                          : "a format of libsndfile";
    }
    switch (sub) {
      case SF_FORMAT_PCM_S8:
      case SF_FORMAT_PCM_U8: d.bits = 8; break;
      case SF_FORMAT_PCM_16: d.bits = 16; break;
      case SF_FORMAT_PCM_24: d.bits = 24; break;
      case SF_FORMAT_PCM_32: d.bits = 32; break;
      case SF_FORMAT_FLOAT: d.bits = 32, d.floating = true; break;
      case SF_FORMAT_DOUBLE: d.bits = 64, d.floating = true; break;
      // Codings without a sample width, such as Vorbis or MP3, leave bits at 0 and are read as
      // floating point.
      default: break;
    }
    // Chooses the path in read(): plain PCM goes through ints, float files and compressed codings
    // through doubles.
    integers_ = d.bits != 0 && !d.floating;
    for (const auto& [id, tag] : sndfile_tags) {
      if (const char* text = sf_get_string(file_.get(), id); text != nullptr && *text != '\0') d.tags.emplace_back(tag, text);
    }
    // Float samples as they are stored, never scaled to fit.
    sf_command(file_.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  }

  // Both paths end on the 16-bit scale. The result may be less than `frames`, and 0 at the end of
  // the sound.
  size_t read(double* out, size_t frames) override {
    const auto channels = static_cast<size_t>(description_.channels);
    size_t got = 0;
    if (integers_) {
      // As the high bits of an int, which holds every width exactly.
      ints_.resize(frames * channels);
      got = static_cast<size_t>(sf_readf_int(file_.get(), ints_.data(), static_cast<sf_count_t>(frames)));
      // libsndfile puts a narrower sample into the top bits of the int. A 16-bit 1 arrives as
      // 65536 and becomes 1.0; a 24-bit 1 arrives as 256 and becomes 1/256, which a double holds
      // exactly.
      for (size_t i = 0; i < got * channels; ++i) out[i] = ints_[i] / 65536.0;
    } else {
      got = static_cast<size_t>(sf_readf_double(file_.get(), out, static_cast<sf_count_t>(frames)));
      for (size_t i = 0; i < got * channels; ++i) out[i] *= 32768.0;
    }
    // A short count alone may be the normal end of the sound, so the error state is what tells a
    // failure.
    if (sf_error(file_.get()) != SF_ERR_NO_ERROR) throw codec_error(sndfile_reason(sf_strerror(file_.get())));
    return got;
  }

 private:
  owned<SNDFILE, close_sndfile> file_;
  bool integers_ = false;
  std::vector<int> ints_;
};

// What the sink_ functions get as their user data: the sink and the exception it threw, kept until
// libsndfile has returned.
struct sink_io {
  byte_sink* sink;
  std::exception_ptr failure;
};

sf_count_t sink_length(void* data) { return static_cast<sink_io*>(data)->sink->length(); }
sf_count_t sink_seek(sf_count_t offset, int whence, void* data) {
  byte_sink& sink = *static_cast<sink_io*>(data)->sink;
  const int64_t base = whence == SEEK_CUR ? sink.tell() : whence == SEEK_END ? sink.length() : 0;
  if (!sink.seek(base + offset)) return -1;
  return sink.tell();
}
sf_count_t sink_read(void*, sf_count_t, void*) { return 0; }
sf_count_t sink_write(const void* bytes, sf_count_t count, void* data) {
  auto& io = *static_cast<sink_io*>(data);
  // After one failure nothing more goes to the sink, although libsndfile may go on calling, for
  // instance to complete a header while closing. The first exception is thus the one reported.
  if (io.failure) return 0;
  try {
    io.sink->write(bytes, static_cast<size_t>(count));
  } catch (...) {
    io.failure = std::current_exception();
    return 0;
  }
  return count;
}
sf_count_t sink_tell(void* data) { return static_cast<sink_io*>(data)->sink->tell(); }

class sndfile_encoder final : public sound_encoder {
 public:
  // libsndfile is given the address of io_, so the encoder must not move while the file is open.
  // io_ is also declared before file_: members are destroyed in reverse order, and closing the
  // file may still write through io_.
  sndfile_encoder(const coded_encoding& encoding, byte_sink& sink) : channels_(encoding.channels) {
    io_.sink = &sink;
    SF_INFO info{};
    info.samplerate = static_cast<int>(encoding.rate);
    info.channels = encoding.channels;
    // AIFF stores 8-bit samples signed, hence PCM_S8. Widths not named here are written as 16
    // bits. The compressed formats do not use this value.
    const int pcm = encoding.bits == 8    ? SF_FORMAT_PCM_S8
                    : encoding.bits == 24 ? SF_FORMAT_PCM_24
                    : encoding.bits == 32 ? SF_FORMAT_PCM_32
                                          : SF_FORMAT_PCM_16;
    switch (encoding.format) {
      case coded_format::aiff: info.format = SF_FORMAT_AIFF | pcm; break;
      // libsndfile writes little-endian AIFF as AIFF-C of compression 'sowt'.
      case coded_format::aifc: info.format = SF_FORMAT_AIFF | pcm | SF_ENDIAN_LITTLE; break;
      case coded_format::ogg_vorbis: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
      case coded_format::opus: info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS; break;
      case coded_format::mp3: info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
      default: throw codec_error("libsndfile does not write this format here");
    }
    // The distance that moves a sample from the low bits to the top of an int: 16 for 16-bit
    // samples, 8 for 24-bit ones, 0 for 32-bit ones.
    shift_ = 32 - encoding.bits;
    SF_VIRTUAL_IO io{sink_length, sink_seek, sink_read, sink_write, sink_tell};
    file_.reset(sf_open_virtual(&io, SFM_WRITE, &info, &io_));
    // Opening may already write to the sink; its own exception is preferred to libsndfile's report
    // of the failed open.
    settle();
    if (file_ == nullptr) throw codec_error(sndfile_reason(sf_error_number(sf_error(nullptr))));
    if (encoding.format == coded_format::mp3) {
      // Variable bit rate at LAME's quality 4 of 0 to 9 (some 165 kbit/s for stereo music).
      int mode = SF_BITRATE_MODE_VARIABLE;
      // The mode and the level must be set before the first samples are written, while the MP3
      // encoder can still be configured.
      sf_command(file_.get(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
      double level = 0.4;
      sf_command(file_.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    // Also done before any samples, so that the texts can go into the start of the file. A tag
    // whose key is not in the table is left out.
    for (const auto& [id, tag] : sndfile_tags) {
      for (const auto& [key, value] : encoding.tags) {
        if (key == tag) sf_set_string(file_.get(), id, value.c_str());
      }
    }
  }

  void write_integers(const int32_t* samples, size_t frames) override {
    shifted_.resize(frames * static_cast<size_t>(channels_));
    // libsndfile takes the sample from the top bits of each int, the reverse of what
    // sndfile_decoder reads. With a shift of 16, -1 becomes 0xFFFF0000, or -65536. The shift is
    // made on an unsigned value, because shifting a negative one was not defined before C++20.
    for (size_t i = 0; i < shifted_.size(); ++i) shifted_[i] = static_cast<int>(static_cast<uint32_t>(samples[i]) << shift_);
    check(sf_writef_int(file_.get(), shifted_.data(), static_cast<sf_count_t>(frames)), frames);
  }
  void write_floats(const float* samples, size_t frames) override {
    check(sf_writef_float(file_.get(), samples, static_cast<sf_count_t>(frames)), frames);
  }
  void finish() override {
    // release() gives up the handle before closing it, so the destructor does not close it a
    // second time. No samples can be written afterwards. Closing may still write buffered data or
    // the header, so the sink's failure is checked after it.
    const int error = sf_close(file_.release());
    settle();
    if (error != 0) throw codec_error(sndfile_reason(sf_error_number(error)));
  }

 private:
  void settle() {
    if (io_.failure) std::rethrow_exception(std::exchange(io_.failure, nullptr));
  }
  // A short write is an error here, unlike a short read. The sink's exception goes first, since it
  // is the cause of the short count.
  void check(sf_count_t written, size_t frames) {
    settle();
    if (written != static_cast<sf_count_t>(frames)) throw codec_error(sndfile_reason(sf_strerror(file_.get())));
  }

  sink_io io_;
  owned<SNDFILE, close_sndfile> file_;
  int channels_;
  int shift_ = 16;
  std::vector<int> shifted_;
};

}  // namespace

std::unique_ptr<sound_decoder> open_flac_decoder(byte_source& source) { return std::make_unique<flac_decoder>(source); }

std::unique_ptr<sound_decoder> open_mp3_decoder(byte_source& source) { return std::make_unique<mp3_decoder>(source); }

std::unique_ptr<sound_decoder> open_sndfile_decoder(byte_source& source, coded_format told) {
  return std::make_unique<sndfile_decoder>(source, told);
}

// Returns the reason for the first limit that `encoding` breaks, or {} when it breaks none of
// those checked. Meant to be asked before open_encoder, so that a setting is refused in plain
// words before anything is written. `into_pipe` matters only for AIFF and AIFF-C.
std::string encoding_refusal(const coded_encoding& encoding, bool into_pipe) {
  const std::string name = coded_format_name(encoding.format);
  const int channels = encoding.channels;
  const int64_t rate = encoding.rate;
  const auto rate_text = std::to_string(rate) + " Hz";
  switch (encoding.format) {
    case coded_format::flac:
      if (channels > 8) return std::to_string(channels) + " channels; FLAC holds 1 to 8";
      if (rate > FLAC__MAX_SAMPLE_RATE) return rate_text + "; FLAC holds rates up to " + std::to_string(FLAC__MAX_SAMPLE_RATE) + " Hz";
      return {};
    case coded_format::aiff:
    case coded_format::aifc:
      // libsndfile's little-endian codes past 16 bits ('42n1', '23ni') are its own, which
      // sox and ffmpeg do not read.
      if (encoding.format == coded_format::aifc && encoding.bits != 16) {
        return "AIFF-C is written at 16 bits ('sowt'); -b 16, or an .aiff output for " + std::to_string(encoding.bits);
      }
      if (into_pipe) return name + " is not written into a pipe: its header states the length first (WAV or FLAC can be)";
      // sndfile_encoder stores the rate in an int, which holds at most 2147483647.
      if (rate > 0x7FFFFFFF) return rate_text + "; too high a rate";
      return {};
    case coded_format::ogg_vorbis:
      if (channels > 8) return std::to_string(channels) + " channels; Ogg Vorbis is written with 1 to 8";
      if (rate < 8000 || rate > 192000) return rate_text + "; Ogg Vorbis is written at 8000 to 192000 Hz";
      return {};
    case coded_format::opus:
      if (channels > 8) return std::to_string(channels) + " channels; Opus is written with 1 to 8";
      // Opus has just these five rates, so a range check would not do: 44100 Hz lies between them
      // and is refused.
      if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000) {
        return rate_text + "; Opus is written at 8000, 12000, 16000, 24000 or 48000 Hz (-r 48k)";
      }
      return {};
    case coded_format::mp3: {
      if (channels > 2) return std::to_string(channels) + " channels; MP3 holds 1 or 2";
      constexpr int64_t rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
      // The nine rates of MPEG 1, 2 and 2.5 layer III; they must stay in step with the list in the
      // message below.
      if (std::find(std::begin(rates), std::end(rates), rate) == std::end(rates)) {
        return rate_text + "; MP3 is written at 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz";
      }
      return {};
    }
    case coded_format::other: break;
  }
  return "not a format tavori writes";
}

// FLAC goes to libFLAC directly; the other formats go to sndfile_encoder, whose constructor throws
// for one it does not write. The sink is held by address and must outlive the encoder.
std::unique_ptr<sound_encoder> open_encoder(const coded_encoding& encoding, byte_sink& sink) {
  if (encoding.format == coded_format::flac) return std::make_unique<flac_encoder>(encoding, sink);
  return std::make_unique<sndfile_encoder>(encoding, sink);
}

}  // namespace tavori
