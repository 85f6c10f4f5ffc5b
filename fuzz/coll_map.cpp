// Fuzz harness of virtual-collection map files. The input is a map file in
// a scratch folder; an engine record standing alone opens it as a virtual
// collection (children that cannot be opened, remote nodes and loops are
// skipped), lists its leaves and its children to a depth of three, and
// closes it with everything it opened.
#include <cstdint>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string map = zelfuzz::ScratchPath("v.clm");
  zelfuzz::WriteFile(map, data, size);

  zelfuzz::Kernel kernel;
  if (!kernel.gsv()) return 0;
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = kernel.gsv();
  engine.h.link = ZelFreeListEnd();
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  engine.sessions = &session;
  engine.root = &session;
  ZelCollectionRec* v = nullptr;
  _ZelCollectionOpenArg a{};
  ZelRecInit(&a);
  a.path = map.c_str();
  a.create = ZEL_NO;
  a.join = ZEL_NO;
  if (IZelCollectionOpen(engine.gsv, &session, &v, &a) >= 0 && v) {
    int n = 0;
    zelIdxMapGetLeafColl(v, nullptr, &n);
    uint16_t count = 0;
    ZelCollectionChild** children = nullptr;
    if (zelIdxMapGetInfo(v, 3, &count, &children) == 0) zelIdxMapGetInfoFree(&engine, children);
    ZelIdxClose(v);
  }
  while (engine.open_colls) ZelIdxClose(engine.open_colls);
  ZelArrayFree(engine.gsv, &session.opened_colls);
  ZelArrayFree(engine.gsv, &session.collections);
  ZelArrayFree(engine.gsv, &engine.coll_array);
  return 0;
}
