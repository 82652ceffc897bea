/*
 * Implements the Pd calls over one process-wide state and lets a fuzz target play the part of Pd.
 * Calls from the adapter record its class, objects, clocks, messages and console lines, while the
 * functions in namespace standin call the recorded methods and hand the results back. One class
 * has to be registered before an object can be created, and buildChain yields the entries that
 * perform runs. A call that breaks a checked rule ends the process through misuse, so the fuzzer
 * sees it as a crash.
 */
#include "pd_standin.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

struct _class {
    standin::ClassRecord record;
};

// The owner leads outlet_anything to the object's record, where it confirms that the outlet is
// listed.
struct _outlet {
    t_object* owner;
    bool signal;
};

struct _inlet {
    t_object* owner;
    bool signal;
};

// `set` marks a pending run. The delay itself is not kept, so setting a clock twice before
// runClocks still gives one run.
struct _clock {
    void* owner;
    t_method fn;
    bool set;
};

// gensym returns these two objects for their names, which lets selectors and types be compared by
// address.
t_symbol s_signal = {"signal", nullptr, nullptr};
t_symbol s_bang = {"bang", nullptr, nullptr};

namespace {

// Never returns, so code after a failed check can rely on the condition it tested.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "Pd stand-in: %s\n", what);
    std::abort();
}

// Owns the inlets and outlets of one object. Pointers returned by inlet_new and outlet_new become
// invalid when destroyObject erases the record.
struct ObjectRecord {
    std::vector<std::unique_ptr<_inlet>> inlets;
    std::vector<std::unique_ptr<_outlet>> outlets;
};

struct State {
    std::vector<std::unique_ptr<_class>> classes;
    std::map<const void*, ObjectRecord> objects;
    std::set<_clock*> clocks;
    // Filled by dsp_add while buildChain runs the dsp method, then moved out to the caller.
    std::vector<standin::ChainEntry> chain;
    bool inDspMethod = false;
    std::vector<std::string> console;
    std::vector<standin::SentMessage> sent;

    struct Interned {
        std::unique_ptr<t_symbol> symbol;
        bool kept;
    };
    std::unordered_map<std::string, Interned> symbols;
};

State& state() {
    static State* instance = new State;  // outlives every static destructor
    return *instance;
}

// Also serves as a plain existence check for callers that ignore the result. The reference stays
// valid while other objects come and go, because std::map does not move its entries.
ObjectRecord& recordOf(const void* object) {
    auto found = state().objects.find(object);
    if (found == state().objects.end()) misuse("call on an object that does not exist");
    return found->second;
}

// The whole text, however long (the names in it come from the fuzzer).
std::string format(const char* fmt, va_list args) {
    va_list measuring;
    // A va_list can be walked only once, so the measuring pass works on a copy and leaves `args`
    // for the real one.
    va_copy(measuring, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, measuring);
    va_end(measuring);
    if (length < 0) misuse("unprintable format");
    // The extra byte is for the terminator vsnprintf writes: "abc" needs four bytes, and pop_back
    // brings the size back to three.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, args);
    text.pop_back();
    return text;
}

}  // namespace

