/*
 * Gives the soak tests their text formats, small Pd patch fragments and parsers for what Pd
 * prints. The probe builds one patch with an object for each plug-in found, runs Pd once, and
 * reads channel counts and controls back from the console, so later patches can be wired from what
 * the objects report. Other functions add counting or memory-reading objects to a caller's canvas,
 * and their printed lines come back through the run result. The rest work on plain strings and
 * counts, keeping no state between calls.
 */
#include "soak_support.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace soak {

// NaN is the only value that differs from itself, so the first test finds it; the second finds
// both infinities.
const char* const kNonFiniteDetector = "expr~ ($v1 != $v1) || (abs($v1) > 3.4e+38)";
// Both products overflow to infinity, and infinity minus infinity is NaN.
const char* const kNanSource = "expr~ (1e+300*1e+300) - (1e+300*1e+300)";
// The largest float, about 3.4e+38, becomes about 3.4e+8, which leaves ample room for summing.
const char* const kSumScaler = "*~ 1e-30";

namespace {

const char* const kKnownKinds[] = {"lentra", "halvo", "aulette", "piano"};
const char* const kProbeName = "probe";

}  // namespace

std::vector<ObjectKind> probeBuiltKinds() {
    std::vector<ObjectKind> kinds;
    pdtest::Patch patch(1);
    for (const char* name : kKnownKinds) {
        if (!pdtest::pluginBuilt(name)) continue;
        // The counts and controls stay zero and empty until the console lines are parsed after the
        // run.
        kinds.push_back({name, 0, 0, {}});
        const int object = patch.obj(std::string(name) + "~ " + kProbeName);
        const int report = patch.msg("bang");
        const int print = patch.obj(std::string("print ctl-") + name);
        patch.connect(patch.loadbang(), 0, report, 0);
        patch.connect(report, 0, object, 0);
        patch.connect(object, 0, print, 0);
    }
    // With no plug-in built there is nothing to ask, so Pd is not started.
    if (kinds.empty()) return kinds;
    const pdtest::RunResult result = pdtest::runPatch(patch);
    for (ObjectKind& kind : kinds) {
        const std::string loadPrefix = "[orvex] " + kind.name + "~: ";
        for (const std::string& line : result.linesStartingWith(loadPrefix)) {
            std::sscanf(line.c_str(), "%d inputs, %d outputs", &kind.inputs, &kind.outputs);
        }
        const std::string prefix = std::string("/") + kProbeName + "/";
        for (const std::string& line : result.linesStartingWith("ctl-" + kind.name + ": ")) {
            std::istringstream fields(line);
            std::string type, path;
            float value, initial, minimum, maximum, step;
            // A line lacking any of these eight fields, or with text where a number belongs, is
            // skipped.
            if (!(fields >> type >> path >> value >> initial >> minimum >> maximum >> step))
                continue;
            if (type == "vbargraph" || type == "hbargraph" ||
                path.compare(0, prefix.size(), prefix) != 0)
                continue;  // bargraphs are the engine's outputs
            // The instance prefix is cut off, so "/probe/lentra/delay" is kept as "lentra/delay"
            // and fits an object of any name.
            kind.controls.push_back({path.substr(prefix.size()), minimum, maximum,
                                     type == "button" || type == "checkbox"});
        }
    }
    return kinds;
}

int namedCount(const std::string& sel, const std::vector<std::string>& fullPaths) {
    int count = 0;
    for (const std::string& path : fullPaths) {
        if (sel.empty()) {
            ++count;
        } else if (sel[0] == '/') {
            count += path == sel;
        } else if (path.size() > sel.size() &&
                   path.compare(path.size() - sel.size(), sel.size(), sel) == 0 &&
                   path[path.size() - sel.size() - 1] == '/') {
            // The tail must start right after a '/': "delay" names "/probe/lentra/delay" but not
            // "/probe/lentra/predelay". The strict size test keeps the index of that '/' in range.
            ++count;
        }
    }
    return count;
}

