// The two arguments that are not file names, each given alone: --help and --version.
// Any other argument, these two among others included, is a file name (./--help reaches
// a file of that name).
#pragma once

namespace tavori {

// When argv[1] is --help or --version and there is no other argument, prints the usage and
// a short description, or the version, on standard output and returns true: the run is then
// over, with status 0. Otherwise prints nothing and returns false.
bool answer_program_option(int argc, char** argv);

// The usage line, then both forms of the command line described, on standard output.
void print_help(const char* program);

}  // namespace tavori
