// The option mode of the command line: `tavori [-r HZ] [-q QUALITY] [-b BITS] ... IN OUT`
// and `tavori -i FILE`, over convert_file. Chosen by its options; a command line without
// any is the classic interface, untouched.
#pragma once

namespace tavori {

// Whether an argument before any "--" is one of the option mode's options (or is "--"
// itself). --help and --version alone stay the classic answers, which describe both modes.
bool chooses_option_mode(int argc, char** argv);

// The whole run: 0 on success, 1 on any failure, told in one line on standard error;
// SIGINT, SIGTERM and SIGHUP end it by the same signal, the output left as it was.
int option_main(int argc, char** argv);

}  // namespace tavori
