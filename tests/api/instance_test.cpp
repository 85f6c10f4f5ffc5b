// Engine instances as an application makes them: switches from the
// environment, the working-directory switch (which changes the whole
// process, so each case runs in a child), the log file, and a failed
// creation that must leave the process as it was.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine_e2e.h"
#include "one_partition.h"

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

// The preferences file named at creation holds the engine's preferences
// as well as the kernel's: "_optimize" there lifts the root session's
// restriction as it does when the program sets it.
TEST(Instance, EnginePreferencesOfTheCreationFileApply) {
  e2e::Scratch dir;
  for (bool optimize : {false, true}) {
    SCOPED_TRACE(optimize);
    const char* name = optimize ? "on.prefs" : "off.prefs";
    std::string prefs = dir.P(name);
    dir.Write(name, std::string("$control: 1\n_debug: 0\n") + (optimize ? "_optimize: yes\n" : ""));
    _ZelSessionNewArg a = Arg();
    a.prefs = prefs.c_str();
    a.security_level = 5;
    ZelSessionRec* s = nullptr;
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    _ZelSessionGetInfoArg ia{};
    ZelRecInit(&ia);
    _ZelSessionGetInfoOut* out = nullptr;
    ASSERT_EQ(ZelSessionGetInfo(s, &ia, &out), 0);
    EXPECT_EQ(out->security_level, optimize ? -1 : 5);
    EXPECT_EQ(ZelSessionGetInfoFree(out), 0);
    EXPECT_EQ(ZelSessionFree(s), 0);
  }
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

// A session lists only collections and knowledge bases of its own
// instance: one of another instance (which would stay in the list after
// its instance closed it) is refused like a bad handle, and the lists stay
// as they were. Searching goes on after the other instance has ended.
TEST(Instance, HandlesOfAnotherInstanceAreRefusedInSessionLists) {
  e2e::Scratch dir;
  ZelSessionRec* s1 = nullptr;
  ZelCollectionRec* c1 = nullptr;
  e2e::OpenOnePartition(dir, &s1, &c1, {{"a.txt", "apple pie"}});
  ASSERT_FALSE(HasFatalFailure());
  std::string kb_path = dir.P("kb");
  _ZelKBOpenArg ka{};
  ZelRecInit(&ka);
  ka.path = kb_path.c_str();
  ka.mode = ZEL_KB_CREATE;
  ZelKBRec* kb1 = nullptr;
  ASSERT_EQ(ZelKBOpen(s1, &kb1, &ka), 0);

  _ZelSessionNewArg b = Arg();
  ZelSessionRec* s2 = nullptr;
  ASSERT_EQ(ZelSessionNew(&s2, &b), 0);
  void* colls[] = {c1};
  void* kbs[] = {kb1};
  struct Case {
    const char* what;
    int (*call)(ZelSessionRec* s, void** colls, void** kbs);
  } cases[] = {
      {"spawn, collections", [](ZelSessionRec* s, void** c, void**) {
         _ZelSessionSpawnArg a{};
         ZelRecInit(&a);
         a.coll_count = 1;
         a.colls = c;
         ZelSessionRec* out = nullptr;
         int rc = ZelSessionSpawn(s, &out, &a);
         if (out) ZelSessionFree(out);
         return rc;
       }},
      {"spawn, knowledge bases", [](ZelSessionRec* s, void**, void** k) {
         _ZelSessionSpawnArg a{};
         ZelRecInit(&a);
         a.kb_count = 1;
         a.kbs = k;
         ZelSessionRec* out = nullptr;
         int rc = ZelSessionSpawn(s, &out, &a);
         if (out) ZelSessionFree(out);
         return rc;
       }},
      {"set-info, collections", [](ZelSessionRec* s, void** c, void**) {
         _ZelSessionSetInfoArg a{};
         ZelRecInit(&a);
         a.coll_count = 1;
         a.colls = c;
         return ZelSessionSetInfo(s, &a);
       }},
      {"set-info, knowledge bases", [](ZelSessionRec* s, void**, void** k) {
         _ZelSessionSetInfoArg a{};
         ZelRecInit(&a);
         a.kb_count = 1;
         a.kbs = k;
         return ZelSessionSetInfo(s, &a);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(s2, colls, kbs), ZEL_ERR_HANDLE) << c.what;
    EXPECT_EQ(c.call(s1, colls, kbs), ZEL_OK) << c.what << ": in its own instance";
  }
  _ZelSessionGetInfoArg ia{};
  ZelRecInit(&ia);
  ia.searched = ZEL_YES;
  ia.kbs_in_order = ZEL_YES;
  _ZelSessionGetInfoOut* info = nullptr;
  ASSERT_EQ(ZelSessionGetInfo(s2, &ia, &info), 0);
  EXPECT_EQ(info->searched.count, 0);
  EXPECT_EQ(info->kbs_in_order.count, 0);
  EXPECT_EQ(ZelSessionGetInfoFree(info), 0);

  EXPECT_EQ(ZelSessionFree(s1), 0);  // ends the first instance
  _ZelSearchNewArg q{};
  ZelRecInit(&q);
  q.query_text = "apple";
  ZelSearchRec* search = nullptr;
  EXPECT_EQ(ZelSearchNew(s2, &search, &q), 0);
  if (search) {
    EXPECT_EQ(ZelSearchFree(search), 0);
  }
  EXPECT_EQ(ZelSessionFree(s2), 0);
}

// Freed inside a callback, sessions are queued until a call outside
// callbacks frees them; when every session of the instance went that way
// no handle is left for such a call, and the instance ends when the call
// that ran the callback returns (its files closed, its memory given back).
struct Strand {
  std::vector<ZelSessionRec*> free;  // freed inside the callback
  std::vector<int> results;
  bool armed = false;  // the message callback frees them once armed
};

int FreeThem(Strand* t) {
  for (ZelSessionRec* s : t->free) t->results.push_back(ZelSessionFree(s));
  return 0;
}

TEST(Instance, LastSessionsFreedInsideACallbackEndTheInstanceAfterTheCall) {
  struct Case {
    const char* what;
    bool spawn;  // a second session, freed too
    bool by_message;  // the message callback of a failing call, else a
                      // read's output callback
  } cases[] = {
      {"root, output callback", false, false},
      {"root and child, output callback", true, false},
      {"root, message callback", false, true},
  };
  for (const Case& c : cases) {
    std::set<int> before = zeltest::OpenDescriptors();
    Strand t;
    _ZelSessionNewArg a = Arg();
    a.msg_cb = reinterpret_cast<ZelAnyFn>(+[](intptr_t arg, intptr_t) {
      auto* t = reinterpret_cast<Strand*>(arg);
      return t->armed && t->results.empty() ? FreeThem(t) : 0;
    });
    a.msg_cb_arg = &t;
    ZelSessionRec* s = nullptr;
    ASSERT_EQ(ZelSessionNew(&s, &a), 0) << c.what;
    t.free.push_back(s);
    if (c.spawn) {
      _ZelSessionSpawnArg sa{};
      ZelRecInit(&sa);
      ZelSessionRec* child = nullptr;
      ASSERT_EQ(ZelSessionSpawn(s, &child, &sa), 0);
      t.free.push_back(child);
    }
    if (c.by_message) {
      t.armed = true;
      _ZelCollectionOpenArg o{};
      ZelRecInit(&o);
      o.path = "/nonexistent/collection";
      ZelCollectionRec* coll = nullptr;
      EXPECT_LT(ZelCollectionOpen(s, &coll, &o), 0) << c.what;
    } else {
      _ZelSessionGetInfoArg ia{};
      ZelRecInit(&ia);
      ia.cb = reinterpret_cast<ZelAnyFn>(
          +[](intptr_t arg, intptr_t, int) { return FreeThem(reinterpret_cast<Strand*>(arg)); });
      ia.cb_arg = &t;
      EXPECT_EQ(ZelSessionGetInfo(s, &ia, nullptr), 0) << c.what;
    }
    EXPECT_EQ(t.results, std::vector<int>(t.free.size(), 0)) << c.what;
    EXPECT_EQ(zeltest::OpenDescriptors(), before) << c.what << ": the instance still holds files";
  }
}

// Handles used after they were freed, or after their instance ended and
// took its memory with it, are refused as bad handles: never read.
TEST(Instance, HandlesUsedAfterTheirFreeOrTheirInstancesEndAreRefused) {
  e2e::Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  e2e::OpenOnePartition(dir, &s, &c, {{"a.txt", "apple pie"}});
  ASSERT_FALSE(HasFatalFailure());
  auto search = [&] {
    _ZelSearchNewArg q{};
    ZelRecInit(&q);
    q.query_text = "apple";
    ZelSearchRec* r = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &r, &q), 0);
    return r;
  };
  _ZelSessionSpawnArg sa{};
  ZelRecInit(&sa);
  ZelSessionRec* child = nullptr;
  ASSERT_EQ(ZelSessionSpawn(s, &child, &sa), 0);
  ZelSearchRec* freed = search();
  ASSERT_EQ(ZelSearchFree(freed), 0);
  ASSERT_EQ(ZelSessionFree(child), 0);
  ZelSearchRec* kept = search();  // dies with the instance
  struct Call {
    const char* what;
    std::function<int()> run;
  };
  auto calls = [&](ZelSessionRec* session, ZelSearchRec* q, ZelCollectionRec* coll) {
    return std::vector<Call>{
        {"ZelSearchFree", [=] { return ZelSearchFree(q); }},
        {"ZelSearchNthToDocId", [=] {
           uint32_t id = 0;
           return ZelSearchNthToDocId(q, 0, &id, nullptr);
         }},
        {"ZelService", [=] { return ZelService(session); }},
        {"ZelSessionGetInfo", [=] {
           _ZelSessionGetInfoArg ia{};
           ZelRecInit(&ia);
           _ZelSessionGetInfoOut* out = nullptr;
           return ZelSessionGetInfo(session, &ia, &out);
         }},
        {"ZelSessionSpawn", [=] {
           _ZelSessionSpawnArg a{};
           ZelRecInit(&a);
           ZelSessionRec* out = nullptr;
           return ZelSessionSpawn(session, &out, &a);
         }},
        {"ZelSessionGetGsv",
         [=] { return ZelSessionGetGsv(session) ? ZEL_OK : ZEL_ERR_HANDLE; }},
        {"ZelCollectionClose", [=] { return coll ? ZelCollectionClose(coll) : ZEL_ERR_HANDLE; }},
        {"ZelSessionFree", [=] { return ZelSessionFree(session); }},
    };
  };
  // Freed while the instance goes on: a search and a session.
  for (const Call& call : calls(child, freed, nullptr))
    EXPECT_EQ(call.run(), ZEL_ERR_HANDLE) << call.what << ", instance alive";
  ASSERT_EQ(ZelSessionFree(s), 0);
  // Gone with the instance: the session, a search and a collection.
  for (const Call& call : calls(s, kept, c))
    EXPECT_EQ(call.run(), ZEL_ERR_HANDLE) << call.what << ", instance ended";
}

}  // namespace
