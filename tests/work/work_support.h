// Helpers of the work-machinery tests: a collection created from the
// fixture style in a fresh engine, put in service, and reading and writing
// its work and transaction files.
#ifndef ZEL_TESTS_WORK_WORK_SUPPORT_H
#define ZEL_TESTS_WORK_WORK_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelsearch.h"
#include "tests/support/support.h"

namespace worktest {

namespace fs = std::filesystem;

// Every kind of work this process may do.
inline constexpr int kAllWork = 0x2 | 0x4 | 0x8 | 0x10 | 0x20;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names of the files of `dir` with extension `ext` (".wrk"), sorted.
inline std::vector<std::string> Files(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ext) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A collection "c" created in a fresh engine, at service level `level`.
struct Coll {
  colltest::Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  explicit Coll(int level = kAllWork, const std::string& at = "") {
    path = at.empty() ? e.P("c") : at;
    _ZelCollectionOpenArg a = colltest::OpenArg(path, true);
    EXPECT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
    if (c && level) {
      EXPECT_EQ(ZelIdxSetSvcLevel(c, level), 0);
    }
  }
  _GsvRec* gsv() const { return e.gsv(); }
  std::string P(const std::string& n) const { return path + "/" + n; }
  std::string Trn() const { return Slurp(P("trans/data.trn")); }
  TrnFile Parsed() const {
    TrnFile f;
    std::string t = Trn();
    EXPECT_EQ(zelTrnFileParse(gsv(), t.data(), t.size(), &f), 0) << t;
    return f;
  }
  void Write(const TrnFile& f) const {
    std::string t;
    zelTrnDumpZelTrnFile(gsv(), f, c->access, &t);
    Spit(P("trans/data.trn"), t);
  }
  int Submit(int stype, const std::vector<std::string>& items) {
    std::vector<const char*> v;
    for (const std::string& s : items) v.push_back(s.c_str());
    return ZelSubmitWork(e.s->engine, c, stype, v.data(), int(v.size()), 0, 0, 0);
  }
  // One pass of the start step: the chosen unit (null for none).
  std::unique_ptr<TrnUnit> Start(int* rc = nullptr, int* busy = nullptr) {
    std::unique_ptr<TrnUnit> u;
    int b = 0;
    int r = ZelStartWork(e.s->engine, c, &u, busy ? busy : &b);
    if (rc) *rc = r;
    return u;
  }
  // Start, run and commit of one unit; its items (empty: no unit).
  std::unique_ptr<TrnUnit> Cycle() {
    std::unique_ptr<TrnUnit> u = Start();
    if (!u) return u;
    EXPECT_EQ(ZelDoWork(e.s->engine, c, u.get()), 0);
    EXPECT_EQ(ZelCommitWork(e.s->engine, c, u.get()), 0);
    return u;
  }
  bool Saw(int code) const { return e.Saw(code); }
};

// The documents a search of `q` in session `s` finds; -1 when it fails.
inline int SearchHits(ZelSessionRec* s, const std::string& q) {
  _ZelSearchNewArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.query_text = q.c_str();
  a.max_docs = 100000;
  ZelSearchRec* r = nullptr;
  if (ZelSearchNew(s, &r, &a) != 0) return -1;
  int n = 0;
  uint32_t id = 0;
  while (ZelSearchNthToDocId(r, n, &id, nullptr) == 0) n++;
  ZelSearchFree(r);
  return n;
}

// Submits work of `type` (ZEL_SUBMIT_*) for `c` through the public submit
// call, queued only or run at once; its result.
inline int SubmitItems(ZelCollectionRec* c, uint32_t type, const std::vector<std::string>& items,
                       bool queue_only) {
  std::vector<const char*> v;
  for (const std::string& i : items) v.push_back(i.c_str());
  _ZelCollectionSubmitArg a{};
  ZelRecInit(&a);
  a.type = type;
  a.count = uint32_t(v.size());
  a.items = v.data();
  a.queue_only = queue_only ? ZEL_YES : ZEL_NO;
  return ZelCollectionSubmit(c, &a);
}

// Queues work of `type` for `c`; its result.
inline int SubmitQueued(ZelCollectionRec* c, uint32_t type, const std::vector<std::string>& items) {
  return SubmitItems(c, type, items, true);
}

// Submits document files to `c` (queued) and calls ZelService until it
// says idle. The submission's result.
inline int SubmitAndServe(ZelSessionRec* s, ZelCollectionRec* c,
                          const std::vector<std::string>& files) {
  std::vector<const char*> items;
  for (const std::string& f : files) items.push_back(f.c_str());
  _ZelCollectionSubmitArg a{};
  a.h = {uint16_t(sizeof a), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.type = ZEL_SUBMIT_INSERT;
  a.count = uint32_t(items.size());
  a.items = items.data();
  a.queue_only = ZEL_YES;
  int rc = ZelCollectionSubmit(c, &a);
  for (int k = 0; rc == 0 && k < 30; k++) {
    c->svc_stamp = 0;
    if (ZelService(s) == 1) break;
  }
  return rc;
}

inline std::vector<std::string> Keys(const char* prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back(prefix + std::to_string(i));
  return v;
}

}  // namespace worktest

#endif  // ZEL_TESTS_WORK_WORK_SUPPORT_H
