/*
 * Builds a Pd patch as text, runs a real Pd on it as a child process and gives back what the patch
 * printed and recorded. A test adds boxes and connections to a canvas and names the signals to
 * record; runPatch then has finish add the start, save and quit logic, writes the file, collects
 * the console through a pipe and loads each saved WAV file by its recording name. Boxes are
 * referred to by creation order, which has to match their order in the file. Environment
 * variables, with built-in fallbacks, choose the Pd binary, the plugin folder and the sysroots.
 */
#include "pd_harness.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace pdtest {

namespace {

// Commas and semicolons inside a box are escaped in the file, as atoms of
// their own: a backslash right after a word would join the word.
std::string escapeBoxText(const std::string& text) {
    std::string escaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool separator = text[i] == ',' || text[i] == ';';
        // A separator the caller has already escaped stays as it is: "a, b" becomes "a \, b",
        // while "\; pd quit" passes unchanged.
        if (separator && (i == 0 || text[i - 1] != '\\')) escaped += " \\";
        escaped += text[i];
    }
    return escaped;
}

}  // namespace

// Returns the number by which connect refers to this box. Pd numbers boxes by their order in the
// file, so each new entry must raise count_ by exactly one. The number also sets the height: box 3
// sits at y = 10 + 20 * 3 = 70.
int Canvas::obj(const std::string& text) {
    entries_.push_back(
        {"#X obj 10 " + std::to_string(10 + 20 * count_) + " " + escapeBoxText(text) + ";", -1});
    return count_++;
}

int Canvas::msg(const std::string& text) {
    entries_.push_back(
        {"#X msg 10 " + std::to_string(10 + 20 * count_) + " " + escapeBoxText(text) + ";", -1});
    return count_++;
}

Canvas& Canvas::subpatch(const std::string& name, int* index) {
    subpatches_.emplace_back(name);
    // The entry holds only the position in subpatches_; text() expands it later, so boxes can
    // still be added through the returned reference. In the parent the whole subpatch counts as
    // one box, and its number goes to *index if that is wanted.
    entries_.push_back({"", static_cast<int>(subpatches_.size()) - 1});
    if (index != nullptr) *index = count_;
    ++count_;
    return subpatches_.back();
}

void Canvas::declare(const std::string& text) {
    declares_.push_back("#X declare " + escapeBoxText(text) + ";");
}

void Canvas::connect(int from, int outlet, int to, int inlet) {
    connects_.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                        std::to_string(to) + " " + std::to_string(inlet) + ";");
}

// Writes the canvas in Pd's file format, calling itself for subpatches. Each nested canvas must be
// closed by its "restore" line, which turns it into a box of the parent. Connections come last
// because they name boxes by number, and those boxes must exist by then.
std::string Canvas::text(bool top) const {
    std::ostringstream out;
    out << (top ? "#N canvas 0 0 800 600 12;\n" : "#N canvas 0 0 400 300 " + name_ + " 0;\n");
    // Pd applies a canvas's declarations before it makes the boxes that follow.
    for (const std::string& line : declares_) out << line << "\n";
    int row = 0;
    for (const Entry& entry : entries_) {
        if (entry.subpatch >= 0) {
            out << subpatches_[entry.subpatch].text(false);
            out << "#X restore 300 " << 10 + 20 * row << " pd " << subpatches_[entry.subpatch].name_
                << ";\n";
        } else {
            out << entry.line << "\n";
        }
        ++row;
    }
    for (const std::string& line : connects_) out << line << "\n";
    return out.str();
}

// Made on first use and then shared, so that a canvas gets at most one loadbang from here; a
// negative loadbang_ means there is none yet.
int Canvas::loadbang() {
    if (loadbang_ < 0) loadbang_ = obj("loadbang");
    return loadbang_;
}

// Zero and negative times give the shared loadbang itself; a later time gets a delay box of its
// own on each call.
int Canvas::bangAt(double ms) {
    if (ms <= 0) return loadbang();
    char delay[48];
    std::snprintf(delay, sizeof delay, "delay %g", ms);
    const int timer = obj(delay);
    connect(loadbang(), 0, timer, 0);
    return timer;
}

