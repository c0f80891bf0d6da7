// Descriptors 0, 1 and 2 as the caller left them, for both modes of the command line.
#pragma once

namespace tavori {

struct standard_descriptors {
  bool closed[3] = {false, false, false};
};

// A descriptor the caller closed would be taken by the next file opened, and the text meant
// for it would land in that file. /dev/null stands in for each; it is no output for the sound.
standard_descriptors hold_standard_descriptors();

}  // namespace tavori
