// Fuzz target of the OPUS reader: the input is a spectrometer file, read in
// both byte orders by the directory search, every parameter block rumo
// reads (first as item lists, then through rumo's block readers) and the
// single-channel data block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzutil.h"
#include "opus.h"
#include "rumo.h"

namespace {

// Block types of the parameter blocks rumo reads, and of its data block.
constexpr int32_t kParamBlocks[] = {32, 48, 64, 96, 1047, 3095, 11295};
constexpr int32_t kDataBlock = 1031;

// Largest data block the target reads, in values; bigger ones are looked up
// but not read, to keep each input fast.
constexpr int32_t kMaxValues = 1 << 20;

// Builds and releases the item list of one block; every item's label must
// find an item whose label begins with it.
void read_list(FILE* fp, FILE* log, int32_t type) {
    ParamBlock list;
    try {
        if (param_block_init(&list, fp, log, type)) {
            for (const ParamItem& p : list) {
                const ParamItem* found = nullptr;
                if (!param_block_find(list, p.label, &found) ||
                    std::strncmp(found->label, p.label, std::strlen(p.label)) != 0)
                    std::abort();
            }
        } else if (!list.empty()) {
            std::abort();  // a block not found leaves the list empty
        }
    } catch (const RumoStop&) {
        if (!list.empty()) std::abort();  // the reader releases what it built
    }
    param_block_done(&list);
}

// Calls one of rumo's block readers; its refusals end the run by RumoStop.
template <typename F>
void block_reader(F f) {
    try {
        f();
    } catch (const RumoStop&) {
    }
}

void read_all(FILE* fp, FILE* log) {
    for (int32_t type : kParamBlocks) read_list(fp, log, type);

    double d1 = 0, d2 = 0;
    int32_t n = 0;
    char apod[RUMO_TEXT_LEN + 1];
    char date[RUMO_DAT_LEN + 1], time[RUMO_TIM_LEN + 1];
    float aperture = 0;
    std::string tim;
    block_reader([&] { read_AQPAR_block(fp, log, &d1); });
    block_reader([&] { read_FTPAR_block(fp, log, apod); });
    block_reader([&] { read_PRCPAR_block(fp, log, &aperture); });
    block_reader([&] { read_INSTR_block(fp, log, &d1, &d2); });
    block_reader([&] { read_SCHN_block(fp, log, &d1, &d2, &n, date, time, &tim); });
    block_reader([&] { read_EMIS_block(fp, log, &d1, &d2, &n, date, time); });
    block_reader([&] { read_PHAS_block(fp, log, date, time); });
    long offset_s = 0;
    std::string label;
    (void)tim_zone_offset(tim, &offset_s, &label);

    int32_t length = 0, offset = 0;
    try {
        if (opus_searchdir(fp, log, kDataBlock, &length, &offset) && length <= kMaxValues) {
            std::vector<float> values(static_cast<size_t>(length) + 1);
            (void)opus_read_floatdata(fp, length, offset, values.data());
        }
    } catch (const RumoStop&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A missing focal length is asked for on the standard input: none comes.
    if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("opus");
    fuzzutil::write_file("spectrum.0", std::string_view(reinterpret_cast<const char*>(data), size));
    for (int swap : {1, 0}) {
        SWAP = swap;
        FILE* fp = nullptr;
        if (!opus_init(&fp, "spectrum.0")) std::abort();
        // The readers' log: thrown away, as the process's streams stay clean.
        FILE* log = std::fopen("/dev/null", "w");
        if (log == nullptr) std::abort();
        read_all(fp, log);
        // A data block taken from the first two words, wherever they point.
        if (size >= 8) {
            int32_t count, offset;
            std::memcpy(&count, data, 4);
            std::memcpy(&offset, data + 4, 4);
            if (count >= 0 && count <= kMaxValues) {
                std::vector<float> values(static_cast<size_t>(count) + 1);
                (void)opus_read_floatdata(fp, count, offset, values.data());
            }
        }
        std::fclose(fp);
        std::fclose(log);
    }
    SWAP = 1;
    return 0;
}
