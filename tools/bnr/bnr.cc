// The bnr spectrum file operations: framed title, axis and data records with
// every number stored big-endian. Bytes are composed and taken apart with
// shifts (the bulk data read by an explicit per-host permutation), so the
// layout is the same on hosts of either byte order.
#include "bnr.h"

#include <bit>
#include <cstring>
#include <string>

namespace {

// Length markers of the title and axis records, in bytes.
constexpr int32_t title_marker = BNR_TITLE_LEN;
constexpr int32_t axis_marker = 28;

// Float32 values encoded per block when writing the data record (16 KiB, on
// the stack) and decoded per block when reading it (128 KiB of the caller's
// array, small enough to stay in the cache while it is decoded).
constexpr int32_t write_block_values = 4096;
constexpr size_t read_block_values = 32768;

// put_u32 / put_u64
// Purpose:  store an unsigned value most significant byte first.
// Given:    v, the value. Returned: p[0..3] or p[0..7].
void put_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void put_u64(unsigned char* p, uint64_t v) {
    put_u32(p, static_cast<uint32_t>(v >> 32));
    put_u32(p + 4, static_cast<uint32_t>(v));
}

// get_u32 / get_u64
// Purpose:  take an unsigned value stored most significant byte first.
// Given:    p[0..3] or p[0..7]. Returned: the value.
uint32_t get_u32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t get_u64(const unsigned char* p) {
    return (static_cast<uint64_t>(get_u32(p)) << 32) | get_u32(p + 4);
}

// Typed forms of the above: int32 as its two's-complement bits, float64 and
// float32 as their IEEE 754 bits.
void put_i32(unsigned char* p, int32_t v) {
    put_u32(p, static_cast<uint32_t>(v));
}
int32_t get_i32(const unsigned char* p) {
    return static_cast<int32_t>(get_u32(p));
}

void put_f64(unsigned char* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_u64(p, bits);
}

double get_f64(const unsigned char* p) {
    uint64_t bits = get_u64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void put_f32(unsigned char* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32(p, bits);
}

}  // namespace

// bnr_write_init
// Notes: "wb" truncates an existing file, as a rerun of either program expects.
int bnr_write_init(FILE** fp, const char* path) {
    if (fp == nullptr) return 0;
    *fp = path != nullptr ? std::fopen(path, "wb") : nullptr;
    return *fp != nullptr ? 1 : 0;
}

// bnr_write_init (replaced file)
int bnr_write_init(ReplacedFile* out, const char* path) {
    if (out == nullptr || path == nullptr) return 0;
    return out->open(path);
}

// bnr_write_header
// Notes: the 124 bytes are composed in memory and written with one call; a null
//        title is stored as 80 blanks.
int bnr_write_header(FILE* fp, const char* title, double first, double last, double spacing, int32_t count) {
    if (fp == nullptr) return 0;
    unsigned char rec[124];
    put_i32(rec, title_marker);
    std::memset(rec + 4, ' ', BNR_TITLE_LEN);
    if (title != nullptr) std::memcpy(rec + 4, title, strnlen(title, BNR_TITLE_LEN));
    put_i32(rec + 84, title_marker);
    put_i32(rec + 88, axis_marker);
    put_f64(rec + 92, first);
    put_f64(rec + 100, last);
    put_f64(rec + 108, spacing);
    put_i32(rec + 116, count);
    put_i32(rec + 120, axis_marker);
    return std::fwrite(rec, 1, sizeof rec, fp) == sizeof rec ? 1 : 0;
}

// bnr_write_data
// Notes: values are encoded into a fixed block so that the caller's array stays
//        untouched and the writer needs no allocation.
int bnr_write_data(FILE* fp, const float* values, int32_t count) {
    if (fp == nullptr || count < 0 || count > INT32_MAX / 4) return 0;
    if (count > 0 && values == nullptr) return 0;
    unsigned char marker[4];
    put_i32(marker, 4 * count);
    if (std::fwrite(marker, 1, 4, fp) != 4) return 0;
    unsigned char block[4 * write_block_values];
    for (int32_t done = 0; done < count;) {
        int32_t n = count - done < write_block_values ? count - done : write_block_values;
        for (int32_t i = 0; i < n; ++i) put_f32(block + 4 * i, values[done + i]);
        size_t bytes = 4 * static_cast<size_t>(n);
        if (std::fwrite(block, 1, bytes, fp) != bytes) return 0;
        done += n;
    }
    return std::fwrite(marker, 1, 4, fp) == 4 ? 1 : 0;
}

// bnr_write_done
int bnr_write_done(FILE* fp) {
    if (fp == nullptr) return 0;
    return std::fclose(fp) == 0 ? 1 : 0;
}

// bnr_write_done (replaced file)
int bnr_write_done(ReplacedFile* out) {
    if (out == nullptr) return 0;
    return out->commit();
}

// bnr_read_header
// Notes: the markers at offsets 0, 84, 88 and 120 are skipped unread in value.
int bnr_read_header(FILE* fp, char* title, double* first, double* last, double* spacing, int32_t* count) {
    if (title != nullptr) title[0] = '\0';
    if (fp == nullptr) return 0;
    unsigned char rec[124];
    if (std::fread(rec, 1, sizeof rec, fp) != sizeof rec) return 0;
    if (title != nullptr) {
        std::memcpy(title, rec + 4, BNR_TITLE_LEN);
        title[BNR_TITLE_LEN] = '\0';
    }
    if (first != nullptr) *first = get_f64(rec + 92);
    if (last != nullptr) *last = get_f64(rec + 100);
    if (spacing != nullptr) *spacing = get_f64(rec + 108);
    if (count != nullptr) *count = get_i32(rec + 116);
    return 1;
}

// bnr_read_data
// Notes: the values are read straight into the caller's array as bytes, one block
//        at a time, and each block is decoded in place while it is still in the
//        cache, so no second buffer is needed. The decoding is written per host
//        byte order: on a big-endian host the bytes are already in place, on a
//        little-endian host the four bytes of each value are reversed (a plain
//        byte permutation, which the compiler vectorizes), and any other host
//        composes each value with shifts.
int bnr_read_data(FILE* fp, float* values, int32_t count) {
    if (fp == nullptr || count < 0) return 0;
    if (count > 0 && values == nullptr) return 0;
    unsigned char marker[4];
    if (std::fread(marker, 1, 4, fp) != 4) return 0;
    const size_t total = static_cast<size_t>(count);
    for (size_t done = 0; done < total;) {
        size_t n = total - done < read_block_values ? total - done : read_block_values;
        unsigned char* raw = reinterpret_cast<unsigned char*>(values + done);
        if (std::fread(raw, 4, n, fp) != n) return 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (size_t i = 0; i < n; ++i) {
                unsigned char* p = raw + 4 * i;
                unsigned char b0 = p[0], b1 = p[1];
                p[0] = p[3];
                p[1] = p[2];
                p[2] = b1;
                p[3] = b0;
            }
        } else if constexpr (std::endian::native != std::endian::big) {
            for (size_t i = 0; i < n; ++i) {
                uint32_t bits = get_u32(raw + 4 * i);
                std::memcpy(values + done + i, &bits, sizeof bits);
            }
        }
        done += n;
    }
    return 1;
}

