// tavori_main run several times in one process, as the fuzz target and callers in code run
// it: the argument lists are separated by "--", each run is called "tavori", and each run's
// exit status goes to the file named first, one a line.
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* statuses = std::fopen(argv[1], "w");
  if (statuses == nullptr) return 2;
  char program[] = "tavori";
  std::vector<char*> args = {program};
  for (int i = 2; i <= argc; ++i) {
    if (i < argc && std::strcmp(argv[i], "--") != 0) {
      args.push_back(argv[i]);
      continue;
    }
    const int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    std::fprintf(statuses, "%d\n", tavori::tavori_main(count, args.data()));
    args.resize(1);
  }
  return std::fclose(statuses) == 0 ? 0 : 2;
}
