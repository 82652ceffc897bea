// What the tests of the help patches, the install and the package share: the
// build's own facts, a reader of Pd patch files, the objects of the build, and
// runs of Pd that report what went wrong on its console.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pd_harness.hpp"

namespace helptest {

// Facts of the build under test, read from its CMakeCache.txt (the build
// folder is the one holding the plug-in folder).
struct Build {
    std::string binaryDir;
    std::string sourceDir;
    std::string version;  // the project's version, "0.1.0"
    std::string cmake;    // the cmake program that configured it
};
const Build& build();

// The objects that have a help patch ("lentra~", ...) and, of them and of the
// plug-ins found, those that this build makes.
std::vector<std::string> documentedObjects();
std::vector<std::string> builtObjects();
std::string helpPatchPath(const std::string& object);

// An abstraction of the package: its object name, the plug-in it is built on
// ("piano~") and the patch files it consists of, its help patch not included.
struct Abstraction {
    std::string object;
    std::string plugin;
    std::vector<std::string> files;
};
const std::vector<Abstraction>& abstractions();
// The abstractions whose plug-ins are among `objects` (by default the objects
// of this build): those that a folder with these plug-ins holds.
std::vector<Abstraction> abstractionsFor(const std::vector<std::string>& objects);
std::vector<Abstraction> builtAbstractions();
// `objects` followed by the names of the abstractions built on them.
std::vector<std::string> withAbstractions(const std::vector<std::string>& objects);

// One box of a patch file: its kind ("obj", "msg", "text", "floatatom", a
// subpatch is "restore") and its atoms after the position, unescaped; for
// "obj" the first atom is the class.
struct Box {
    std::string kind;
    std::vector<std::string> atoms;
    int subpatch = -1;  // index into PatchFile::canvases for a "restore" box
};
struct Connection {
    int from, outlet, to, inlet;
};
struct Canvas {
    std::string name;  // the subpatch's name; empty for the top canvas
    std::vector<Box> boxes;
    std::vector<Connection> connections;

    // Boxes connected into inlet `inlet` of `box`, and out of outlet `outlet`.
    std::vector<int> sources(int box, int inlet) const;
    std::vector<int> targets(int box, int outlet) const;
    // All atoms of every box, the subpatches' boxes not included.
    std::vector<std::string> words() const;
};
struct PatchFile {
    std::vector<Canvas> canvases;  // [0] is the top canvas
    const Canvas& top() const { return canvases.front(); }
    // The subpatch [pd name] of the top canvas, or null.
    const Canvas* subpatch(const std::string& name) const;
};
PatchFile readPatch(const std::string& path);

// Is `box` an object of class `cls`?
inline bool isObject(const Box& box, const std::string& cls) {
    return box.kind == "obj" && !box.atoms.empty() && box.atoms[0] == cls;
}

// The fields of a help patch's [pd META]: each text box's first word, mapped
// to the rest of its words; empty when there is no [pd META].
std::map<std::string, std::string> metaFields(const PatchFile& help);

// One line of a control report: KIND PATH VALUE INITIAL MIN MAX STEP.
struct Control {
    std::string kind, path;
    float value, initial, minimum, maximum, step;
};
std::vector<Control> parseReport(const std::vector<std::string>& lines);
// Whether a control selector names the control at `path` (full path or a tail
// of it after a '/').
bool names(const std::string& selector, const std::string& path);

// A fresh object of a class in a patch of its own: its report on bang and the
// channel counts it announces when its plug-in loads.
struct Fresh {
    std::vector<std::string> report;
    int inputs = -1, outputs = -1;
};
Fresh freshObject(const std::string& object);

// The objects whose plug-ins lie in `dir` ("lentra~" for lentra~.pd_linux,
// or for the file with another `ending`).
std::vector<std::string> pluginsIn(const std::string& dir, const std::string& ending = ".pd_linux");

// Console lines that tell of a fault: errors, and failed creations except
// those of documented objects missing from `available` (by default the
// objects of this build) and of abstractions built on them.
std::vector<std::string> consoleProblems(const pdtest::RunResult& result,
                                         const std::vector<std::string>& available);
std::vector<std::string> consoleProblems(const pdtest::RunResult& result);

// A patch that creates one of each object.
pdtest::Patch everyObject(const std::vector<std::string>& objects);

// While in scope, Pd runs take the plug-ins from `dir` (the harness's
// ORVEX_PD_PLUGIN_DIR), and with `pd` as the Pd command when one is given.
class PdFrom {
  public:
    explicit PdFrom(const std::string& dir, const std::string& pd = "");
    ~PdFrom();
    PdFrom(const PdFrom&) = delete;
    PdFrom& operator=(const PdFrom&) = delete;

  private:
    struct Saved {
        const char* name;
        bool was;
        std::string value;
    };
    std::vector<Saved> saved_;
    void set(const char* name, const std::string& value);
};

// Runs a shell command; its standard output and error, and its exit status.
struct Command {
    int status = -1;
    std::string output;
};
Command run(const std::string& command);
std::string quote(const std::string& text);

// The files below `dir`, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& dir);
// What an installed orvex folder holds for these objects (and the abstractions
// built on them), relative to its parent: each object's plug-in files with
// the `pluginEndings` (".l_amd64", ".linux-amd64-64.so", ...).
std::vector<std::string> expectedOrvexFolder(const std::vector<std::string>& objects,
                                             const std::vector<std::string>& pluginEndings);
// The endings of the plug-in files the build whose plug-ins lie in
// `pluginDir` installs, Pd's name of its processor given ("amd64", "armv7",
// "arm64"): the 32-bit file's (`ending32`) and, where the build made them,
// the 64-bit one's.
std::vector<std::string> installedEndings(const std::string& pluginDir, const std::string& cpu,
                                          const std::string& ending32);
// The deken tags of those files: "(Linux-amd64-32)(Linux-amd64-64)".
std::string dekenTags(const std::string& cpu, const std::vector<std::string>& endings);

}  // namespace helptest
