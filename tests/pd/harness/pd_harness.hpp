// Runs patches in the real Pd, headless: a small patch builder, a runner that
// captures the console, and a reader for what [tabwrite~] recorded.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pdtest {

// One canvas of a patch. Objects are numbered from 0 in the order added; a
// subpatch counts as one object of its parent.
class Canvas {
  public:
    explicit Canvas(std::string name = "") : name_(std::move(name)) {}

    // An object box and a message box. Commas and semicolons in the text are
    // escaped as the file needs (already escaped ones, "\\;", stay as they are).
    int obj(const std::string& text);
    int msg(const std::string& text);
    Canvas& subpatch(const std::string& name, int* index = nullptr);
    // A [declare] of this canvas ("-stdpath orvex"): a line that takes no number.
    void declare(const std::string& text);
    void connect(int from, int outlet, int to, int inlet);
    // This canvas's [loadbang], made on first use.
    int loadbang();
    // A box whose outlet 0 bangs `ms` after load (the loadbang itself for 0).
    int bangAt(double ms);
    // Sends `message` to inlet 0 of `target` `ms` after load (at load for 0).
    void sendAt(double ms, int target, const std::string& message);
    int count() const { return count_; }
    std::string text(bool top) const;

  private:
    struct Entry {
        std::string line;  // "#X obj ..." etc., or empty for a subpatch
        int subpatch;      // index into subpatches_, or -1
    };
    std::string name_;
    std::vector<Entry> entries_;
    std::deque<Canvas> subpatches_;
    std::vector<std::string> declares_;
    std::vector<std::string> connects_;
    int count_ = 0;
    int loadbang_ = -1;
};

// A whole patch: switches audio on at load, records signals into arrays, and
// writes them out and quits after a set time.
class Patch : public Canvas {
  public:
    explicit Patch(double runMs) : runMs_(runMs) {}

    // Records outlet `outlet` of object `from` on the top canvas from the
    // first DSP block on, into array `name` of `samples` samples.
    void record(int from, int outlet, const std::string& name, int samples) {
        record(*this, from, outlet, name, samples);
    }
    // The same for an object on a subpatch (which may run its own [block~]).
    void record(Canvas& canvas, int from, int outlet, const std::string& name, int samples);
    const std::vector<std::string>& recordings() const { return recordings_; }
    // Writes recording `name` with 8-byte samples, every bit of a 64-bit Pd's
    // doubles (a 32-bit Pd cannot write them); it lands in recordedDoubles.
    void keepDoubles(const std::string& name) { doubleRecordings_.insert(name); }
    bool keepsDoubles(const std::string& name) const { return doubleRecordings_.count(name) > 0; }
    // The patch text, ready to run: writes the recordings to `dir` and quits.
    std::string finish(const std::string& dir);

  private:
    double runMs_;
    std::vector<std::string> recordings_;
    std::set<std::string> doubleRecordings_;
};

struct RunOptions {
    int rate = 48000;
    double timeoutSeconds = 120;
    std::vector<std::string> extraArgs;    // e.g. {"-send", "..."}
    std::vector<std::string> environment;  // "NAME=value", for the Pd process alone
    std::string pd;  // the command starting Pd, in place of ORVEX_PD's or the host's
    // A folder holding a whole system with its own Pd (a Debian root): Pd
    // runs chrooted into it, with the patch and its recordings in its /tmp.
    std::string root;
    // Whether Pd gets the plug-in folder with -path; not for a Pd that must
    // find an installed package by itself.
    bool pluginPath = true;
    // Whether the run's folder (patch and recordings) stays for inspection;
    // tests that record much remove it once the recordings are read.
    bool keepFiles = true;
};

struct RunResult {
    int exitCode = -1;
    std::vector<std::string> console;
    std::map<std::string, std::vector<float>> recorded;
    std::map<std::string, std::vector<double>> recordedDoubles;  // see Patch::keepDoubles

    // Console lines that begin with prefix, with the prefix removed.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;
    // Whether any console line contains text.
    bool consoleContains(const std::string& text) const;
    std::string consoleText() const;
    const std::vector<float>& signal(const std::string& name) const;
};

// A Pd the tests run in, named by ORVEX_PD_HOST: "debian12" (the default:
// the machine's own Pd 0.53), "debian13" (Pd 0.55, 32-bit floats) or
// "debian13-64" (its double-precision Pd), the last two from the Debian 13
// sysroot (tools/arm/make-sysroot.sh --release trixie --arch amd64; another
// one in ORVEX_DEBIAN13_SYSROOT), started through the sysroot's own loader.
struct PdHost {
    std::string name;
    std::string command;        // the shell command that starts it; empty when it is missing
    int floatSize = 32;         // of its t_float and t_sample
    std::string pluginFile;     // the ending of the build's plug-in it loads: ".pd_linux" etc.
    std::string installedFile;  // of the installed one (cmake/OrvexInstall.cmake)
    std::string missing;        // why it cannot run, or empty
};
PdHost pdHost(const std::string& name);
// The host of this run (ORVEX_PD_HOST).
const PdHost& pdHost();

// Runs the patch in Pd with the built plug-ins on its path: the host's Pd, or
// the command in ORVEX_PD; the plug-in folder can be overridden with
// ORVEX_PD_PLUGIN_DIR (with options.root, the command as the root sees it).
RunResult runPatch(Patch& patch, const RunOptions& options = RunOptions());

// The folder the plug-ins are loaded from.
std::string pluginDir();

// Whether plug-in `name` ("lentra") is part of this build (a build may leave
// engines out). A plug-in of the build that is missing fails its tests.
bool pluginBuilt(const std::string& name);

// Reads a 32-bit float WAV file: one vector per channel.
std::vector<std::vector<float>> readFloatWav(const std::string& path);
// The same for a 64-bit float WAV file.
std::vector<std::vector<double>> readDoubleWav(const std::string& path);

// Writes raw little-endian float32 samples (for [soundfiler] read -raw).
void writeRawFloats(const std::string& path, const std::vector<float>& samples);

// A fresh temporary folder, removed by the caller's choice (kept for inspection).
std::string makeTempDir();

// The ARM target of the tests that run plug-ins in an ARM Pd, named by
// ORVEX_ARM_ARCH: "armhf" (the default) or "arm64". Unknown names give empty
// fields.
struct ArmArch {
    std::string name;         // Debian's architecture name
    std::string emulator;     // the qemu-user-static program running its Pd
    std::string cpu;          // Pd's name of the processor: "armv7", "arm64"
    std::string installed32;  // the ending of its installed 32-bit plug-ins: ".l_arm"
};
ArmArch armArch();
ArmArch armArch(const std::string& name);

// The Debian 13 sysroot of an architecture (amd64, armhf, arm64), made by
// tools/arm/make-sysroot.sh --release trixie: the amd64 one CMake found (or
// ORVEX_DEBIAN13_SYSROOT), the others beside it.
std::string debian13Sysroot(const std::string& arch);

}  // namespace pdtest
