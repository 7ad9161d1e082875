// The OPUS block-format reader: directory search, parameter blocks read into
// item lists, and float32 data blocks. Numbers are taken in the byte order the
// SWAP flag names; every length from the file is checked against the block and
// the file before it sizes an allocation or a read.
#include "opus.h"

#include <bit>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runfile.h"

int SWAP = 1;

void rumo_stop(int status, const std::string& reason) {
    std::string r = reason;
    while (!r.empty() && r.back() == '\n') r.pop_back();
    throw RumoStop{status, r};
}

namespace {

// Mask that keeps the low 24 bits of a block type: newer files set flag bits
// in the top byte of most block types.
constexpr uint32_t type_low_bits = 0x00FFFFFFu;

// Byte offsets of the directory: the entry count, and entry 1 (entry 0 is skipped).
constexpr long dir_count_offset = 20;
constexpr long dir_entry1_offset = 36;

// must_swap
// Purpose:  tell whether numbers read from the file must be reordered on this host.
// Returned: true when the order SWAP names differs from the host's.
bool must_swap() {
    bool file_little = SWAP != 0;
    bool host_little = std::endian::native == std::endian::little;
    return file_little != host_little;
}

// read_ordered
// Purpose:  read n bytes of one number and bring them into the host's order.
// Returned: bytes; 1 when all n were read, 0 otherwise.
int read_ordered(FILE* fp, void* bytes, int n) {
    if (std::fread(bytes, 1, static_cast<size_t>(n), fp) != static_cast<size_t>(n)) return 0;
    if (must_swap()) swapem(bytes, n);
    return 1;
}

int read_int16(FILE* fp, int16_t* out) {
    return read_ordered(fp, out, 2);
}

// file_size
// Purpose:  length of an open file in bytes, or -1 when it cannot be found.
// Notes:    the file position is left where it was.
long long file_size(FILE* fp) {
    long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0) return -1;
    long end = std::ftell(fp);
    if (std::fseek(fp, here, SEEK_SET) != 0) return -1;
    return end;
}

// scan_directory
// Purpose:  find the first of directory entries 1 .. n - 1 whose type, masked,
//           equals the wanted one.
// Given:    fp; n, the entry count; type, the wanted code; mask, bits compared.
// Returned: *length, *offset of the entry. 1 when found, 0 when not or when the
//           file ends inside the directory.
int scan_directory(FILE* fp, int32_t n, int32_t type, uint32_t mask, int32_t* length, int32_t* offset) {
    if (std::fseek(fp, dir_entry1_offset, SEEK_SET) != 0) return 0;
    for (int32_t k = 1; k < n; ++k) {
        int32_t etype, elength, eoffset;
        if (!opus_read_int32(fp, &etype) || !opus_read_int32(fp, &elength) || !opus_read_int32(fp, &eoffset))
            return 0;
        if ((static_cast<uint32_t>(etype) & mask) == static_cast<uint32_t>(type)) {
            *length = elength;
            *offset = eoffset;
            return 1;
        }
    }
    return 0;
}

// fail_block
// Purpose:  log a fault of a parameter block, release the list read so far, end the run.
// Given:    log; message, the text logged (printf-style).
[[noreturn]] __attribute__((format(printf, 3, 4))) void fail_block(ParamBlock* list, FILE* log,
                                                                   const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, log);
    param_block_done(list);
    rumo_stop(1, text);
}

// read_text
// Purpose:  read an item's payload of n bytes as a text: the payload up to its
//           first zero byte, or all of it.
// Returned: *text; 1 when all n bytes were read, 0 otherwise.
int read_text(FILE* fp, int32_t n, std::string* text) {
    text->assign(static_cast<size_t>(n), '\0');
    int ok = opus_read_string(fp, n, text->data());
    text->resize(strnlen(text->c_str(), static_cast<size_t>(n)));
    return ok;
}

// directory_fault
// Purpose:  test whether the directory parses with numbers in one byte order.
// Given:    fp; little, the order; size, the file's length in bytes.
// Returned: empty when it parses (*count, the entry count); else what fails.
std::string directory_fault(FILE* fp, bool little, long long size, int32_t* count) {
    auto read32 = [&](long long at, int32_t* v) {
        unsigned char b[4];
        if (std::fseek(fp, static_cast<long>(at), SEEK_SET) != 0 || std::fread(b, 1, 4, fp) != 4)
            return false;
        uint32_t u = little ? b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24
                            : static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        *v = static_cast<int32_t>(u);
        return true;
    };
    const std::string end = " the end of the file (" + std::to_string(size) + " bytes)";
    int32_t n;
    if (size < dir_count_offset + 4 || !read32(dir_count_offset, &n))
        return "the file ends before the entry count at byte " + std::to_string(dir_count_offset);
    const std::string entries =
        "the entry count at byte " + std::to_string(dir_count_offset) + " reads " + std::to_string(n);
    if (n < 1) return entries;
    const long long dir_end = dir_entry1_offset - 12 + 12LL * n;
    if (dir_end > size)
        return entries + ", and " + std::to_string(n) + " entries would run to byte " +
               std::to_string(dir_end) + ", past" + end;
    for (int32_t k = 1; k < n; ++k) {
        int32_t t, len, off;
        const long long at = dir_entry1_offset + 12LL * (k - 1);
        if (!read32(at, &t) || !read32(at + 4, &len) || !read32(at + 8, &off))
            return "entry " + std::to_string(k) + " cannot be read";
        if (len < 0 || off < 0 || off + 4LL * len > size)
            return "entry " + std::to_string(k) + " (type " + std::to_string(t) + ") places a block of " +
                   std::to_string(len) + " words at byte " + std::to_string(off) +
                   (len < 0 || off < 0 ? "" : ", past" + end);
    }
    *count = n;
    return {};
}

}  // namespace

