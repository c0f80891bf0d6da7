// convert IN OUT RATE: tavori::convert_file as a C++ caller uses it; a failure is its
// what() on standard error and status 1.
#include <tavori/files.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: convert IN OUT RATE\n");
    return 2;
  }
  tavori::file_options options;
  options.rate = std::atoll(argv[3]);
  try {
    const tavori::file_outcome outcome = tavori::convert_file(argv[1], argv[2], options);
    std::printf("%lld frames\n", static_cast<long long>(outcome.frames));
  } catch (const tavori::file_error& error) {
    std::fprintf(stderr, "%s (errno %d)\n", error.what(), error.error());
    return 1;
  }
}
