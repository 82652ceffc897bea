/*
 * Supports the tests that compare a Pd library's files, help patches and console output with what
 * the build should give. The build folder is found by walking up from the running program, its
 * CMake cache gives the source folder and version, and from these come the lists of documented and
 * built objects and the file names expected in an installed folder. Patch text is split into
 * records, then turned into canvases whose boxes and connections the tests query by index. Other
 * helpers play a patch and sort its console lines into expected and unexpected ones, or run shell
 * commands. PdFrom changes the process's environment while it lives, so it has to be constructed
 * before the run it should affect and outlive it.
 */
#include "help_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace helptest {

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A text shorter than head compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// The build folder: the nearest folder above this test program that holds a
// CMakeCache.txt.
std::string findBinaryDir() {
    // The link gives the program's real location, so the result does not depend on the working
    // directory the tests are started from.
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt")) return dir.string();
    }
    throw std::runtime_error("no CMakeCache.txt above the test program");
}

// Entries have the form KEY:TYPE=VALUE. The colon has to come before the equals sign and the whole
// key has to match, so CMAKE_COMMAND does not pick up an entry such as CMAKE_COMMAND-ADVANCED. The
// value may itself hold colons or equals signs, as everything after the first equals sign is
// returned. An unreadable cache and an absent key both give an empty string.
std::string cacheValue(const std::string& cache, const std::string& key) {
    std::ifstream in(cache);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        const auto equals = line.find('=');
        if (colon != std::string::npos && equals != std::string::npos && colon < equals &&
            line.compare(0, colon, key) == 0 && colon == key.size()) {
            return line.substr(equals + 1);
        }
    }
    return "";
}

// A patch file is a list of records, each ending in an unescaped ';' at the
// end of a line; Pd may wrap a record over several lines.
std::vector<std::vector<std::string>> records(const std::string& text) {
    std::vector<std::vector<std::string>> all;
    std::vector<std::string> tokens;
    std::string token;
    // Runs of blanks and line breaks produce no empty tokens, which is also what joins a record
    // wrapped over several lines.
    auto endToken = [&] {
        if (!token.empty()) tokens.push_back(token);
        token.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The backslash stays in the token together with the character it protects. That keeps an
        // escaped semicolon or space from ending anything here, and lets dropWidth still tell an
        // escaped comma from a plain one; unescape removes the backslash later.
        if (c == '\\' && i + 1 < text.size()) {
            token += c;
            token += text[++i];
        } else if (c == ';' && (i + 1 == text.size() || text[i + 1] == '\n')) {
            endToken();
            all.push_back(tokens);
            tokens.clear();
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            endToken();
        } else {
            token += c;
        }
    }
    return all;
}

// Drops a box width (", f 30") from the end of a record's tokens.
void dropWidth(std::vector<std::string>& tokens) {
    // For "#X obj 10 20 osc~ 440, f 30" there are 8 tokens: the last two are cut and "440,"
    // becomes "440". If the comma stood alone as a token, nothing is left of it and it goes too.
    // An escaped comma belongs to the box's own text, so such a record is left as it is.
    const std::size_t n = tokens.size();
    if (n >= 3 && tokens[n - 2] == "f" && endsWith(tokens[n - 3], ",") &&
        !endsWith(tokens[n - 3], "\\,")) {
        tokens.resize(n - 2);
        tokens.back().pop_back();
        if (tokens.back().empty()) tokens.pop_back();
    }
}

std::string unescape(const std::string& atom) {
    std::string plain;
    for (std::size_t i = 0; i < atom.size(); ++i) {
        // A lone backslash at the very end has nothing to protect and is kept.
        if (atom[i] == '\\' && i + 1 < atom.size()) ++i;
        plain += atom[i];
    }
    return plain;
}

// Strips the level Pd puts before a message, so the same text can be compared whichever level it
// was logged at. A "verbose(" line without a closing "): " comes back unchanged.
std::string withoutPrefix(const std::string& line) {
    if (startsWith(line, "error: ")) return line.substr(7);
    if (startsWith(line, "verbose(")) {
        const auto end = line.find("): ");
        if (end != std::string::npos) return line.substr(end + 3);
    }
    return line;
}