// swapem
void swapem(void* bytes, int n) {
    unsigned char* b = static_cast<unsigned char*>(bytes);
    for (int i = 0; i < n / 2; ++i) {
        unsigned char t = b[i];
        b[i] = b[n - 1 - i];
        b[n - 1 - i] = t;
    }
}

// opus_init
// Notes: only a regular file is opened, without waiting on a FIFO.
int opus_init(FILE** fp, const char* path, std::string* why) {
    return open_regular_input(fp, path, "rb", why);
}

// opus_searchdir
// Notes: the exact pass runs first, so a file the exact rule reads is read as
//        before; the masked pass is the fallback for flagged block types.
int opus_searchdir(FILE* fp, FILE* log, int32_t type, int32_t* length, int32_t* offset) {
    int32_t n;
    if (std::fseek(fp, dir_count_offset, SEEK_SET) != 0 || !opus_read_int32(fp, &n)) return 0;
    int32_t len = 0, off = 0;
    if (!scan_directory(fp, n, type, 0xFFFFFFFFu, &len, &off) &&
        !scan_directory(fp, n, type, type_low_bits, &len, &off))
        return 0;
    char text[256];
    if (len < 0 || off < 0) {
        std::snprintf(text, sizeof text, "Block %d at offset %d has a negative offset or length (%d words)\n",
                      type, off, len);
        std::fputs(text, log);
        rumo_stop(1, text);
    }
    long long size = file_size(fp);
    long long bytes = 4LL * len;
    if (bytes > INT32_MAX || off + bytes > size) {
        std::snprintf(text, sizeof text,
                      "Block %d at offset %d of %d words runs past the end of the file (%lld bytes)\n", type,
                      off, len, size);
        std::fputs(text, log);
        rumo_stop(1, text);
    }
    *length = len;
    *offset = off;
    return 1;
}

// opus_directory_diagnosis
// Notes: the flag's two values are named as rumo.inp gives them.
std::string opus_directory_diagnosis(FILE* fp, int32_t type) {
    const long long size = file_size(fp);
    const bool little = SWAP != 0;
    auto order = [](bool l) {
        return std::string(l ? "SWAP 1 (little-endian numbers)" : "SWAP 0 (big-endian numbers)");
    };
    int32_t n = 0;
    const std::string here = directory_fault(fp, little, size, &n);
    if (here.empty())
        return "The block directory (" + std::to_string(n) + " entries) parses with " + order(little) +
               " and lists no block of type " + std::to_string(type) + ".";
    const std::string head = "The block directory does not parse with " + order(little) + ": " + here + ".";
    if (directory_fault(fp, !little, size, &n).empty())
        return head + " With " + order(!little) + " it does: set the byte-order flag of rumo.inp to " +
               (little ? "0" : "1") + ".";
    return head + " Nor with " + order(!little) + ": the file is not an OPUS file, or it is cut short.";
}

// opus_directory
int opus_directory(FILE* fp, std::vector<OpusDirEntry>* entries) {
    entries->clear();
    int32_t n;
    if (std::fseek(fp, dir_count_offset, SEEK_SET) != 0 || !opus_read_int32(fp, &n)) return 0;
    if (std::fseek(fp, dir_entry1_offset, SEEK_SET) != 0) return 0;
    for (int32_t k = 1; k < n; ++k) {
        OpusDirEntry e;
        if (!opus_read_int32(fp, &e.type) || !opus_read_int32(fp, &e.length) ||
            !opus_read_int32(fp, &e.offset))
            return 0;
        entries->push_back(e);
    }
    return 1;
}

// opus_read_first_item
int opus_read_first_item(FILE* fp, int32_t offset, char* label, int32_t* type, int32_t* length) {
    if (std::fseek(fp, offset, SEEK_SET) != 0) return 0;
    return opus_read_next_item(fp, label, type, length);
}

// opus_read_next_item
int opus_read_next_item(FILE* fp, char* label, int32_t* type, int32_t* length) {
    int16_t t, l;
    if (std::fread(label, 1, 4, fp) != 4) return 0;
    label[4] = '\0';
    if (!read_int16(fp, &t) || !read_int16(fp, &l)) return 0;
    *type = t;
    *length = l;
    return 1;
}

// opus_read_string
int opus_read_string(FILE* fp, int32_t n, char* buffer) {
    if (n <= 0) return n == 0 ? 1 : 0;
    return std::fread(buffer, 1, static_cast<size_t>(n), fp) == static_cast<size_t>(n) ? 1 : 0;
}

