// Fuzz harness of gateway style files. The input is a collection's
// "style.vgw"; a gateway session is opened over it for a collection
// record standing alone (the file-system gateway, the fallback for an
// unknown "dda", or an error), its "DOCUMENTS" table opened, and both
// freed again.
#include <cstdint>
#include <string>

#include "engine/api/zelvgw.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string path = zelfuzz::ScratchPath("style.vgw");
  zelfuzz::WriteFile(path, data, size);

  zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = gsv;
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  ZelCollectionRec coll{};
  coll.h.type = ZEL_H_COLLECTION;
  coll.session = &session;
  VgwSession* s = nullptr;
  if (VgwSessionNew(&session, &s, path.c_str(), nullptr, &coll, 1) >= 0) {
    VgwTable* t = nullptr;
    if (VgwTableNew(gsv, s, &t, "DOCUMENTS") == 0) VgwTableFree(gsv, t);
    VgwSessionFree(gsv, s);
  }
  vgwFree(&engine);
  return 0;
}
