/*
 * Builds the flat list of controls while an engine describes its interface through nested boxes.
 * openBox and closeBox keep boxPath and level in step with the nesting, so their calls must pair
 * up. Each add call ends in addElement, which joins boxPath with the cleaned label and appends one
 * entry. The entries hold pointers to the engine's values but own their path strings.
 */
#include "pd_ui.hpp"

#include <cctype>
#include <cstring>

namespace {

// isalnum is undefined for negative values, which a plain char can hold.
bool isPathCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string mangle(const char* className, int level, const char* label) {
    if (label == nullptr) return std::string();
    const char* text = label;
    if (label[0] == '\0' || std::strcmp(label, "0x00") == 0) {
        if (level != 0) return std::string();
        text = className;
    }
    std::string component;
    bool pendingSeparator = false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (isPathCharacter(*c)) {
            // The '-' is written only when another kept character follows, which drops runs at
            // either end: " Cut-off (Hz) " becomes "Cut-off-Hz".
            if (pendingSeparator && !component.empty()) component += '-';
            pendingSeparator = false;
            component += *c;
        } else {
            pendingSeparator = true;
        }
    }
    return component;
}

std::string normpath(std::string path) {
    path.insert(path.begin(), '/');
    // The search resumes at the same index, as the slash left there may pair with the next one:
    // "///" shrinks to "/".
    for (std::size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at)) {
        path.erase(at, 1);
    }
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Two empty parts give "/"; "lentra" and "gain" give "/lentra/gain".
std::string pathcat(const std::string& a, const std::string& b) {
    if (a.empty()) return normpath(b);
    if (b.empty()) return normpath(a);
    return normpath(a + "/" + b);
}

// className is kept as a pointer, so the caller's string must outlive the registry.
PdUI::PdUI(const char* className, const char* instanceName)
    : className(className != nullptr ? className : ""),
      elementCount(0),
      level(0),
      elements(nullptr),
      boxPath(instanceName != nullptr ? instanceName : "") {}

PdUI::~PdUI() {
    for (int32_t i = 0; i < elementCount; ++i) std::free(elements[i].path);
    std::free(elements);
}

void PdUI::openBox(const char* label) {
    // The slash is added even when the label gives nothing, so that closeBox has one to cut:
    // "lentra" becomes "lentra/" and then "lentra" again. normpath removes the doubled slash from
    // control paths.
    if (!boxPath.empty()) boxPath += '/';
    boxPath += mangle(className, level, label);
    ++level;
}

void PdUI::closeBox() {
    const std::size_t lastSlash = boxPath.rfind('/');
    if (lastSlash == std::string::npos) {
        boxPath.clear();
    } else {
        boxPath.resize(lastSlash);
    }
    --level;
}

void PdUI::addElement(ControlKind kind, const char* label, float* value, float initial,
                      float minimum, float maximum, float step) {
    void* grown = std::realloc(
        elements, sizeof(ControlElement) * (static_cast<std::size_t>(elementCount) + 1));
    // A failed realloc leaves the old array valid; the control is then left out of the list.
    if (grown == nullptr) return;
    elements = static_cast<ControlElement*>(grown);
    const std::string path = pathcat(boxPath, mangle(className, level, label));
    elements[elementCount] =
        ControlElement{kind, strdup(path.c_str()), value, initial, minimum, maximum, step};
    // Counted before the hook runs, so that an override finds the new control at elementCount - 1.
    ++elementCount;
    registered(label);
}

void PdUI::addButton(const char* label, float* value) {
    addElement(kButton, label, value, 0, 0, 1, 1);
}

void PdUI::addCheckButton(const char* label, float* value) {
    addElement(kCheckbox, label, value, 0, 0, 1, 1);
}

void PdUI::addVerticalSlider(const char* label, float* value, float init, float min, float max,
                             float step) {
    addElement(kVerticalSlider, label, value, init, min, max, step);
}

void PdUI::addHorizontalSlider(const char* label, float* value, float init, float min, float max,
                               float step) {
    addElement(kHorizontalSlider, label, value, init, min, max, step);
}

void PdUI::addNumEntry(const char* label, float* value, float init, float min, float max,
                       float step) {
    addElement(kNumEntry, label, value, init, min, max, step);
}

void PdUI::addVerticalBargraph(const char* label, float* value, float min, float max) {
    addElement(kVerticalBargraph, label, value, 0, min, max, 0);
}

void PdUI::addHorizontalBargraph(const char* label, float* value, float min, float max) {
    addElement(kHorizontalBargraph, label, value, 0, min, max, 0);
}