// bnr_check_size
// Notes: the length is taken by seeking to the end, which works for any regular
//        file; a stream that cannot seek gives size -1 and fails the check.
int bnr_check_size(FILE* fp, int32_t count, int64_t* size) {
    int64_t length = -1;
    if (fp != nullptr) {
        long here = std::ftell(fp);
        if (here >= 0 && std::fseek(fp, 0, SEEK_END) == 0) {
            length = std::ftell(fp);
            if (std::fseek(fp, here, SEEK_SET) != 0) length = -1;
        }
    }
    if (size != nullptr) *size = length;
    return count >= 0 && length >= 0 && length == bnr_file_bytes(count) ? 1 : 0;
}

// bnr_check_markers
int bnr_check_markers(FILE* fp, int32_t count, int64_t* at, int32_t* value) {
    if (fp == nullptr || count < 0 || count > INT32_MAX / 4) return 0;
    const int64_t data_end = 128 + 4 * static_cast<int64_t>(count);
    const struct {
        int64_t offset;
        int32_t want;
    } markers[] = {{0, title_marker},  {84, title_marker}, {88, axis_marker},
                   {120, axis_marker}, {124, 4 * count},   {data_end, 4 * count}};
    long here = std::ftell(fp);
    if (here < 0) return 0;
    int ok = 1;
    for (const auto& m : markers) {
        unsigned char b[4];
        if (std::fseek(fp, static_cast<long>(m.offset), SEEK_SET) != 0 || std::fread(b, 1, 4, fp) != 4) {
            ok = 0;
            break;
        }
        if (get_i32(b) != m.want) {
            if (at != nullptr) *at = m.offset;
            if (value != nullptr) *value = get_i32(b);
            ok = 0;
            break;
        }
    }
    if (std::fseek(fp, here, SEEK_SET) != 0) return 0;
    return ok;
}

