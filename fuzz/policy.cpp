// Fuzz harness of collection policy files. The input is a policy file
// ("style/style.plc" of a scratch collection); a collection record standing
// alone builds its built-in modes and reads the file as the collection
// open step does, then every mode is looked up by name and the list freed.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "engine/api/zelidx.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string dir = zelfuzz::ScratchPath("coll");
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/style").c_str(), 0755);
  zelfuzz::WriteFile(dir + "/style/style.plc", data, size);

  zelfuzz::Kernel kernel;
  if (!kernel.gsv()) return 0;
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = kernel.gsv();
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  for (int access : {int(ZEL_ACCESS_PLAIN), int(ZEL_ACCESS_ZEL10), 3}) {
    ZelCollectionRec coll{};
    coll.h.type = ZEL_H_COLLECTION;
    coll.session = &session;
    coll.access = access;
    coll.path = dir.data();
    ZelIdxLoadModes(&coll);
    for (PolicyMode* m = coll.modes; m; m = m->next) {
      PolicyMode* found = nullptr;
      ZelIdxFindMode(&coll, m->name, &found, 0);
    }
    ZelIdxFreeModes(&coll);
  }
  return 0;
}
