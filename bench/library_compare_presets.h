// The library's presets against the peers' libraries at their nearest recipes, over the
// rate pairs that people convert between most, on buffers in memory. Declared here, defined
// in library_compare_presets.cpp; library_compare's main chooses between it and the classic
// tables.
#pragma once

#include <string>
#include <vector>

namespace tavori_bench {

struct preset_run_options {
  double seconds = 600;                // of sound in each buffer
  int rounds = 5;                      // the median of this many
  std::vector<std::string> without;    // contenders whose names start with one of these are left out
};

// Prints the tables to standard output; returns the process's exit status.
int compare_presets(const preset_run_options& options);

}  // namespace tavori_bench
