// Engine contract: the interfaces between the host adapter and every engine.
// Nothing here depends on Pure Data, so engines build and run without the host.
#pragma once

#include <sys/mman.h>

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

// A signal-processing engine. Engines are always created on the heap, by the
// class allocation functions: they hand out zero-filled memory, so a new
// engine has every member zero without a pass over its (possibly large) delay
// lines, and return null instead of throwing when memory is short. The memory
// is a mapping of its own with every page already present: the audio blocks
// that first reach a line take no page fault, and a deleted engine's memory
// goes back to the system at once, whatever the allocator would keep.
//
// Its own members that call the engine's are compiled once, here in the core,
// not inline in every engine: an engine built in several code flavours
// (code_flavour.hpp) would otherwise carry a copy of each per flavour under
// one name, and the linker would keep any one of them for all flavours.
class dsp {
  public:
    virtual ~dsp() = default;

    virtual int getNumInputs() = 0;
    virtual int getNumOutputs() = 0;
    virtual void buildUserInterface(UI* ui) = 0;
    virtual int getSampleRate() = 0;
    // Class-wide work (none unless an engine overrides it), then instanceInit.
    virtual void init(int sampleRate);
    // Constants, control defaults, cleared state, in that order.
    virtual void instanceInit(int sampleRate);
    virtual void instanceConstants(int sampleRate) = 0;
    virtual void instanceResetUserInterface() = 0;
    virtual void instanceClear() = 0;
    virtual dsp* clone() = 0;
    virtual void metadata(Meta* m) = 0;
    virtual void compute(int count, float** inputs, float** outputs) = 0;

    // Time-stamped form: the time stamp is ignored.
    virtual void compute(double timeStamp, int count, float** inputs, float** outputs);

    static void* operator new(std::size_t size) noexcept {
#ifdef __SANITIZE_ADDRESS__
        return std::calloc(1, size);  // the sanitizer's allocator, which watches the bounds
#else
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        return memory == MAP_FAILED ? nullptr : memory;
#endif
    }
    // Deleting through the virtual destructor passes the size of the engine's own class.
    static void operator delete(void* memory, std::size_t size) noexcept {
#ifdef __SANITIZE_ADDRESS__
        (void)size;
        std::free(memory);
#else
        if (memory != nullptr) munmap(memory, size);
#endif
    }
};
