// Crash points (engine/base/kernel/step.h) for tests: hooks that end the
// process or stop a write at a named site, and the check a crash table
// makes that it walks every site of its operation.
//
// Each hook replaces the process's one hook. The killing hooks are meant
// for RunChild bodies; a stop in the test's own process goes with a
// StepStop guard, which takes the hook away again.
#ifndef ZEL_TESTS_SUPPORT_STEPS_H
#define ZEL_TESTS_SUPPORT_STEPS_H

#include <set>
#include <string>
#include <vector>

#include "engine/base/kernel/step.h"

namespace zeltest {

// The process ends by SIGKILL the nth time `site` is reached.
void DieAtStep(StepSite site, int nth = 1);
// The process ends by SIGKILL at the nth site reached whose name is under
// `prefix` (the sites of an operation counted in the order reached).
void DieAtStepCall(const std::string& prefix, int nth);

// While it lives, every caller reaching `site` is asked to stop there;
// hits() counts how often one did.
struct StepStop {
  explicit StepStop(StepSite site);
  ~StepStop();
  int hits() const;
  StepStop(const StepStop&) = delete;
  StepStop& operator=(const StepStop&) = delete;
};

// While it lives, records every site reached under `prefix`, in order.
struct StepRecord {
  explicit StepRecord(const std::string& prefix);
  ~StepRecord();
  StepRecord(const StepRecord&) = delete;
  StepRecord& operator=(const StepRecord&) = delete;
  std::vector<StepSite> sites() const;
};

// A crash table's check that the sites it ended a process at (`walked`)
// are every site under `prefix`; names what is missing.
void ExpectWalksAll(const std::string& prefix, const std::set<StepSite>& walked);

}  // namespace zeltest

#endif
