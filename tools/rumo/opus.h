// The OPUS block-format reader of rumo: the file's directory of blocks, the
// parameter blocks turned into lists of named items, and the float32 data
// blocks. Every multi-byte number is read in the byte order that SWAP names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Byte order of the OPUS file being read: nonzero when its numbers are
// little-endian, 0 when big-endian, whatever the host's order. Starts at 1;
// rumo sets it from its input file before the first read.
extern int SWAP;

// The end of a rumo run before its main flow finishes: thrown by the reader
// and the block readers after their message is logged, caught only by
// rumo_main, which writes "-999" to the listing and returns the status.
struct RumoStop {
    int status;          // exit status of the program
    std::string reason;  // the message logged, for the line on the terminal
};

// rumo_stop
// Purpose:  end the run with the given status (the message is logged first).
// Given:    status; reason, the message as logged (a trailing line end is dropped).
[[noreturn]] void rumo_stop(int status, const std::string& reason);

// Type codes of parameter items as they are kept in a list.
inline constexpr int32_t OPUS_INT32 = 0;         // 32-bit integer
inline constexpr int32_t OPUS_REAL64 = 1;        // 64-bit floating-point value
inline constexpr int32_t OPUS_STRING = 2;        // text
inline constexpr int32_t OPUS_ENUM = 3;          // enumeration text
inline constexpr int32_t OPUS_ENUM2 = 4;         // second enumeration kind, kept as OPUS_ENUM
inline constexpr int32_t OPUS_END_TYPE = 11822;  // reported as an end-of-block type, not read

// One parameter item of a parameter block.
struct ParamItem {
    char label[5];     // the 4 label bytes from the file, plus a terminator of our own
    int32_t type;      // OPUS_INT32 .. OPUS_ENUM, or the raw code of an item not read
    int32_t length;    // length field as read, in 2-byte units
    int32_t ival;      // value of an OPUS_INT32 item, else 0
    double dval;       // value of an OPUS_REAL64 item, else 0
    std::string text;  // value of an OPUS_STRING or OPUS_ENUM item (payload up to its first zero byte)
};

// A parameter block: its items in file order. The block owns the items and
// their texts.
using ParamBlock = std::vector<ParamItem>;

// swapem
// Purpose:  reverse the order of n bytes in place.
// Given:    bytes, n bytes. Returned: bytes, byte i traded with byte n - 1 - i.
void swapem(void* bytes, int n);

// opus_init
// Purpose:  open an OPUS file for binary reading; nothing of its contents is tested here.
// Given:    path, the file name.
// Returned: *fp, the handle or null; 1 when open, 0 otherwise, with *why (when given)
//           the reason in words. Notes: only a regular file is opened; a FIFO, device
//           or directory is refused without waiting on it.
int opus_init(FILE** fp, const char* path, std::string* why = nullptr);

// opus_searchdir
// Purpose:  look a block type up in the file's directory.
// Given:    fp, the OPUS file; log, the run's log; type, the block type code.
// Returned: *length, the block length in 4-byte units, and *offset, its byte offset
//           from the start of the file. 1 when found, 0 when not.
// Notes:    the count of entries is the int32 at offset 20, the entries (type, length,
//           offset) start at 24; entry 0 is never examined. The first entry whose type
//           equals the wanted one in all 32 bits wins. Only when none does, the first
//           whose type equals it with the top byte (bits 24-31, flag bits newer
//           spectrometers set) masked off is taken. A file ending inside the directory
//           means not found. A found block that has a negative offset or length, or
//           that runs past the end of the file, is refused: message and rumo_stop(1).
//           The refusal is logged on log.
int opus_searchdir(FILE* fp, FILE* log, int32_t type, int32_t* length, int32_t* offset);

// opus_read_first_item
// Purpose:  move to a byte offset and read one item header there.
// Given:    fp; offset, bytes from the start of the file.
// Returned: as opus_read_next_item.
int opus_read_first_item(FILE* fp, int32_t offset, char* label, int32_t* type, int32_t* length);

