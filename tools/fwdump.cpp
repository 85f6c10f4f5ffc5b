// fwdump: prints the postings of a partition's word index. Usage:
//   fwdump <did> [word]
// For each word (or only `word`, found exactly) one line "<entry>\t<word>",
// then the encoder's dump: the header ("Doc\tPara\tSent\tWord" for
// paragraph/sentence/word postings, "Doc\tWord" for word counts), the
// summary line, and per document " %3d: <n> " followed by its instances
// with their aux values.
// Exit status: 0, 1 for a usage error or a word not in the index, 2 when
// the index cannot be read.
#include <cstdio>
#include <string>

#include "engine/api/api_pkgs.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"

namespace {

void put(void*, const char* text) { std::fputs(text, stdout); }

int dump_entry(_GsvRec* gsv, FwDid* did, int wf, long entry) {
  char word[260] = {};
  long n = VDBF_entry_size(gsv, did->db, wf, entry);
  if (n < 0) return 2;
  if (n > 0 && VDBF_read_entry(gsv, did->db, wf, entry, word, n < 256 ? n : 256) < 0) return 2;
  std::printf("%ld\t%s\n", entry, word);
  FwWrd w;
  FwWrd_reset(&w);
  w.entry = (int32_t)entry;
  int rc = did->drv->read(gsv, did, &w, 1);
  if (rc >= 0) rc = did->drv->dump(gsv, did, &w, put, nullptr);
  std::printf("\n");
  FwWrd_clear(gsv, &w);
  return rc < 0 ? 2 : 0;
}

int dump(_GsvRec* gsv, const char* path, const char* word) {
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, path, 0) < 0 || !db) return 2;
  FwDid did{};
  FwDidAccess access{};
  int rc = FwDid_init(gsv, &did, db, &access, 1) < 0 ? 2 : 0;
  int wf = VDBN_id(gsv, db, "FWWORD");
  if (!rc && wf < 0) rc = 2;
  if (!rc && word) {
    long pos = 0, entry = -1;
    int found = FwAccl_search(gsv, db, -1, wf, FW_ACCL_WORDS, FW_CMP_EXACT, word, &pos, &entry);
    if (found < 0)
      rc = 2;
    else if (found > 0)
      std::fprintf(stderr, "fwdump: %s is not in the index\n", word), rc = 1;
    else
      rc = dump_entry(gsv, &did, wf, entry);
  } else if (!rc) {
    long n = VDBF_num_entries(gsv, db, wf);
    for (long e = 0; e < n && !rc; e++) rc = dump_entry(gsv, &did, wf, e);
  }
  VDB_close(gsv, db, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ZelApiPackages();
  _GsvRec* gsv = nullptr;
  UtlInitOptions options{};
  options.debug = UTL_DEBUG_NOBANNER;  // stdout holds only the dump
  int rc = UTL_init(&gsv, &argc, &argv, nullptr, &options);
  if (!gsv) {
    std::fprintf(stderr, "%s: the engine kernel could not start (%d)\n", argv[0], rc);
    return 2;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: fwdump <did> [word]\n");
    UTL_destroy(gsv, 0);
    return 1;
  }
  rc = dump(gsv, argv[1], argc > 2 ? argv[2] : nullptr);
  std::fflush(stdout);
  UTL_destroy(gsv, 0);
  return rc;
}