// bnr_refusal
// Notes: the length of a file whose header cannot be read is measured here, so
//        that the message says how short it is.
std::string bnr_refusal(FILE* fp, const std::string& name, int header_read, int32_t count) {
    const std::string head = name + ": not a bnr spectrum file (";
    int64_t size = -1;
    const int size_ok = bnr_check_size(fp, count, &size);
    if (!header_read)
        return head + "its length " + std::to_string(size) + " bytes is less than the 124 of a bnr header)";
    if (!size_ok)
        return head + "its length " + std::to_string(size) + " bytes does not match the point count " +
               std::to_string(count) + " of its header)";
    int64_t at = 0;
    int32_t value = 0;
    if (!bnr_check_markers(fp, count, &at, &value))
        return head + "the length marker at byte " + std::to_string(at) + " holds " + std::to_string(value) +
               ", not the length of its record)";
    return {};
}

// bnr_format_title
// Notes: the template's "%0.2d" and "%0.4d" are written "%.2d" and "%.4d": a
//        precision makes printf ignore the 0 flag, so the text is the same.
int bnr_format_title(char* buf, size_t size, int month, int day, int year, int hour, int minute,
                     double second, double zenith, double azimuth, double duration, double resolution,
                     const char* apodization, double fov) {
    if (buf == nullptr || size == 0 || apodization == nullptr) return 0;
    int n = std::snprintf(
        buf, size, "%.2d/%.2d/%.4d %.2d:%.2d:%02.0lfUT Z:%.3lf A:%.3lf D:%.2lf R:%.4lf P:%s F:%.4lfmr", month,
        day, year, hour, minute, second, zenith, azimuth, duration, resolution, apodization, fov);
    return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

// bnr_parse_title
// Notes: the apodization conversion is bounded to BNR_APOD_LEN characters.
int bnr_parse_title(const char* title, int* month, int* day, int* year, int* hour, int* minute, int* second,
                    double* zenith, double* azimuth, double* duration, double* resolution, char* apodization,
                    double* fov) {
    static_assert(BNR_APOD_LEN == 10, "the %10s width below is the apodization length");
    if (title == nullptr) return 0;
    int n = std::sscanf(title, "%d/%d/%d %d:%d:%dUT Z:%lf A:%lf D:%lf R:%lf P:%10s F:%lf", month, day, year,
                        hour, minute, second, zenith, azimuth, duration, resolution, apodization, fov);
    return n == 12 ? 1 : 0;
}
