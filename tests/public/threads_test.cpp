// Public calls from many threads at once, on the public headers alone.
// Sixteen threads each search a collection mkcoll made, read the hits'
// fields, a batch of them and a document stream with its hits, and free
// everything, many times over: once with a session each spawned from one
// instance made in multi-task mode (the calls take turns on the instance's
// call lock), once with an instance each. Every thread must see exactly
// what one thread alone sees. Built under ThreadSanitizer (-DZEL_TSAN=ON)
// this is the race check of the guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "docs_collection.h"
#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"

namespace {

const int kThreads = 16;
// Rounds per thread; ZEL_THREAD_ROUNDS sets another count for a longer run
// by hand (ThreadSanitizer makes every call many times slower).
int Rounds() {
  const char* env = std::getenv("ZEL_THREAD_ROUNDS");
#ifdef ZEL_TSAN_BUILD
  return env ? std::atoi(env) : 20;
#else
  return env ? std::atoi(env) : 60;
#endif
}

class Threads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = pub::NewScratch();
    ASSERT_NE(dir_, "");
    coll_ = dir_ + "/docs";
    ASSERT_EQ(pub::MakeDocs(dir_), "");
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  // A new instance (multitask ZEL_YES or ZEL_NO) with the collection open.
  static ZelSessionRec* NewInstance(int32_t multitask) {
    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = ZEL_BUILD_INSTALL_DIR;
    a.multitask = multitask;
    a.collection = coll_.c_str();
    ZelSessionRec* s = nullptr;
    return ZelSessionNew(&s, &a) == ZEL_OK ? s : nullptr;
  }

  // One round on session s: what it saw, as text, for comparing.
  static std::string Round(ZelSessionRec* s) {
    std::string seen;
    _ZelSearchNewArg q{};
    ZelRecInit(&q);
    q.query_text = "apple";
    ZelSearchRec* search = nullptr;
    int rc = ZelSearchNew(s, &search, &q);
    if (rc != ZEL_OK) return "search " + std::to_string(rc);
    for (int32_t n = 0;; n++) {
      uint32_t id = 0;
      uint8_t score = 0;
      if (ZelSearchNthToDocId(search, n, &id, &score) != ZEL_OK) break;
      _ZelDocReadArg r{};
      ZelRecInit(&r);
      r.id = id;
      r.field = "ZelVgwKey";
      r.mode = 3;
      _ZelDocReadOut* ro = nullptr;
      if ((rc = ZelDocRead(s, &r, &ro)) != ZEL_OK) return seen + " read " + std::to_string(rc);
      std::string key(static_cast<const char*>(ro->data), size_t(ro->length));
      ZelDocReadFree(s, ro);
      seen += key.substr(key.rfind('/') + 1) + ":" + std::to_string(score) + " ";
    }
    _ZelDocReadBatchOut* bo = nullptr;
    if ((rc = pub::ReadPage(s, search, 3, &bo)) != ZEL_OK)
      return seen + " batch " + std::to_string(rc);
    for (int i = 0; i < bo->ndocs * bo->nfields; i++)
      seen += std::string(bo->values[i]).substr(0, 3);
    ZelDocReadBatchFree(bo);
    _ZelDocStreamNewArg dn{};
    ZelRecInit(&dn);
    dn.mode = 3;
    dn.search = search;
    ZelDocStreamRec* stream = nullptr;
    if ((rc = ZelDocStreamNew(s, &stream, &dn)) != ZEL_OK)
      return seen + " stream " + std::to_string(rc);
    _ZelDocStreamReadArg dr{};
    ZelRecInit(&dr);
    for (rc = ZEL_RES_MORE; rc == ZEL_RES_MORE;) {
      _ZelDocStreamReadOut* out = nullptr;
      rc = ZelDocStreamRead(stream, &dr, &out);
      if (rc < 0) return seen + " streamread " + std::to_string(rc);
      for (uint32_t i = 0; i < out->count; i++)
        if (out->tokens[i].kind == 313) seen += " hit@" + std::to_string(out->tokens[i].w[2]);
      ZelDocStreamReadFree(out);
    }
    ZelDocStreamFree(stream);
    ZelSearchFree(search);
    return seen;
  }

  // Runs Rounds() rounds on each of kThreads threads; session(t) gives
  // thread t its session for one round, done(t, s) lets it go.
  template <class Get, class Done>
  static void RunAll(const std::string& want, Get session, Done done) {
    std::vector<std::string> bad(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0, n = Rounds(); i < n && bad[t].empty(); i++) {
          ZelSessionRec* s = session(t);
          if (!s) {
            bad[t] = "no session";
            break;
          }
          std::string got = Round(s);
          if (got != want) bad[t] = got;
          done(t, s);
        }
      });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(bad[t], "") << "thread " << t;
  }

  static std::string dir_, coll_;
};
std::string Threads::dir_, Threads::coll_;

TEST_F(Threads, SessionsSpawnedFromOneInstanceSeeWhatOneThreadSees) {
  ZelSessionRec* root = NewInstance(ZEL_YES);
  ASSERT_TRUE(root);
  std::string want = Round(root);
  ASSERT_NE(want.find("hit@"), std::string::npos) << want;
  RunAll(
      want,
      [&](int) {
        _ZelSessionSpawnArg sp{};
        ZelRecInit(&sp);
        ZelSessionRec* s = nullptr;
        return ZelSessionSpawn(root, &s, &sp) == ZEL_OK ? s : nullptr;
      },
      [](int, ZelSessionRec* s) { EXPECT_EQ(ZelSessionFree(s), ZEL_OK); });
  EXPECT_EQ(Round(root), want);
  EXPECT_EQ(ZelSessionFree(root), ZEL_OK);
}

TEST_F(Threads, AnInstanceEachSeesWhatOneThreadSees) {
  ZelSessionRec* one = NewInstance(ZEL_NO);
  ASSERT_TRUE(one);
  std::string want = Round(one);
  EXPECT_EQ(ZelSessionFree(one), ZEL_OK);
  std::vector<ZelSessionRec*> mine(kThreads);
  RunAll(
      want,
      [&](int t) {
        if (!mine[t]) mine[t] = NewInstance(ZEL_NO);
        return mine[t];
      },
      [](int, ZelSessionRec*) {});
  for (ZelSessionRec* s : mine)
    if (s) {
      EXPECT_EQ(ZelSessionFree(s), ZEL_OK);
    }
}

}  // namespace
