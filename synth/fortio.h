// Record input and output of the synthesizer: fixed-column fields of text
// records, the fixed-width and free-form line formatter of the listing, the
// numbered channels (6 listing, 0 error stream, fort.N for channels never
// opened), and the two ways a run ends early: a stop and unreadable input.
#pragma once

#include <fcntl.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "interrupt.h"

namespace zelm {

// ---------------------------------------------------------------------------
// Run endings
// ---------------------------------------------------------------------------

// A stop of the run. With text, main writes "STOP " + text on the error
// stream; a plain stop has no such line. A stop whose reason the listing
// gives carries it as message, one line, which main writes on the error
// stream as "zelm: " + message after the stop text, so that the reason is
// on the terminal too (and in the caller's exception). The normal end (the
// text " Zelm .DONE.") exits with status 0 unless an output file could not
// be created or written; every other stop exits with status 1.
struct Stop {
    bool has_text = false;
    std::string text;
    std::string message;  // the reason for the error stream, "" when the text says it all
};

// Unreadable input: a field that is not a number, or the end of a file where
// a record is required. main reports it on the error stream, exit status 2.
struct ReadError : std::runtime_error {
    ReadError(const std::string& file, long record, int col1, int col2, const std::string& fault);
    std::string file;  // file name as opened
    long record;       // 1-based record number, 0 when not known
    int col1, col2;    // 1-based column range of the field, 0 when none
};

// An output file that could not be written, closed or brought into place
// under its name. main reports it naming the file, exit status 1; the file
// itself has been removed (it was made in this run).
struct WriteError : std::runtime_error {
    WriteError(const std::string& file, const std::string& reason);
    std::string file;  // the output's name
};

// The text of the normal end of a run.
inline constexpr std::string_view kDone = " Zelm .DONE.";

[[noreturn]] void stop(std::string_view text);  // stop with a text
[[noreturn]] void stop();                       // plain stop
// Stops with a text, or a plain stop, carrying the reason (see Stop).
[[noreturn]] void stop(std::string_view text, std::string message);
[[noreturn]] void plain_stop(std::string message);

// The lines of a listing message as one line: each without its blanks at
// the ends and with every run of blanks made one, the lines that are not
// blank joined by "; ".
std::string one_line(std::initializer_list<std::string_view> lines);

// ---------------------------------------------------------------------------
// Fixed-column input
// ---------------------------------------------------------------------------

// One record (a text line without its line end) with where it came from.
struct Record {
    std::string text;  // the record; a trailing carriage return is dropped
    std::string file;  // file the record was read from
    long number = 0;   // 1-based record number within the file
};

// Field readers by 1-based inclusive column range. Columns beyond the end of
// the record read as blanks; blanks inside a numeric field are ignored and an
// all-blank field is 0. A field that does not convert in full throws
// ReadError naming the file, the record and the columns.
int read_int(const Record& r, int col1, int col2);

// A real field: digits with optional sign and decimal point, optionally
// followed by an exponent letter E or D (either case) with optional sign and
// digits. Without a written point the last `decimals` digits are decimals.
// With `scale` = 1 a field without exponent letter is divided by 10.
double read_real(const Record& r, int col1, int col2, int decimals, int scale = 0);

// A text field: the columns as they stand, blank-padded to the full width.
std::string read_text(const Record& r, int col1, int col2);

// Same conversions on a bare field text (used by the record readers above,
// the line reader, the solar reader and zelmprep: the one fixed-field
// number parser). Return false when the text does not convert. A real is
// the correctly rounded double of the decimal the field stands for; the
// usual field takes a fast path to the same value.
bool convert_int(std::string_view field, long& out);
bool convert_real(std::string_view field, int decimals, int scale, double& out);

// The directory that relative file names are taken from: an open
// directory descriptor, or kWorkingDir (the process's working directory).
// An absolute name stays absolute.
inline constexpr int kWorkingDir = AT_FDCWD;

// A text file read record by record.
class InFile {
public:
    InFile() = default;
    ~InFile();
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;

