// Engine instances as an application makes them: switches from the
// environment, the working-directory switch (which changes the whole
// process, so each case runs in a child), the log file, and a failed
// creation that must leave the process as it was.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "engine/api/zel.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine_e2e.h"

namespace {

_ZelSessionNewArg Arg() {
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.home = e2e::kInstall.c_str();
  return a;
}

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(Instance, EnvironmentSwitchesSetDirectoryMasksAndLog) {
  e2e::Scratch dir;
  int rc = e2e::RunChild([&] {
    setenv("ZEL10CWD", dir.dir.c_str(), 1);
    setenv("ZEL10OUTLEVEL", "1", 1);
    setenv("ZEL10LOGFILE", dir.P("engine.log").c_str(), 1);
    _ZelSessionNewArg a = Arg();
    ZelSessionRec* s = nullptr;
    if (int r = ZelSessionNew(&s, &a)) return e2e::ChildResult("new " + std::to_string(r));
    std::string err;
    char real[PATH_MAX];
    if (!realpath(dir.dir.c_str(), real) || Cwd() != real) err = "cwd is " + Cwd();
    if (s->engine->out_mask != 1) err = "out mask " + std::to_string(s->engine->out_mask);
    if (ZelSessionFree(s) != 0) err = "free";
    return e2e::ChildResult(err);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.P("engine.log")));
}

TEST(Instance, BadWorkingDirectoryFailsCreationAndChangesNothing) {
  int rc = e2e::RunChild([&] {
    std::string before = Cwd();
    _ZelSessionNewArg a = Arg();
    char line[] = "prog -CWD /nonexistent/zel/dir";
    a.argc = -1;
    a.argv = reinterpret_cast<char**>(line);
    ZelSessionRec* s = reinterpret_cast<ZelSessionRec*>(&a);
    int r = ZelSessionNew(&s, &a);
    std::string err;
    if (r != -2) err = "result " + std::to_string(r);
    if (s) err = "session handed out";
    if (Cwd() != before) err = "directory changed";
    // A second instance in the same process still starts.
    ZelSessionRec* again = nullptr;
    _ZelSessionNewArg b = Arg();
    if (ZelSessionNew(&again, &b) != 0 || ZelSessionFree(again) != 0) err = "second instance";
    return e2e::ChildResult(err);
  });
  EXPECT_EQ(rc, 0);
}

TEST(Instance, TwoInstancesInOneProcessAreIndependent) {
  _ZelSessionNewArg a = Arg(), b = Arg();
  ZelSessionRec* s1 = nullptr;
  ZelSessionRec* s2 = nullptr;
  ASSERT_EQ(ZelSessionNew(&s1, &a), 0);
  ASSERT_EQ(ZelSessionNew(&s2, &b), 0);
  EXPECT_NE(ZelSessionGetGsv(s1), ZelSessionGetGsv(s2));
  ZelSessionRec* child = nullptr;
  _ZelSessionSpawnArg sa{};
  ZelRecInit(&sa);
  ASSERT_EQ(ZelSessionSpawn(s1, &child, &sa), 0);
  EXPECT_EQ(ZelSessionGetGsv(child), ZelSessionGetGsv(s1));
  EXPECT_EQ(ZelSessionFree(s1), 0);  // the child keeps the first instance
  EXPECT_EQ(ZelService(child), 1);
  EXPECT_EQ(ZelSessionFree(child), 0);
  EXPECT_EQ(ZelSessionFree(s2), 0);
}

}  // namespace