// Verbose levels of 2 and above do not count as errors, so a run with -verbose can log its search
// for files without failing consoleProblems.
bool errorLevel(const std::string& line) {
    return startsWith(line, "error:") || startsWith(line, "verbose(0):") ||
           startsWith(line, "verbose(1):");
}

}  // namespace

const Build& build() {
    // Worked out on the first call and shared by later ones. A failed search for the build folder
    // throws, while a missing cache entry leaves its field empty.
    static const Build facts = [] {
        Build b;
        b.binaryDir = findBinaryDir();
        const std::string cache = b.binaryDir + "/CMakeCache.txt";
        b.sourceDir = cacheValue(cache, "CMAKE_HOME_DIRECTORY");
        b.version = cacheValue(cache, "CMAKE_PROJECT_VERSION");
        b.cmake = cacheValue(cache, "CMAKE_COMMAND");
        return b;
    }();
    return facts;
}

std::string helpPatchPath(const std::string& object) {
    return build().sourceDir + "/help/" + object + "-help.pd";
}

std::vector<std::string> documentedObjects() {
    std::vector<std::string> objects;
    const std::string suffix = "-help.pd";
    for (const auto& entry : fs::directory_iterator(build().sourceDir + "/help")) {
        const std::string file = entry.path().filename().string();
        // The tilde is part of the name: "piano~-help.pd" gives "piano~". Callers such as
        // builtObjects rely on that.
        if (endsWith(file, suffix)) objects.push_back(file.substr(0, file.size() - suffix.size()));
    }
    std::sort(objects.begin(), objects.end());
    return objects;
}

std::vector<std::string> pluginsIn(const std::string& dir, const std::string& ending) {
    std::vector<std::string> objects;
    const std::string& suffix = ending;
    // A folder that does not exist counts as one with no plug-ins, unlike the help folder in
    // documentedObjects, whose absence throws.
    if (!fs::is_directory(dir)) return objects;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        // The tilde is required for a match but is not in the suffix that is cut off, so
        // "piano~.l_amd64" with the ending ".l_amd64" gives "piano~".
        if (endsWith(file, "~" + suffix))
            objects.push_back(file.substr(0, file.size() - suffix.size()));
    }
    std::sort(objects.begin(), objects.end());
    return objects;
}

std::vector<std::string> builtObjects() {
    // Candidates come from both the help patches and the plug-in folder, so an object lacking one
    // of the two is still considered. The set removes duplicates and keeps the result sorted.
    std::set<std::string> candidates;
    for (const std::string& object : documentedObjects()) candidates.insert(object);
    for (const std::string& object : pluginsIn(pdtest::pluginDir())) candidates.insert(object);
    std::vector<std::string> built;
    for (const std::string& object : candidates) {
        // pluginBuilt is asked for the name without its last character, the tilde.
        if (pdtest::pluginBuilt(object.substr(0, object.size() - 1))) built.push_back(object);
    }
    return built;
}

// Each entry holds the abstraction's object name, the plug-in it depends on and the patch files it
// is installed with. An abstraction counts as available exactly when its plug-in does, which is
// how abstractionsFor selects from this table. A new abstraction has to be entered here to be
// expected by expectedOrvexFolder and consoleProblems.
const std::vector<Abstraction>& abstractions() {
    static const std::vector<Abstraction> all = {
        {"piano-poly~", "piano~", {"piano-poly~.pd", "piano-poly-voice.pd", "keyboard-tuning.pd"}},
        {"aulette-mono~", "aulette~", {"aulette-mono~.pd", "keyboard-tuning.pd"}},
    };
    return all;
}

std::vector<Abstraction> abstractionsFor(const std::vector<std::string>& objects) {
    std::vector<Abstraction> found;
    for (const Abstraction& abstraction : abstractions()) {
        if (std::find(objects.begin(), objects.end(), abstraction.plugin) != objects.end())
            found.push_back(abstraction);
    }
    return found;
}

