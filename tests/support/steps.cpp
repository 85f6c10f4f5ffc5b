// Test hooks at the engine's crash points (steps.h).
#include "tests/support/steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

namespace zeltest {

namespace {

// Each public helper stores its target in the globals below and then installs one callback, so the
// target is in place before the engine can reach it. The helpers share g_site and g_prefix, and a
// new hook replaces the last, so they are used one at a time. A callback that returns 1 asks the
// caller to stop; 0 lets it go on.
StepSite g_site{};
std::string g_prefix;
std::atomic<int> g_left{0};

int KillAtSite(StepSite site) {
  // The count drops for matching sites only: with nth 2 the first match leaves 1, the second
  // reaches 0 and kills.
  if (site == g_site && --g_left == 0) raise(SIGKILL);
  return 0;
}

int KillAtCall(StepSite site) {
  if (STEP_under(site, g_prefix) && --g_left == 0) raise(SIGKILL);
  return 0;
}

std::atomic<int> g_hits{0};

int StopAtSite(StepSite site) {
  if (site != g_site) return 0;
  ++g_hits;
  return 1;
}

std::mutex g_record_mutex;
std::vector<StepSite> g_record;

int RecordSite(StepSite site) {
  if (STEP_under(site, g_prefix)) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    g_record.push_back(site);
  }
  return 0;
}

}  // namespace

void DieAtStep(StepSite site, int nth) {
  g_site = site;
  g_left = nth;
  STEP_set_hook(KillAtSite);
}

void DieAtStepCall(const std::string& prefix, int nth) {
  g_prefix = prefix;
  g_left = nth;
  STEP_set_hook(KillAtCall);
}

StepStop::StepStop(StepSite site) {
  g_site = site;
  g_hits = 0;
  STEP_set_hook(StopAtSite);
}

// Leaves no hook at all; one that was set before this guard does not come back.
StepStop::~StepStop() { STEP_set_hook(nullptr); }

int StepStop::hits() const { return g_hits; }

StepRecord::StepRecord(const std::string& prefix) {
  g_prefix = prefix;
  g_record.clear();
  STEP_set_hook(RecordSite);
}

StepRecord::~StepRecord() { STEP_set_hook(nullptr); }

std::vector<StepSite> StepRecord::sites() const {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  return g_record;
}

void ExpectWalksAll(const std::string& prefix, const std::set<StepSite>& walked) {
  std::vector<StepSite> all = STEP_sites(prefix);
  EXPECT_FALSE(all.empty()) << "no site under " << prefix;
  for (StepSite s : all)
    EXPECT_TRUE(walked.count(s)) << "the crash table does not walk " << STEP_name(s);
  for (StepSite s : walked)
    EXPECT_TRUE(STEP_under(s, prefix)) << STEP_name(s) << " is not under " << prefix;
}

}  // namespace zeltest
