// Helpers of the collection tests: an engine over the install tree, open
// records, collections made from the fixture style, and partitions with
// keyed documents written straight into their document database.
#ifndef ZEL_ENGINE_API_TESTS_COLL_OPEN_H
#define ZEL_ENGINE_API_TESTS_COLL_OPEN_H

#include <string>
#include <vector>

#include "engine/api/tests/api_fixture.h"
#include "engine/api/zelcoll.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/dbgen.h"
#include "engine/storage/vdb.h"

namespace colltest {

inline const std::string kStyle = std::string(ZEL_TEST_FIXTURES) + "/collections/style";

inline _ZelCollectionOpenArg OpenArg(const std::string& path, bool create = false,
                                     const std::string* style = &kStyle) {
  _ZelCollectionOpenArg a{};
  ZelRecInit(&a);
  a.path = path.c_str();
  a.style_dir = style ? style->c_str() : nullptr;
  a.create = create ? ZEL_YES : ZEL_NO;
  a.reserved = ZEL_NO;
  a.join = ZEL_YES;
  return a;
}

inline _ZelCollectionGetInfoArg InfoArg(bool about = false, int16_t depth = 0) {
  _ZelCollectionGetInfoArg a{};
  ZelRecInit(&a);
  a.want_about = about ? ZEL_YES : ZEL_NO;
  a.want_fields = ZEL_NO;
  a.depth = depth;
  return a;
}

// An engine instance and a scratch folder.
struct Engine {
  apitest::Sink sink;
  apitest::Scratch dir;
  ZelSessionRec* s = nullptr;
  Engine() {
    _ZelSessionNewArg a = apitest::NewArg(&sink);
    EXPECT_EQ(ZelSessionNew(&s, &a), 0);
  }
  ~Engine() {
    if (s) ZelSessionFree(s);
  }
  _GsvRec* gsv() const { return s->engine->gsv; }
  std::string P(const std::string& n) const { return dir.P(n); }
  // Opens (creating) P(name) with the fixture style: the handle, or null.
  ZelCollectionRec* Create(const std::string& name, int* rc = nullptr) {
    std::string path = P(name);
    _ZelCollectionOpenArg a = OpenArg(path, true);
    ZelCollectionRec* c = nullptr;
    int r = ZelCollectionOpen(s, &c, &a);
    if (rc) *rc = r;
    return r >= 0 ? c : nullptr;
  }
  bool Saw(int code) const {
    for (const apitest::Shown& m : sink.shown)
      if (m.text.find(MsgName(s->engine->gsv, code)) != std::string::npos) return true;
    return false;
  }
};

// Writes partition <coll>/parts/<number> holding documents with `keys`
// (security values from `security` when given). True on success.
inline bool MakePart(_GsvRec* gsv, const std::string& coll, long number,
                     const std::vector<std::string>& keys, const std::vector<long>& security = {}) {
  char name[32];
  snprintf(name, sizeof name, "/parts/%8.8ld", number);
  std::string style = coll + "/style/style", path = coll + name;
  VDB* db = nullptr;
  if (DBGEN_mkddd(gsv, style.c_str(), path.c_str(), &db) < 0 || !db) return false;
  int key = VDBN_id(gsv, db, "ZelVgwKey"), sec = VDBN_id(gsv, db, "_SECURITY");
  bool ok = key >= 0 && sec >= 0;
  for (size_t i = 0; ok && i < keys.size(); i++) {
    ok = VDBF_write_string(gsv, db, key, long(i), keys[i].c_str()) >= 0 &&
         VDBF_write_integer(gsv, db, sec, long(i), i < security.size() ? security[i] : 0) >= 0;
  }
  return VDB_close(gsv, db, 4) >= 0 && ok;
}

}  // namespace colltest

#endif  // ZEL_ENGINE_API_TESTS_COLL_OPEN_H
