// Public calls from many threads at once, on the public headers alone.
// Sixteen threads each search a collection mkcoll made, read the hits'
// fields, a batch of them and a document stream with its hits, map a
// query, make a parser and a field bound to a query, read a knowledge base
// directly and through an assist, and free everything, many times over:
// once with a session each spawned from one instance made in multi-task
// mode (the calls take turns on the instance's call lock), once with an
// instance each. Every thread must see exactly
// what one thread alone sees. Built under ThreadSanitizer (-DZEL_TSAN=ON)
// this is the race check of the guard.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "docs_collection.h"
#include "engine/api/zel.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelkb.h"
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
    kb_ = dir_ + "/topics";
    ASSERT_EQ(MakeKb(), "");
  }

  // The knowledge base kb_ with one carda, "fruit", that expands to apple.
  static std::string MakeKb() {
    std::string otl = dir_ + "/fruit.otl";
    FILE* f = std::fopen(otl.c_str(), "w");
    if (!f) return "no outline file";
    std::fputs("$control: 1\n\nfruit Or\n* \"apple\"\n", f);
    std::fclose(f);
    ZelSessionRec* s = NewInstance(ZEL_NO);
    if (!s) return "no instance";
    _ZelKBOpenArg o{};
    ZelRecInit(&o);
    o.path = kb_.c_str();
    o.mode = ZEL_KB_CREATE;
    ZelKBRec* kb = nullptr;
    _ZelKBImportOtlArg in{};
    ZelRecInit(&in);
    in.mode = ZEL_KB_CREATE;
    in.file = otl.c_str();
    int rc = ZelKBOpen(s, &kb, &o);
    if (rc == ZEL_OK) rc = ZelKBImportOtl(kb, &in);
    if (kb) ZelKBClose(kb);
    ZelSessionFree(s);
    return rc == ZEL_OK ? "" : "knowledge base " + std::to_string(rc);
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
      r.mode = ZEL_FIELD_TEXT;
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
    dn.mode = ZEL_DS_TEXT_HITS;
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
        if (out->tokens[i].kind == ZEL_TOK_HIT)
          seen += " hit@" + std::to_string(out->tokens[i].w[2]);
      ZelDocStreamReadFree(out);
    }
    ZelDocStreamFree(stream);
    ZelSearchFree(search);
    return seen + Others(s);
  }

  // The other kinds of call on s: a query map, a parser, a field bound to
  // a query, and the knowledge base read directly and through an assist.
  static std::string Others(ZelSessionRec* s) {
    _ZelQueryMapTerm term{"apple", nullptr, ZEL_W_REQUIRED};
    _ZelQueryMapTerm* terms[] = {&term};
    _ZelQueryMapArg m{};
    ZelRecInit(&m);
    m.mode = ZEL_QMAP_PARSER;
    m.count = 1;
    m.terms = terms;
    _ZelQueryMapOut* mo = nullptr;
    int rc = ZelQueryMap(s, &m, &mo);
    if (rc != ZEL_OK) return " map " + std::to_string(rc);
    std::string seen = std::string(" map ") + mo->text;
    ZelQueryMapFree(mo);
    _ZelQParserNewArg pn{};
    ZelRecInit(&pn);
    void* parser = nullptr;
    if ((rc = ZelQParserNew(s, &parser, &pn)) != ZEL_OK)
      return seen + " parser " + std::to_string(rc);
    ZelQParserFree(parser);
    _ZelTFieldBoundNewArg fb{};
    ZelRecInit(&fb);
    fb.mode = ZEL_TF_BITS;
    fb.query = "apple";
    const char* field = nullptr;
    if ((rc = ZelTFieldBoundNew(s, &field, &fb)) != ZEL_OK)
      return seen + " bound field " + std::to_string(rc);
    ZelTFieldFree(s, field);
    _ZelTFieldNewArg fn{};
    ZelRecInit(&fn);
    if ((rc = ZelTFieldNew(s, &field, &fn)) != ZEL_OK) return seen + " field " + std::to_string(rc);
    _ZelTFieldWriteRangeArg w{};
    ZelRecInit(&w);
    w.first = 2;
    w.count = 2;
    w.value = 1;
    if ((rc = ZelTFieldWriteRange(s, field, &w)) != ZEL_OK)
      return seen + " field write " + std::to_string(rc);
    _ZelTFieldIterateArg it{};
    ZelRecInit(&it);
    seen += " field";
    for (int i = 0; i < 100 && ZelTFieldIterate(s, field, &it) == ZEL_OK && it.id; i++)
      seen += " " + std::to_string(it.id);
    ZelTFieldFree(s, field);
    _ZelKBOpenArg ko{};
    ZelRecInit(&ko);
    ko.path = kb_.c_str();
    ZelKBRec* kb = nullptr;
    if ((rc = ZelKBOpen(s, &kb, &ko)) != ZEL_OK) return seen + " kb " + std::to_string(rc);
    char* text = nullptr;
    int32_t length = 0;
    if ((rc = ZelKBRead(kb, "fruit", nullptr, &text, 0, &length)) == ZEL_OK) {
      seen += std::string(" fruit ") + text;
      ZelKBTextFree(kb, text);
    }
    void* kbs[] = {kb};
    _ZelAssistSettings as{};
    ZelRecInit(&as);
    as.kb_count = 1;
    as.kbs = kbs;
    ZelAssistRec* assist = nullptr;
    if (rc == ZEL_OK) rc = ZelAssistNew(s, &assist, &as);
    _ZelAssistFindArg af{};
    ZelRecInit(&af);
    af.query = "N:fruit";
    af.max = 10;
    _ZelAssistFindOut* fo = nullptr;
    if (rc == ZEL_OK && (rc = ZelAssistFind(assist, &af, &fo)) == ZEL_OK) {
      for (uint32_t i = 0; i < fo->count; i++) seen += std::string(" assist ") + fo->names[i];
      ZelAssistFindFree(fo);
    }
    if (assist) ZelAssistFree(assist);
    ZelKBClose(kb);
    return rc == ZEL_OK ? seen : seen + " assist " + std::to_string(rc);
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

  static std::string dir_, coll_, kb_;
};
std::string Threads::dir_, Threads::coll_, Threads::kb_;

TEST_F(Threads, SessionsSpawnedFromOneInstanceSeeWhatOneThreadSees) {
  ZelSessionRec* root = NewInstance(ZEL_YES);
  ASSERT_TRUE(root);
  std::string want = Round(root);
  ASSERT_NE(want.find("hit@"), std::string::npos) << want;
  ASSERT_NE(want.find(" fruit "), std::string::npos) << want;
  ASSERT_NE(want.find(" assist fruit"), std::string::npos) << want;
  ASSERT_NE(want.find(" field 2 3 "), std::string::npos) << want;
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
