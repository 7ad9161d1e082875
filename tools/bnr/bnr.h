// The bnr spectrum file: three framed records (title, axis, data), every
// number big-endian whatever the host. Writer and reader operations shared by
// rumo and kapo, and the title line's writing and parsing templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runfile.h"

// Length of the title record: the title is blank-padded or cut to this many
// characters in the file. A title buffer for reading holds BNR_TITLE_LEN + 1.
inline constexpr int BNR_TITLE_LEN = 80;

// Size in bytes of a bnr file of count points: three records of 80, 28 and
// 4 count bytes, each framed by two 4-byte length markers.
inline constexpr int64_t bnr_file_bytes(int32_t count) {
    return 132 + 4 * static_cast<int64_t>(count);
}

// Longest apodization text the title parser takes back; its buffer holds one more.
inline constexpr int BNR_APOD_LEN = 10;

// bnr_write_init
// Purpose:  create (or truncate) a bnr file for binary writing.
// Given:    path, the file name.
// Returned: *fp, the open handle, or null when the file cannot be created.
//           1 when the file is open, 0 otherwise.
int bnr_write_init(FILE** fp, const char* path);

// bnr_write_init (replaced file)
// Purpose:  start a bnr file that replaces path only when complete: it is written
//           under a temporary name beside path (ReplacedFile), so a link, FIFO or
//           old file at path is never written through.
// Given:    path, the file name. Returned: out open; 1 when open, 0 otherwise.
// Notes:    write with bnr_write_header(out->fp(), ...) and bnr_write_data, then
//           bnr_write_done(out); a file never done is removed with out.
int bnr_write_init(ReplacedFile* out, const char* path);

// bnr_write_header
// Purpose:  write the title record and the axis record (the file's first 124 bytes).
// Given:    fp, handle from bnr_write_init; title, text (its first 80 characters are
//           stored, blank-padded to 80, no terminator); first and last, spectral
//           positions of the first and last point (cm-1); spacing, the distance of
//           neighbouring points (cm-1); count, the number of points.
// Returned: 1 when every write succeeded, 0 when any failed.
int bnr_write_header(FILE* fp, const char* title, double first, double last, double spacing, int32_t count);

// bnr_write_data
// Purpose:  write the data record: the marker 4 count, count float32 values, the marker.
// Given:    fp, handle positioned after the header; values, count values, first point first.
// Returned: 1 when every write succeeded, 0 when any failed or when count is negative
//           or too large for the record's length marker.
// Notes:    the caller's array is not changed; values are encoded in blocks.
int bnr_write_data(FILE* fp, const float* values, int32_t count);

// bnr_write_done
// Purpose:  close a bnr file opened by bnr_write_init, flushing what is buffered.
// Returned: 1 when the close succeeded, 0 when it failed (buffered data may be lost).
int bnr_write_done(FILE* fp);

// bnr_write_done (replaced file)
// Purpose:  complete a bnr file begun with bnr_write_init(ReplacedFile*, ...): flush,
//           close and rename it over its name.
// Returned: 1 when every write, the close and the rename succeeded; 0 otherwise
//           (the name then holds what it held before; errno says why).
int bnr_write_done(ReplacedFile* out);

// bnr_read_header
// Purpose:  read the title record and the axis record from the start of an open file.
// Given:    fp, handle opened for binary reading at the start of the file.
// Returned: title, the 80 title characters with their trailing blanks, terminated
//           after the 80th (buffer of at least 81 characters); *first, *last, *spacing
//           (cm-1); *count, the point count as stored. 1 when all 124 bytes were read,
//           0 on a short file (title then empty, the other outputs unchanged).
// Notes:    the record markers are dropped without being compared; a count from a file
//           must be checked with bnr_check_size before it sizes anything.
int bnr_read_header(FILE* fp, char* title, double* first, double* last, double* spacing, int32_t* count);