std::vector<Abstraction> builtAbstractions() { return abstractionsFor(builtObjects()); }

std::vector<std::string> withAbstractions(const std::vector<std::string>& objects) {
    std::vector<std::string> all = objects;
    for (const Abstraction& abstraction : abstractionsFor(objects))
        all.push_back(abstraction.object);
    return all;
}

// Boxes are given by their index in the canvas's boxes, the numbering the patch file's connect
// records use. The result follows the order of those records and is empty for an unconnected
// inlet.
std::vector<int> Canvas::sources(int box, int inlet) const {
    std::vector<int> found;
    for (const Connection& c : connections) {
        if (c.to == box && c.inlet == inlet) found.push_back(c.from);
    }
    return found;
}

std::vector<int> Canvas::targets(int box, int outlet) const {
    std::vector<int> found;
    for (const Connection& c : connections) {
        if (c.from == box && c.outlet == outlet) found.push_back(c.to);
    }
    return found;
}

std::vector<std::string> Canvas::words() const {
    std::vector<std::string> all;
    for (const Box& box : boxes) all.insert(all.end(), box.atoms.begin(), box.atoms.end());
    return all;
}

// Looks at the top canvas's own boxes, not at subpatches nested deeper, and returns the first
// match. The pointer leads into this PatchFile's canvases, so it must not outlive the object.
const Canvas* PatchFile::subpatch(const std::string& name) const {
    for (const Box& box : top().boxes) {
        if (box.kind == "restore" && box.subpatch >= 0 && canvases[box.subpatch].name == name) {
            return &canvases[box.subpatch];
        }
    }
    return nullptr;
}

std::map<std::string, std::string> metaFields(const PatchFile& help) {
    std::map<std::string, std::string> fields;
    const Canvas* meta = help.subpatch("META");
    if (meta == nullptr) return fields;
    for (const Box& box : meta->boxes) {
        // A text box's first word is the field's name and the others, joined by single spaces, its
        // value: "KEYWORDS signal filter" sets KEYWORDS to "signal filter". A single word gives an
        // empty value, and a repeated name overwrites the earlier one.
        if (box.kind != "text" || box.atoms.empty()) continue;
        std::string rest;
        for (std::size_t i = 1; i < box.atoms.size(); ++i)
            rest += (i > 1 ? " " : "") + box.atoms[i];
        fields[box.atoms[0]] = rest;
    }
    return fields;
}

PatchFile readPatch(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PatchFile patch;
    // Indexes rather than pointers, because adding a canvas can move the others in memory.
    std::vector<int> open;  // the canvases being read, innermost last
    static const std::set<std::string> boxKinds = {"obj",       "msg",        "text",
                                                   "floatatom", "symbolatom", "listbox"};
    for (std::vector<std::string> tokens : records(text)) {
        if (tokens.size() < 2) continue;
        dropWidth(tokens);
        if (tokens[0] == "#N" && tokens[1] == "canvas") {
            patch.canvases.push_back({});
            // A subpatch record such as "#N canvas 0 50 450 300 META 0" has its name at index 6.
            // The outermost canvas has its font size there instead, so it is left unnamed.
            if (!open.empty() && tokens.size() > 6) patch.canvases.back().name = tokens[6];
            open.push_back(static_cast<int>(patch.canvases.size()) - 1);
            continue;
        }
        if (tokens[0] != "#X" || open.empty()) continue;
        Canvas& canvas = patch.canvases[open.back()];
        if (tokens[1] == "connect" && tokens.size() == 6) {
            canvas.connections.push_back({std::stoi(tokens[2]), std::stoi(tokens[3]),
                                          std::stoi(tokens[4]), std::stoi(tokens[5])});
        } else if (tokens[1] == "restore" && open.size() > 1) {
            // Restore closes the innermost canvas and makes it a box of the one around it. The
            // canvas index is taken before the pop and the box added after it. The box gets its
            // place at this point in the file, not where the subpatch began, because connect
            // records count it that way.
            Box box;
            box.kind = "restore";
            box.subpatch = open.back();
            for (std::size_t i = 4; i < tokens.size(); ++i)
                box.atoms.push_back(unescape(tokens[i]));
            open.pop_back();
            patch.canvases[open.back()].boxes.push_back(box);
        } else if (boxKinds.count(tokens[1]) && tokens.size() >= 4) {
            Box box;
            box.kind = tokens[1];
            // Tokens 2 and 3 are the box's position, so its contents begin at index 4.
            for (std::size_t i = 4; i < tokens.size(); ++i)
                box.atoms.push_back(unescape(tokens[i]));
            canvas.boxes.push_back(box);
        }
    }
    // A returned PatchFile therefore has at least one canvas.
    if (patch.canvases.empty()) throw std::runtime_error("no canvas in " + path);
    return patch;
}