    // False when it cannot be opened or is not a regular file (a FIFO, a
    // directory, a device: refused at once, open_regular). A relative path
    // is taken from dir; name() is the path as given.
    bool open(const std::string& path, int dir = kWorkingDir);
    int error() const { return err_; }  // errno of the last failed open, 0 for a file not regular
    // Why the last open failed, in words: the system's text, or what the
    // file is ("it is a FIFO, not a regular file").
    const std::string& why() const { return why_; }
    // The message of a failed open: "cannot open WHAT "NAME": WHY", then
    // ": " and fix when the file could not be opened (not for a file that
    // is there but of another kind, which no name in sinput mends).
    std::string failure(std::string_view what, std::string_view fix) const;
    bool is_open() const { return fp_ != nullptr; }
    void close();
    void rewind();
    // Reads the next record; false at end of file. A record longer than
    // kMaxRecord characters is malformed (ReadError naming file and record):
    // no layout is that wide, and a file without line ends (a device, a
    // binary file) is not read without limit.
    bool read(Record& r);
    // Reads the next record; end of file is unreadable input (ReadError).
    Record require();
    const std::string& name() const { return name_; }
    long records_read() const { return count_; }

private:
    std::FILE* fp_ = nullptr;
    std::string name_;
    long count_ = 0;
    int err_ = 0;
    std::string why_;
};

// Longest record of any input file, characters without the line end. The
// widest layout is 200 columns (the solar line file name of the run-control
// file); a 160-character line record and trailing notes fit too.
inline constexpr size_t kMaxRecord = 1024;

// The text without trailing blanks.
std::string rtrim(std::string_view s);
// The text padded with blanks or cut to exactly n characters.
std::string pad(std::string_view s, size_t n);

// ---------------------------------------------------------------------------
// Output formatter
// ---------------------------------------------------------------------------

// Builds one output line from literal texts and fields of stated width, in
// the manner of the listing: integers right-aligned (Iw), fixed-point reals
// with d decimals (Fw.d), exponent-form reals with one digit before the point
// (Ew.d, exponent E+dd), blanks (nX). A value too wide for its field is a row
// of asterisks of the field's width.
//
// Free-form items (the ff calls) follow the free-form rule: a line made only
// of free-form items starts with one blank; a numeric item is separated from
// what precedes it by one blank; text items are written as they stand. Reals
// carry 15 significant digits (double) or 7 (float), in plain form for
// decimal exponents -6 to 6 and in exponent form (1.000000E-7) otherwise.
class Fmt {
public:
    Fmt() = default;
    explicit Fmt(std::string_view text) : s_(text) {}

    Fmt& a(std::string_view text);   // literal text
    Fmt& i(long v, int w);           // Iw
    Fmt& f(double v, int w, int d);  // Fw.d
    Fmt& e(double v, int w, int d);  // 1PEw.d
    Fmt& x(int n);                   // n blanks
    Fmt& ff(std::string_view text);  // free-form text item
    Fmt& ff(long v);                 // free-form integer
    Fmt& ff(int v) { return ff(static_cast<long>(v)); }
    Fmt& ff(double v);  // free-form float64
    Fmt& ff(float v);   // free-form float32

    const std::string& str() const { return s_; }

private:
    std::string s_;
    bool ff_started_ = false;
};

// Single field formatters, as used by Fmt.
std::string fmt_i(long v, int w);
std::string fmt_f(double v, int w, int d);
std::string fmt_e(double v, int w, int d);
// Free-form real with `digits` significant digits (15 or 7).
std::string fmt_free_real(double v, int digits);

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

// How an output file comes to stand under its name.
enum class Place {
    new_in_place,  // created new (must not exist) and written under its name
    new_file,      // must not exist; written under a temporary name and linked
                   // into place when complete, never over a file that
                   // appeared meanwhile
    replace,       // created or replaced (a regular file only): written under
                   // a temporary name and renamed over the old one when complete
};

// One output file. Nothing is ever written through an existing name: a new
// file is created exclusively (O_EXCL, no link followed, O_NONBLOCK so that
// nothing can block), and a temporary one lives in the same directory as the
// output, so the final step is a rename. A failure removes what this object
// created (the temporary, or the file made in place), never a file that
// existed before. What it created stays registered for removal on an
// interrupting signal (interrupt.h) until it is discarded, or, for a file
// the run made new, until the object ends or gives the registration away
// (take_made): an interrupted run leaves neither temporaries nor outputs it
// had made.
class OutFile {
public:
    OutFile() = default;
    ~OutFile() { discard(); }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // False when the file cannot be created; error() and reason() say why
    // (EEXIST: the name is taken and the file is new). A relative path is
    // taken from dir, which must stay open while the file is (its
    // temporary lives beside it in the same directory); path() is the path
    // as given.
    bool open(const std::string& path, Place how, int dir = kWorkingDir);
    bool is_open() const { return fp_ != nullptr; }
    // False after a write error (the file is then still open; discard it).
    bool write(std::string_view text);
    // Flushes and closes the file and brings it into place. False with the
    // reason when any of that fails; the file made in this run is removed.
    bool commit();
    // Closes without committing and removes what was made in this run.
    void discard();
    // Hands what is buffered to the system (errors show at the next write
    // or at commit).
    void flush() {
        if (fp_ != nullptr) std::fflush(fp_);
    }

