// The fuzz targets' side of the Pd stand-in: what the adapter registered,
// created and sent, and the scheduler duties (clocks, the DSP chain) that Pd
// would carry out. Every misuse of the interface the stand-in can see (an
// unknown object, outlet or clock, a signal outlet sent a message) aborts.
#pragma once

#include <string>
#include <vector>

#include "m_pd.h"

namespace standin {

// The class the plug-in's setup function registered.
struct ClassRecord {
    std::string name;
    t_newmethod create = nullptr;
    t_method destroy = nullptr;
    std::size_t size = 0;
    int flags = -1;
    t_method dsp = nullptr;        // registered under "dsp" with A_CANT
    t_method anything = nullptr;   // the catch-all
    bool mainSignalInlet = false;  // "signal" registered with nullfn
};

// One message sent on a control outlet, symbols turned into their text.
struct SentMessage {
    std::string selector;
    std::vector<t_atom> atoms;
};

// One routine added to the DSP chain and its arguments.
struct ChainEntry {
    t_perfroutine routine = nullptr;
    std::vector<t_int> arguments;
};

// The object's inlets and outlets as created, left to right after the main inlet.
struct Shape {
    int signalInlets = 0;
    int controlInlets = 0;
    std::vector<bool> outletIsSignal;
};

// The one class registered so far; aborts when there is none or more than one.
const ClassRecord& registeredClass();

// Creates an object of the registered class as Pd does for a box with these
// atoms (the selector is the class name), and destroys it (free method, then
// the object's memory, inlets and outlets).
void* createObject(int argc, t_atom* argv);
void destroyObject(void* object);
Shape shapeOf(const void* object);

// Delivers a message to the main inlet the way Pd dispatches it: "dsp" and
// "signal" never reach the catch-all.
void sendMessage(void* object, t_symbol* selector, int argc, t_atom* argv);

// Calls the "dsp" method and returns what it added to the chain.
std::vector<ChainEntry> buildChain(void* object, t_signal** signals);

// Runs one chain entry as Pd's scheduler does; aborts when the routine does not
// return the end of its argument vector.
void perform(const ChainEntry& entry);

// Runs every clock that was set, as Pd does between blocks.
void runClocks();

// Console lines ("error: " in front of pd_error texts) and control-outlet
// messages since the last take.
std::vector<std::string> takeConsole();
std::vector<SentMessage> takeSent();

// Symbols interned from now on are released by releaseTransientSymbols: a
// fuzz target keeps what the setup interned and frees what one input made.
void keepSymbolsInternedSoFar();
void releaseTransientSymbols();

}  // namespace standin
