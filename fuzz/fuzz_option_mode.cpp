// Arbitrary bytes as an input file of the option mode: its readers (-i: the WAV family's,
// libFLAC's and libsndfile's, told by the first bytes), and short conversions to each family
// member and to FLAC and AIFF, a rate and sample format chosen by the input's size, all
// through the program's own entry in one process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "driver.h"

namespace {

std::string input_path;
std::string output_stem;

void run(std::initializer_list<const char*> args) {
  char* argv[12];
  int argc = 0;
  for (const char* a : args) argv[argc++] = const_cast<char*>(a);
  argv[argc] = nullptr;
  tavori::tavori_main(argc, argv);
}

}  // namespace

// libsndfile 1.2.0 leaves the vorbis_info of an Ogg Vorbis header it refuses unfreed (a plain
// sf_open of such a file leaks it too); that is its own, not the reader's here.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  // The failure lines and notices go nowhere; descriptor 2 stays for the sanitizers' reports.
  stderr = std::fopen("/dev/null", "w");
  if (stderr == nullptr) std::abort();
  char pattern[] = "/tmp/tavori-fuzz-options-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) std::abort();
  ::close(fd);
  input_path = pattern;
  output_stem = input_path + ".out";
  std::atexit([] {
    ::unlink(input_path.c_str());
    for (const char* extension : {".wav", ".w64", ".rf64", ".flac", ".aiff"}) {
      ::unlink((output_stem + extension).c_str());
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(input_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  static const char* const rates[] = {"8000", "22050", "44.1k", "48k", "96000"};
  static const char* const bits[] = {"16", "24", "32", "f32", "f64"};
  const char* rate = rates[size % 5];
  const char* width = bits[(size / 5) % 5];
  const char* in = input_path.c_str();
  run({"tavori", "-i", in});
  const std::string wav = output_stem + ".wav", w64 = output_stem + ".w64", rf64 = output_stem + ".rf64";
  run({"tavori", "--quiet", "-r", rate, "-b", width, "--dither", in, wav.c_str()});
  run({"tavori", "--quiet", "-b", width, in, w64.c_str()});
  run({"tavori", "--quiet", "-q", "classic", "--taps", "31", "-r", rate, in, rf64.c_str()});
  // The coded writers, at integer widths they take.
  const std::string flac = output_stem + ".flac", aiff = output_stem + ".aiff";
  run({"tavori", "--quiet", "-r", rate, "-b", size % 2 == 0 ? "16" : "24", in, flac.c_str()});
  run({"tavori", "--quiet", "-b", "16", in, aiff.c_str()});
  return 0;
}