std::string badArgumentLine(const std::string& displayName, const std::string& selector) {
    return "error: [orvex] " + displayName + ": bad control argument: " + selector;
}

std::string nonFiniteLine(const std::string& displayName) {
    return "error: [orvex] " + displayName + ": non-finite output, signal state cleared";
}

std::string loadLine(const ObjectKind& kind) {
    return "[orvex] " + kind.name + "~: " + std::to_string(kind.inputs) + " inputs, " +
           std::to_string(kind.outputs) + " outputs";
}

int addDetectorCounter(pdtest::Canvas& canvas, const std::string& label,
                       const std::string& report) {
    const int detector = canvas.obj(kNonFiniteDetector);
    // A one-pole filter with coefficient 1 is a running sum, so the detector's ones add up to a
    // count that is never reset here.
    const int counter = canvas.obj("rpole~ 1");
    const int snapshot = canvas.obj("snapshot~");
    const int trigger = canvas.obj("r " + report);
    const int print = canvas.obj("print " + label);
    canvas.connect(detector, 0, counter, 0);
    canvas.connect(counter, 0, snapshot, 0);
    canvas.connect(trigger, 0, snapshot, 0);
    canvas.connect(snapshot, 0, print, 0);
    return detector;
}

void writeQlist(const std::string& path, const std::vector<std::vector<std::string>>& groups) {
    std::ofstream out(path);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // The delay is written with a group's first message, so an empty group would vanish and
        // shift the later ones.
        if (groups[g].empty()) throw std::invalid_argument("a qlist group needs a message");
        for (std::size_t m = 0; m < groups[g].size(); ++m) {
            // A leading number ends the previous group's "next".
            out << (g > 0 && m == 0 ? "1 " : "") << groups[g][m] << ";\n";
        }
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

void addStatmProbe(pdtest::Canvas& canvas, const std::string& trigger) {
    const int receive = canvas.obj("r " + trigger);
    // The commas make three messages sent in order: open, read up to 100 bytes, close. Reopening
    // on each bang gives current figures.
    const int read = canvas.msg("open /proc/self/statm, 100, close");
    const int file = canvas.obj("file handle");
    const int print = canvas.obj("print statm");
    canvas.connect(receive, 0, read, 0);
    canvas.connect(read, 0, file, 0);
    canvas.connect(file, 0, print, 0);
}

std::vector<long> residentPages(const pdtest::RunResult& result) {
    std::vector<long> pages;
    for (const std::string& line : result.linesStartingWith("statm: ")) {
        std::istringstream bytes(line);
        std::string text;
        // The bytes arrive as decimal numbers: "49 50 32 51" becomes "12 3", whose second field
        // gives 3 resident pages.
        for (int byte; bytes >> byte;) text += static_cast<char>(byte);
        // An empty reading leaves -1, so the result still has one entry per console line.
        long size = 0, resident = -1;
        std::istringstream fields(text);
        fields >> size >> resident;
        pages.push_back(resident);
    }
    return pages;
}

std::map<std::string, int> countLines(const std::vector<std::string>& lines) {
    std::map<std::string, int> counts;
    for (const std::string& line : lines) ++counts[line];
    return counts;
}

std::string difference(const std::map<std::string, int>& got,
                       const std::map<std::string, int>& expected) {
    // A line found on one side only keeps 0 for the other: two "a" against one "a" and one "b"
    // gives "2/1 a" and "0/1 b".
    std::map<std::string, std::pair<int, int>> both;
    for (const auto& entry : got) both[entry.first].first = entry.second;
    for (const auto& entry : expected) both[entry.first].second = entry.second;
    std::string text;
    int shown = 0;
    for (const auto& entry : both) {
        if (entry.second.first == entry.second.second) continue;
        // At most 20 differences are listed; the 21st ends the text with "...".
        if (++shown > 20) return text + "...\n";
        text += std::to_string(entry.second.first) + "/" + std::to_string(entry.second.second) +
                " " + entry.first + "\n";
    }
    return text;
}

}  // namespace soak
