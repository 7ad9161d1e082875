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

}  // namespace desctext
