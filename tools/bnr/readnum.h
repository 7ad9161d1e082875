// The width-bounded number reading of the answer files rumo and kapo take
// ("rumo.inp", the FOC answer, "kapo.i"): one rule for how long a number may
// be, so that a word too long to be a number is refused alike by both.
#pragma once

#include <cctype>
#include <cstdio>

// Widest number taken from an answer file, in characters: a double written
// out in full takes up to about 330, so a longer word is no number. The
// conversions passed to read_number are written with this width ("%400lf").
constexpr int number_width = 400;

// read_number
// Purpose:  read one number with a width-bounded conversion, refusing a longer word.
// Given:    fp; format, one conversion of width number_width preceded by " %n" and
//           followed by "%n" (so that the digits taken can be counted).
// Returned: *value; 1 when a number was converted and the word ends there or at
//           most number_width characters in, 0 otherwise.
template <typename T>
int read_number(FILE* fp, const char* format, T* value) {
    int from = 0, to = 0;
    if (std::fscanf(fp, format, &from, value, &to) != 1) return 0;
    if (to - from < number_width) return 1;
    int next = std::fgetc(fp);
    if (next == EOF) return 1;
    std::ungetc(next, fp);
    return std::isspace(next) ? 1 : 0;
}
