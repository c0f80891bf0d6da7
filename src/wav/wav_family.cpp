// The WAV family's headers, read in one chunk walk and written whole, and the sample
// conversions between the stored formats and the 16-bit scale the conversion computes at.
#include "wav_family.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wav.h"

namespace tavori {
namespace {

uint16_t read_u16(const unsigned char* p, bool big) {
  return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Each byte is widened to 32 bits before its shift, since a byte promoted to int and shifted by 24
// could reach the sign bit. The bytes 00 00 01 00 give 256 when big is set and 65536 when it is
// not.
uint32_t read_u32(const unsigned char* p, bool big) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(p[big ? 3 - i : i]) << (8 * i);
  return value;
}

// Little-endian only: its callers are the ds64 and Wave64 sizes, and neither is read from a RIFX
// file.
uint64_t read_u64le(const unsigned char* p) {
  return static_cast<uint64_t>(read_u32(p, false)) | static_cast<uint64_t>(read_u32(p + 4, false)) << 32;
}

// Takes 32 bits and keeps the low 16, so a larger value loses its upper part without notice; the
// caller answers for the range.
void put_u16le(std::vector<unsigned char>& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void put_u32le(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put_u64le(std::vector<unsigned char>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put_bytes(std::vector<unsigned char>& out, const void* bytes, size_t count) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  out.insert(out.end(), from, from + count);
}

// Wave64 names its chunks by GUID, the first four bytes spelling the RIFF name.
constexpr unsigned char w64_riff[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                        0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
// The twelve bytes shared by the "wave", "fmt " and "data" GUIDs. The opening "riff" GUID ends
// differently, which is why it is kept whole above.
constexpr unsigned char w64_suffix[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
// A 16-byte GUID and a 64-bit size. The size stored in a Wave64 chunk counts these 24 bytes too,
// unlike a RIFF chunk's.
constexpr size_t w64_chunk_header = 24;

// WAVE_FORMAT_EXTENSIBLE's sub-format GUID: the coding's tag, then these fourteen bytes.
constexpr unsigned char sub_format_suffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr uint16_t tag_pcm = 1;
constexpr uint16_t tag_float = 3;
constexpr uint16_t tag_extensible = 0xFFFE;
// Stands for an unknown length in the 64-bit size fields, both when reading and when writing.
constexpr uint64_t all_ones = ~uint64_t{0};
// Tags are kept from a LIST chunk up to this size; a larger one is skipped.
constexpr uint32_t max_list_bytes = 1 << 20;

// Does not return, so the code after a failed check may rely on the condition having held.
[[noreturn]] void refuse(const std::string& reason) {
  throw family_header_error(reason);
}

// A four-character code as a reason shows it: bytes outside printable ASCII as '?'.
std::string printable_id(const unsigned char* id) {
  // The result also serves to compare ids and as a tag's key. A replaced byte cannot make a false
  // match with "data" or "fmt ", which hold no '?', and the text is four characters long whatever
  // the input.
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    if (id[i] >= 0x20 && id[i] < 0x7F) text[static_cast<size_t>(i)] = static_cast<char>(id[i]);
  }
  return text;
}

// Reads strictly forward and never seeks, so after a header is parsed the stream stands at the
// first sample byte. The FILE is borrowed: it must outlive this object and is not closed here.
class header_source {
 public:
  explicit header_source(std::FILE* file) : file_(file) {}

  // A short count without a stream error means the end of the file and is left for the caller to
  // judge; a read error throws.
  size_t read_some(unsigned char* bytes, size_t count) const {
    const size_t got = std::fread(bytes, 1, count, file_);
    if (got < count && std::ferror(file_)) {
      family_header_error error(std::strerror(errno));
      error.error = errno;
      throw error;
    }
    return got;
  }

  // For bytes that a chunk's size has promised: here any shortfall is an error that names the
  // chunk.
  void read_exactly(unsigned char* bytes, size_t count, const std::string& chunk) const {
    if (read_some(bytes, count) != count) refuse("its \"" + chunk + "\" chunk runs past the end of the file");
  }

  // Read and dropped, so that pipes work and a size running past the end is noticed.
  void skip_exactly(uint64_t count, const std::string& chunk) const {
    unsigned char scratch[4096];
    // Goes in steps of at most 4096 bytes, so a large size costs no memory: 10000 bytes are
    // dropped as 4096, 4096 and 1808.
    while (count > 0) {
      const size_t step = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
      read_exactly(scratch, step, chunk);
      count -= step;
    }
  }

  // Some writers omit the pad byte after an odd-length chunk; no chunk id starts with a
  // zero byte, so a byte other than zero here begins the next id.
  void skip_pad_byte() const {
    const int pad = std::fgetc(file_);
    if (pad == EOF) {
      if (std::ferror(file_)) read_some(nullptr, 0);
      return;
    }
    // One byte of push-back is what the C library guarantees, and one is enough: the next read
    // takes it as the first byte of the following chunk header.
    if (pad != 0) std::ungetc(pad, file_);
  }

 private:
  std::FILE* file_;
};

// The format chunk's fields, checked against one another and the ranges read.
void read_format(const unsigned char* fmt, uint64_t length, bool big, sound_description& sound) {
  // The length is the size the chunk declares, which may exceed the 40 bytes held in fmt. Fields
  // beyond the sixteenth byte are looked at only once the length is known to cover them.
  if (length < 16) refuse("a format chunk of " + std::to_string(length) + " bytes; it needs at least 16");
  uint16_t tag = read_u16(fmt, big);
  const unsigned channels = read_u16(fmt + 2, big);
  const uint32_t rate = read_u32(fmt + 4, big);
  const unsigned block_align = read_u16(fmt + 12, big);
  const unsigned bits = read_u16(fmt + 14, big);
  // Remembered before the tag is replaced by the sub-format's, because the stored width below
  // depends on which form the chunk had.
  sound.extensible = tag == tag_extensible;
  sound.channel_mask = 0;
  // A plain chunk has no separate count of valid bits, so its bit depth serves as both.
  unsigned valid_bits = bits;
  if (sound.extensible) {
    if (length < 40) {
      refuse("an extensible format chunk of " + std::to_string(length) + " bytes; it needs at least 40");
    }
    valid_bits = read_u16(fmt + 18, big);
    sound.channel_mask = read_u32(fmt + 20, big);
    if (std::memcmp(fmt + 26, sub_format_suffix, sizeof sub_format_suffix) != 0) {
      refuse("coding 0xFFFE (extensible) without a standard sub-format; PCM and IEEE float are read");
    }
    // From here the real coding stands in for 0xFFFE, and the checks below treat both forms of the
    // chunk alike.
    tag = read_u16(fmt + 24, big);
  }
  if (tag != tag_pcm && tag != tag_float) {
    // The lookup can come back null for a tag it has no name for; the message then shows the
    // number alone.
    const char* name = coding_name(tag);
    refuse("coding " + std::to_string(tag) + (name != nullptr ? std::string(" (") + name + ")" : "") +
           "; PCM and IEEE float are read");
  }
  if (channels == 0 || channels > max_family_channels) {
    refuse(std::to_string(channels) + " channels; 1 to " + std::to_string(max_family_channels) + " are read");
  }
  if (rate == 0 || rate > max_family_rate) {
    refuse("a rate of " + std::to_string(rate) + " Hz; 1 to " + std::to_string(max_family_rate) + " Hz are read");
  }
  // Plain PCM of 12 or 20 bits is stored in the next whole byte up.
  const unsigned stored_bits = tag == tag_pcm && !sound.extensible ? (bits + 7) / 8 * 8 : bits;
  // For plain PCM (12 + 7) / 8 * 8 gives 16 and (20 + 7) / 8 * 8 gives 24, while valid_bits stays
  // at 12 or 20. An extensible chunk must state the stored width itself, so 20 there is refused.
  // Zero bits round to zero and fail this test.
  const bool width_read = tag == tag_pcm ? stored_bits == 8 || stored_bits == 16 || stored_bits == 24 || stored_bits == 32
                                         : stored_bits == 32 || stored_bits == 64;
  if (!width_read || valid_bits == 0 || valid_bits > stored_bits) {
    refuse(std::to_string(bits) + "-bit " + (tag == tag_pcm ? "PCM" : "float") +
           " samples; PCM of 8, 16, 24 and 32 bits and float of 32 and 64 are read");
  }
  // The format holds the stored width, which is what the decoder steps by; the meaningful depth is
  // kept beside it in valid_bits.
  sound.format = {.coding = tag == tag_pcm ? sample_coding::pcm : sample_coding::ieee_float,
                  .bits = static_cast<int>(stored_bits)};
  sound.valid_bits = static_cast<int>(valid_bits);
  sound.channels = static_cast<int>(channels);
  sound.rate = rate;
  // Six channels of 24 bits take 6 * 24 / 8 = 18 bytes. The decoder walks samples packed end to
  // end, so a block align with room for padding would put every later frame out of place.
  const unsigned frame_bytes = channels * stored_bits / 8;
  if (block_align != frame_bytes) {
    refuse("a block align of " + std::to_string(block_align) + " bytes; " + std::to_string(channels) +
           " channels of " + std::to_string(stored_bits) + "-bit samples take " + std::to_string(frame_bytes));
  }
}

// A LIST chunk of form INFO: its entries, each a four-character key and a text.
void read_info_tags(const unsigned char* list, size_t length, sound_description& sound) {
  // LIST chunks of other forms carry no tags for us and are passed over without an error.
  if (length < 4 || std::memcmp(list, "INFO", 4) != 0) return;
  size_t at = 4;
  // When the last entry is odd and lacks its pad byte, at ends one past length; this test then
  // stops the loop before anything is read.
  while (at + 8 <= length) {
    const uint32_t size = read_u32(list + at + 4, false);
    // Compared by subtraction, which the loop's test keeps from going below zero, so a huge size
    // cannot wrap a sum. An entry that overruns the list ends the walk, and the tags before it are
    // kept.
    if (size > length - at - 8) break;
    const auto* text = reinterpret_cast<const char*>(list + at + 8);
    // The text ends at its first NUL or at the entry's size, whichever comes first, so an
    // unterminated text is taken whole.
    sound.tags.emplace_back(printable_id(list + at), std::string(text, strnlen(text, size)));
    // Entries start at even offsets: one with 5 bytes of text advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
}

// The caller has consumed and checked the first twelve bytes. Chunks are then taken in file order
// until the data chunk, whose header is the last thing read; chunks after the samples, tags among
// them, are not seen.
sound_description read_riff_family(const header_source& source, const unsigned char (&start)[12]) {
  sound_description sound;
  const bool big = std::memcmp(start, "RIFX", 4) == 0;
  sound.container = big ? wav_container::rifx : std::memcmp(start, "RF64", 4) == 0 ? wav_container::rf64
                                                                                   : wav_container::wav;
  // Starts as unknown, the same value a ds64 chunk holds when its writer could not tell the
  // length.
  uint64_t ds64_data = all_ones;
  bool have_ds64 = false;
  bool have_format = false;
  for (;;) {
    unsigned char header[8];
    const size_t got = source.read_some(header, sizeof header);
    // Ending exactly between two chunks and ending within a chunk header get different reasons.
    if (got == 0) refuse("the file has no data chunk");
    if (got < sizeof header) refuse("the file ends inside its header");
    const std::string id = printable_id(header);
    const uint32_t length = read_u32(header + 4, big);
    // Payload bytes still in the stream. Each branch that reads some must subtract them, since the
    // skip at the bottom of the loop relies on this to land on the next chunk.
    uint64_t unread = length;
    if (id == "data") {
      // The sample bytes cannot be interpreted without a format, and the walk does not look past
      // the data chunk for one.
      if (!have_format) refuse("no format chunk before its data chunk");
      if (sound.container == wav_container::rf64) {
        if (!have_ds64) refuse("an RF64 file without a ds64 chunk before its data");
        // The 32-bit size stands aside for the ds64 chunk's, where the sound passes 4 GiB.
        const uint64_t size = length == 0xFFFFFFFF ? ds64_data : length;
        // In RF64 the length is unknown when the 32-bit size defers to the ds64 chunk and that one
        // is all ones too. data_bytes is then 0, so length_known must be consulted before it.
        sound.length_known = size != all_ones;
        sound.data_bytes = sound.length_known ? size : 0;
      } else {
        // A plain RIFF size that marks a stream is treated as no length at all, not as a very long
        // sound.
        sound.length_known = !is_streaming_size(length);
        sound.data_bytes = sound.length_known ? length : 0;
      }
      return sound;
    }
    if (id == "fmt ") {
      // Zero-filled, so a chunk shorter than 40 bytes leaves no indeterminate bytes behind it.
      unsigned char fmt[40] = {};
      const size_t take = length < sizeof fmt ? length : sizeof fmt;
      source.read_exactly(fmt, take, id);
      unread -= take;
      // Gets the declared length, not the bytes taken, so the minimum sizes are judged and
      // reported as the file states them.
      read_format(fmt, length, big, sound);
      have_format = true;
    } else if (id == "ds64" && sound.container == wav_container::rf64) {
      // Three 64-bit numbers come first, and the data size is the second, at offset 8. The table
      // that may follow is dropped with the rest of the chunk.
      if (length < 24) refuse("a ds64 chunk of " + std::to_string(length) + " bytes; it needs at least 24");
      unsigned char ds64[24];
      source.read_exactly(ds64, sizeof ds64, id);
      unread -= sizeof ds64;
      ds64_data = read_u64le(ds64 + 8);
      have_ds64 = true;
    } else if (id == "LIST" && length <= max_list_bytes) {
      // The allocation is bounded by the size test in the condition, so a false size cannot ask
      // for gigabytes.
      std::vector<unsigned char> list(length);
      source.read_exactly(list.data(), list.size(), id);
      unread = 0;
      read_info_tags(list.data(), list.size(), sound);
    }
    source.skip_exactly(unread, id);
    // Oddness is taken from the declared length, because unread may already be zero after a LIST
    // chunk read whole.
    if ((length & 1) != 0) source.skip_pad_byte();
  }
}

// Entered with the 16-byte "riff" GUID already consumed. Like the RIFF walk, it returns with the
// stream at the first sample.
sound_description read_w64(const header_source& source) {
  unsigned char rest[24];  // the RIFF size and the WAVE GUID
  if (source.read_some(rest, sizeof rest) != sizeof rest) refuse("the file ends inside its header");
  if (std::memcmp(rest + 8, "wave", 4) != 0 || std::memcmp(rest + 12, w64_suffix, sizeof w64_suffix) != 0) {
    refuse("a Wave64 file of another form than WAVE");
  }
  sound_description sound;
  sound.container = wav_container::w64;
  bool have_format = false;
  for (;;) {
    unsigned char header[w64_chunk_header];
    const size_t got = source.read_some(header, sizeof header);
    if (got == 0) refuse("the file has no data chunk");
    if (got < sizeof header) refuse("the file ends inside its header");
    const std::string id = printable_id(header);
    const uint64_t size = read_u64le(header + 16);
    // A chunk whose first four bytes read "data" or "fmt " but whose GUID ends otherwise is
    // another kind of chunk, and is skipped by its size.
    const bool standard = std::memcmp(header + 4, w64_suffix, sizeof w64_suffix) == 0;
    if (standard && id == "data") {
      if (!have_format) refuse("no format chunk before its data chunk");
      sound.length_known = size != all_ones;
      if (sound.length_known && size < w64_chunk_header) refuse("a data chunk of " + std::to_string(size) + " bytes");
      // The 24 header bytes are taken off, so data_bytes counts samples alone, as it does for the
      // RIFF containers.
      sound.data_bytes = sound.length_known ? size - w64_chunk_header : 0;
      return sound;
    }
    // A chunk's size counts its own 24-byte header; chunks start at multiples of 8.
    if (size < w64_chunk_header || size == all_ones) {
      // A size below 24 would wrap the subtraction that follows. An unknown size is accepted for
      // the data chunk alone, since any other chunk has to be stepped over.
      refuse("its \"" + id + "\" chunk has a size of " + std::to_string(size) + " bytes");
    }
    uint64_t unread = size - w64_chunk_header;
    if (standard && id == "fmt ") {
      unsigned char fmt[40] = {};
      const size_t take = unread < sizeof fmt ? static_cast<size_t>(unread) : sizeof fmt;
      source.read_exactly(fmt, take, id);
      // Must come before the subtraction below, as unread is still the full payload length that
      // read_format checks.
      read_format(fmt, unread, false, sound);
      unread -= take;
      have_format = true;
    }
    // A format chunk with an 18-byte payload has size 42 and is followed by 8 - 2 = 6 bytes of
    // padding; the outer remainder turns 8 into 0 for a size already aligned.
    source.skip_exactly(unread + ((8 - size % 8) % 8), id);
  }
}

}  // namespace

sound_description read_family_header(std::FILE* file) {
  unsigned char start[12];
  const size_t got = header_source(file).read_some(start, sizeof start);
  return read_family_header(file, start, got);
}

// For a caller that has already taken the first bytes off the stream, which may be a pipe. The
// stream must stand right after them, and got should be at most 12: further bytes would be ignored
// here yet missing from the stream.
sound_description read_family_header(std::FILE* file, const unsigned char* first, size_t got) {
  const header_source source(file);
  unsigned char start[12] = {};
  std::memcpy(start, first, std::min(got, sizeof start));
  if (got == 0) refuse("an empty file");
  // Limits the comparisons to bytes that were really read. A two-byte file "RI" matches as a
  // prefix, but both branches also ask for four bytes, so it is refused as no WAV.
  const size_t magic = got < 4 ? got : 4;
  if (std::memcmp(start, w64_riff, magic) == 0 && magic == 4) {
    // The GUID spans the twelve bytes at hand and four more, read here; in a file cut short that
    // read comes back short and is refused.
    unsigned char guid[16];
    std::memcpy(guid, start, 12);
    if (source.read_some(guid + 12, 4) != 4) refuse("the file ends inside its header");
    if (std::memcmp(guid, w64_riff, sizeof w64_riff) != 0) refuse("not a WAV, RF64 or Wave64 file");
    return read_w64(source);
  }
  const bool riff = std::memcmp(start, "RIFF", magic) == 0 || std::memcmp(start, "RIFX", magic) == 0 ||
                    std::memcmp(start, "RF64", magic) == 0;
  // Tested before the length check below, so a short file of another kind is called foreign rather
  // than truncated.
  if (!riff || got < 4) refuse("not a WAV, RF64 or Wave64 file");
  if (got < sizeof start) refuse("the file ends inside its header");
  if (std::memcmp(start + 8, "WAVE", 4) != 0) {
    refuse("a RIFF file of form \"" + printable_id(start + 8) + "\", not WAVE");
  }
  return read_riff_family(source, start);
}

const char* container_name(wav_container container) {
  switch (container) {
    case wav_container::wav: return "WAV";
    case wav_container::rifx: return "RIFX";
    case wav_container::rf64: return "RF64";
    case wav_container::w64: return "W64";
  }
  return "WAV";
}

std::string format_name(const sample_format& format) {
  return std::to_string(format.bits) + (format.coding == sample_coding::pcm ? "-bit PCM" : "-bit float");
}

uint32_t default_channel_mask(int channels) {
  // Mono is the centre; then stereo, 3.0, quad, 5.0, 5.1, 6.1 and 7.1.
  static constexpr uint32_t masks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  // A count outside 1 to 8 has no default layout and gives 0, which elsewhere means that no mask
  // is set. Six channels give 0x3F, the first six speakers.
  return channels >= 1 && channels <= 8 ? masks[channels - 1] : 0;
}

// Names follow the bit order of the mask, lowest first: 0x33 gives "FL FR BL BR". Bits past the
// named ones appear by number, as "bit20", and an empty mask gives an empty text.
std::string speaker_names(uint32_t mask) {
  static constexpr const char* names[] = {"FL",  "FR",  "FC",  "LFE", "BL",  "BR",  "FLC", "FRC", "BC",
                                          "SL",  "SR",  "TC",  "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};
  std::string text;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (!text.empty()) text += ' ';
    text += bit < std::size(names) ? names[bit] : "bit" + std::to_string(bit);
  }
  return text;
}

// The RIFF size covers everything after its own first 8 bytes, the pad byte included. With a
// 44-byte header the largest data that fits is 4294967258 bytes; one more is odd, takes a pad byte
// and goes over.
bool fits_in_riff(uint64_t data_bytes, size_t header_bytes) {
  return data_bytes + (data_bytes & 1) + header_bytes - 8 <= 0xFFFFFFFF;
}

namespace {

// Whether a header needs WAVE_FORMAT_EXTENSIBLE: more than two channels or 16 bits, float,
// or a mask other than the default. Never in W64, whose readers (libsndfile's among them)
// take the plain format tags only; there the mask is lost.
bool needs_extensible(const sound_description& sound) {
  if (sound.container == wav_container::w64) return false;
  // A mask of 0 means unset and does not call for the longer form by itself. A mono sound placed
  // on the left speaker, mask 0x1, does, because the default for mono is 0x4.
  return sound.channels > 2 || sound.format.bits > 16 || sound.format.coding == sample_coding::ieee_float ||
         (sound.channel_mask != 0 && sound.channel_mask != default_channel_mask(sound.channels));
}

// A WAV of another format than plain PCM carries its frame count in a fact chunk; libsndfile
// warns without one. RF64 keeps the count in its ds64 chunk, and libsndfile's RF64 reader
// takes a fact chunk for a stray.
bool needs_fact(const sound_description& sound) {
  return sound.container != wav_container::rf64 && needs_extensible(sound);
}

// Gives 16 bytes in the plain form and 40 in the extensible one. The sizes in make_family_header
// are computed from this vector, so fields added here are counted there.
std::vector<unsigned char> format_chunk_payload(const sound_description& sound) {
  std::vector<unsigned char> fmt;
  const bool extensible = needs_extensible(sound);
  const uint16_t tag = sound.format.coding == sample_coding::pcm ? tag_pcm : tag_float;
  const auto frame_bytes = static_cast<uint32_t>(sound.frame_bytes());
  put_u16le(fmt, extensible ? tag_extensible : tag);
  put_u16le(fmt, static_cast<uint32_t>(sound.channels));
  put_u32le(fmt, static_cast<uint32_t>(sound.rate));
  // Multiplied in 64 bits and then cut to the field's 32. At 48000 Hz with 4-byte frames the field
  // is 192000.
  put_u32le(fmt, static_cast<uint32_t>(static_cast<uint64_t>(sound.rate) * frame_bytes));
  put_u16le(fmt, frame_bytes);
  put_u16le(fmt, static_cast<uint32_t>(sound.format.bits));
  if (extensible) {
    // The size of the extension that follows: 2 bytes of valid bits, 4 of mask, 2 of tag and 14 of
    // suffix.
    put_u16le(fmt, 22);
    // The valid bits are written as the full stored width; the valid_bits of the sound described
    // is not carried over.
    put_u16le(fmt, static_cast<uint32_t>(sound.format.bits));
    put_u32le(fmt, sound.channel_mask != 0 ? sound.channel_mask : default_channel_mask(sound.channels));
    put_u16le(fmt, tag);
    put_bytes(fmt, sub_format_suffix, sizeof sub_format_suffix);
  }
  return fmt;
}

// Copies exactly four characters of the name, so a shorter one would be read past its end.
void put_w64_guid(std::vector<unsigned char>& out, const char* name) {
  put_bytes(out, name, 4);
  put_bytes(out, w64_suffix, sizeof w64_suffix);
}

// A LIST INFO chunk of the tags, each text ending in NUL and padded to an even length.
size_t info_chunk_bytes(const std::vector<std::pair<std::string, std::string>>& tags) {
  // Must agree byte for byte with what put_info_tags writes, since the RIFF size is computed from
  // this before the tags are appended.
  if (tags.empty()) return 0;
  size_t bytes = 8 + 4;
  // Rounds the text with its NUL up to an even length: 4 characters become 6 bytes, and 5 become 6
  // as well.
  for (const auto& tag : tags) bytes += 8 + (tag.second.size() + 2) / 2 * 2;
  return bytes;
}

void put_info_tags(std::vector<unsigned char>& out, const std::vector<std::pair<std::string, std::string>>& tags) {
  if (tags.empty()) return;
  put_bytes(out, "LIST", 4);
  // A RIFF chunk's size leaves out its own 8-byte header, but does count the "INFO" word.
  put_u32le(out, static_cast<uint32_t>(info_chunk_bytes(tags) - 8));
  put_bytes(out, "INFO", 4);
  for (const auto& [id, text] : tags) {
    const size_t padded = (text.size() + 2) / 2 * 2;
    // Four bytes are copied whatever the key's length, so every key must have at least four
    // characters.
    put_bytes(out, id.data(), 4);
    // The entry's size counts the NUL but not the pad byte, which the reader adds back from the
    // size being odd.
    put_u32le(out, static_cast<uint32_t>(text.size() + 1));
    put_bytes(out, text.data(), text.size());
    // One zero or two: the NUL alone after 5 characters, the NUL and a pad byte after 4.
    out.insert(out.end(), padded - text.size(), 0);
  }
}

// Serves both directions, and the order of rows matters: ITRK and IPRT both read as "track", while
// "track" is written as ITRK because that row is found first.
constexpr struct {
  const char* id;
  const char* tag;
} info_tags[] = {{"INAM", "title"}, {"IART", "artist"}, {"IPRD", "album"}, {"ICRD", "date"},
                 {"ICMT", "comment"}, {"ITRK", "track"}, {"IPRT", "track"}};

}  // namespace

// Null for an id not in the table, which the caller must test for. The pointers returned are to
// string literals and stay valid.
const char* info_tag_name(const std::string& id) {
  for (const auto& entry : info_tags) {
    if (id == entry.id) return entry.tag;
  }
  return nullptr;
}

const char* info_id_of(const std::string& tag) {
  for (const auto& entry : info_tags) {
    if (tag == entry.tag) return entry.id;
  }
  return nullptr;
}

// Builds everything up to the first sample. The header's size depends on the sound alone, not on
// length_known or data_bytes, so a header written with unknown lengths can be replaced in place by
// a final one. The bytes from family_trailer_bytes are counted in the sizes here but must be
// written after the samples by the caller.
std::vector<unsigned char> make_family_header(const sound_description& sound, bool length_known,
                                              uint64_t data_bytes) {
  const std::vector<unsigned char> fmt = format_chunk_payload(sound);
  const uint64_t frames = sound.frame_bytes() > 0 ? data_bytes / static_cast<uint64_t>(sound.frame_bytes()) : 0;
  std::vector<unsigned char> out;
  if (sound.container == wav_container::w64) {
    // The "riff" GUID, its size and the "wave" GUID make 40 bytes. With the 16-byte plain format,
    // the one used in W64, the header comes to 40 + 24 + 16 + 24 = 104 bytes, a multiple of 8, so
    // no padding is needed between its chunks.
    const uint64_t header_bytes = 40 + w64_chunk_header + fmt.size() + w64_chunk_header;
    put_bytes(out, w64_riff, sizeof w64_riff);
    // This size covers the whole file, its own GUID included, where a RIFF size leaves out the
    // first 8 bytes.
    put_u64le(out, length_known ? header_bytes + data_bytes + family_trailer_bytes(sound.container, data_bytes)
                                : all_ones);
    put_w64_guid(out, "wave");
    put_w64_guid(out, "fmt ");
    put_u64le(out, w64_chunk_header + fmt.size());
    out.insert(out.end(), fmt.begin(), fmt.end());
    put_w64_guid(out, "data");
    // The padding after the samples is left out of the chunk's own size, though the file's total
    // above includes it.
    put_u64le(out, length_known ? w64_chunk_header + data_bytes : all_ones);
    // The W64 header ends here, so the sound's tags are not written to such a file.
    return out;
  }
  const uint64_t pad = family_trailer_bytes(sound.container, data_bytes);
  // The 12 bytes are a fact chunk's 8-byte header and its 32-bit count. The test must stay the
  // same as the one that writes the chunk below.
  const uint64_t chunks_bytes = (needs_fact(sound) ? 12 : 0) + info_chunk_bytes(sound.tags);
  if (sound.container == wav_container::rf64) {
    // In order: "WAVE", the ds64 chunk with its header, the format chunk, the optional chunks,
    // then the data header, samples and pad byte. A change to the layout below has to be repeated
    // in this sum.
    const uint64_t riff_bytes = 4 + 8 + 28 + 8 + fmt.size() + chunks_bytes + 8 + data_bytes + pad;
    put_bytes(out, "RF64", 4);
    put_u32le(out, 0xFFFFFFFF);
    put_bytes(out, "WAVE", 4);
    put_bytes(out, "ds64", 4);
    // Three 64-bit numbers and the 32-bit length of an empty table: 3 * 8 + 4.
    put_u32le(out, 28);
    put_u64le(out, length_known ? riff_bytes : all_ones);
    put_u64le(out, length_known ? data_bytes : all_ones);
    put_u64le(out, length_known ? frames : all_ones);
    put_u32le(out, 0);  // no table of other chunks' sizes
  } else {
    // For 1000 bytes of 16-bit stereo without tags this is 4 + 8 + 16 + 0 + 8 + 1000 + 0 = 1036.
    // The rifx container lands here too and gets a little-endian RIFF header.
    const uint64_t riff_bytes = 4 + 8 + fmt.size() + chunks_bytes + 8 + data_bytes + pad;
    put_bytes(out, "RIFF", 4);
    // The cast keeps the low 32 bits, so a total beyond them has to be ruled out beforehand;
    // fits_in_riff makes that test.
    put_u32le(out, length_known ? static_cast<uint32_t>(riff_bytes) : 0xFFFFFFFF);
    put_bytes(out, "WAVE", 4);
  }
  put_bytes(out, "fmt ", 4);
  put_u32le(out, static_cast<uint32_t>(fmt.size()));
  out.insert(out.end(), fmt.begin(), fmt.end());
  if (needs_fact(sound)) {
    put_bytes(out, "fact", 4);
    put_u32le(out, 4);
    // A frame count too large for the field is written as unknown rather than cut to its low bits.
    put_u32le(out, length_known && frames <= 0xFFFFFFFF ? static_cast<uint32_t>(frames) : 0xFFFFFFFF);
  }
  put_info_tags(out, sound.tags);
  put_bytes(out, "data", 4);
  // RF64 has the all-ones size here at every length, which sends the reader to the data size in
  // the ds64 chunk.
  put_u32le(out, length_known && sound.container != wav_container::rf64 ? static_cast<uint32_t>(data_bytes)
                                                                        : 0xFFFFFFFF);
  return out;
}

// Bytes to append after the samples so that the data ends on the container's boundary. For 1001
// bytes that is 7 in W64, which aligns to 8, and 1 in the others, which align to 2.
size_t family_trailer_bytes(wav_container container, uint64_t data_bytes) {
  if (container == wav_container::w64) return static_cast<size_t>((8 - data_bytes % 8) % 8);
  return static_cast<size_t>(data_bytes & 1);
}

namespace {

// One stored sample as a number at the 16-bit scale, its width and order fixed at compile
// time so that the loops over a chunk stay tight.
template <int Width, bool Big>
uint64_t stored_bits(const unsigned char* sample) {
  uint64_t bits = 0;
  for (int b = 0; b < Width; ++b) bits |= static_cast<uint64_t>(sample[Big ? Width - 1 - b : b]) << (8 * b);
  return bits;
}

template <class Value, int Width, bool Big, bool Float>
bool decode_as(const unsigned char* in, size_t count, Value* out) {
  if constexpr (Float) {
    for (size_t i = 0; i < count; ++i, in += Width) {
      double value = 0;
      if constexpr (Width == 4) {
        // The bits are assembled as an integer first and then copied into the float, so the result
        // does not depend on the machine's byte order or on the input's alignment.
        const auto bits = static_cast<uint32_t>(stored_bits<4, Big>(in));
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        value = f;
      } else {
        const uint64_t bits = stored_bits<8, Big>(in);
        std::memcpy(&value, &bits, sizeof value);
      }
      value *= 32768.0;
      // NaN, infinity and a double that overflows in the scaling all stop the chunk. The samples
      // before this one are already in out, so on false the caller should not use the buffer.
      if (!std::isfinite(value)) return false;
      out[i] = static_cast<Value>(value);
    }
  } else if constexpr (Width == 2 && !Big && std::is_same_v<Value, float>) {
    // 16-bit samples are their own values: a loop that vectorizes.
    for (size_t i = 0; i < count; ++i, in += 2) {
      out[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(in[0] | (in[1] << 8))));
    }
  } else {
    constexpr int bits = Width * 8;
    // Brings every width to the 16-bit scale: 8-bit samples are multiplied by 256, 24-bit ones by
    // 1/256 and 32-bit ones by 1/65536.
    const double scale = std::ldexp(1.0, 16 - bits);
    for (size_t i = 0; i < count; ++i, in += Width) {
      const uint64_t raw = stored_bits<Width, Big>(in);
      int64_t value = 0;
      if constexpr (Width == 1) {
        value = static_cast<int64_t>(raw) - 128;  // 8-bit WAV samples are unsigned
      } else {
        constexpr uint64_t sign = uint64_t{1} << (bits - 1);
        // Sign extension without a branch. For 24 bits, 0xFFFFFF becomes 0x7FFFFF after the
        // exclusive or, and taking off 0x800000 leaves -1.
        value = static_cast<int64_t>(raw ^ sign) - static_cast<int64_t>(sign);
      }
      // The product is exact in a double at every width here; storing a 32-bit sample as float
      // rounds it where it needs more than 24 significant bits.
      out[i] = static_cast<Value>(static_cast<double>(value) * scale);
    }
  }
  return true;
}

template <class Value, bool Big>
bool decode_ordered(const unsigned char* in, size_t count, const sample_format& format, Value* out) {
  // Turns the format known at run time into template arguments once per chunk. Widths are not
  // checked here: any float other than 32 bits is read as 64, and any other integer as 32, so the
  // format must be one that read_format accepts.
  if (format.coding == sample_coding::ieee_float) {
    return format.bits == 32 ? decode_as<Value, 4, Big, true>(in, count, out) : decode_as<Value, 8, Big, true>(in, count, out);
  }
  switch (format.bits) {
    case 8: return decode_as<Value, 1, Big, false>(in, count, out);
    case 16: return decode_as<Value, 2, Big, false>(in, count, out);
    case 24: return decode_as<Value, 3, Big, false>(in, count, out);
    default: return decode_as<Value, 4, Big, false>(in, count, out);
  }
}

template <class Value>
bool decode_any(const unsigned char* in, size_t frames, int channels, const sample_format& format, bool big_endian,
                Value* out) {
  // Samples lie interleaved, and out needs room for this many values.
  const size_t count = frames * static_cast<size_t>(channels);
  return big_endian ? decode_ordered<Value, true>(in, count, format, out)
                    : decode_ordered<Value, false>(in, count, format, out);
}

template <int Width>
void put_sample(unsigned char* out, uint64_t bits) {
  // Writes the low Width bytes, lowest first. A negative number arrives in two's complement, so -2
  // in 16 bits is stored as FE FF.
  for (int b = 0; b < Width; ++b) out[b] = static_cast<unsigned char>(bits >> (8 * b));
}

// Rounded half away from zero and saturated. Held within [bottom, top] first, so that the
// truncation fits 32 bits at every width; v − trunc(v) is exact, so the comparison with one
// half is too, where adding one half first would round 0.49999999999999994 up. Branch-free:
// on sound every test is a coin toss.
template <int Width, class Real>
struct integer_rounding {
  // Shifted in 64 bits because at four bytes the shift is by 31, more than a 32-bit int can hold.
  static constexpr int32_t highest = static_cast<int32_t>((int64_t{1} << (Width * 8 - 1)) - 1);
  static constexpr int32_t lowest = -highest - 1;
  // The first value that would round past the highest sample: 32767.5 at 16 bits, as -32768.5 is
  // at the other end. Reaching either counts as clipped; 32767.4 rounds down to 32767 and does
  // not.
  static constexpr Real top = static_cast<Real>(highest) + Real{0.5};
  static constexpr Real bottom = static_cast<Real>(lowest) - Real{0.5};

  static int clips(Real value) { return static_cast<int>(value >= top) | static_cast<int>(value <= bottom); }
  // Wide enough for one past either end.
  using wide = std::conditional_t<Width == 4, int64_t, int32_t>;

  static int32_t round(Real value) {
    // Both ends lie less than one beyond the integer range, so cutting off the fraction still
    // gives a number that fits.
    const Real held = std::min(std::max(value, bottom), top);
    const auto whole = static_cast<int32_t>(held);
    const Real rest = held - static_cast<Real>(whole);
    // 2.5 splits into 2 and 0.5 and becomes 3; -2.5 splits into -2 and -0.5 and becomes -3. A
    // value held at the top gives highest + 1, which the clamp below brings back.
    const wide rounded = wide{whole} + static_cast<wide>(rest >= Real{0.5}) - static_cast<wide>(rest <= Real{-0.5});
    return static_cast<int32_t>(std::min(std::max(rounded, wide{lowest}), wide{highest}));
  }
};

// Returns how many samples were clipped. first_frame is the place of this chunk in the whole
// sound; it feeds the dither, so cutting the sound into chunks differently does not change the
// output.
template <int Width, bool Dither, class Value>
int64_t encode_integer(const Value* in, size_t frames, int channels, int64_t first_frame, unsigned char* out) {
  const size_t count = frames * static_cast<size_t>(channels);
  int64_t clipped = 0;
  if constexpr (Width == 2 && !Dither && std::is_same_v<Value, float>) {
    // Every step is exact in single precision at this width, so floats give the bits of
    // the double loop below, four samples to an instruction.
    using rounding = integer_rounding<2, float>;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 top = _mm_set1_ps(rounding::top), bottom = _mm_set1_ps(rounding::bottom);
    const __m128 half = _mm_set1_ps(0.5f), minus_half = _mm_set1_ps(-0.5f);
    // Two registers of four samples make one packed store of 16 bytes, hence steps of eight; in
    // and out need no alignment.
    for (; i + 8 <= count; i += 8, out += 16) {
      __m128i rounded[2];
      for (int part = 0; part < 2; ++part) {
        const __m128 value = _mm_loadu_ps(in + i + 4 * part);
        // Four bits counted without a call: the baseline has no popcnt instruction.
        constexpr int ones_of[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
        // The comparison leaves one bit per sample: a mask of 5, binary 0101, means two clipped
        // samples.
        clipped += ones_of[_mm_movemask_ps(_mm_or_ps(_mm_cmpge_ps(value, top), _mm_cmple_ps(value, bottom)))];
        const __m128 held = _mm_min_ps(_mm_max_ps(value, bottom), top);
        // Truncates toward zero like the scalar cast. It needs the held value, since a number
        // outside 32 bits would convert to a fixed marker instead of saturating.
        const __m128i whole = _mm_cvttps_epi32(held);
        const __m128 rest = _mm_sub_ps(held, _mm_cvtepi32_ps(whole));
        // The comparisons' masks are −1: subtracting one rounds up, adding one down.
        rounded[part] = _mm_add_epi32(_mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(rest, half))),
                                      _mm_castps_si128(_mm_cmple_ps(rest, minus_half)));
      }
      // Saturating, as the clamp to the 16-bit range; x86 stores little-endian.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(rounded[0], rounded[1]));
    }
#endif
    // Finishes the last samples, up to seven, that do not fill a vector step; without SSE2 it does
    // them all.
    for (; i < count; ++i, out += 2) {
      const float value = in[i];
      clipped += rounding::clips(value);
      put_sample<2>(out, static_cast<uint64_t>(rounding::round(value)));
    }
    return clipped;
  } else {
    using rounding = integer_rounding<Width, double>;
    // The inverse of the decoder's scale: 256 for 24 bits, 1/256 for 8 bits, 1 for 16.
    const double scale = std::ldexp(1.0, Width * 8 - 16);
    size_t i = 0;
    for (size_t frame = 0; frame < frames; ++frame) {
      for (int channel = 0; channel < channels; ++channel, ++i, out += Width) {
        double value = static_cast<double>(in[i]) * scale;
        // Added after scaling, so the noise spans one step of the stored width to either side. It
        // comes before the clip count, so a sample just under the top can be pushed into clipping
        // by it.
        if constexpr (Dither) value += tpdf_dither(first_frame + static_cast<int64_t>(frame), channel);
        clipped += rounding::clips(value);
        const int32_t sample = rounding::round(value);
        // 8-bit samples are stored unsigned, so -128 to 127 becomes 0 to 255.
        put_sample<Width>(out, static_cast<uint64_t>(Width == 1 ? sample + 128 : sample));
      }
    }
    return clipped;
  }
}

template <int Width, class Value>
int64_t encode_integer_width(const Value* in, size_t frames, int channels, bool dither, int64_t first_frame,
                             unsigned char* out) {
  // The choice is made once per chunk, which leaves no test for dither inside the sample loop.
  return dither ? encode_integer<Width, true>(in, frames, channels, first_frame, out)
                : encode_integer<Width, false>(in, frames, channels, first_frame, out);
}

template <class Value>
int64_t encode_any(const Value* in, size_t frames, int channels, const sample_format& format, bool dither,
                   int64_t first_frame, unsigned char* out) {
  const size_t count = frames * static_cast<size_t>(channels);
  // Float output is neither rounded to an integer step nor limited, so dither is ignored and the
  // clip count is 0. A sample over full scale is stored as a value above 1.
  if (format.coding == sample_coding::ieee_float) {
    for (size_t i = 0; i < count; ++i) {
      const double value = static_cast<double>(in[i]) / 32768.0;
      if (format.bits == 32) {
        const auto f = static_cast<float>(value);
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        put_sample<4>(out + 4 * i, bits);
      } else {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        put_sample<8>(out + 8 * i, bits);
      }
    }
    return 0;
  }
  switch (format.bits) {
    case 8: return encode_integer_width<1>(in, frames, channels, dither, first_frame, out);
    case 16: return encode_integer_width<2>(in, frames, channels, dither, first_frame, out);
    case 24: return encode_integer_width<3>(in, frames, channels, dither, first_frame, out);
    default: return encode_integer_width<4>(in, frames, channels, dither, first_frame, out);
  }
}

}  // namespace

// Returns false if a float sample is not finite. out must hold frames * channels values.
bool decode_samples(const unsigned char* in, size_t frames, int channels, const sample_format& format,
                    bool big_endian, double* out) {
  return decode_any(in, frames, channels, format, big_endian, out);
}

bool decode_samples(const unsigned char* in, size_t frames, int channels, const sample_format& format,
                    bool big_endian, float* out) {
  return decode_any(in, frames, channels, format, big_endian, out);
}

// Depends on nothing but its arguments, so there is no generator state to carry between chunks.
// Channels must be below max_family_channels, or two samples would share a place and get the same
// noise.
double tpdf_dither(int64_t frame, int channel) {
  // splitmix64 of the sample's place: two independent 24-bit uniforms from one hash, whose
  // difference is triangular on (−1, 1). Exact in a double, so the same on every machine.
  uint64_t z = static_cast<uint64_t>(frame) * max_family_channels + static_cast<uint64_t>(channel) +
               0x9E3779B97F4A7C15ULL;
  // The multiplications wrap modulo 2^64, which unsigned arithmetic defines and the hash relies
  // on.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 24 bits times 2^-24 lie in [0, 1): 0x800000 gives 0.5. The second number uses bits 16
  // to 39, so the two share none.
  const double first = static_cast<double>(z >> 40) * 0x1p-24;
  const double second = static_cast<double>((z >> 16) & 0xFFFFFF) * 0x1p-24;
  return first - second;
}

// Returns the number of clipped samples. out must hold frames * channels samples of the stored
// width, written little-endian whatever order the input file had.
int64_t encode_samples(const double* in, size_t frames, int channels, const sample_format& format, bool dither,
                       int64_t first_frame, unsigned char* out) {
  return encode_any(in, frames, channels, format, dither, first_frame, out);
}

int64_t encode_samples(const float* in, size_t frames, int channels, const sample_format& format, bool dither,
                       int64_t first_frame, unsigned char* out) {
  return encode_any(in, frames, channels, format, dither, first_frame, out);
}

}  // namespace tavori
