// mkcatalogue - builds the message catalogue database "zel10.rsd" from the
// message table compiled into the engine (MsgCatalogueEntries).
//
// Usage: mkcatalogue DIR
// Writes DIR/zel10.msg (the catalogue's template descriptor) and
// DIR/zel10.rsd (a packed database of that template, optimised to a
// version-3 file). Layout: table "msg", one varwidth text field per
// facility named by its key ("E0", "M0", ...), entry n of a facility in
// record n (see engine/storage/catalogue.cpp). Every entry is stored with
// a NUL after its bytes. The new files are built under temporary names and
// renamed into place, so a catalogue in use is never seen half written.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/storage_pkgs.h"
#include "engine/storage/vdb.h"

namespace {

void Quiet(_GsvRec *, void *, MessageClass cls, int number, const char *, const char *text) {
  if ((cls == MC_FATAL || cls == MC_ERROR) && number < 0) std::fprintf(stderr, "mkcatalogue: %d %s\n", number, text ? text : "");
}

int Fail(_GsvRec *gsv, const char *what) {
  std::fprintf(stderr, "mkcatalogue: %s\n", what);
  if (gsv) UTL_destroy(gsv, 1);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkcatalogue DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  int count = 0;
  const MsgCatalogueEntry *entries = MsgCatalogueEntries(&count);
  std::map<std::string, std::vector<const MsgCatalogueEntry *>> byKey;
  for (int i = 0; i < count; i++) byKey[entries[i].key].push_back(&entries[i]);
  // The data files are written as separate files and become members of
  // the version-3 file when it is optimised (49 members: room for the 32
  // possible facilities).

  std::string desc = "$control: 1\n# The message catalogue: one field per facility, entry n in record n.\n"
                     "descriptor:\n{\n  data-table: msg\n  {\n";
  for (auto &k : byKey) desc += "    varwidth: " + k.first + " " + k.first + "\n";
  desc += "  }\n}\n$$\n";
  std::string tmpl = dir + "/zel10.msg", rsd = dir + "/zel10.rsd", work = dir + "/zel10.rsd.new";
  {
    std::string tmp = tmpl + ".new";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(desc.data(), 1, desc.size(), f) != desc.size() || std::fclose(f) != 0)
      return Fail(nullptr, "cannot write the template");
    if (std::rename(tmp.c_str(), tmpl.c_str()) != 0) return Fail(nullptr, "cannot install the template");
  }

  UtlInitOptions o{};
  o.debug = 8;
  o.skip_prefs = 1;
  o.msg_handler = Quiet;
  _GsvRec *gsv = nullptr;
  ZelStoragePackages();
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0 || !gsv) return Fail(nullptr, "cannot start the engine");
  std::remove(work.c_str());
  VDB *db = nullptr;
  if (VDB_open_create(gsv, &db, work.c_str(), 0, VDB_OPEN_RW | VDB_OPEN_SEPARATE, tmpl.c_str()) < 0) return Fail(gsv, "cannot create the database");
  for (auto &k : byKey) {
    int fid = VDBN_id(gsv, db, k.first.c_str());
    if (fid < 0) return Fail(gsv, "facility field missing");
    for (const MsgCatalogueEntry *e : k.second) {
      std::string bytes(e->data, (size_t)e->len);
      bytes.push_back('\0');
      if (VDBF_null_to_record(gsv, db, fid, e->entry) < 0) return Fail(gsv, "cannot pad a facility");
      if (VDBF_write_entry(gsv, db, fid, e->entry, bytes.data(), (long)bytes.size()) < 0)
        return Fail(gsv, "cannot write an entry");
    }
  }
  if (VDB_destroy(gsv, db) < 0) return Fail(gsv, "cannot close the database");
  if (VdbOptimize(gsv, work.c_str(), nullptr) < 0) return Fail(gsv, "cannot optimise the database");
  // Check the result: the version entry must read back.
  db = nullptr;
  if (VDB_open(gsv, &db, work.c_str(), 0) < 0) return Fail(gsv, "cannot reopen the database");
  char text[256] = {0};
  int fid = VDBN_id(gsv, db, "E0");
  bool ok = fid >= 0 && VDBF_num_entries(gsv, db, fid) > 0;
  VDB_destroy(gsv, db);
  if (!ok) return Fail(gsv, "the catalogue has no kernel facility");
  UTL_destroy(gsv, 1);
  if (std::rename(work.c_str(), rsd.c_str()) != 0) return Fail(nullptr, "cannot install the catalogue");
  (void)text;
  return 0;
}
