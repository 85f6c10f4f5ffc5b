// A public-interface fixture shared by the search tests: a new session and
// a collection of one partition that mkpart builds from (key, text)
// documents, each written with a trailing line end; a second partition
// made beside it; the document id of a key.
#ifndef ZEL_TESTS_API_ONE_PARTITION_H
#define ZEL_TESTS_API_ONE_PARTITION_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"
#include "engine_e2e.h"

namespace e2e {

using Docs = std::vector<std::pair<std::string, std::string>>;

inline const std::string kCollectionStyle = std::string(ZEL_TEST_FIXTURES) + "/collections/style";

// Runs mkpart over the folder `docs` of `dir` into partition `part` of the
// collection at `path`; a failure is fatal to the calling test.
inline void MakePart(Scratch& dir, const std::string& path, const std::string& part,
                     const std::string& docs) {
  std::string log = dir.P(docs + ".mkpart.txt");
  std::string cmd = std::string(ZEL_MKPART) + " -q " + path + "/style/style " + part + " " +
                    dir.P(docs) + " > " + log + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read(docs + ".mkpart.txt");
}

// A new session over the install tree with the existing collection at
// `path` joined; a failure is fatal to the calling test.
inline void OpenExisting(const std::string& path, ZelSessionRec** s, ZelCollectionRec** c) {
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.home = kInstall.c_str();
  ASSERT_EQ(ZelSessionNew(s, &a), 0);
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.join = ZEL_YES;
  ASSERT_GE(ZelCollectionOpen(*s, c, &o), 0);
}

// Fills *s and *c; a failure is fatal to the calling test.
inline void OpenOnePartition(Scratch& dir, ZelSessionRec** s, ZelCollectionRec** c,
                             const Docs& docs) {
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.home = kInstall.c_str();
  ASSERT_EQ(ZelSessionNew(s, &a), 0);
  std::string path = dir.P("c1");
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.style_dir = kCollectionStyle.c_str();
  o.create = ZEL_YES;
  o.reserved = ZEL_NO;
  o.join = ZEL_YES;
  ASSERT_GE(ZelCollectionOpen(*s, c, &o), 0);
  std::filesystem::create_directory(dir.P("docs"));
  for (const auto& [key, text] : docs) dir.Write("docs/" + key, text + "\n");
  std::string part = path + "/parts/00000001";
  ASSERT_NO_FATAL_FAILURE(MakePart(dir, path, part, "docs"));
  const char* names[] = {part.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(*c, names), 0);
}

// Writes partition 2 of the collection OpenOnePartition made, of one
// document `key` holding `text`, not yet in the descriptor; mkpart numbers
// its documents from 1, and this one becomes document 100. Its path goes
// to *part; a failure is fatal to the calling test.
inline void MakeSecondPartition(Scratch& dir, ZelSessionRec* s, const std::string& key,
                                const std::string& text, std::string* part) {
  std::filesystem::create_directory(dir.P("docs2"));
  dir.Write("docs2/" + key, text + "\n");
  std::string path = dir.P("c1");
  *part = path + "/parts/00000002";
  ASSERT_NO_FATAL_FAILURE(MakePart(dir, path, *part, "docs2"));
  _GsvRec* gsv = s->engine->gsv;
  VDB* ddd = nullptr;
  ASSERT_EQ(VDB_open(gsv, &ddd, (*part + ".ddd").c_str(), VDB_OPEN_RW), 0);
  EXPECT_EQ(VDBN_write_integer(gsv, ddd, "_DOCID", 0, 100), 0);
  EXPECT_GE(VDBF_write_entry(gsv, ddd, VDBN_id(gsv, ddd, "_DOCIDX"), 0, nullptr, 0), 0);
  VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
}

// The document id of a key, 0 when the key is not found.
inline uint32_t IdOf(ZelSessionRec* s, const char* key) {
  _ZelDocMapArg m{};
  ZelRecInit(&m);
  m.key = key;
  _ZelDocMapOut* o = nullptr;
  EXPECT_EQ(ZelDocMap(s, &m, &o), 0) << key;
  uint32_t id = o ? o->id : 0;
  if (o) ZelDocMapFree(o);
  return id;
}

// A test over the collection OpenOnePartition makes of `docs`, its session
// freed after the test.
struct OnePartitionTest : ::testing::Test {
  explicit OnePartitionTest(Docs docs) : docs_(std::move(docs)) {}
  void SetUp() override { OpenOnePartition(dir, &s, &c, docs_); }
  void TearDown() override {
    if (s) ZelSessionFree(s);
  }
  uint32_t IdOf(const char* key) { return e2e::IdOf(s, key); }

  Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;

 private:
  Docs docs_;
};

// Document `id` streamed through search `q` in `mode`, `limit` bytes a
// read: each token but the end goes to `token(kind, text, offset)`. The
// stream's last return code, and whether its end token came.
struct Streamed {
  int rc = 0;
  bool ended = false;
};
template <class Token>
Streamed StreamDoc(ZelSessionRec* s, ZelSearchRec* q, uint32_t id, int32_t mode, int limit,
                   Token token) {
  Streamed r;
  _ZelDocStreamNewArg a{};
  ZelRecInit(&a);
  a.mode = mode;
  a.search = q;
  a.id = id;
  ZelDocStreamRec* ds = nullptr;
  r.rc = ZelDocStreamNew(s, &ds, &a);
  _ZelDocStreamReadArg ra{};
  ZelRecInit(&ra);
  ra.limit = limit;
  for (int rc = r.rc == 0 ? ZEL_RES_MORE : r.rc, n = 0; rc == ZEL_RES_MORE && n < 10000; n++) {
    _ZelDocStreamReadOut* o = nullptr;
    rc = r.rc = ZelDocStreamRead(ds, &ra, &o);
    if (!o) break;
    for (uint32_t i = 0; i < o->count; i++) {
      const _ZelToken& k = o->tokens[i];
      if (k.kind == ZEL_TOK_END) {
        r.ended = true;
        continue;
      }
      token(k.kind, std::string(reinterpret_cast<const char*>(k.w[1]), size_t(k.w[0])),
            size_t(k.w[2]));
    }
    ZelDocStreamReadFree(o);
  }
  if (ds) ZelDocStreamFree(ds);
  return r;
}

}  // namespace e2e

#endif