// opus_read_next_item
// Purpose:  read an item header at the current position.
// Returned: label, the 4 label bytes as they are plus a terminator (5 characters);
//           *type and *length, the int16 type code and length field (2-byte units)
//           sign-extended. 1, or 0 when the file ends before the 8 header bytes.
int opus_read_next_item(FILE* fp, char* label, int32_t* type, int32_t* length);

// opus_read_string
// Purpose:  read n bytes as they are. Returned: buffer, n bytes; 1 when all were read.
int opus_read_string(FILE* fp, int32_t n, char* buffer);

// opus_read_int32 / opus_read_real64
// Purpose:  read a 4-byte integer or an 8-byte IEEE 754 value in SWAP's byte order.
// Returned: *out; 1 when all bytes were read, 0 otherwise.
int opus_read_int32(FILE* fp, int32_t* out);
int opus_read_real64(FILE* fp, double* out);

// opus_read_floatdata
// Purpose:  read a data block of float32 values.
// Given:    fp; count, the number of values; offset, the block's byte offset.
// Returned: buffer, count values in SWAP's byte order (caller's array of at least
//           count). 1, or 0 when the file ends before count values are read.
int opus_read_floatdata(FILE* fp, int32_t count, int32_t offset, float* buffer);

// One entry of the file's directory of blocks.
struct OpusDirEntry {
    int32_t type;    // block type code, flag bits included
    int32_t length;  // block length, 4-byte units
    int32_t offset;  // byte offset from the start of the file
};

// opus_directory
// Purpose:  list the entries of the file's directory that opus_searchdir examines.
// Given:    fp, the OPUS file.
// Returned: *entries, directory entries 1 .. n - 1 in file order (n the int32 at
//           offset 20), as stored: nothing in them is checked. 1 when the count and
//           every entry were read, 0 when the file ends inside the directory
//           (*entries then holds those read before).
// Notes:    the list grows entry by entry as the file supplies them, so a count
//           from the file sizes nothing.
int opus_directory(FILE* fp, std::vector<OpusDirEntry>* entries);

// opus_directory_diagnosis
// Purpose:  say why a block the directory was searched for is not there: the
//           directory does not parse in the byte order SWAP names, and whether
//           it does in the other; or it parses and lists no such block.
// Given:    fp, the OPUS file; type, the block type searched for.
// Returned: one sentence, without a line end. The directory parses in a byte
//           order when its entry count n (offset 20) is at least 1, its n entries
//           of 12 bytes from offset 24 lie inside the file, and every entry 1 ..
//           n - 1 has a length and an offset that are not negative and a block
//           that ends inside the file. SWAP is left as it was.
std::string opus_directory_diagnosis(FILE* fp, int32_t type);

// param_block_init
// Purpose:  build the item list of the parameter block of a type.
// Given:    fp; log, the run's log; type, the block type code (looked up with
//           opus_searchdir).
// Returned: *list, the items in file order (may be empty). 1 when the block was found
//           and read, 0 when the directory holds no such block (list empty).
// Notes:    items are read until the block's bytes are used up or the item labelled
//           "END" has been read. Types 0 and 1 take 4 and 8 bytes whatever the length
//           field says; 4 is kept as 3; 11822 and unknown types are kept without a
//           value. Every step is logged on log. Nothing past the block's bytes is
//           read: fewer than 8 bytes left (padding) end the block; a length field
//           that is negative or runs past the block ends the run (rumo_stop(1))
//           before anything is allocated or read; a type 0 or 1 value that would run
//           past the block (the END item closing it) is not read and stays 0. The
//           list built so far is released before the run ends.
int param_block_init(ParamBlock* list, FILE* fp, FILE* log, int32_t type);

// param_block_find
// Purpose:  find the first item whose label begins with name.
// Given:    list; name, the label or a prefix of it (an empty name finds the first item).
// Returned: *item, the item in the list (valid until param_block_done). 1 when found,
//           0 otherwise (*item then null).
int param_block_find(const ParamBlock& list, const char* name, const ParamItem** item);

// param_block_done
// Purpose:  release every item and text of a list and leave it empty.
void param_block_done(ParamBlock* list);
