// Collections killed (SIGKILL) while their files are written: creating a
// collection directory from a style, and installing a new about file. A
// process that opens the collection afterwards finds it whole: a create
// can simply be repeated, an about change is there completely or not at
// all.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zelidx.h"
#include "tests/support/support.h"

extern int (*zel_about_step_hook)(int step);

namespace fs = std::filesystem;
using namespace colltest;

namespace {

int g_die_at = 0;
int DieAt(int step) {
  if (step == g_die_at) raise(SIGKILL);
  return 0;
}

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

TEST(CollectionCrash, CreateKilledAtAnyStepCanBeRepeated) {
  for (int step = 1; step <= 3; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    apitest::Scratch s;
    std::string path = s.P("c");
    int rc = zeltest::RunChild([&] {
      Engine e;
      g_die_at = step;
      zel_create_step_hook = DieAt;
      _ZelCollectionOpenArg a = OpenArg(path, true);
      ZelCollectionRec* c = nullptr;
      return ZelCollectionOpen(e.s, &c, &a) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    EXPECT_EQ(OpenWhole(path), "");
  }
}

TEST(CollectionCrash, AboutInstallKilledAtAnyStepKeepsOneWholeFile) {
  for (int step = 1; step <= 2; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    apitest::Scratch s;
    std::string path = s.P("c");
    ASSERT_EQ(OpenWhole(path), "");
    int rc = zeltest::RunChild([&] {
      Engine e;
      _ZelCollectionOpenArg a = OpenArg(path);
      ZelCollectionRec* c = nullptr;
      if (ZelCollectionOpen(e.s, &c, &a) != 0 || ZelIdxSetSvcLevel(c, 0x22) != 0) return 1;
      g_die_at = step;
      zel_about_step_hook = DieAt;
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
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    EXPECT_EQ(OpenWhole(path), "");
    EXPECT_EQ(fs::exists(path + "/assists/00000002.abt"), step == 2);
  }
}

}  // namespace
