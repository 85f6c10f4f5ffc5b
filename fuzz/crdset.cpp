// Fuzz harness of carda-set files. A set with a named tree is built once;
// each input damages a copy of it and opens the copy. Byte 0 holds the
// operations, the rest is damage: triples of a 16-bit offset
// (little-endian) and a byte, written into the copy.
//   bit 0  open for writing as well (orphans purged), change and push
//   bit 1  open the copy as a user set (the wrong kind)
// Every opened set is walked: each carda read, each named one printed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/query/crd.h"
#include "engine/query/crdtdb.h"
#include "engine/query/pqcarda.h"
#include "engine/storage/vdb.h"
#include "fuzz/fuzz_util.h"

namespace {

// The set class beside the files (found there when the install tree has
// none, as in a fuzzing build).
void PlaceTemplate() {
  std::string golden = std::string(ZEL_TEST_FIXTURES) + "/query/zel10.cds.golden";
  std::string text;
  if (FILE* f = std::fopen(golden.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  zelfuzz::WriteFile(zelfuzz::ScratchPath("zel10.cds"),
                     reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string BuildSet(_GsvRec* gsv) {
  PlaceTemplate();
  std::string path = zelfuzz::ScratchPath("base.std");
  std::remove(path.c_str());
  CrdStore* set = nullptr;
  if (CRDtdb_create(gsv, &set, path.c_str(), CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE | CRDS_CREATE,
                    0) < 0)
    return "";
  CrdStore* layer = nullptr;
  CRDted_create(gsv, &layer, set, CRDS_LEVELS | CRDS_SYSTEM);
  PqParserCfg cfg{};
  cfg.autoop = 1;
  cfg.defleaf = TPOP_STEM;
  cfg.defphrs = TPOP_PHRASE;
  cfg.defcomb = TPOP_ACCRUE;
  CrdTopHandle h = 0, named = 0, l = 0;
  PqStrToCarda(gsv, "[30] apple, \"red fruit\" Near/3 pear, title = x y, z In body", &cfg, layer,
               &h, nullptr);
  CRDtop_create(gsv, layer, "fruit", TPOP_ACCRUE, &named);
  CRDlnk_create(gsv, &l, named, h, -1, nullptr);
  CrdTopHandle orphan = 0;
  CRDtop_create(gsv, layer, nullptr, TPOP_OR, &orphan);
  CRDted_push(gsv, layer);
  CRDted_destroy(gsv, layer);
  CRDtdb_destroy(gsv, set);
  return path;
}

int Touch(_GsvRec* gsv, CrdTopHandle h, void*) {
  for (int a = 1; a < CRDA_COUNT; a++) {
    CRD_sugar_int(gsv, h, a);
    CRD_sugar_text(gsv, h, a);
  }
  CRD_ccount(gsv, h);
  if (CRD_sugar_text(gsv, h, CRDA_NAME))
    if (char* t = CRDbplus_print(gsv, h, nullptr, 0, nullptr, 1)) CRD_print_free(t);
  return 0;
}

void Walk(_GsvRec* gsv, CrdStore* s) {
  CRD_iterate(gsv, s, 3, Touch, nullptr);
  CRD_iterate(gsv, s, 5, Touch, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || CRD_initialize(gsv) < 0) return 0;
  static const std::string base = BuildSet(gsv);
  if (base.empty()) return 0;
  // The set class stays open by name from here on, so each open of a copy
  // shares it rather than reading the class file again (two thirds of an
  // input's time). BuildSet above opened and closed the class as its own.
  static VDB* const cls = [gsv] {
    std::string path = zelfuzz::ScratchPath("zel10.cds");
    VDB* db = nullptr;
    if (VDB_open_class(gsv, &db, path.c_str()) == 0) VDBu_record_byname(gsv, path.c_str(), db);
    return db;
  }();
  (void)cls;
  std::string bytes;
  if (FILE* f = std::fopen(base.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  for (size_t i = 1; i + 2 < size && !bytes.empty(); i += 3) {
    size_t off = (data[i] | data[i + 1] << 8) % bytes.size();
    bytes[off] = (char)data[i + 2];
  }
  std::string path = zelfuzz::ScratchPath("copy.std");
  zelfuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  uint32_t kind = (data[0] & 2) ? CRDS_USER : CRDS_SYSTEM;
  CrdStore* set = nullptr;
  if (CRDtdb_create(gsv, &set, path.c_str(), kind, 0) == 0) {
    Walk(gsv, set);
    CRDtdb_destroy(gsv, set);
  }
  if ((data[0] & 1) &&
      CRDtdb_create(gsv, &set, path.c_str(), kind | CRDS_LEVELS | CRDS_WRITE, 0) == 0) {
    CrdStore* layer = nullptr;
    if (CRDted_create(gsv, &layer, set, kind | CRDS_LEVELS) == 0) {
      CrdTopHandle h = 0;
      CRDtop_create(gsv, layer, "added", TPOP_OR, &h);
      CrdTopHandle fruit = CRD_namemap(gsv, layer, 2, "fruit", 0);
      if (fruit) CRDtop_rename(gsv, fruit, "fruits");
      CRDted_push(gsv, layer);
      Walk(gsv, layer);
      CRDted_destroy(gsv, layer);
    }
    CRDtdb_destroy(gsv, set);
  }
  return 0;
}
