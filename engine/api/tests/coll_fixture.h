// A collection record standing alone: a test kernel record (messages
// recorded), an engine and session record around it, and a scratch
// collection directory. Enough for the collection services that read only
// the collection's own fields.
#ifndef ZEL_ENGINE_API_TESTS_COLL_FIXTURE_H
#define ZEL_ENGINE_API_TESTS_COLL_FIXTURE_H

#include <string>

#include "engine/api/api_pkgs.h"
#include "engine/api/zelvgw.h"
#include "engine/base/drivers/zelsvc.h"
#include "tests/support/support.h"

namespace colltest {

struct FakeColl {
  zeltest::Kernel k{ZelApiPackages};
  zeltest::ScratchDir dir{"zelcoll"};
  ZelEngineRec engine{};
  ZelSessionRec session{};
  ZelCollectionRec coll{};
  std::string path = dir.path();
  std::string name = "testcoll";

  explicit FakeColl(int access = 1) {
    engine.h.type = ZEL_H_ENGINE;
    engine.gsv = k.gsv;
    session.h.type = ZEL_H_SESSION;
    session.engine = &engine;
    coll.h.type = ZEL_H_COLLECTION;
    coll.session = &session;
    coll.number = 1;
    coll.access = access;
    coll.path = path.data();
    coll.name = name.data();
    coll.stop_mtime_ns = -1;
    k.log.Clear();  // the test kernel has no catalogue: its complaint
  }
  ~FakeColl() { vgwFree(&engine); }
  _GsvRec* gsv() const { return k.gsv; }
};

}  // namespace colltest

#endif  // ZEL_ENGINE_API_TESTS_COLL_FIXTURE_H