std::vector<Control> parseReport(const std::vector<std::string>& lines) {
    std::vector<Control> controls;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        Control c;
        // A line that does not yield all seven values is left out without an error, so the result
        // can be shorter than the input. Comparing the two sizes reveals it.
        if (in >> c.kind >> c.path >> c.value >> c.initial >> c.minimum >> c.maximum >> c.step) {
            controls.push_back(c);
        }
    }
    return controls;
}

// An empty selector matches every path and one starting with a slash must equal the path.
// Otherwise it has to match whole trailing parts: "gain" names "/osc/gain", where the character
// before it is a slash, but not "/again", where it is an "a". The strict size comparison keeps
// that character's index within the path.
bool names(const std::string& selector, const std::string& path) {
    if (selector.empty()) return true;
    if (selector[0] == '/') return selector == path;
    return path.size() > selector.size() && endsWith(path, selector) &&
           path[path.size() - selector.size() - 1] == '/';
}

// Plays a patch that bangs the object once on loading and prints what leaves its first outlet,
// giving the report of an object no other message has reached. The input and output counts come
// from the plug-in's load line; without such a line they keep the values Fresh starts with.
Fresh freshObject(const std::string& object) {
    pdtest::Patch patch(50);
    const int target = patch.obj(object);
    const int bang = patch.msg("bang");
    const int print = patch.obj("print orvex-fresh");
    patch.connect(patch.loadbang(), 0, bang, 0);
    patch.connect(bang, 0, target, 0);
    patch.connect(target, 0, print, 0);
    const pdtest::RunResult result = pdtest::runPatch(patch);
    Fresh fresh;
    fresh.report = result.linesStartingWith("orvex-fresh: ");
    for (const std::string& line : result.linesStartingWith("[orvex] " + object + ": ")) {
        std::sscanf(line.c_str(), "%d inputs, %d outputs", &fresh.inputs, &fresh.outputs);
    }
    return fresh;
}

std::vector<std::string> consoleProblems(const pdtest::RunResult& result) {
    return consoleProblems(result, builtObjects());
}

std::vector<std::string> consoleProblems(const pdtest::RunResult& result,
                                         const std::vector<std::string>& available) {
    // Abstractions whose plug-in is available are expected to load as well, so a failure to create
    // one is reported.
    std::set<std::string> usable(available.begin(), available.end());
    for (const Abstraction& abstraction : abstractionsFor(available))
        usable.insert(abstraction.object);
    // Documented objects this build does not provide may fail to create, since a patch can name
    // them all the same. A failing box with any other name is a problem.
    std::set<std::string> leftOut;
    for (const std::string& object : documentedObjects()) {
        if (!usable.count(object)) leftOut.insert(object);
    }
    std::vector<std::string> problems;
    const std::vector<std::string>& lines = result.console;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Pd reports a failed box on two lines, the box's text and then "... couldn't create", so
        // the loop looks one line ahead. The plain search comes first to spare most lines the copy
        // withoutPrefix makes.
        const bool failedBoxFollows =
            i + 1 < lines.size() && lines[i + 1].find("... couldn't create") != std::string::npos &&
            withoutPrefix(lines[i + 1]) == "... couldn't create";
        if (failedBoxFollows) {
            const std::string box = withoutPrefix(lines[i]);
            const std::string object = box.substr(0, box.find(' '));
            if (!leftOut.count(object)) problems.push_back(box + " ... couldn't create");
            // The second line has been dealt with. Without this step it would be reported again,
            // even for an object that is allowed to be absent.
            ++i;
        } else if (errorLevel(lines[i]) || lines[i].find("couldn't create") != std::string::npos) {
            problems.push_back(lines[i]);
        }
    }
    return problems;
}

