// Fuzz harness of collection about files. The input is the newest about
// file of a scratch collection; a collection record standing alone loads
// it (computed values included), merges two records into it (one new, one
// deleting) and exports the loaded records, as reading and changing the
// about facts of a collection do.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string dir = zelfuzz::ScratchPath("coll");
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/assists").c_str(), 0755);
  zelfuzz::WriteFile(dir + "/assists/00000001.abt", data, size);

  zelfuzz::Kernel kernel;
  if (!kernel.gsv()) return 0;
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = kernel.gsv();
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  ZelCollectionRec coll{};
  coll.h.type = ZEL_H_COLLECTION;
  coll.session = &session;
  coll.kind = coll.access = ZEL_KIND_DIR;
  coll.number = 1;
  coll.next_docid = 13;
  coll.path = dir.data();
  ZelIdxAboutLoad(&coll);
  ZelAboutRec add{0, "Owner", "Owner", "library"};
  ZelAboutRec drop{0, "ZelType", nullptr, ""};
  ZelAboutRec* recs[] = {&add, &drop};
  std::string text;
  ZelIdxAboutWriteCDB(&coll, &text, 2, recs, 0);
  uint16_t n = 0;
  ZelAboutRec** out = nullptr;
  if (ZelIdxAboutExport(&engine, &coll, &n, &out) == 0) ZelIdxAboutFree2(&engine, n, out);
  ZelIdxAboutFree(&coll);
  return 0;
}
