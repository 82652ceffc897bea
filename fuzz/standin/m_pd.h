// A stand-in for the few parts of Pd's external interface that the adapter's
// Pd unit uses, so that the unit runs inside a fuzzer without Pd. Written from
// what the adapter needs: the types it touches, the calls it makes and the
// values it compares. The behaviour behind the calls lives in pd_standin.cpp;
// pd_standin.hpp lets a fuzz target drive it like a scheduler.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef float t_float;
typedef float t_sample;
typedef intptr_t t_int;

struct _class;
typedef struct _class t_class;
typedef t_class* t_pd;  // every Pd object starts with its class pointer

struct _symbol {
    const char* s_name;
    void* s_thing;
    struct _symbol* s_next;
};
typedef struct _symbol t_symbol;

typedef enum {
    A_NULL,
    A_FLOAT,
    A_SYMBOL,
    A_POINTER,
    A_SEMI,
    A_COMMA,
    A_DEFFLOAT,
    A_DEFSYM,
    A_DOLLAR,
    A_DOLLSYM,
    A_GIMME,
    A_CANT
} t_atomtype;

union word {
    t_float w_float;
    t_symbol* w_symbol;
    int w_index;
};

typedef struct _atom {
    t_atomtype a_type;
    union word a_w;
} t_atom;

struct _outlet;
typedef struct _outlet t_outlet;
struct _inlet;
typedef struct _inlet t_inlet;
struct _clock;
typedef struct _clock t_clock;

typedef struct _object {
    t_pd ob_pd;
    void* ob_connections;  // the stand-in's own bookkeeping, never touched by the adapter
} t_object;

typedef struct _signal {
    int s_n;
    t_sample* s_vec;
    t_float s_sr;
} t_signal;

typedef void (*t_method)(void);
typedef void* (*t_newmethod)(void);
typedef t_int* (*t_perfroutine)(t_int* w);

#define CLASS_DEFAULT 0

#define SETFLOAT(atom, f) ((atom)->a_type = A_FLOAT, (atom)->a_w.w_float = (f))
#define SETSYMBOL(atom, s) ((atom)->a_type = A_SYMBOL, (atom)->a_w.w_symbol = (s))

extern t_symbol s_signal;
extern t_symbol s_bang;

t_class* class_new(t_symbol* name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, t_atomtype arg1, ...);
void class_addmethod(t_class* c, t_method fn, t_symbol* sel, t_atomtype arg1, ...);
void class_addanything(t_class* c, t_method fn);
void nullfn(void);

t_symbol* gensym(const char* s);
t_pd* pd_new(t_class* cls);
t_inlet* inlet_new(t_object* owner, t_pd* dest, t_symbol* s1, t_symbol* s2);
t_outlet* outlet_new(t_object* owner, t_symbol* s);
void outlet_anything(t_outlet* x, t_symbol* s, int argc, t_atom* argv);
t_float atom_getfloat(const t_atom* a);

void dsp_add(t_perfroutine f, int n, ...);

t_clock* clock_new(void* owner, t_method fn);
void clock_free(t_clock* x);
void clock_delay(t_clock* x, double delaytime);

void post(const char* fmt, ...);
void pd_error(const void* object, const char* fmt, ...);
#define PD_DEBUG 3
void logpost(const void* object, int level, const char* fmt, ...);

}  // extern "C"
