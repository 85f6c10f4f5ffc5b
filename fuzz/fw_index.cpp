// Fuzz harness of a partition's stored word index as the searches read it:
// the word list, its clusters and the FWIDX header with accelerator nodes.
// Input: byte 0 flags, then words separated by '\n' up to the first NUL,
// then raw stored values:
//   bit 0  the next 3 bytes per word are CASEDEX values (marks included)
//   bit 1  the next 3 bytes per word are STEMDEX values
//   bit 2  the words are sorted first (else stored as given)
// Every remaining 3 bytes are one FWIDX entry (header, counts, nodes).
// Each word is then searched exactly and case-blind (in word and CASEDEX
// order) and expanded as Word, Case, Stem, Soundex and a prefix wildcard:
// whatever the stored bytes say, the searches end without reading outside
// the index.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"
#include "fuzz/fuzz_util.h"

namespace {

std::vector<std::string> Words(const uint8_t*& p, const uint8_t* end) {
  std::vector<std::string> words;
  std::string cur;
  for (; p < end && *p; p++) {
    if (*p == '\n') {
      if (!cur.empty() && words.size() < 64) words.push_back(cur.substr(0, 200));
      cur.clear();
    } else {
      cur += (char)*p;
    }
  }
  if (!cur.empty() && words.size() < 64) words.push_back(cur.substr(0, 200));
  if (p < end) p++;
  return words;
}

void WriteValues(_GsvRec* gsv, VDB* db, const char* field, size_t n, const uint8_t*& p,
                 const uint8_t* end) {
  int fid = VDBN_id_quiet(gsv, db, field);
  for (size_t i = 0; i < n && end - p >= 3 && fid >= 0; i++, p += 3)
    VDBF_write_integer(gsv, db, fid, (long)i, p[0] | p[1] << 8 | p[2] << 16);
}

void Search(_GsvRec* gsv, VDB* db, int wf, const std::string& word) {
  long pos = 0, entry = 0;
  int cas = VDBN_id_quiet(gsv, db, "CASEDEX");
  FwAccl_search(gsv, db, -1, wf, FW_ACCL_WORDS, FW_CMP_EXACT, word.c_str(), &pos, &entry);
  FwAccl_search(gsv, db, -1, wf, FW_ACCL_WORDS, FW_CMP_NOCASE, word.c_str(), &pos, &entry);
  FwAccl_search(gsv, db, cas, wf, FW_ACCL_WORDS, FW_CMP_NOCASE, word.c_str(), &pos, &entry);
  const int ops[] = {DYL_OP_WORD, DYL_OP_CASE, DYL_OP_STEM, DYL_OP_SOUNDEX,
                     DYL_OP_WORD | DYL_OP_CASEFLAG};
  for (int op : ops) {
    int32_t* list = nullptr;
    DYL_expand_name(gsv, db, -1, word.c_str(), &list, op);
    std::free(list);
  }
  std::string pat = word.substr(0, 2) + "*";
  int32_t* list = nullptr;
  DYL_expand_wild(gsv, &list, db, wf, pat.c_str(), 0);
  std::free(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static zelfuzz::Kernel k;
  _GsvRec* gsv = k.gsv();
  if (!gsv) return 0;
  const uint8_t *p = data + 1, *end = data + size;
  std::vector<std::string> words = Words(p, end);
  if (data[0] & 4) std::sort(words.begin(), words.end());
  std::string path = zelfuzz::ScratchPath("fw.did");
  std::string cls = std::string(ZEL_TEST_FIXTURES) + "/index/style/style.did";
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0 || !db) return 0;
  int wf = VDBN_id_quiet(gsv, db, "FWWORD");
  for (size_t i = 0; i < words.size(); i++)
    VDBF_write_string(gsv, db, wf, (long)i, words[i].c_str());
  if (data[0] & 1) WriteValues(gsv, db, "CASEDEX", words.size(), p, end);
  if (data[0] & 2) WriteValues(gsv, db, "STEMDEX", words.size(), p, end);
  int idx = VDBN_id_quiet(gsv, db, "FWIDX");
  for (long e = 0; end - p >= 3 && e < 4096; e++, p += 3) VDBF_write_entry(gsv, db, idx, e, p, 3);
  for (const std::string& w : words) Search(gsv, db, wf, w);
  Search(gsv, db, wf, "");
  VDB_destroy(gsv, db);
  return 0;
}
