// Fuzz harness of partition descriptors. The input is the newest
// descriptor "pdd/00000001.pdd" of a scratch collection whose partition
// 00000001 exists; a collection record standing alone refreshes its
// partition list from it (entries read, partitions entered), plans a merge
// over the list, dumps it and drops it.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/index/part.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string dir = zelfuzz::ScratchPath("coll");
  for (const char* d : {"", "/pdd", "/parts"}) ::mkdir((dir + d).c_str(), 0755);
  zelfuzz::WriteFile(dir + "/parts/00000001.ddd", data, size > 64 ? 64 : size);
  zelfuzz::WriteFile(dir + "/pdd/00000001.pdd", data, size);

  zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || PartPkgInit(gsv, nullptr) < 0) return 0;
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = gsv;
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  ZelCollectionRec coll{};
  coll.h.type = ZEL_H_COLLECTION;
  coll.session = &session;
  coll.kind = coll.access = ZEL_KIND_DIR;
  coll.number = 1;
  coll.next_docid = 1;
  coll.stop_mtime_ns = coll.pdd_stamp_ns = -1;
  std::string parts = dir + "/parts";
  coll.path = dir.data();
  coll.pdd_dir = parts.data();
  ZelIdxInitBuiltinModes(&coll);
  ZelIdxFindMode(&coll, kZelModeDefault, &coll.mode, 0);
  ZelPddRefresh(&coll);
  std::vector<const ZelPddPart*> chosen;
  long docs = 0;
  ZelPddPlan(coll.parts, coll.mode, &chosen, &docs);
  ZelPddDump(&coll);
  ZelPddDrop(&coll);
  ZelStrFree(gsv, coll.pdd_name);
  ZelIdxFreeModes(&coll);
  return 0;
}