    const std::string& path() const { return path_; }
    int error() const { return err_; }
    const std::string& reason() const { return reason_; }
    // The registration of the committed file when the run made it new
    // (inactive when it replaced a file, whose old content is gone anyway).
    interrupt::Made take_made() { return std::move(made_); }

private:
    bool fail(int err, std::string reason);
    std::FILE* fp_ = nullptr;
    std::string path_;  // the output's name
    std::string tmp_;   // the temporary name, empty when written in place
    int dir_ = kWorkingDir;  // the directory relative names are taken from
    Place how_ = Place::new_in_place;
    bool existed_ = false;   // a file stood at path_ when it was opened (replace)
    interrupt::Made made_;   // what this object made: the temporary, or the file it made new
    int err_ = 0;
    std::string reason_;
};

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

// The numbered output channels of a run. Channel 0 is the error stream;
// channel 6 is the standard output until the listing is opened on it. A
// channel written before it was opened goes to "fort." + number in the
// run directory (created or replaced, a regular file only). Files
// opened as new must not exist: they are created exclusively and an existing
// file (or link) is never touched. The listing (channel 6) is written in
// place, as it receives lines throughout the run; every other file is
// written under a temporary name and comes into place when it is closed
// complete. Every write and close is checked: a failure removes the file
// made in this run and throws WriteError.
//
// The run directory: every relative name of a run (the run-control file,
// the files it names, plax.dir, obs.dat, the line files, the outputs) is
// taken from it. It is the working directory unless set_base names
// another, so that a caller runs the phases on a run directory without
// changing the process's working directory.
class Io {
public:
    Io();
    ~Io();
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    // Takes relative names from the directory dir (relative to the working
    // directory when it is relative itself), opened here once; an empty dir
    // is the working directory again. False with the errno (open_error())
    // when it cannot be opened as a directory; the run directory is then
    // unchanged. Set it before any file of the run is opened.
    bool set_base(const std::string& dir);
    // The directory relative names are taken from (kWorkingDir or an open
    // descriptor owned here).
    int base() const { return base_ < 0 ? kWorkingDir : base_; }

    // Opens a file as new on the channel; false when it exists or cannot be
    // created (open_error() is the errno, EEXIST when it exists).
    bool open_new(int unit, const std::string& path);
    int open_error() const { return open_err_; }
    // Opens the channel on nothing: what is written to it is dropped.
    void open_null(int unit);
    // Closes the channel's file and brings it into place (WriteError on
    // failure).
    void close(int unit);
    // Closes the channel's file and removes it: an output left incomplete.
    void discard(int unit);
    // Closes every channel still open, as at the end of a run, and checks
    // the standard output. Every file is tried; the first failure is thrown
    // (WriteError) after all have been closed.
    void finish();
    // Whether an output file could not be created or written in this run
    // (an open that failed, a channel file that could not be made).
    bool failed() const { return failed_; }
    // Notes an output that cannot be made although no open was tried (a
    // name found taken before the run computes its file).
    void mark_failed() { failed_ = true; }
    // Forgets the failures of an earlier run on the same channels.
    void start_run() {
        failed_ = false;
        refused_.clear();
    }

    // Writes a whole line (a line end is added) or a part of a line.
    void line(int unit, std::string_view text);
    // Writes the lines of a stop's reason on the listing (channel 6) and
    // returns them as the message of the stop (one_line).
    std::string reason(std::initializer_list<std::string_view> lines);
    void line(int unit, const Fmt& f) { line(unit, f.str()); }
    void put(int unit, std::string_view text);
    void put(int unit, const Fmt& f) { put(unit, f.str()); }
    // Ends a line left open by put.
    void endl(int unit) { put(unit, "\n"); }
    void flush();

    // Redirects standard output (channel 6 before the listing is opened) and
    // the error stream, for tests that run routines in-process.
    void set_stdout(std::FILE* fp) { stdout_ = fp; }
    void set_stderr(std::FILE* fp) { stderr_ = fp; }

private:
    // The file of a channel (opened as fort.N when needed); null for the
    // two streams and for a fort.N that could not be made.
    OutFile* file(int unit);
    std::FILE* stream(int unit);
    void write(int unit, std::string_view a, std::string_view b);
    std::map<int, std::unique_ptr<OutFile>> files_;  // channels opened on files
    std::map<int, bool> refused_;                    // fort.N channels that could not be made
    std::map<int, bool> nulled_;                     // channels opened on nothing (open_null)
    std::vector<interrupt::Made> kept_;              // files closed in this run that it made new:
                                                     // removed if it is interrupted before finish()
    std::FILE* stdout_;
    std::FILE* stderr_;
    int open_err_ = 0;
    bool failed_ = false;
    int base_ = -1;  // the run directory's descriptor, -1 for the working directory
};

}  // namespace zelm
