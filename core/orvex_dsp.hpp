// Engine contract: the interfaces between the host adapter and every engine.
// Nothing here depends on Pure Data, so engines build and run without the host.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <map>

struct Soundfile;

// Root of the control-description interface, parameterised by the value type.
template <typename REAL>
class UIReal {
  public:
    virtual ~UIReal() = default;

    virtual void openTabBox(const char* label) = 0;
    virtual void openHorizontalBox(const char* label) = 0;
    virtual void openVerticalBox(const char* label) = 0;
    virtual void closeBox() = 0;

    virtual void addButton(const char* label, REAL* value) = 0;
    virtual void addCheckButton(const char* label, REAL* value) = 0;
    virtual void addVerticalSlider(const char* label, REAL* value, REAL init, REAL min, REAL max,
                                   REAL step) = 0;
    virtual void addHorizontalSlider(const char* label, REAL* value, REAL init, REAL min, REAL max,
                                     REAL step) = 0;
    virtual void addNumEntry(const char* label, REAL* value, REAL init, REAL min, REAL max,
                             REAL step) = 0;
    virtual void addHorizontalBargraph(const char* label, REAL* value, REAL min, REAL max) = 0;
    virtual void addVerticalBargraph(const char* label, REAL* value, REAL min, REAL max) = 0;
    virtual void addSoundfile(const char* label, const char* text, Soundfile** target) = 0;

    // Per-control annotations ("unit", "style", ...) are not used by this host.
    virtual void declare(REAL* /*value*/, const char* /*key*/, const char* /*text*/) {}

    // Byte size of one control value.
    virtual int sizeOfORVEXFLOAT() { return static_cast<int>(sizeof(REAL)); }

    // Hands control to the user interface; nothing calls it here.
    virtual void run() = 0;
};

class UI : public UIReal<float> {};

// Sink for descriptive key/value pairs of an engine.
class Meta {
  public:
    virtual ~Meta() = default;
    virtual void declare(const char* key, const char* value) = 0;
};

// Collects metadata, keyed by the key pointer (not its text).
class MY_Meta : public Meta, public std::map<const char*, const char*> {
  public:
    void declare(const char* key, const char* value) override { (*this)[key] = value; }
};

// A signal-processing engine. Engines are always created on the heap: the
// class allocation functions hand out zero-filled memory, so a new engine has
// every member zero without a pass over its (possibly large) delay lines, and
// return null instead of throwing when memory is short. They also write every
// page of it once: a large engine comes as fresh pages, which the system maps
// at their first write, and that must happen at creation, not in the audio
// blocks that first reach them.
class dsp {
  public:
    virtual ~dsp() = default;

    virtual int getNumInputs() = 0;
    virtual int getNumOutputs() = 0;
    virtual void buildUserInterface(UI* ui) = 0;
    virtual int getSampleRate() = 0;
    // Class-wide work (none unless an engine overrides it), then instanceInit.
    virtual void init(int sampleRate) { instanceInit(sampleRate); }
    // Constants, control defaults, cleared state, in that order.
    virtual void instanceInit(int sampleRate) {
        instanceConstants(sampleRate);
        instanceResetUserInterface();
        instanceClear();
    }
    virtual void instanceConstants(int sampleRate) = 0;
    virtual void instanceResetUserInterface() = 0;
    virtual void instanceClear() = 0;
    virtual dsp* clone() = 0;
    virtual void metadata(Meta* m) = 0;
    virtual void compute(int count, float** inputs, float** outputs) = 0;

    // Time-stamped form: the time stamp is ignored.
    virtual void compute(double /*timeStamp*/, int count, float** inputs, float** outputs) {
        compute(count, inputs, outputs);
    }

    static void* operator new(std::size_t size) noexcept {
        void* memory = std::calloc(1, size);
        if (memory != nullptr) writeEveryPage(static_cast<unsigned char*>(memory), size);
        return memory;
    }
    static void operator delete(void* memory) noexcept { std::free(memory); }

  private:
    static constexpr std::size_t kSmallestPage = 4096;  // bytes, on every target

    // Writes a zero (what the bytes hold already) into every page the memory
    // spans; volatile, so that the stores are not dropped as redundant.
    static void writeEveryPage(unsigned char* memory, std::size_t size) {
        volatile unsigned char* bytes = memory;
        for (std::size_t at = 0; at < size; at += kSmallestPage) bytes[at] = 0;
        if (size > 0) bytes[size - 1] = 0;
    }
};
