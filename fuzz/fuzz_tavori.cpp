// Arbitrary bytes as an input file: the header reader, the details report, and a short
// conversion at every target rate, all in one process, through the program's own entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "driver.h"

namespace {

std::string input_path;
std::string output_path;

void run(std::initializer_list<const char*> args) {
  char* argv[8];
  int argc = 0;
  for (const char* a : args) argv[argc++] = const_cast<char*>(a);
  argv[argc] = nullptr;
  tavori::tavori_main(argc, argv);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  // The notices go nowhere too. Descriptor 2 stays as it is, for the sanitizers' reports and
  // libFuzzer's own lines, which do not go through this stream.
  stderr = std::fopen("/dev/null", "w");
  if (stderr == nullptr) std::abort();
  char pattern[] = "/tmp/tavori-fuzz-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) std::abort();
  ::close(fd);
  input_path = pattern;
  // A regular output file, replaced run after run: its text stays on standard output, which
  // goes nowhere, rather than on standard error as it would for an output on descriptor 1.
  output_path = input_path + ".out.wav";
  std::atexit([] {
    ::unlink(input_path.c_str());
    ::unlink(output_path.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(input_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  // A tap count that follows the input, so that short and odd tables get their turn.
  const std::string taps = std::to_string(2 + size % 255);
  const char* in = input_path.c_str();
  run({"tavori", in});
  for (const char* target : {"11", "22", "44"}) run({"tavori", in, output_path.c_str(), target, taps.c_str()});
  return 0;
}