void Canvas::sendAt(double ms, int target, const std::string& message) {
    const int box = msg(message);
    connect(bangAt(ms), 0, box, 0);
    connect(box, 0, target, 0);
}

// The name serves as the array's name and as the WAV file's name, so it must be unique within the
// patch and valid as both. The loadbang arms tabwrite~, which fills the array from its start once
// audio runs and stops when the array is full.
void Patch::record(Canvas& canvas, int from, int outlet, const std::string& name, int samples) {
    canvas.obj("array define " + name + " " + std::to_string(samples));
    const int writer = canvas.obj("tabwrite~ " + name);
    canvas.connect(from, outlet, writer, 0);
    canvas.connect(canvas.loadbang(), 0, writer, 0);
    recordings_.push_back(name);
}

// Completes the patch and returns its text. It adds boxes, so it should run once per patch, after
// the test has added its own.
std::string Patch::finish(const std::string& dir) {
    const int start = loadbang();
    // Pd serves an outlet's connections in the order they were made. This one follows those the
    // test made from the same loadbang, so their messages go out before audio starts.
    const int startAudio = msg("\\; pd dsp 1");
    connect(start, 0, startAudio, 0);
    const int timer = obj("delay " + std::to_string(runMs_));
    connect(start, 0, timer, 0);
    // A trigger fires its outlets from right to left: outlet 1 writes all the files before outlet
    // 0 quits Pd. The other way round, nothing would be saved.
    const int sequence = obj("t b b");
    connect(timer, 0, sequence, 0);
    if (!recordings_.empty()) {
        const int files = obj("soundfiler");
        for (const std::string& name : recordings_) {
            // runPatch asks keepsDoubles the same question to pick the reader, so the sample width
            // here and the reader there must agree.
            const std::string bytes = keepsDoubles(name) ? "8" : "4";
            const int write =
                msg("write -wave -bytes " + bytes + " " + dir + "/" + name + ".wav " + name);
            connect(sequence, 1, write, 0);
            connect(write, 0, files, 0);
        }
    }
    const int quit = msg("\\; pd quit");
    connect(sequence, 0, quit, 0);
    return text(true);
}

// Returns the matching lines without the prefix; callers that only count matches use the size.
std::vector<std::string> RunResult::linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : console) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.substr(prefix.size()));
    }
    return found;
}

