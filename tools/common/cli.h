// The command-line options every program of the toolset answers alike:
// --help (what the program does, what it reads and writes, its exit
// statuses) and --version (its name and the toolset's version), both on the
// standard output with exit status 0; and the refusal of arguments by the
// programs that take none (zelm, rumo, kapo).
#pragma once

#include <optional>

namespace cli {

// The toolset's version, as the build's project(VERSION) gives it.
const char* version();

// Writes the answer to --help: the text, then where the documentation is
// (in the source tree and installed). Returns 0, or 1 with one line on the
// standard error when the standard output could not be written.
int print_help(const char* name, const char* help);

// Writes the answer to --version, "NAME (zelmtools) VERSION"; returns as
// print_help.
int print_version(const char* name);

// Answers --help and --version.
// Given:    argc, argv  the program's command line
//           name        the program's name
//           help        the text --help writes, from its usage line on
// Returned: the exit status when an argument is --help or --version, or -h
//           is the only argument: the status of print_help or
//           print_version; nothing when the command line asks for neither.
// Notes:    the first of the two met is answered, wherever it stands. -h
//           counts only alone: beside other arguments it may name a file
//           (zelmprep's RUNDIR); bnrdump reads a file named -h as ./-h.
std::optional<int> standard_options(int argc, char** argv, const char* name, const char* help);

// The command line of a program that takes no arguments.
// Given:    argc, argv, name, help as for standard_options
// Returned: nothing when there are no arguments (the program runs as it
//           always has); the status of standard_options for --help, -h and
//           --version; else 2, the wrong command line, after one line on the
//           standard error naming the first argument: nothing is read or
//           written then.
std::optional<int> no_arguments(int argc, char** argv, const char* name, const char* help);

}  // namespace cli
