// Fuzz harness of bulk field-record files. The input is a bulk file of a
// scratch collection made from the maintenance test style: a bulk delete
// reads it whole (records, keys, document numbers), and a bulk build
// loads at most 8 of its records into a partition and indexes it, then
// continues from the offset it hands back.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelwork_do.h"
#include "engine/index/part.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string dir = zelfuzz::ScratchPath("coll");
  for (const char* d : {"", "/style", "/pdd", "/parts", "/temp"}) ::mkdir((dir + d).c_str(), 0755);
  std::error_code ec;
  for (const char* f : {"style.ddd", "style.did", "style.pdd"})
    std::filesystem::copy_file(std::string(ZEL_TEST_FIXTURES) + "/maint/style/" + f,
                               dir + "/style/" + f, ec);
  std::string bulk = dir + "/bulk.txt";
  zelfuzz::WriteFile(bulk, data, size);

  // One kernel record for the process (its start is a fifth of an input's
  // time); the partition package starts afresh for each input.
  static zelfuzz::Kernel kernel;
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
  coll.mode->max_new_docs = 8;
  int64_t next = 0, left = 0;
  ZelPrepDeleteMeta(&engine, &coll, bulk.c_str(), 0, 0, &next, &left);
  long done = 0;
  int64_t start = 0;
  for (long part = 1; part <= 3 && start >= 0; part++) {
    if (ZelPrepBuildMeta(&engine, &coll, part, bulk.c_str(), start, 0, &next, &left, &done,
                         nullptr) != 0)
      break;
    start = next;
  }
  ZelIdxFreeModes(&coll);
  PartPkgDestroy(gsv);
  return 0;
}
