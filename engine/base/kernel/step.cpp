// The crash-point registry (step.h): names and texts from step_sites.inc,
// and the process's one hook.
#include "engine/base/kernel/step.h"

#include <iterator>

// Constant-initialised to null, so STEP_at works even while other static objects are being
// constructed.
std::atomic<StepHook> g_step_hook{nullptr};

namespace {

struct Entry {
  const char* name;
  const char* what;
};

// Expanded from the same list as the StepSite enum, so a site's value is its index here.
constexpr Entry kSites[] = {
#define STEP_SITE(id, name, what) {name, what},
#include "engine/base/kernel/step_sites.inc"
#undef STEP_SITE
};

}  // namespace

bool STEP_under(StepSite site, std::string_view prefix) {
  std::string_view name = kSites[size_t(site)].name;
  // Prefix "vdb.commit" takes "vdb.commit.x" but not "vdb.commits"; the size test keeps the index
  // in range.
  return prefix.empty() || (name.substr(0, prefix.size()) == prefix &&
                            (name.size() == prefix.size() || name[prefix.size()] == '.'));
}

// Another thread may still be running the old hook after this returns.
StepHook STEP_set_hook(StepHook hook) { return g_step_hook.exchange(hook); }

const char* STEP_name(StepSite site) { return kSites[size_t(site)].name; }

const char* STEP_what(StepSite site) { return kSites[size_t(site)].what; }

std::vector<StepSite> STEP_sites(std::string_view prefix) {
  std::vector<StepSite> out;
  for (size_t i = 0; i < std::size(kSites); i++)
    if (STEP_under(StepSite(i), prefix)) out.push_back(StepSite(i));
  return out;
}

// Matches the whole name; `*site` is left untouched when nothing matches.
bool STEP_find(std::string_view name, StepSite* site) {
  for (size_t i = 0; i < std::size(kSites); i++)
    if (name == kSites[i].name) {
      *site = StepSite(i);
      return true;
    }
  return false;
}