pdtest::Patch everyObject(const std::vector<std::string>& objects) {
    pdtest::Patch patch(50);
    for (const std::string& object : objects) patch.obj(object);
    return patch;
}

PdFrom::PdFrom(const std::string& dir, const std::string& pd) {
    set("ORVEX_PD_PLUGIN_DIR", dir);
    // An empty pd leaves ORVEX_PD as the environment has it.
    if (!pd.empty()) set("ORVEX_PD", pd);
}

void PdFrom::set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // Whether the variable existed is stored separately, so that the destructor can tell an unset
    // variable from an empty one.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    setenv(name, value.c_str(), 1);
}

PdFrom::~PdFrom() {
    for (const Saved& s : saved_) {
        if (s.was) {
            setenv(s.name, s.value.c_str(), 1);
        } else {
            unsetenv(s.name);
        }
    }
}

Command run(const std::string& command) {
    Command result;
    FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
    // The result then keeps the status Command starts with and has no output.
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        result.output.append(buffer, n);
    }
    // The pipe is read to its end before this wait, so a command with much output cannot block on
    // a full pipe. A shell ended by a signal has no exit code and gives -1.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quote(const std::string& text) {
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Symbolic links to folders count as folders here, so they are neither listed nor entered.
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// For "piano~" and the ending ".l_amd64" this gives eight paths: the licence, the readme, the
// plug-in and its help patch, and the three files and the help patch of "piano-poly~". Each object
// is expected with every ending passed in. The list is sorted for comparison with a sorted
// listing, and the removal of duplicates depends on that order too.
std::vector<std::string> expectedOrvexFolder(const std::vector<std::string>& objects,
                                             const std::vector<std::string>& pluginEndings) {
    std::vector<std::string> files = {"orvex/LICENSE", "orvex/README.md"};
    for (const std::string& object : objects) {
        for (const std::string& ending : pluginEndings) files.push_back("orvex/" + object + ending);
        files.push_back("orvex/" + object + "-help.pd");
    }
    for (const Abstraction& abstraction : abstractionsFor(objects)) {
        for (const std::string& file : abstraction.files) files.push_back("orvex/" + file);
        files.push_back("orvex/" + abstraction.object + "-help.pd");
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());  // files abstractions share
    return files;
}

std::vector<std::string> installedEndings(const std::string& pluginDir, const std::string& cpu,
                                          const std::string& ending32) {
    std::vector<std::string> endings = {ending32};
    // The 64-bit plug-ins are built where a header for them was found.
    const std::string ending64 = ".linux-" + cpu + "-64.so";
    // One 64-bit plug-in is enough to add the ending, and expectedOrvexFolder then expects it for
    // every object.
    if (!pluginsIn(pluginDir, ending64).empty()) endings.push_back(ending64);
    return endings;
}

// One tag per ending, in the order given: for amd64, ".l_amd64" and ".linux-amd64-64.so" give
// "(Linux-amd64-32)(Linux-amd64-64)". The final number is the size of Pd's floats, not the
// processor's word size.
std::string dekenTags(const std::string& cpu, const std::vector<std::string>& endings) {
    std::string tags;
    for (const std::string& ending : endings)
        tags += "(Linux-" + cpu + (endsWith(ending, "-64.so") ? "-64)" : "-32)");
    return tags;
}

}  // namespace helptest
