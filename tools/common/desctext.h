// The text helpers of the key = value descriptions that zelmprep and zelmfit
// read: white space trimmed, ASCII upper case, blank-separated words and
// numbers written in full. One definition, so that both programs take a
// description's values by the same rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace desctext {

// The text without leading and trailing blanks, tabs and carriage returns.
std::string trim(std::string_view s);

// The text with a-z made A-Z; every other byte as it was.
std::string upper(std::string s);

// The words of a text separated by blanks and tabs.
std::vector<std::string> words(std::string_view s);

// A finite decimal number written in full: optional sign, digits with at
// most one point, optional exponent, at most 64 characters. Anything else
// (hexadecimal, inf, nan, trailing text) is not a number here: false, and v
// is then unspecified.
bool parse_real(std::string_view s, double& v);

// The whole of an input file of at most limit bytes, read only when it is a
// regular file and opened without waiting (zelm::open_regular).
// Given:    path; what, the file's part ("description file"); limit_text,
//           the limit in words ("1 MB").
// Returned: "" with text filled; else the reason after "PATH: ": "no such
//           WHAT", "the WHAT is not read: it is a FIFO, not a regular file"
//           (a directory, a device), "the WHAT cannot be read (REASON)",
//           "the WHAT is longer than LIMIT".
std::string read_regular(const std::string& path, const std::string& what, size_t limit,
                         const std::string& limit_text, std::string& text);

}  // namespace desctext
