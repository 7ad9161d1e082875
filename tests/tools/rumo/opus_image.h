// A small writer of OPUS byte images for the tests: parameter items, parameter
// and data blocks, and the directory, in either byte order; plus patching of
// single fields to make damaged files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace opusimg {

// put
// Purpose:  append the n low bytes of v, least significant first when little.
inline void put(std::string& s, uint64_t v, int n, bool little) {
    for (int i = 0; i < n; ++i) {
        int shift = little ? 8 * i : 8 * (n - 1 - i);
        s += static_cast<char>((v >> shift) & 0xFF);
    }
}
inline void put_i16(std::string& s, int16_t v, bool little) {
    put(s, static_cast<uint16_t>(v), 2, little);
}
inline void put_i32(std::string& s, int32_t v, bool little) {
    put(s, static_cast<uint32_t>(v), 4, little);
}
inline void put_f64(std::string& s, double v, bool little) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put(s, bits, 8, little);
}
inline void put_f32(std::string& s, float v, bool little) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put(s, bits, 4, little);
}

// patch_i32 / patch_i16
// Purpose:  overwrite a number at a byte position of a built image.
inline void patch_i32(std::string& s, size_t pos, int32_t v, bool little) {
    std::string b;
    put_i32(b, v, little);
    s.replace(pos, 4, b);
}
inline void patch_i16(std::string& s, size_t pos, int16_t v, bool little) {
    std::string b;
    put_i16(b, v, little);
    s.replace(pos, 2, b);
}

// One parameter item: label, type code, length field (2-byte units) and its
// payload. kind says how the payload is encoded for a byte order.
struct Item {
    enum Kind { Int, Real, Bytes } kind;
    std::string label;  // up to 4 characters, zero-padded to 4
    int16_t type;
    int16_t length;
    int32_t i = 0;
    double d = 0.0;
    std::string bytes;  // payload of a Bytes item, taken as it is
};

inline Item int_item(const std::string& label, int32_t v) {
    return {Item::Int, label, 0, 2, v, 0.0, {}};
}
inline Item real_item(const std::string& label, double v) {
    return {Item::Real, label, 1, 4, 0, v, {}};
}
// A text item (type 2, 3 or 4): the text zero-padded to an even count with at
// least one zero, or, with pad false, the text as it is (of even length).
inline Item text_item(const std::string& label, const std::string& text, int16_t type = 2, bool pad = true) {
    std::string b = text;
    if (pad) b.resize((text.size() + 2) / 2 * 2, '\0');
    return {Item::Bytes, label, type, static_cast<int16_t>(b.size() / 2), 0, 0.0, b};
}
// An item written exactly as given: any type code, any length field, any payload.
inline Item raw_item(const std::string& label, int16_t type, int16_t length, const std::string& payload) {
    return {Item::Bytes, label, type, length, 0, 0.0, payload};
}
inline Item end_item() {
    return {Item::Bytes, "END", 0, 0, 0, 0.0, {}};
}

// encode
// Purpose:  the bytes of one item: 4 label bytes, int16 type, int16 length, payload.
inline std::string encode(const Item& it, bool little) {
    std::string s = it.label;
    s.resize(4, '\0');
    put_i16(s, it.type, little);
    put_i16(s, it.length, little);
    if (it.kind == Item::Int)
        put_i32(s, it.i, little);
    else if (it.kind == Item::Real)
        put_f64(s, it.d, little);
    else
        s += it.bytes;
    return s;
}

// A block: either a parameter block (items) or a data block (float32 values).
struct Block {
    int32_t type;
    std::vector<Item> items;
    std::vector<float> data;
    bool is_data = false;
};

inline Block param_block(int32_t type, std::vector<Item> items) {
    return {type, std::move(items), {}, false};
}
inline Block data_block(int32_t type, std::vector<float> data) {
    return {type, {}, std::move(data), true};
}

// A built image and where its blocks lie.
struct Image {
    std::string bytes;
    std::vector<int32_t> offsets;  // byte offset of each block, in the order given
    std::vector<int32_t> lengths;  // length of each block in 4-byte units
};

// Byte position of directory entry k and of its fields.
inline size_t entry_pos(int k) {
    return 24 + 12 * static_cast<size_t>(k);
}

// build
// Purpose:  lay out a file: a 24-byte header whose int32 at 20 is the entry count,
//           the directory (entry 0 of type entry0_type pointing at the directory,
//           then one entry per block), then the blocks, each zero-padded to a
//           whole number of 4-byte words.
inline Image build(const std::vector<Block>& blocks, bool little, int32_t entry0_type = 13312) {
    Image img;
    const int32_t n = static_cast<int32_t>(blocks.size()) + 1;
    std::vector<std::string> bodies;
    for (const Block& b : blocks) {
        std::string body;
        if (b.is_data)
            for (float v : b.data) put_f32(body, v, little);
        else
            for (const Item& it : b.items) body += encode(it, little);
        body.resize((body.size() + 3) / 4 * 4, '\0');
        bodies.push_back(body);
    }
    std::string head = std::string("\x0a\x0a\xfe\xfe", 4);
    head.resize(20, '\0');
    put_i32(head, n, little);
    int32_t offset = static_cast<int32_t>(entry_pos(n));
    std::string dir;
    put_i32(dir, entry0_type, little);
    put_i32(dir, 3 * n, little);
    put_i32(dir, 24, little);
    for (size_t k = 0; k < blocks.size(); ++k) {
        int32_t words = static_cast<int32_t>(bodies[k].size() / 4);
        put_i32(dir, blocks[k].type, little);
        put_i32(dir, words, little);
        put_i32(dir, offset, little);
        img.offsets.push_back(offset);
        img.lengths.push_back(words);
        offset += 4 * words;
    }
    img.bytes = head + dir;
    for (const std::string& b : bodies) img.bytes += b;
    return img;
}

}  // namespace opusimg
