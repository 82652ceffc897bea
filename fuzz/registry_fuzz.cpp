// Fuzzes the control registry and its path rules: arbitrary box and control
// labels, instance and class names, balanced and unbalanced box calls. Besides
// the sanitizers' checks, every path and component must keep its shape.
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "pd_ui.hpp"

namespace {

using fuzzinput::fail;

// Strips the part of a path that normalising may change, so that checkNormalised can compare the
// rest: "/a//b/" and "a/b" both become "ab".
std::string withoutSlashes(const std::string& text) {
    std::string kept;
    for (char c : text) {
        if (c != '/') kept += c;
    }
    return kept;
}

// The cast is needed because std::isalnum is undefined for negative values other than EOF, and a
// plain char holding a byte above 127 can be negative.
bool isPathCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A normalised path: one leading '/', no "//", no trailing '/' unless it is
// "/", and the characters of `source` other than '/' unchanged and in order.
void checkNormalised(const std::string& path, const std::string& source) {
    if (path.empty() || path[0] != '/') fail("path without leading '/': " + path);
    if (path.find("//") != std::string::npos) fail("path with \"//\": " + path);
    // The size test lets the root path "/" through, whose only character is both the leading and
    // the last slash.
    if (path.size() > 1 && path.back() == '/') fail("path with trailing '/': " + path);
    if (withoutSlashes(path) != withoutSlashes(source)) fail("path changed its text: " + path);
}

// A label's component is its runs of letters and digits joined by single '-'.
void checkMangled(const char* className, int level, const char* label) {
    const std::string component = mangle(className, level, label);
    std::string text;
    if (label != nullptr) {
        // A null label leaves the text empty. An empty label or "0x00" stands for no label: the
        // class name takes its place at level 0, and nothing does at any other level.
        const bool substituted = label[0] == '\0' || std::string(label) == "0x00";
        text = !substituted ? label : (level == 0 ? className : "");
    }
    std::string expected;
    bool inRun = false;
    for (char c : text) {
        if (isPathCharacter(c)) {
            // The '-' is written when a later run starts, not when one ends, so separators at
            // either end leave no trace: "--a  b2-" gives "a-b2".
            if (!inRun && !expected.empty()) expected += '-';
            expected += c;
            inRun = true;
        } else {
            inRun = false;
        }
    }
    if (component != expected) fail("mangle gave \"" + component + "\", not \"" + expected + "\"");
}

// What the registry reported for one control at the time it was added. The path is a copy, so the
// final loop can still tell if the registry's own text changes later.
struct Registered {
    std::string path;
    float* value;
};

// Returns null when the draw is 0, which is also what FuzzedDataProvider yields once the input has
// run out. Otherwise the result points into `storage`, which the caller must keep alive and
// unchanged while it uses the label.
const char* labelOrNull(FuzzedDataProvider& in, std::string& storage) {
    if (in.ConsumeIntegralInRange(0, 15) == 0) return nullptr;
    storage = fuzzinput::anyText(in, 300);
    return storage.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* const kClassNames[] = {"lentra", "halvo", "aulette", "piano", nullptr};
    std::string classStorage;
    // The text is assigned to classStorage before c_str() is taken, so the pointer stays valid
    // after this statement.
    const char* className = in.ConsumeBool() ? in.PickValueInArray(kClassNames)
                                             : (classStorage = fuzzinput::anyText(in, 40)).c_str();
    std::string instanceStorage;
    const char* instanceName = labelOrNull(in, instanceStorage);
    // A null name is expected to act like an empty one. The conversion has to be explicit because
    // a std::string cannot be built from a null pointer.
    const std::string instanceText = instanceName != nullptr ? instanceName : "";
    const std::string classText = className != nullptr ? className : "";

    PdUI registry(className, instanceName);
    if (registry.boxPath != instanceText || registry.elementCount != 0 ||
        registry.elements != nullptr)
        fail("fresh registry not empty");

    // Only the addresses matter here: they are handed over as control values and compared later.
    // With eight cells, several controls can share one pointer.
    float values[8] = {};
    std::vector<Registered> registered;
    int level = 0;
    // Stays true once a close has had no matching open. From then on a return to level 0 no longer
    // means balanced calls, so the box path check below is skipped.
    bool wentBelowZero = false;
    for (int op = 0; op < 200 && in.remaining_bytes() > 0; ++op) {
        // Lives for one operation only, so a registry that kept a label's pointer instead of its
        // text would be left with a dangling one.
        std::string labelStorage;
        // 0 to 2 open a box, 3 closes one, 4 to 10 add a control, 11 makes the calls that must not
        // add one, and 12 tests the path functions alone.
        const int action = in.ConsumeIntegralInRange(0, 12);
        if (action <= 2) {
            const char* label = labelOrNull(in, labelStorage);
            checkMangled(registry.className, level, label);
            if (action == 0) registry.openTabBox(label);
            if (action == 1) registry.openHorizontalBox(label);
            if (action == 2) registry.openVerticalBox(label);
            ++level;
        } else if (action == 3) {
            registry.closeBox();
            --level;
            wentBelowZero |= level < 0;
        } else if (action <= 10) {
            const char* label = labelOrNull(in, labelStorage);
            float* value = &values[in.ConsumeIntegralInRange(0, 7)];
            // Declarators are evaluated in order, so the draws are too. As arguments of one call
            // their order would be unspecified, and a saved input could replay differently.
            const float a = fuzzinput::anyFloat(in), b = fuzzinput::anyFloat(in);
            const float c = fuzzinput::anyFloat(in), d = fuzzinput::anyFloat(in);
            const std::string boxBefore = registry.boxPath;
            // The four numbers each kind stores: initial, minimum, maximum, step.
            float stored[4] = {a, b, c, d};
            // Relies on ControlKind numbering its seven kinds from 0 to 6: action 4 becomes 0 and
            // action 10 becomes 6.
            const ControlKind kind = static_cast<ControlKind>(action - 4);
            switch (kind) {
                case kButton:
                    registry.addButton(label, value);
                    break;
                case kCheckbox:
                    registry.addCheckButton(label, value);
                    break;
                case kVerticalSlider:
                    registry.addVerticalSlider(label, value, a, b, c, d);
                    break;
                case kHorizontalSlider:
                    registry.addHorizontalSlider(label, value, a, b, c, d);
                    break;
                case kNumEntry:
                    registry.addNumEntry(label, value, a, b, c, d);
                    break;
                case kVerticalBargraph:
                    registry.addVerticalBargraph(label, value, a, b);
                    break;
                case kHorizontalBargraph:
                    registry.addHorizontalBargraph(label, value, a, b);
                    break;
            }
            // Buttons and bargraphs do not take all four numbers, so the expected ones are fixed
            // here. A bargraph added with -60 and 6 must store 0, -60, 6 and 0.
            if (kind == kButton || kind == kCheckbox) {
                stored[0] = 0, stored[1] = 0, stored[2] = 1, stored[3] = 1;
            } else if (kind == kVerticalBargraph || kind == kHorizontalBargraph) {
                stored[0] = 0, stored[1] = a, stored[2] = b, stored[3] = 0;
            }
            // Must come before the element is read, because the count is used as the index of the
            // newest element.
            if (registry.elementCount != static_cast<int32_t>(registered.size()) + 1)
                fail("element count did not grow by one");
            const ControlElement& element = registry.elements[registry.elementCount - 1];
            if (element.path == nullptr) fail("element without a path");
            const std::string component = mangle(registry.className, level, label);
            checkNormalised(element.path, boxBefore + "/" + component);
            const float got[4] = {element.initial, element.minimum, element.maximum, element.step};
            for (int i = 0; i < 4; ++i) {
                // Compares bits, since a float comparison would reject a correctly stored NaN and
                // accept -0 in place of 0.
                if (fuzzinput::bitsOf(got[i]) != fuzzinput::bitsOf(stored[i]))
                    fail("element numbers differ from the registration");
            }
            if (element.kind != kind || element.value != value)
                fail("element kind or value pointer wrong");
            if (registry.boxPath != boxBefore) fail("adding a control changed the box path");
            registered.push_back({element.path, value});
        } else if (action == 11) {
            registry.declare(&values[0], labelOrNull(in, labelStorage), "knob");
            registry.addSoundfile("file", "text", nullptr);
            if (registry.elementCount != static_cast<int32_t>(registered.size()))
                fail("declare or addSoundfile registered a control");
        } else {
            const std::string a = fuzzinput::anyText(in, 100), b = fuzzinput::anyText(in, 100);
            checkNormalised(normpath(a), a);
            // With "x/" and "/y" the source is "x///y", and "/x/y" passes.
            checkNormalised(pathcat(a, b), a + "/" + b);
            if (normpath(normpath(a)) != normpath(a)) fail("normpath is not idempotent");
            // Negative levels are included because closing too many boxes leads there. classText
            // replaces a null class name, which checkMangled could not assign to a string.
            checkMangled(classText.c_str(), in.ConsumeIntegralInRange(-2, 3), a.c_str());
        }
        if (registry.level != level) fail("registry level differs from the box calls");
        if (level == 0 && !wentBelowZero && registry.boxPath != instanceText)
            fail("balanced boxes did not return to the instance name: " + registry.boxPath);
    }

    // Registration never removes or reorders what it registered.
    for (std::size_t i = 0; i < registered.size(); ++i) {
        const ControlElement& element = registry.elements[i];
        if (registered[i].path != element.path || registered[i].value != element.value)
            fail("an earlier element changed");
    }
    return 0;
}
