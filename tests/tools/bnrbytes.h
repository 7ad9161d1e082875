// The bytes of a bnr spectrum file composed for the tests of the programs that
// read one, written out here field by field: the title, axis and data records,
// each between its two big-endian length markers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bnrbytes {

// v as `bytes` big-endian bytes appended to s.
inline void put_be(std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The `bytes` big-endian bytes of s from `at` as a number.
inline uint64_t get_be(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

inline void put_f64(std::string& s, double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    put_be(s, b, 8);
}

inline void put_f32(std::string& s, float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    put_be(s, b, 4);
}

// A bnr file: the title (padded with blanks or cut to 80 characters), the
// axis (first and last position and the spacing, cm-1, and the point count)
// and the values.
inline std::string bnr_bytes(const std::string& title, double first, double last, double spacing,
                             const std::vector<float>& values) {
    std::string s;
    put_be(s, 80, 4);
    s += (title + std::string(80, ' ')).substr(0, 80);
    put_be(s, 80, 4);
    put_be(s, 28, 4);
    put_f64(s, first);
    put_f64(s, last);
    put_f64(s, spacing);
    put_be(s, values.size(), 4);
    put_be(s, 28, 4);
    put_be(s, 4 * values.size(), 4);
    for (float v : values) put_f32(s, v);
    put_be(s, 4 * values.size(), 4);
    return s;
}

}  // namespace bnrbytes
