// The adapter between zelmfit and the synthesizer: one in-process run of
// the synthesizer in a scratch directory of ours that mirrors the run
// directory through links, and the degradation of caller curves with the
// run's apodized instrument line shape.
#include "model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "degrade.h"
#include "fortio.h"
#include "runenv.h"
#include "zelm.h"
#include "zelmprep.h"

namespace zelmfit {

namespace fs = std::filesystem;

namespace {

// The names of our links in the scratch directory, for records 2-5 of
// sinput, and the listing the run writes there.
constexpr const char* kLinkNames[] = {"tape7", "tape9", "tape12", "tape16"};
constexpr const char* kListingName = "zelm.lst";
constexpr const char* kLineLink = "lines";

// Restores the working directory when it goes out of scope.
class CwdGuard {
public:
    CwdGuard() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~CwdGuard() {
        if (fd_ >= 0) {
            if (::fchdir(fd_) != 0) std::perror("zelmfit: cannot return to the working directory");
            ::close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    int fd_;
};

// Closes a stream of ours at the end of the run.
struct FileCloser {
    std::FILE* fp;
    ~FileCloser() {
        if (fp) std::fclose(fp);
    }
};

void link_to(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec)
        throw FitError(link.string() + ": cannot make a link to " + target.string() + ": " + ec.message());
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    f.close();
    if (!f) throw FitError(path.string() + ": cannot be written");
}

// The last non-blank line of a text file, empty when there is none.
std::string last_line(const fs::path& path) {
    std::ifstream f(path);
    std::string l, last;
    while (std::getline(f, l))
        if (l.find_first_not_of(" \t\r") != std::string::npos) last = l;
    return zelm::rtrim(last);
}

// The line directory of plax.dir made to work from the scratch directory:
// a relative directory is taken from the run directory; the link kLineLink
// stands for the directory part, the rest (a file-name prefix when the text
// does not end in "/") is kept.
std::string mirror_line_dir(const std::string& text, const fs::path& run_abs, const fs::path& scratch) {
    if (text.empty() || text[0] == '/') return text;
    const size_t slash = text.rfind('/');
    const std::string dir_part = slash == std::string::npos ? std::string(".") : text.substr(0, slash);
    const std::string rest = slash == std::string::npos ? text : text.substr(slash + 1);
    link_to((run_abs / dir_part).lexically_normal(), scratch / kLineLink);
    return std::string(kLineLink) + "/" + rest;
}

}  // namespace

RunModel load_run(const std::string& run_dir, const std::string& scratch_dir) {
    std::error_code ec;
    if (!fs::is_directory(run_dir, ec)) throw FitError(run_dir + ": the run directory does not exist");
    const fs::path run_abs = fs::absolute(run_dir).lexically_normal();
    const fs::path scratch = fs::absolute(scratch_dir);
    const fs::path sinput_path = run_abs / "sinput";
    if (!fs::is_regular_file(sinput_path, ec))
        throw FitError(run_dir + ": no run-control file \"sinput\" in the run directory");

    // sinput: records 1-5 are the file names (60, 60, 60, 60 and 200
    // columns, trailing blanks not part of the name), the rest is copied.
    zelm::InFile in;
    if (!in.open(sinput_path.string())) throw FitError(sinput_path.string() + ": cannot be read");
    std::vector<std::string> names;
    std::vector<std::string> rest;
    std::map<std::string, std::string> original;  // link name -> file as sinput names it
    try {
        const int widths[] = {60, 60, 60, 60, 200};
        for (int w : widths) names.push_back(zelm::rtrim(zelm::read_text(in.require(), 1, w)));
        zelm::Record r;
        while (in.read(r)) rest.push_back(r.text);
    } catch (const zelm::ReadError& e) {
        throw FitError(sinput_path.string() + ": " + e.what() + " (record " + std::to_string(e.record) +
                       "); the first five records name the listing and the input files");
    }
    in.close();
    std::string text = std::string(kListingName) + "\n";
    for (int i = 1; i <= 4; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        const char* link = kLinkNames[i - 1];
        if (name.empty()) {
            text += "\n";
            continue;
        }
        const fs::path target =
            fs::path(name).is_absolute() ? fs::path(name) : (run_abs / name).lexically_normal();
        if (i < 4 && !fs::is_regular_file(target, ec)) {
            throw FitError(sinput_path.string() + " record " + std::to_string(i + 1) + ": the file \"" +
                           name + "\" it names does not exist");
        }
        link_to(target, scratch / link);
        original[link] = name;
        text += std::string(link) + "\n";
    }
    for (const std::string& l : rest) text += l + "\n";
    write_text(scratch / "sinput", text);

    if (fs::exists(run_abs / "plax.dir", ec)) {
        zelm::InFile px;
        if (!px.open((run_abs / "plax.dir").string())) throw FitError(run_dir + "/plax.dir: cannot be read");
        zelm::Record r;
        if (!px.read(r))
            throw FitError(run_dir + "/plax.dir: empty; its first line names the line directory");
        const std::string dir = zelm::rtrim(zelm::read_text(r, 1, 60));
        write_text(scratch / "plax.dir", mirror_line_dir(dir, run_abs, scratch) + "\n");
    }
    if (fs::exists(run_abs / "obs.dat", ec)) link_to(run_abs / "obs.dat", scratch / "obs.dat");

    RunModel m;
    m.run_dir = run_dir;
    m.state = std::make_unique<zelm::State>();
    zelm::State& s = *m.state;
    const fs::path out_path = scratch / "stdout.txt";
    const fs::path err_path = scratch / "stderr.txt";
    {
        FileCloser out{std::fopen(out_path.c_str(), "w")};
        FileCloser err{std::fopen(err_path.c_str(), "w")};
        if (!out.fp || !err.fp) throw FitError(scratch.string() + ": cannot write the synthesizer's streams");
        s.io.set_stdout(out.fp);
        s.io.set_stderr(err.fp);
        const double t0 = zelm::wall_seconds();
        int status = 0;
        {
            CwdGuard cwd;
            if (!cwd.ok() || ::chdir(scratch.c_str()) != 0)
                throw FitError(scratch.string() + ": cannot enter the scratch directory");
            status = zelm::zelm_main(s);
        }
        m.seconds = zelm::wall_seconds() - t0;
        s.io.flush();
        s.io.set_stdout(stdout);
        s.io.set_stderr(stderr);
        std::fflush(err.fp);
        // The run's end as zelm reports it: the last line of its error
        // stream ("STOP TEXT", or the unreadable record), and with the
        // listing's last line the reason of a stop.
        std::vector<std::string> err_lines;
        {
            std::ifstream f(err_path);
            std::string l;
            while (std::getline(f, l)) err_lines.push_back(l);
        }
        for (const std::string& l : err_lines) {
            // Phase times, when ZELM_TIMES=1: " ZELM_TIMES name value s".
            std::istringstream w(l);
            std::string tag, name;
            double v = 0;
            if (!(w >> tag >> name >> v) || tag != "ZELM_TIMES") continue;
            if (name == "optical_depths") m.seconds_optical = v;
            if (name == "lines_and_partition_functions" || name == "solar") m.seconds_setup += v;
        }
        if (status != 0) {
            std::string last;
            for (const std::string& l : err_lines)
                if (zelm::rtrim(l).size() > 0 && l.find("ZELM_TIMES") == std::string::npos)
                    last = zelm::rtrim(l);
            // Our link names back to the names of the run's sinput.
            for (const auto& [link, name] : original) {
                const std::string q = "\"" + link + "\"";
                for (size_t at = last.find(q); at != std::string::npos;
                     at = last.find(q, at + name.size() + 2))
                    last.replace(at, q.size(), "\"" + name + "\"");
            }
            std::string fault = last.rfind("STOP ", 0) == 0 ? "the synthesizer stopped with \"" + last + "\""
                                : last.empty()              ? std::string("the synthesizer stopped")
                                                            : "the synthesizer ended with \"" + last + "\"";
            const std::string listing = last_line(scratch / kListingName);
            if (!listing.empty()) fault += "; last listing line: \"" + listing + "\"";
            throw FitError(run_dir + ": " + fault);
        }
    }

    const zelm::jmix_dat_m& jm = s.jmix;
    m.wmon = jm.wmon;
    m.dn = jm.dn;
    m.nmon = jm.nmon;
    m.wstart = jm.wstart;
    m.wstop = jm.wstop;
    m.spac = jm.spac;
    m.pmax = jm.pmax;
    m.nstart = jm.nstart - 1;
    m.nspac = jm.nspac;
    const size_t nmon = static_cast<size_t>(jm.nmon);
    for (int j = 1; j <= jm.nret; ++j) {
        m.gases.push_back(zelm::rtrim(s.name(jm.igas(j))));
        const double* row = s.cross.row(j);
        m.tau.emplace_back(row, row + nmon);
        if (jm.igas(j) == 1 && m.h2o_gas < 0) m.h2o_gas = j - 1;
    }
    const double* other = s.cross.row(jm.nret + 1);
    m.tau_other.assign(other, other + nmon);
    m.tco.assign(s.solar.tco.data(), s.solar.tco.data() + nmon);

    // Layer air columns along the path from the mass paths: the inverse of
    // zelmprep's ccc = N T / (L0 273.15) / cos(zenith), so N/cos(zenith) =
    // ccc L0 273.15 / T; no airmass is needed.
    const int nlay = jm.kztan;
    int h2o_slot = 0;
    for (int i = 1; i <= jm.ngas; ++i)
        if (jm.icode(i) == 1 && h2o_slot == 0) h2o_slot = i;
    m.vmr.assign(static_cast<size_t>(jm.nret), {});
    for (int k = 1; k <= nlay; ++k) {
        m.air_column.push_back(jm.ccc(k) * zelmprep::kLoschmidt * 273.15 / s.slat.t(k));
        for (int j = 1; j <= jm.nret; ++j)
            m.vmr[static_cast<size_t>(j - 1)].push_back(s.slat.iret(j) > 0 ? s.slat.xorg(j, k) : 0.0);
        if (h2o_slot > 0) m.vmr_h2o.push_back(s.slat.xgas(h2o_slot, k));
    }
    return m;
}

Degrader::Degrader(const RunModel& m) : s_(*m.state), im_(static_cast<size_t>(m.state->zfft.mpt)) {}

void Degrader::degrade(const double* mono, double* out) {
    double amp = 0;
    zelm::fspec1(s_, mono, im_.data(), amp);
    zelm::fspec2(s_, im_.data(), amp);
    const zelm::Complex* dat = im_.data() + s_.zfft.lowfil;
    for (int k = 0; k < s_.jmix.nmon; ++k) out[k] = dat[k].real();
}

}  // namespace zelmfit
