// Collections killed (SIGKILL), or with the power lost, while their files
// are written: creating a collection directory from a style, and
// installing a new about file. A process that opens the collection
// afterwards finds it whole: a create can simply be repeated, an about
// change is there completely or not at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zelidx.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using namespace colltest;

namespace {

// Opens (creating) `path` in a fresh engine and checks what a reader of
// the collection needs: 0, or a failure text.
std::string OpenWhole(const std::string& path) {
  Engine e;
  _ZelCollectionOpenArg a = OpenArg(path, true);
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(e.s, &c, &a) != 0) return "open failed";
  for (const char* f : {"style/style.ddd", "style/style.did", "style/style.pdd"})
    if (fs::file_size(path + "/" + f) !=
        fs::file_size(kStyle + "/" + fs::path(f).filename().string()))
      return std::string("incomplete ") + f;
  _ZelCollectionGetInfoArg ia = InfoArg(true);
  _ZelCollectionGetInfoOut* o = nullptr;
  if (ZelCollectionGetInfo(c, &ia, &o) != 0 || o->nabout < 5) return "about unreadable";
  ZelCollectionGetInfoFree(o);
  return "";
}

// Adds the about record "Owner" to the collection at `path`: ABOUT work,
// run to its end (the process ends by SIGKILL at `die`, when given). 0
// when the change was made.
int SetOwner(const std::string& path, const StepSite* die = nullptr) {
  Engine e;
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(e.s, &c, &a) != 0 || ZelIdxSetSvcLevel(c, 0x22) != 0) return 1;
  if (die) zeltest::DieAtStep(*die);
  ZelAboutRec add{0, "Owner", "Owner", "library"};
  ZelAboutRec* recs[] = {&add};
  _ZelCollectionSetInfoArg si{};
  ZelRecInit(&si);
  si.nabout = 1;
  si.about = recs;
  if (ZelCollectionSetInfo(c, &si) != 0) return 1;
  // The change of a collection opened, not made, here is ABOUT work.
  for (int i = 0; i < 20 && ZelService(e.s) == 0; i++) c->svc_stamp = 0;
  return 0;
}

TEST(CollectionCrash, CreateKilledAtAnyStepCanBeRepeated) {
  std::set<StepSite> walked;
  for (StepSite step : STEP_sites("zel.create")) {
    SCOPED_TRACE(STEP_name(step));
    walked.insert(step);
    apitest::Scratch s;
    std::string path = s.P("c");
    int rc = zeltest::RunChild([&] {
      Engine e;
      zeltest::DieAtStep(step);
      _ZelCollectionOpenArg a = OpenArg(path, true);
      ZelCollectionRec* c = nullptr;
      return ZelCollectionOpen(e.s, &c, &a) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    EXPECT_EQ(OpenWhole(path), "");
  }
  zeltest::ExpectWalksAll("zel.create", walked);
}

// The power lost after any write of a create: the collection opens whole
// afterwards (made again where the create was lost), and a create that
// succeeded is all there.
TEST(CollectionCrash, CreateWithThePowerLostOpensWholeAfterwards) {
  apitest::Scratch s;
  std::string path = s.P("c");
  zeltest::PowerLossTable({[&](const zeltest::LossRound&) {
                             fs::remove_all(path);
                             return s.dir;
                           },
                           [&](const zeltest::LossRound&) {
                             Engine e;
                             _ZelCollectionOpenArg a = OpenArg(path, true);
                             ZelCollectionRec* c = nullptr;
                             return ZelCollectionOpen(e.s, &c, &a) == 0 ? 0 : 1;
                           },
                           [&](const zeltest::LossRound&) { return OpenWhole(path); }});
}

TEST(CollectionCrash, AboutInstallKilledAtAnyStepKeepsOneWholeFile) {
  std::set<StepSite> walked;
  for (StepSite step : STEP_sites("zel.about")) {
    SCOPED_TRACE(STEP_name(step));
    walked.insert(step);
    apitest::Scratch s;
    std::string path = s.P("c");
    ASSERT_EQ(OpenWhole(path), "");
    int rc = zeltest::RunChild([&] { return SetOwner(path, &step); });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    EXPECT_EQ(OpenWhole(path), "");
    EXPECT_EQ(fs::exists(path + "/assists/00000002.abt"), step == StepSite::ZEL_ABOUT_RENAMED);
  }
  zeltest::ExpectWalksAll("zel.about", walked);
}

// The power lost after any write of an about change: the collection opens
// with its about records whole, and a change that was made is there.
TEST(CollectionCrash, AboutInstallWithThePowerLostKeepsOneWholeFile) {
  apitest::Scratch s;
  std::string path = s.P("c");
  zeltest::PowerLossTable({[&](const zeltest::LossRound&) {
                             fs::remove_all(path);
                             EXPECT_EQ(OpenWhole(path), "");
                             // The lock file the work's lock makes, there
                             // beforehand: one the power takes away is made
                             // again by the next lock.
                             std::ofstream(path + "/collectn.lck") << "\n\n";
                             return s.dir;
                           },
                           [&](const zeltest::LossRound&) { return SetOwner(path); },
                           [&](const zeltest::LossRound& r) -> std::string {
                             std::string whole = OpenWhole(path);
                             if (!whole.empty() || !r.done) return whole;
                             return fs::exists(path + "/assists/00000002.abt") ? "" : "the change is lost";
                           }});
}

}  // namespace