// opus_read_int32
int opus_read_int32(FILE* fp, int32_t* out) {
    return read_ordered(fp, out, 4);
}

// opus_read_real64
int opus_read_real64(FILE* fp, double* out) {
    return read_ordered(fp, out, 8);
}

// opus_read_floatdata
// Notes: the values are read in one piece and reordered one by one.
int opus_read_floatdata(FILE* fp, int32_t count, int32_t offset, float* buffer) {
    if (count < 0 || std::fseek(fp, offset, SEEK_SET) != 0) return 0;
    size_t n = static_cast<size_t>(count);
    if (std::fread(buffer, sizeof(float), n, fp) != n) return 0;
    if (must_swap())
        for (size_t i = 0; i < n; ++i) swapem(buffer + i, 4);
    return 1;
}

// param_block_init
// Notes: two counts run side by side. The remaining count falls by 2 length + 8
//        per item, as the block's layout has it; the file position moves by the
//        bytes actually taken (4 or 8 for types 0 and 1 whatever the length field
//        says), and every read is checked against the block's end by position.
int param_block_init(ParamBlock* list, FILE* fp, FILE* log, int32_t type) {
    list->clear();
    int32_t length, offset;
    if (!opus_searchdir(fp, log, type, &length, &offset)) return 0;

    const long long size = 4LL * length;        // block size, bytes
    const long long block_end = offset + size;  // first byte past the block
    long long remaining = size;                 // bytes left by the item lengths
    long long pos = offset;                     // file position of the next item
    bool end_met = false;

    while (remaining > 0 && !end_met) {
        // Fewer bytes than an item header left: the padding at the end of a block
        // without an "END" item. The block ends here.
        if (pos + 8 > block_end) break;
        char label[5];
        int32_t itype, ilength;
        int ok = pos == offset
                     ? opus_read_first_item(fp, offset, label, &itype, &ilength)
                     : std::fseek(fp, pos, SEEK_SET) == 0 && opus_read_next_item(fp, label, &itype, &ilength);
        if (!ok) fail_block(list, log, "Could not read item in block\n");
        std::fprintf(log, "i= %d\tlength= %d i_label= %s i_type= %d i_length= %d\n",
                     static_cast<int>(remaining), static_cast<int>(size), label, itype, ilength);
        pos += 8;
        const long long payload = 2LL * ilength;
        if (ilength < 0 || pos + payload > block_end)
            fail_block(list, log, "Item %s of length %d runs past the end of its block (%lld bytes left)\n",
                       label, ilength, block_end - pos);

        try {
            list->push_back(ParamItem{});
        } catch (const std::bad_alloc&) {
            fail_block(list, log, "Could not allocate memory for item\n");
        }
        ParamItem& item = list->back();
        std::memcpy(item.label, label, sizeof item.label);
        item.type = itype;
        item.length = ilength;

        int read_ok = 1;
        switch (itype) {
            case OPUS_INT32:
                // A value past the block's end (an END item closing the block) is not read.
                if (pos + 4 <= block_end) read_ok = opus_read_int32(fp, &item.ival);
                std::fprintf(log, "int32 = %d\n", item.ival);
                pos += 4;
                break;
            case OPUS_REAL64:
                if (pos + 8 <= block_end) read_ok = opus_read_real64(fp, &item.dval);
                std::fprintf(log, "real64 = %lf\n", item.dval);
                pos += 8;
                break;
            case OPUS_STRING:
                try {
                    read_ok = read_text(fp, ilength * 2, &item.text);
                } catch (const std::bad_alloc&) {
                    fail_block(list, log, "Could not allocate string\n");
                }
                std::fprintf(log, "string = %s\n", item.text.c_str());
                pos += payload;
                break;
            case OPUS_ENUM:
            case OPUS_ENUM2:
                item.type = OPUS_ENUM;
                try {
                    read_ok = read_text(fp, ilength * 2, &item.text);
                } catch (const std::bad_alloc&) {
                    fail_block(list, log, "Could not allocate enumeration\n");
                }
                std::fprintf(log, "enum = %s\n", item.text.c_str());
                pos += payload;
                break;
            case OPUS_END_TYPE:
                std::fprintf(log, "Ignored end block type\n");
                pos += payload;
                break;
            default:
                std::fprintf(log, "Unexpected item type %d ignored\n", itype);
                pos += payload;
                break;
        }
        if (!read_ok) fail_block(list, log, "Could not read value of item %s in block\n", label);
        if (std::strcmp(label, "END") == 0) end_met = true;
        remaining -= payload + 8;
    }
    return 1;
}

// param_block_find
// Notes: labels are kept terminated, so a name longer than a label never matches.
int param_block_find(const ParamBlock& list, const char* name, const ParamItem** item) {
    size_t n = std::strlen(name);
    for (const ParamItem& p : list) {
        if (std::strncmp(p.label, name, n) == 0) {
            *item = &p;
            return 1;
        }
    }
    *item = nullptr;
    return 0;
}

// param_block_done
void param_block_done(ParamBlock* list) {
    list->clear();
    list->shrink_to_fit();
}
