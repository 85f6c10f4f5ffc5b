// Crash points of the write paths, for tests.
//
// Every place where a test may end the process (SIGKILL, a simulated power
// loss) or make a write stop as if it had failed is a named site: one line
// of step_sites.inc, an enum value here, a name "area.operation.step". The
// code reaches a site with STEP_at(site); a test installs ONE hook for the
// whole process (STEP_set_hook) that sees every site reached and may answer
// non-zero to ask the caller to stop there. Sites whose caller cannot stop
// midway ignore the answer (the hook just observes them); a test ends the
// process there instead.
//
// Cost without a hook: one relaxed atomic load and a test per site. The
// hook is process-wide and may be called from any thread; a hook that
// keeps state guards it itself.
//
// The registry is the list itself: STEP_sites lists every site, or the
// sites under a name prefix ("vdb.commit", "zel"), so that a crash table
// can walk all the sites of its operation and a test can check that every
// site is walked by some table.
#ifndef ZEL_ENGINE_BASE_STEP_H
#define ZEL_ENGINE_BASE_STEP_H

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

enum class StepSite : uint16_t {
#define STEP_SITE(id, name, what) id,
#include "engine/base/kernel/step_sites.inc"
#undef STEP_SITE
};

// The hook: non-zero asks the caller to stop at `site` (where it can).
using StepHook = int (*)(StepSite site);

extern std::atomic<StepHook> g_step_hook;

// Tells the hook (if any) that `site` is reached; true when it asks the
// caller to stop there.
inline bool STEP_at(StepSite site) {
  StepHook h = g_step_hook.load(std::memory_order_relaxed);
  return h && h(site) != 0;
}

// Installs `hook` (null: none) and returns the one it replaces.
StepHook STEP_set_hook(StepHook hook);

// "area.operation.step", and what is durable when the site is reached.
const char* STEP_name(StepSite site);
const char* STEP_what(StepSite site);

// Whether the name of `site` is `prefix` or starts with it followed by '.'
// (an empty prefix takes every site).
bool STEP_under(StepSite site, std::string_view prefix);

// Every site, in list order; with a prefix, the sites whose name is the
// prefix or starts with it followed by '.'.
std::vector<StepSite> STEP_sites(std::string_view prefix = {});

// The site of a name: false when there is none.
bool STEP_find(std::string_view name, StepSite* site);

#endif
