// The command-line options every program of the toolset answers alike:
// --help (what the program does, what it reads and writes, its exit
// statuses) and --version (its name and the toolset's version), both on the
// standard output with exit status 0; and the refusal of arguments by the
// programs that take none (zelm, rumo, kapo).
#pragma once

#include <optional>
#include <string>

namespace cli {

// What --help says of a program, part by part; each part but the synopsis
// is lines of text ending in a line end, the items of a list indented by two
// blanks with their explanation after two blanks or more.
struct Help {
    const char* name;              // the program's name
    const char* synopsis;          // the command line after the name ("" for none)
    const char* description;       // what the program does
    const char* exit_statuses;     // "  0  ..." one item per status
    const char* files;             // what it reads and writes
    const char* options = "";      // its own options; -h, --help and --version follow
    const char* environment = "";  // the environment variables it reads, if any
};

// The toolset's version, as the build's project(VERSION) gives it.
const char* version();

// The text of --help: the usage line, the description, then the exit
// statuses, options, environment and files under their headings, in the
// order and form help2man reads, and where the documentation is (in the
// source tree and installed).
std::string help_text(const Help& h);

// Writes help_text, or "NAME (zelmtools) VERSION" for --version, on the
// standard output. Returns 0, or 1 with one line on the standard error when
// the standard output could not be written (a full disk, a closed pipe).
int print_help(const Help& h);
int print_version(const char* name);

// Answers --help and --version.
// Given:    argc, argv  the program's command line
//           h           the program's help
// Returned: the exit status when an argument is --help or --version, or -h
//           is the only argument: the status of print_help or
//           print_version; nothing when the command line asks for neither.
// Notes:    the first of the two met is answered, wherever it stands. -h
//           counts only alone: beside other arguments it may name a file
//           (zelmprep's RUNDIR); bnrdump reads a file named -h as ./-h.
std::optional<int> standard_options(int argc, char** argv, const Help& h);

// The command line of a program that takes no arguments.
// Given:    argc, argv, h as for standard_options
// Returned: nothing when there are no arguments (the program runs as it
//           always has); the status of standard_options for --help, -h and
//           --version; else 2, the wrong command line, after one line on the
//           standard error naming the first argument: nothing is read or
//           written then.
std::optional<int> no_arguments(int argc, char** argv, const Help& h);

}  // namespace cli