extern "C" {

t_class* class_new(t_symbol* name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, t_atomtype arg1, ...) {
    if (name == nullptr || newmethod == nullptr) misuse("class_new without a name or creator");
    // pd_new writes the class pointer into a t_object at the start of the record, so the record
    // must have room for one.
    if (size < sizeof(t_object)) misuse("class_new with a record smaller than t_object");
    // The argument list after arg1 is not read: va_start on an enum parameter
    // is undefined behaviour.
    if (arg1 != A_GIMME) misuse("class_new expects A_GIMME");
    auto cls = std::make_unique<_class>();
    cls->record.name = name->s_name;
    cls->record.create = newmethod;
    cls->record.destroy = freemethod;
    cls->record.size = size;
    cls->record.flags = flags;
    // The vector holds pointers, so a class keeps its address when the vector grows and the
    // pointers stored in objects remain valid.
    state().classes.push_back(std::move(cls));
    return state().classes.back().get();
}

// Accepts two registrations: the dsp method, and nullfn for the signal selector, which marks the
// object's main inlet as a signal inlet. Anything else is misuse.
void class_addmethod(t_class* c, t_method fn, t_symbol* sel, t_atomtype arg1, ...) {
    if (c == nullptr || sel == nullptr) misuse("class_addmethod without a class or selector");
    const std::string selector = sel->s_name;
    if (selector == "dsp" && arg1 == A_CANT) {
        c->record.dsp = fn;
    } else if (sel == &s_signal && fn == nullfn && arg1 == A_NULL) {
        c->record.mainSignalInlet = true;
    } else {
        misuse("class_addmethod for a method the adapter does not register");
    }
}

void class_addanything(t_class* c, t_method fn) {
    if (c == nullptr || fn == nullptr) misuse("class_addanything without class or method");
    c->record.anything = fn;
}

void nullfn(void) {}

t_symbol* gensym(const char* s) {
    if (s == nullptr) misuse("gensym(null)");
    if (std::string(s) == s_signal.s_name) return &s_signal;
    if (std::string(s) == s_bang.s_name) return &s_bang;
    auto& symbols = state().symbols;
    auto found = symbols.find(s);
    if (found != symbols.end()) return found->second.symbol.get();
    // A new symbol is transient until keepSymbolsInternedSoFar marks it.
    auto inserted = symbols.emplace(s, State::Interned{std::make_unique<t_symbol>(), false}).first;
    // The name points into the map's own key. Rehashing does not move the entries of an
    // unordered_map, so it stays valid until the entry is erased.
    inserted->second.symbol->s_name = inserted->first.c_str();
    return inserted->second.symbol.get();
}

t_pd* pd_new(t_class* cls) {
    if (cls == nullptr) misuse("pd_new(null)");
    // The size comes from the class, so the adapter's whole record fits, and calloc starts its
    // fields at zero. destroyObject releases it with the matching free.
    t_object* object = static_cast<t_object*>(std::calloc(1, cls->record.size));
    if (object == nullptr) misuse("out of memory");
    object->ob_pd = cls;
    state().objects[object];
    return &object->ob_pd;
}

t_inlet* inlet_new(t_object* owner, t_pd* dest, t_symbol* s1, t_symbol* s2) {
    ObjectRecord& record = recordOf(owner);
    if (dest != &owner->ob_pd) misuse("inlet_new to another object");
    // Counts as a signal inlet only if both selectors are the signal symbol; any other pair makes
    // a control inlet.
    record.inlets.push_back(
        std::make_unique<_inlet>(_inlet{owner, s1 == &s_signal && s2 == &s_signal}));
    return record.inlets.back().get();
}

t_outlet* outlet_new(t_object* owner, t_symbol* s) {
    ObjectRecord& record = recordOf(owner);
    if (s != nullptr && s != &s_signal) misuse("outlet_new of an unknown type");
    record.outlets.push_back(std::make_unique<_outlet>(_outlet{owner, s == &s_signal}));
    return record.outlets.back().get();
}

void outlet_anything(t_outlet* x, t_symbol* s, int argc, t_atom* argv) {
    if (x == nullptr || s == nullptr) misuse("outlet_anything without outlet or selector");
    bool known = false;
    for (const auto& outlet : recordOf(x->owner).outlets) known |= outlet.get() == x;
    if (!known) misuse("outlet_anything on an outlet of no object");
    if (x->signal) misuse("outlet_anything on a signal outlet");
    if (argc < 0 || (argc > 0 && argv == nullptr)) misuse("outlet_anything with a bad atom list");
    standin::SentMessage message{s->s_name, {}};
    for (int i = 0; i < argc; ++i) {
        if (argv[i].a_type == A_SYMBOL && argv[i].a_w.w_symbol == nullptr)
            misuse("null symbol atom");
        message.atoms.push_back(argv[i]);
    }
    state().sent.push_back(std::move(message));
}

// The type is tested first because the value is a union: a symbol atom gives 0, not the bytes of
// its pointer.
t_float atom_getfloat(const t_atom* a) { return a->a_type == A_FLOAT ? a->a_w.w_float : 0.0f; }

void dsp_add(t_perfroutine f, int n, ...) {
    if (!state().inDspMethod) misuse("dsp_add outside the dsp method");
    if (f == nullptr || n < 0) misuse("dsp_add without a routine");
    standin::ChainEntry entry{f, {}};
    va_list args;
    va_start(args, n);
    // Each argument is read as a t_int, so callers must pass n values of that width; a plain int
    // can be narrower.
    for (int i = 0; i < n; ++i) entry.arguments.push_back(va_arg(args, t_int));
    va_end(args);
    state().chain.push_back(std::move(entry));
}

t_clock* clock_new(void* owner, t_method fn) {
    if (fn == nullptr) misuse("clock_new without a method");
    _clock* clock = new _clock{owner, fn, false};
    state().clocks.insert(clock);
    return clock;
}

void clock_free(t_clock* x) {
    // Looking the address up before touching the clock catches a second free without reading
    // released memory.
    if (state().clocks.erase(x) == 0) misuse("clock_free of an unknown clock");
    delete x;
}

void clock_delay(t_clock* x, double delaytime) {
    if (state().clocks.count(x) == 0) misuse("clock_delay of an unknown clock");
    // Written as a negation because every comparison with NaN is false, so `delaytime < 0.0` would
    // let NaN through.
    if (!(delaytime >= 0.0)) misuse("clock_delay with a negative or NaN delay");
    x->set = true;
}

void post(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    state().console.push_back(format(fmt, args));
    va_end(args);
}

void pd_error(const void* object, const char* fmt, ...) {
    // Null is allowed and means no object; otherwise the call only checks that the object exists.
    if (object != nullptr) recordOf(object);
    va_list args;
    va_start(args, fmt);
    state().console.push_back("error: " + format(fmt, args));
    va_end(args);
}

void logpost(const void* object, int level, const char* fmt, ...) {
    if (object != nullptr) recordOf(object);
    va_list args;
    va_start(args, fmt);
    state().console.push_back("verbose(" + std::to_string(level) + "): " + format(fmt, args));
    va_end(args);
}

}  // extern "C"

