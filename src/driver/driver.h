// The conversion driver: the command line, the checks a conversion must pass before the
// output is touched, and the run that streams the sound through the resampler.
#pragma once

namespace tavori {

// The whole program: In_file alone prints its details; In_file Out_file Freq. [n_tap]
// converts. Returns the exit status, 0 on success and 1 on any error, once everything the
// run opened is closed and an unfinished output is gone.
int tavori_main(int argc, char** argv);

}  // namespace tavori
