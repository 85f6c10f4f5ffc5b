// Packages: how the engine's parts join start-up and where they keep their
// state.
//
// HOW A PACKAGE JOINS (no static objects, no linker tricks):
//   1. Each layer has ONE registration list, a plain function that calls
//      the register function of every package of the layer, in order:
//        ZelBasePackages()     engine/base/kernel/utl_pkgs.cpp
//        ZelStoragePackages()  engine/storage/storage_pkgs.cpp
//        ZelIndexPackages()    engine/index/index_pkgs.cpp
//        ZelQueryPackages()    engine/query/query_pkgs.cpp
//        ZelApiPackages()      engine/api/api_pkgs.cpp
//      Each list first calls the list of the layer below, and runs its body
//      once per process (later calls do nothing), so a program calls just
//      the list of the highest layer it links, once, before UTL_init.
//      UTL_init itself calls ZelBasePackages(), so the kernel alone needs
//      no call.
//   2. A package's register function calls UTL_register_package for each
//      start-up step it takes part in (phase, start, stop), and, when it
//      keeps state per kernel record, takes a state slot:
//
//        static int g_slot = -1;                      // in foo.cpp
//        void FOO_register() {
//          g_slot = UTL_state_slot("foo");
//          UTL_register_package(UTL_PKG_UPPER, "foo", FooStart, FooStop);
//        }
//        FooState* foo_state(_GsvRec* gsv) {
//          return static_cast<FooState*>(UTL_state(gsv, g_slot));
//        }
//        // FooStart: UTL_set_state(gsv, g_slot, new state);
//        // FooStop:  free it, UTL_set_state(gsv, g_slot, nullptr).
//
//   3. Add the register call to your layer's list. That is all: the kernel
//      record (utl.h) does not change when a package arrives.
//
// A program that replaces a hook a package installs (the switch parser,
// an upward hook) calls its layer list first and then replaces the hook:
// the list runs only once, so the replacement stays.
//
// Invariants: registration is process-wide and happens before UTL_init
// (not while records run). A slot number names the same package in every
// record of the process; a slot holds null until its package sets it, and
// UTL_destroy frees nothing in it (the package's stop function does).
#ifndef ZEL_ENGINE_BASE_KERNEL_PKG_H
#define ZEL_ENGINE_BASE_KERNEL_PKG_H

struct _GsvRec;
struct UtlInitOptions;

// Each step of start-up that belongs to a package is a phase. Start
// functions run in phase order, and within a phase in registration order;
// a start function returns 0, or a negative value (start-up fails) or a
// positive warning code where the step allows one. Stop functions are
// pushed among the kernel's own destroy callbacks during phase 0 (so they
// run in reverse order at UTL_destroy) and must cope with a package whose
// start never ran.
enum UtlPkgPhase : int {
  UTL_PKG_CHARMAP = 0,   // phase 0: character maps
  UTL_PKG_FILES,         // phase 0: file access
  UTL_PKG_CDBTYPES,      // phase 0: configuration value types
  UTL_PKG_FILTERS,       // phase 0: document filters
  UTL_PKG_DATES,         // phase 0: dates
  UTL_PKG_DRIVERS,       // (no start step) driver registry: stop only
  UTL_PKG_PREFS_CREATE,  // phase 0: PREF_create; failure: no record
  UTL_PKG_ARGPARSE,      // phase 1: start-up switches (see UtlArgparseFn)
  UTL_PKG_CONTAINERS,    // phase 1: containers then databases; failure
                         // gives message 16
  UTL_PKG_EXISTCACHE,    // phase 1: file-existence cache on (start) / off
                         // (stop: called at the end of UTL_init too)
  UTL_PKG_DATEFMT,       // phase 1: date formats into the preferences
  UTL_PKG_INSTALL,       // phase 1: install-tree search start-up
  UTL_PKG_CATALOGUE,     // phase 1: right before the catalogue is opened
                         // (install the catalogue reader here)
  UTL_PKG_PREFS,         // phase 2: utility preferences (warning 6)
  UTL_PKG_UPPER,         // end of phase 1, after the catalogue and the
                         // character map: packages of the index, query
                         // and interface layers; a failure fails start-up.
                         // Their stops run first at UTL_destroy.
  UTL_PKG_PHASES
};
typedef int (*UtlPkgStart)(_GsvRec* gsv, const UtlInitOptions* options);
typedef void (*UtlPkgStop)(_GsvRec* gsv);

// Registers (process-wide) a package's start and stop for `phase`. The
// same name registered again replaces the earlier entry. Register before
// UTL_init. 0, or -2 for a bad phase or a full table (64 packages).
int UTL_register_package(UtlPkgPhase phase, const char* name,
                         UtlPkgStart start, UtlPkgStop stop);
// Removes a registration by name (tests). 0, or 1 when not registered.
int UTL_unregister_package(const char* name);

// State slots of the kernel record.
enum { UTL_STATE_SLOTS = 64 };
// The slot number of the package `name` (a new one the first time, the
// same one for the same name after that); -2 when all slots are taken or
// the name is null or longer than 31 bytes. Process-wide.
int UTL_state_slot(const char* name);
// The state a package keeps in `slot` of the record (null until set, or
// for a bad slot or a null record).
void* UTL_state(const _GsvRec* gsv, int slot);
// Sets the state of `slot`; 0, or -2 for a bad slot or a null record.
int UTL_set_state(_GsvRec* gsv, int slot, void* state);

// The base layer's registration list (file access, configuration types,
// switches, preferences, dates, drivers). Runs once per process; UTL_init
// calls it.
void ZelBasePackages();

#endif  // ZEL_ENGINE_BASE_KERNEL_PKG_H