namespace standin {

// The functions below take no class argument, so the adapter's setup must have run exactly once
// before any of them needs the class.
const ClassRecord& registeredClass() {
    if (state().classes.size() != 1) misuse("expected exactly one registered class");
    return state().classes.front()->record;
}

void* createObject(int argc, t_atom* argv) {
    const ClassRecord& cls = registeredClass();
    using Creator = void* (*)(t_symbol*, int, t_atom*);
    // The cast must match the creator's real signature. Selector, count and atoms is the form that
    // goes with A_GIMME, the one argument type class_new accepts.
    void* object = reinterpret_cast<Creator>(cls.create)(gensym(cls.name.c_str()), argc, argv);
    if (object == nullptr) misuse("creation returned null");
    recordOf(object);
    return object;
}

void destroyObject(void* object) {
    recordOf(object);
    const ClassRecord& cls = registeredClass();
    if (cls.destroy != nullptr) reinterpret_cast<void (*)(void*)>(cls.destroy)(object);
    // Runs after the destroy method, which is where the object gets its chance to free its clocks.
    // A clock left behind would later call into freed memory.
    for (_clock* clock : state().clocks) {
        if (clock->owner == object) misuse("object freed with its clock still alive");
    }
    state().objects.erase(object);
    std::free(object);
}

// Counts what inlet_new and outlet_new created, with outlets in creation order. The main signal
// inlet is not included, as it is recorded on the class.
Shape shapeOf(const void* object) {
    const ObjectRecord& record = recordOf(object);
    Shape shape;
    for (const auto& inlet : record.inlets)
        ++(inlet->signal ? shape.signalInlets : shape.controlInlets);
    for (const auto& outlet : record.outlets) shape.outletIsSignal.push_back(outlet->signal);
    return shape;
}

void sendMessage(void* object, t_symbol* selector, int argc, t_atom* argv) {
    recordOf(object);
    // These selectors have registrations of their own, so they are dropped here and do not reach
    // the catch-all method.
    if (selector == &s_signal || std::string(selector->s_name) == "dsp") return;
    using Anything = void (*)(void*, t_symbol*, int, t_atom*);
    reinterpret_cast<Anything>(registeredClass().anything)(object, selector, argc, argv);
}

std::vector<ChainEntry> buildChain(void* object, t_signal** signals) {
    recordOf(object);
    state().chain.clear();
    // dsp_add is accepted only while this flag is set, which limits it to the call on the next
    // line.
    state().inDspMethod = true;
    reinterpret_cast<void (*)(void*, t_signal**)>(registeredClass().dsp)(object, signals);
    state().inDspMethod = false;
    std::vector<ChainEntry> chain;
    chain.swap(state().chain);
    return chain;
}

// Lays out the words as the routine expects them: its own address in w[0], then the arguments. It
// must return the address just past them, so with three arguments that is w + 4.
void perform(const ChainEntry& entry) {
    std::vector<t_int> w;
    w.push_back(reinterpret_cast<t_int>(entry.routine));
    w.insert(w.end(), entry.arguments.begin(), entry.arguments.end());
    if (entry.routine(w.data()) != w.data() + w.size())
        misuse("perform routine returned a wrong pointer");
}

void runClocks() {
    // The due clocks are collected first because a method may create or free clocks and so change
    // the set during the loop. They run in the set's order, not by delay.
    std::vector<_clock*> due;
    for (_clock* clock : state().clocks) {
        if (clock->set) due.push_back(clock);
    }
    for (_clock* clock : due) {
        if (state().clocks.count(clock) == 0) continue;  // freed by an earlier one
        // Cleared before the call, so a method that sets its own clock again stays pending for the
        // next runClocks.
        clock->set = false;
        reinterpret_cast<void (*)(void*)>(clock->fn)(clock->owner);
    }
}

std::vector<std::string> takeConsole() {
    std::vector<std::string> lines;
    // The swap empties the console, so each call returns only the lines written since the last
    // one. takeSent does the same for messages.
    lines.swap(state().console);
    return lines;
}

std::vector<SentMessage> takeSent() {
    std::vector<SentMessage> messages;
    messages.swap(state().sent);
    return messages;
}

// Call this once the symbols that must last, such as those the adapter stores during setup, have
// been interned.
void keepSymbolsInternedSoFar() {
    for (auto& entry : state().symbols) entry.second.kept = true;
}

// Frees the unmarked symbols with their names, so no atom or object still in use may point to one.
// The signal and bang symbols are not in the map and are unaffected.
void releaseTransientSymbols() {
    auto& symbols = state().symbols;
    for (auto it = symbols.begin(); it != symbols.end();) {
        // erase returns the next entry; advancing the old iterator after erasing would be invalid.
        it = it->second.kept ? std::next(it) : symbols.erase(it);
    }
}

}  // namespace standin
