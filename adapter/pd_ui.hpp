// The control registry: turns an engine's nested boxes and labelled controls
// into a flat, ordered list of controls named by slash paths.
#pragma once

#include <cstdint>
#include <string>

#include "orvex_dsp.hpp"

// Which add operation registered a control; the codes index the kind symbols.
enum ControlKind : int32_t {
    kButton = 0,
    kCheckbox = 1,
    kVerticalSlider = 2,
    kHorizontalSlider = 3,
    kNumEntry = 4,
    kVerticalBargraph = 5,
    kHorizontalBargraph = 6,
};

constexpr int kControlKindCount = 7;

struct ControlElement {
    int32_t kind;
    char* path;    // owned copy; null only if copying failed
    float* value;  // the engine's control value, not owned
    float initial;
    float minimum;
    float maximum;
    float step;
};

// One label as a path component: letters and digits kept, inner runs of other
// characters turned into one '-', leading and trailing runs dropped. An empty
// or "0x00" label stands for className at level 0 and for nothing deeper.
std::string mangle(const char* className, int level, const char* label);

// Joins two path strings with '/' and normalises the result.
std::string pathcat(const std::string& a, const std::string& b);

// A leading '/', no "//", and no trailing '/' unless the path is "/".
std::string normpath(std::string path);

class PdUI : public UI {
  public:
    PdUI() : PdUI(nullptr, nullptr) {}
    PdUI(const char* className, const char* instanceName);
    ~PdUI() override;
    PdUI(const PdUI&) = delete;
    PdUI& operator=(const PdUI&) = delete;

    void openTabBox(const char* label) override { openBox(label); }
    void openHorizontalBox(const char* label) override { openBox(label); }
    void openVerticalBox(const char* label) override { openBox(label); }
    void closeBox() override;

    void addButton(const char* label, float* value) override;
    void addCheckButton(const char* label, float* value) override;
    void addVerticalSlider(const char* label, float* value, float init, float min, float max,
                           float step) override;
    void addHorizontalSlider(const char* label, float* value, float init, float min, float max,
                             float step) override;
    void addNumEntry(const char* label, float* value, float init, float min, float max,
                     float step) override;
    void addHorizontalBargraph(const char* label, float* value, float min, float max) override;
    void addVerticalBargraph(const char* label, float* value, float min, float max) override;
    void addSoundfile(const char*, const char*, Soundfile**) override {}
    void run() override {}

    const char* className;
    int32_t elementCount;
    int32_t level;
    ControlElement* elements;  // owned, grown one slot per control; null while empty
    std::string boxPath;       // path of the innermost open box, without leading '/'

  protected:
    // Called once a control has been registered as the last element, with
    // the label it was added under (null when none was given).
    virtual void registered(const char* /*label*/) {}

  private:
    void openBox(const char* label);
    void addElement(ControlKind kind, const char* label, float* value, float initial, float minimum,
                    float maximum, float step);
};