// bnr_read_data
// Purpose:  read the data record that follows the header.
// Given:    fp, handle positioned right after the header; count, number of values.
// Returned: values, count float32 values (caller's array of at least count elements).
//           1 when the marker and all values were read, 0 otherwise.
// Notes:    the opening marker is dropped; the closing marker is not read.
int bnr_read_data(FILE* fp, float* values, int32_t count);

// bnr_check_size
// Purpose:  tell whether an open file's real length is that of a bnr file of count points.
// Given:    fp, an open file; count, the point count from its header.
// Returned: *size, the file's length in bytes (-1 when it cannot be found).
//           1 when count >= 0 and the length is 132 + 4 count bytes, 0 otherwise.
// Notes:    the file position is restored.
int bnr_check_size(FILE* fp, int32_t count, int64_t* size);

// bnr_check_markers
// Purpose:  tell whether the six length markers of an open bnr file of count points
//           hold the lengths of their records (80, 80, 28, 28, 4 count, 4 count).
// Given:    fp, a file whose size bnr_check_size has accepted for count.
// Returned: *at, the byte offset of the first marker that disagrees, and *value, what
//           it holds (both untouched when all agree). 1 when all agree, 0 otherwise
//           (also when a marker cannot be read). Notes: the file position is restored.
int bnr_check_markers(FILE* fp, int32_t count, int64_t* at, int32_t* value);

// bnr_refusal
// Purpose:  the one rule by which every reader of bnr files tells a bnr file from
//           anything else: a header of 124 bytes, a length of 132 + 4 count bytes
//           for the header's count, and six length markers holding their records'
//           lengths. Text, a truncated file or a foreign binary fails one of them.
// Given:    fp, the file, its header read or not (header_read, the result of
//           bnr_read_header); name, the file as the user named it; count, the point
//           count of the header.
// Returned: empty when the file is a bnr file of count points; otherwise the
//           refusal, one line without a final stop: "NAME: not a bnr spectrum file
//           (its length N bytes does not match the point count C of its header)",
//           or the same naming the short header or the marker that disagrees.
// Notes:    the file position is restored.
std::string bnr_refusal(FILE* fp, const std::string& name, int header_read, int32_t count);

// bnr_format_title
// Purpose:  format the title line with the writing template
//           "%0.2d/%0.2d/%0.4d %0.2d:%0.2d:%02.0lfUT Z:%.3lf A:%.3lf D:%.2lf R:%.4lf P:%s F:%.4lfmr".
// Given:    month, day, year; hour, minute (UT) and second (printed without decimals);
//           zenith angle and azimuth (degrees, azimuth from south through west);
//           duration (s); resolution (cm-1); apodization, the code text; fov, the field
//           of view (mrad). buf of size characters.
// Returned: buf, the whole title, terminated. 1 when it fits in buf, 0 otherwise.
// Notes:    the title is formatted in full (often about 75 characters); only the file
//           cuts it to 80.
int bnr_format_title(char* buf, size_t size, int month, int day, int year, int hour, int minute,
                     double second, double zenith, double azimuth, double duration, double resolution,
                     const char* apodization, double fov);

// bnr_parse_title
// Purpose:  parse a title line with the reading template
//           "%d/%d/%d %d:%d:%dUT Z:%lf A:%lf D:%lf R:%lf P:%s F:%lf".
// Given:    title, terminated text.
// Returned: month, day, year, hour, minute, second (whole seconds), zenith, azimuth,
//           duration, resolution, apodization (up to the next blank, at most 10
//           characters; buffer of at least 11) and fov. 1 when all twelve fields were
//           converted, 0 otherwise (outputs past the failing field unchanged).
// Notes:    the trailing "mr" and the padding blanks are not read. An apodization text
//           longer than 10 characters makes the parse fail at the field of view.
int bnr_parse_title(const char* title, int* month, int* day, int* year, int* hour, int* minute, int* second,
                    double* zenith, double* azimuth, double* duration, double* resolution, char* apodization,
                    double* fov);
