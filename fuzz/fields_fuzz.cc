// Fuzz target of the fixed-column field reader of the synthesizer: the field
// conversions on a bare field, the record readers on any column range, and
// the record splitting of a text file (line ends, carriage returns, no line
// end at the end of the file).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fortio.h"
#include "fuzzutil.h"

namespace {

// Checks that cannot depend on the input's meaning: a text field is always
// exactly as wide as its columns, and an integer or real that a record
// reader returns is what the bare conversion gives for the same columns.
void check_record(const zelm::Record& r, int col1, int col2, int decimals, int scale) {
    const std::string text = zelm::read_text(r, col1, col2);
    if (text.size() != static_cast<size_t>(col2 - col1 + 1)) std::abort();
    try {
        const int v = zelm::read_int(r, col1, col2);
        long bare = 0;
        if (!zelm::convert_int(text, bare) || bare != v) std::abort();
    } catch (const zelm::ReadError&) {
    }
    try {
        const double v = zelm::read_real(r, col1, col2, decimals, scale);
        double bare = 0;
        if (!std::isfinite(v) || !zelm::convert_real(text, decimals, scale, bare) || bare != v) std::abort();
    } catch (const zelm::ReadError&) {
    }
}

}  // namespace

// Input: four control bytes (first column, width, implied decimals, scale),
// then the text, which is both one bare field and the content of a file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("fields");
    if (size < 4) return 0;
    const int col1 = 1 + data[0] % 120;
    const int col2 = col1 + data[1] % 80;
    const int decimals = data[2] % 10;
    const int scale = data[3] % 2;
    const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

    long iv;
    double rv;
    (void)zelm::convert_int(text, iv);
    if (zelm::convert_real(text, decimals, scale, rv) && std::isnan(rv)) std::abort();

    fuzzutil::write_file("records", text);
    zelm::InFile f;
    if (!f.open("records")) std::abort();
    zelm::Record r;
    long n = 0;
    while (f.read(r)) {
        ++n;
        if (r.number != n || r.text.find('\n') != std::string::npos) std::abort();
        check_record(r, col1, col2, decimals, scale);
    }
    try {
        (void)f.require();
        std::abort();  // a record after the end of the file
    } catch (const zelm::ReadError& e) {
        if (e.record != n + 1) std::abort();
    }
    f.rewind();
    if (f.read(r) != (n > 0)) std::abort();
    return 0;
}