bool RunResult::consoleContains(const std::string& text) const {
    for (const std::string& line : console) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string RunResult::consoleText() const {
    std::string all;
    for (const std::string& line : console) all += line + "\n";
    return all;
}

// Looks only in recorded, so a signal kept as doubles is not found here. A recording whose file
// could not be read has no entry either, and also throws.
const std::vector<float>& RunResult::signal(const std::string& name) const {
    auto found = recorded.find(name);
    if (found == recorded.end()) throw std::runtime_error("no recording named " + name);
    return found->second;
}

std::string pluginDir() {
    const char* dir = std::getenv("ORVEX_PD_PLUGIN_DIR");
    return dir != nullptr ? dir : ORVEX_PLUGIN_DIR;
}

bool pluginBuilt(const std::string& name) {
    // The commas around both the list and the name make only whole names match: "halv" is not
    // found in ",halvo,aulette,".
    const std::string built = std::string(",") + ORVEX_BUILT_ENGINES + ",";
    return built.find("," + name + ",") != std::string::npos;
}

namespace {

std::string makeTempDirIn(const std::string& parent) {
    std::string pattern = parent + "/pdtest-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
    return buffer.data();
}

}  // namespace

std::string makeTempDir() { return makeTempDirIn(ORVEX_TEST_TMP); }

namespace {

// Within single quotes the shell takes everything literally except the quote itself, which has to
// close the string, appear escaped and reopen it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

uint32_t readLe32(const unsigned char* p) {
    // The top byte is widened to unsigned first, since as an int a value of 128 or more would be
    // shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

RunResult runPatch(Patch& patch, const RunOptions& options) {
    const std::string dir =
        options.root.empty() ? makeTempDir() : makeTempDirIn(options.root + "/tmp");
    // With root "/r", the folder "/r/tmp/pdtest-abc" is "/tmp/pdtest-abc" to a Pd running under
    // chroot. Paths inside the patch and on Pd's command line use this form, while this process
    // keeps using dir. With no root the two are equal.
    const std::string pdDir = dir.substr(options.root.size());  // the folder as Pd sees it
    {
        // The enclosing block closes the stream, so the whole patch is on disk before Pd opens it.
        std::ofstream out(dir + "/test.pd");
        out << patch.finish(pdDir);
    }
    const char* chosen = std::getenv("ORVEX_PD");
    // The caller's choice wins over ORVEX_PD, which wins over the configured host. A missing host
    // is an error only when neither of the first two is given.
    std::string pd = !options.pd.empty() ? options.pd : chosen != nullptr ? chosen : "";
    if (pd.empty() && !pdHost().missing.empty()) throw std::runtime_error(pdHost().missing);
    std::ostringstream command;
    command << "cd " << shellQuote(dir) << " && timeout " << options.timeoutSeconds << " ";
    if (!options.environment.empty()) {
        command << "env";
        for (const std::string& setting : options.environment)
            command << " " << shellQuote(setting);
        command << " ";
    }
    if (!options.root.empty()) command << "chroot " << shellQuote(options.root) << " ";
    command << (!pd.empty() ? pd : pdHost().command)
            << " -noprefs -nogui -batch -nosound -nrt -stderr -r " << options.rate;
    if (options.pluginPath) command << " -path " << shellQuote(pluginDir());
    for (const std::string& arg : options.extraArgs) command << " " << shellQuote(arg);
    // With -stderr the console goes to standard error, but popen reads only standard output, hence
    // the redirection.
    command << " -open " << shellQuote(pdDir + "/test.pd") << " 2>&1 </dev/null";

    RunResult result;
    FILE* pipe = popen(command.str().c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start pd");
    std::string line;
    // Reads up to end of file before pclose, so that Pd cannot block on a full pipe. A last line
    // without a newline is kept too.
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        if (c == '\n') {
            result.console.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) result.console.push_back(line);
    const int status = pclose(pipe);
    // If Pd outlasts the limit, timeout itself exits with 124; -1 means the shell did not exit
    // normally.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (const std::string& name : patch.recordings()) {
        const std::string file = dir + "/" + name + ".wav";
        if (patch.keepsDoubles(name)) {
            const auto channels = readDoubleWav(file);
            if (!channels.empty()) result.recordedDoubles[name] = channels[0];
        } else {
            const auto channels = readFloatWav(file);
            if (!channels.empty()) result.recorded[name] = channels[0];
        }
    }
    if (!options.keepFiles) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return result;
}

namespace {

// The channels of a float WAV file of Sample (float or double) samples.
template <class Sample>
std::vector<std::vector<Sample>> readWav(const std::string& path) {
    using Bits = std::conditional_t<sizeof(Sample) == 4, uint32_t, uint64_t>;
    // A file that is missing or is not RIFF gives an empty result, which runPatch takes as no
    // recording.
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<std::vector<Sample>> channels;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return channels;
    std::size_t at = 12;
    int channelCount = 0;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = readLe32(&bytes[at + 4]);
        const unsigned char* body = &bytes[at + 8];
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 4) {
            channelCount = body[2] | (body[3] << 8);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0 && channelCount > 0) {
            // The header may claim more data than the file holds, so the size is cut to the bytes
            // present. Two channels of 4-byte samples in 16 bytes make 16 / (4 * 2) = 2 frames.
            const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
            const std::size_t frames = available / (sizeof(Sample) * channelCount);
            channels.assign(channelCount, std::vector<Sample>(frames));
            for (std::size_t f = 0; f < frames; ++f) {
                for (int c = 0; c < channelCount; ++c) {
                    const unsigned char* le = body + sizeof(Sample) * (f * channelCount + c);
                    // Putting the value together byte by byte makes the result independent of the
                    // host's byte order.
                    Bits bits = 0;
                    for (std::size_t k = 0; k < sizeof(Sample); ++k)
                        bits |= static_cast<Bits>(le[k]) << (8 * k);
                    std::memcpy(&channels[c][f], &bits, sizeof(Sample));
                }
            }
            return channels;
        }
        // RIFF chunks are padded to an even length: a 5-byte chunk moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return channels;
}

}  // namespace

std::vector<std::vector<float>> readFloatWav(const std::string& path) {
    return readWav<float>(path);
}

std::vector<std::vector<double>> readDoubleWav(const std::string& path) {
    return readWav<double>(path);
}

void writeRawFloats(const std::string& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    for (float sample : samples) {
        uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        const char le[4] = {static_cast<char>(bits), static_cast<char>(bits >> 8),
                            static_cast<char>(bits >> 16), static_cast<char>(bits >> 24)};
        out.write(le, 4);
    }
}

// Reports an unusable host through missing instead of throwing, leaving the reaction to the
// caller.
PdHost pdHost(const std::string& name) {
    PdHost host;
    host.name = name;
    host.pluginFile = ".pd_linux";
    host.installedFile = ".l_amd64";
    if (name == "debian12") {
        host.command = "pd";
        return host;
    }
    const std::string sysroot = debian13Sysroot("amd64");
    const std::string libraries = sysroot + "/usr/lib/x86_64-linux-gnu";
    std::string binary;
    if (name == "debian13") {
        binary = "puredata";
    } else if (name == "debian13-64") {
        binary = "puredata64";
        host.floatSize = 64;
        host.pluginFile = host.installedFile = ".linux-amd64-64.so";
    } else {
        host.missing = "unknown ORVEX_PD_HOST " + name;
        return host;
    }
    // Without the test for an empty sysroot, access would look at this machine's own /usr/bin.
    if (sysroot.empty() || access((sysroot + "/usr/bin/" + binary).c_str(), X_OK) != 0) {
        host.missing = "no Debian 13 sysroot with " + binary + " (" + sysroot +
                       "): tools/arm/make-sysroot.sh --release trixie --arch amd64";
        return host;
    }
    // Starting the binary through the sysroot's own dynamic loader makes it use the sysroot's
    // libraries, not those of this machine.
    host.command = shellQuote(libraries + "/ld-linux-x86-64.so.2") + " --library-path " +
                   shellQuote(libraries) + " " + shellQuote(sysroot + "/usr/bin/" + binary);
    return host;
}

const PdHost& pdHost() {
    // Worked out once per process, so later changes to ORVEX_PD_HOST have no effect. An empty
    // value counts as unset.
    static const PdHost host = [] {
        const char* chosen = std::getenv("ORVEX_PD_HOST");
        return pdHost(chosen != nullptr && *chosen != '\0' ? chosen : "debian12");
    }();
    return host;
}

std::string debian13Sysroot(const std::string& arch) {
    const char* chosen = std::getenv("ORVEX_DEBIAN13_SYSROOT");
    const std::string amd64 =
        chosen != nullptr && *chosen != '\0' ? chosen : ORVEX_DEBIAN13_SYSROOT;
    if (arch == "amd64" || amd64.empty()) return amd64;
    // The cache holds one sysroot per architecture, side by side.
    return amd64.substr(0, amd64.rfind('/') + 1) + "debian13-" + arch;
}

ArmArch armArch() {
    const char* chosen = std::getenv("ORVEX_ARM_ARCH");
    return armArch(chosen != nullptr && *chosen != '\0' ? chosen : "armhf");
}

ArmArch armArch(const std::string& name) {
    if (name == "armhf") return {name, "qemu-arm-static", "armv7", ".l_arm"};
    if (name == "arm64") return {name, "qemu-aarch64-static", "arm64", ".l_arm64"};
    // An unknown name is no error here: it comes back with the other strings empty.
    return {name, "", "", ""};
}

}  // namespace pdtest
