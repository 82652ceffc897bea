// Shared pieces of the soak tests: which plug-ins this build has and what
// their controls are (asked of the objects themselves in Pd), the
// non-finite detector, message files for [qlist], and Pd's own memory use.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pd_harness.hpp"

namespace soak {

// One control of a kind, as its report gives it.
struct ControlInfo {
    std::string tail;  // the path after the instance name: "lentra/delay"
    float minimum;
    float maximum;
    bool twoState;  // a button or check box: its states are 0 and 1
};

// A plug-in of this build, with its channel counts from its load line.
struct ObjectKind {
    std::string name;  // "lentra"
    int inputs = 0;
    int outputs = 0;
    std::vector<ControlInfo> controls;
};

// Every plug-in of this build, probed in Pd; empty when the probe fails.
std::vector<ObjectKind> probeBuiltKinds();

// How many of `paths` (full control paths) selector `sel` names, by the
// message rules: an exact match for a full path, else a tail after a '/'.
int namedCount(const std::string& sel, const std::vector<std::string>& fullPaths);

// The console line a bad control argument gives.
std::string badArgumentLine(const std::string& displayName, const std::string& selector);

// The console line of a non-finite episode.
std::string nonFiniteLine(const std::string& displayName);

// The load line of a kind.
std::string loadLine(const ObjectKind& kind);

// An [expr~] that is 1 where its input is NaN or infinite, 0 elsewhere.
extern const char* const kNonFiniteDetector;
// A signal that is NaN in every sample: the detector's positive control
// (1e+300 squared overflows in the 32-bit and the 64-bit Pd alike).
extern const char* const kNanSource;
// What each outlet is scaled by before the outlets of many objects are summed
// into one detector: finite outputs up to the float limit cannot add up to an
// infinity, while infinities and NaNs stay what they are.
extern const char* const kSumScaler;

// Adds, on `canvas`, a detector fed by whatever is connected to the returned
// inlet object, counting non-finite samples from the first block on; `report`
// (a receive name) makes it print "LABEL: COUNT".
int addDetectorCounter(pdtest::Canvas& canvas, const std::string& label, const std::string& report);

// Writes a [qlist] file: each group is the messages one "next" sends, each a
// "receiver message" text.
void writeQlist(const std::string& path, const std::vector<std::vector<std::string>>& groups);

// Adds to `canvas` a [file handle] reader that prints "statm: BYTES..." of
// /proc/self/statm when receive `trigger` gets a bang.
void addStatmProbe(pdtest::Canvas& canvas, const std::string& trigger);

// Resident pages from each "statm:" console line, in order.
std::vector<long> residentPages(const pdtest::RunResult& result);

// Counts of each line in `lines`.
std::map<std::string, int> countLines(const std::vector<std::string>& lines);

// The lines whose counts differ, "COUNT-GOT/COUNT-EXPECTED LINE" each, or "".
std::string difference(const std::map<std::string, int>& got,
                       const std::map<std::string, int>& expected);

}  // namespace soak
