/*
** Partition descriptors, part 1: the pieces the PRTI driver is built
** from.  The id-range checker, key lists, partition-info records, the
** fashion descriptor texts, the descriptor writer and the document-data
** helpers ("_PARTDESC", "_DDDSTAMP").  Formats in prti.h.
**
** Fashion files (byte-exact texts):
**   "# <file name> - written by <program> - <date and time>\n"
**   "$control: 1\n" "descriptor:\n" "{\n" <body> "}\n" "$$\n"
** The bodies are the tables below; each line with "%s" takes the field
** name.
*/
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/date.h"
#include "engine/base/text/str.h"
#include "engine/index/prti.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

const int kPathSize = IO_PATH_SIZE;
const int kFieldCopyMax = 1024; /* partition fields copied at most */
const uint32_t kDddOpen = VDB_OPEN_LAZY_WRITE;

// The driver spells "_PDD_PARTNAME" and "_PDD_PARTPATH" out as literals when it lists and removes
// partitions, so a changed name here must be changed there too.
const char kPartName[] = "_PDD_PARTNAME";
const char kPartPath[] = "_PDD_PARTPATH";
const char kNumDocs[] = "_PDD_NUMDOCS";
const char kDocIdx[] = "_PDD_DOCIDX";
const char kValid[] = "_PDD_VALID";
const char kRevision[] = "_PDD_REVISION";

/* The key fields of a ddd, in the order their entry counts are taken. */
const char* const kKeyFields[] = {"ZelVgwKey", "_DOCID", "DOCFORMAT", "DOC"};

// The security mask: field filters (operator codes of the query
// language's table) whose answers are copied into the mask.
const char kSecurityField[] = "_SECURITY";
const char kDeleteField[] = "_DELETE";
const char kSecurityAll[] = "0x00FFFFFF";
const char kNotDeleted[] = "0";
const int kOpEqual = 23;  // "="
const int kOpSec = 32;    // "_Sec"
const int kBitCopy = 5;   // filter result copied into the bits
const long kMaskScratchMax = 8192;
const int kMaskColour = 13;

// The bytes are put together by shifts, so stored key lists read the same on a host of either byte
// order. Each byte is widened to 32 unsigned bits first, as shifting a promoted int left by 24
// could run into its sign bit.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The copy comes from new[], so its owner must release it with delete[], as PINFO_free does for
// the three names of a record.
char* dup_text(const char* s) {
  size_t n = strlen(s) + 1;
  char* d = new char[n];
  memcpy(d, s, n);
  return d;
}

/* Writes `text` as the file `path`, replacing it whole: the text goes to a
** temporary name beside it first and is then renamed over it. */
int write_text_file(_GsvRec* gsv, const char* path, const std::string& text) {
  const char* t = IO_gentmp_nextto(gsv, path);
  if (!t) return MSG_message(gsv, MC_ERROR, MN_FILE_CREATE, path);
  std::string tmp = t;
  VctHandle h = 0;
  if (VCT_open(gsv, VCT_CLASS_UIO, &h, tmp.c_str(), VCT_ACC_CREATE, 0, nullptr) < 0 || !h)
    return MSG_message(gsv, MC_ERROR, MN_FILE_CREATE, path);
  // The file is closed with a commit before the rename, so the final name never shows a
  // half-written text. A short write, a failed close and a failed rename all end in the same
  // branch, which deletes the temporary file and leaves the old one in place.
  int32_t put = VCT_write(gsv, h, 0, int32_t(text.size()), text.data());
  int rc = VCT_close(gsv, h, VCT_SYNC_COMMIT);
  if (put != int32_t(text.size()) || rc < 0 || IO_rename(gsv, tmp.c_str(), path) < 0) {
    IO_delete(gsv, tmp.c_str(), 0);
    return MSG_message(gsv, MC_ERROR, MN_FILE_CREATE, path);
  }
  return 0;
}

/* "<name>.<ext>" into `out` (kPathSize). */
void with_ext(_GsvRec* gsv, const char* name, const char* ext, char* out) {
  // The extension is appended, not exchanged: "a.b" with "ddd" gives "a.b.ddd". `out` must have
  // room for kPathSize characters.
  STR_sprintf(gsv, out, kPathSize, "%s.%s", name, ext);
}

std::string fashion_text(_GsvRec* gsv, const char* path, const std::string& body) {
  // Either call may give null, which must not reach std::string, so it becomes an empty text. As
  // the heading holds the current time, two writes of the same body can differ.
  const char* prog = IO_get_progname(gsv);
  const char* date = VDATE_asctime(gsv);
  return std::string("# ") + IO_getfname(gsv, path) + " - written by " + (prog ? prog : "") +
         " - " + (date ? date : "") + "\n" + "$control: 1\n" + "descriptor:\n" + "{\n" + body +
         "}\n" + "$$\n";
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Id-range checker                                                    */

void CHKID_init(_GsvRec*, ChkIdList* list) { list->runs.clear(); }

int CHKID_next(_GsvRec*, ChkIdList* list, long first, long count) {
  // An empty run takes up no ids, so it succeeds without entering the list and cannot overlap
  // anything.
  if (count < 1) return 0;
  long last = first + count - 1;
  auto& r = list->runs;
  size_t i = 0;
  while (i < r.size() && r[i].second < first) i++;
  // The loop stopped at the first range that ends at or after `first`, so this is the only one
  // that needs testing: later ranges start higher still. With 1-10 and 21-30 present, adding 15-22
  // stops at 21-30, and 21 <= 22 is an overlap.
  if (i < r.size() && r[i].first <= last) return MSG_FAIL;  // overlap
  r.insert(r.begin() + long(i), {first, last});
  // The right neighbour is joined first, while `i` still points at the new range; the left one
  // then takes over the result. Adding 11-20 between 1-10 and 21-30 gives 11-30, then the single
  // range 1-30. Without both joins the list would stay correct but grow with every adjoining run.
  if (i + 1 < r.size() && r[i + 1].first == last + 1) {
    r[i].second = r[i + 1].second;
    r.erase(r.begin() + long(i) + 1);
  }
  if (i > 0 && r[i - 1].second + 1 == first) {
    r[i - 1].second = r[i].second;
    r.erase(r.begin() + long(i));
  }
  return 0;
}

void CHKID_term(_GsvRec*, ChkIdList* list) { list->runs.clear(); }

/* ------------------------------------------------------------------ */
/* Key lists                                                           */

void PRTI_keys_decode(const uint8_t* bytes, long len, std::vector<uint32_t>* runs) {
  runs->clear();
  // A step needs a whole pair of eight bytes, so a tail too short for one is ignored. The 12 bytes
  // of a one-run list end the loop by length; a longer buffer ends it at the zero word, which
  // works as a mark because no run starts at id 0.
  for (long i = 0; i + 8 <= len; i += 8) {
    uint32_t first = get_le32(bytes + i);
    if (first == 0) break;
    runs->push_back(first);
    runs->push_back(get_le32(bytes + i + 4));
  }
}

std::vector<uint8_t> PRTI_keys_encode(const std::vector<uint32_t>& runs) {
  // The extra zero-filled word is the end mark, so it needs no write of its own. One run {1, 10}
  // takes (2 + 1) * 4 = 12 bytes, and an empty list is just the four zero bytes.
  std::vector<uint8_t> out((runs.size() + 1) * 4, 0);
  for (size_t i = 0; i < runs.size(); i++) put_le32(&out[i * 4], runs[i]);
  return out;
}

void PRTI_keys_join(std::vector<uint32_t>* runs, const std::vector<uint32_t>& more) {
  size_t from = 0;
  size_t n = runs->size();
  // A run's first id plus its length is the next free id. With {1, 10} and `more` {11, 5}, 1 + 10
  // equals 11, so the last length becomes 15 and the copy starts after that pair. Only this seam
  // is tested; the other runs are taken as they are.
  if (n >= 2 && more.size() >= 2 && (*runs)[n - 2] + (*runs)[n - 1] == more[0]) {
    (*runs)[n - 1] += more[1];
    from = 2;
  }
  runs->insert(runs->end(), more.begin() + long(from), more.end());
}

/* ------------------------------------------------------------------ */
/* Document data                                                       */

long DDD_count_docs(_GsvRec* gsv, VDB* ddd) {
  for (const char* f : kKeyFields) {
    int fid = VDBN_id_quiet(gsv, ddd, f);
    // The first field that exists decides, even when it has no entries; the later names are not
    // tried then.
    if (fid >= 0) return VDBF_num_entries(gsv, ddd, fid);
  }
  return -1;
}

int DDD_security_mask(_GsvRec* gsv, VDB* ddd, long count, uint8_t** mask) {
  *mask = nullptr;
  int fid = VDBN_id_quiet(gsv, ddd, kSecurityField);
  bool sec = fid >= 0;
  if (!sec) fid = VDBN_id_quiet(gsv, ddd, kDeleteField);
  if (fid < 0) return 0;
  // A count of zero or less is replaced by the ddd's own, and a ddd without a key field counts as
  // empty. Even then one mask byte and one scratch byte are allocated, so the caller gets a real
  // mask.
  if (count <= 0) count = DDD_count_docs(gsv, ddd);
  if (count < 0) count = 0;
  // The scratch space allows four bytes a document for the security value and one for the delete
  // flag, up to the cap. 1000 documents with "_SECURITY" ask for 4000 bytes, 3000 documents for
  // the capped 8192.
  long scratch = std::min<long>(sec ? 4 * count : count, kMaskScratchMax);
  if (scratch < 1) scratch = 1;
  size_t bytes = size_t(count / 8 + 1);
  auto* bits = static_cast<uint8_t*>(HEAP_alloc_huge(gsv, gsv->heap0, bytes, kMaskColour));
  auto* work =
      static_cast<uint8_t*>(HEAP_alloc_huge(gsv, gsv->heap0, size_t(scratch), kMaskColour));
  if (!bits || !work) {
    if (bits) HEAP_free_huge(gsv, gsv->heap0, bits);
    if (work) HEAP_free_huge(gsv, gsv->heap0, work);
    // The comma operator makes the result MSG_FAIL whatever the message call returns.
    return MSG_message(gsv, MC_ERROR, MN_PART_NOMEM, VDB_name(gsv, ddd)), MSG_FAIL;
  }
  memset(bits, 0, bytes);
  int rc = VDBF_filter(gsv, ddd, fid, 0, count, sec ? kOpSec : kOpEqual,
                       sec ? kSecurityAll : kNotDeleted, bits, work, scratch, kBitCopy);
  // The scratch space is released before the result is looked at, so both ways out are covered.
  // The bits are freed here only on failure; on success they pass to the caller.
  HEAP_free_huge(gsv, gsv->heap0, work);
  if (rc < 0) {
    HEAP_free_huge(gsv, gsv->heap0, bits);
    return MSG_FAIL;
  }
  *mask = bits;
  return 0;
}

int DDD_write_partdesc(_GsvRec* gsv, VDB* ddd) {
  int fid = VDBN_id_quiet(gsv, ddd, "_PARTDESC");
  // A ddd that does not declare the field is left alone, and that counts as success.
  if (fid < 0) return 0;
  const char* prog = IO_get_progname(gsv);
  const char* date = VDATE_asctime(gsv);
  char text[512];
  STR_sprintf(gsv, text, sizeof text, "%s (%s) - %s", prog ? prog : "", kZelEngineVersion,
              date ? date : "");
  return VDBF_write_string(gsv, ddd, fid, 0, text) < 0 ? MSG_FAIL : 0;
}

int DDD_write_dddstamp(_GsvRec* gsv, VDB* ddd, long stamp) {
  int fid = VDBN_id_quiet(gsv, ddd, "_DDDSTAMP");
  if (fid < 0) return 0;
  return VDBF_write_integer(gsv, ddd, fid, 0, stamp) < 0 ? MSG_FAIL : 0;
}

int DDD_read_dddstamp(_GsvRec* gsv, VDB* ddd, long* stamp) {
  *stamp = 0;
  int fid = VDBN_id_quiet(gsv, ddd, "_DDDSTAMP");
  if (fid < 0 || VDBF_num_entries(gsv, ddd, fid) < 1) return 0;
  return VDBF_read_integer(gsv, ddd, fid, 0, stamp) < 0 ? MSG_FAIL : 0;
}

/* ------------------------------------------------------------------ */
/* Partition info                                                      */

PartInfo* PINFO_alloc(_GsvRec* gsv, const char* path, int index) {
  // The braces zero every member, so PINFO_free can release a record that PINFO_init never
  // reached. The field number needs its own -1, since 0 is a valid field.
  auto* p = new PartInfo{};
  p->path = dup_text(path);
  p->name = dup_text(IO_getroot(gsv, path));
  p->docid_fid = -1;
  p->index = index;
  return p;
}

void PINFO_free(_GsvRec* gsv, PartInfo* info, int commit) {
  if (!info) return;
  // A ddd that was never opened is skipped. Without `commit` the writes still pending in it, such
  // as new ids or a rebuilt key list, are discarded.
  if (info->ddd)
    VDB_close(gsv, info->ddd, commit ? unsigned(VCT_SYNC_COMMIT) : unsigned(VCT_SYNC_DISCARD));
  delete[] info->name;
  delete[] info->path;
  delete[] info->ddd_name;
  delete info->keys;
  delete info;
}

namespace {

/* Builds the key list from the "_DOCID" values in document order.  1 when
** every id is zero (no list), 0 with a list, -2 for inconsistent ids. */
int keys_from_docids(_GsvRec* gsv, PartInfo* info, std::vector<uint32_t>* runs) {
  runs->clear();
  bool zeros = false;
  for (long i = 0; i < info->count; i++) {
    long id = 0;
    if (VDBF_read_integer(gsv, info->ddd, info->docid_fid, i, &id) < 0) return MSG_FAIL;
    if (id == 0) {
      // Zero and nonzero ids may not be mixed, in either order: this test catches a zero after an
      // id, and the one below an id after a zero. A partition is either numbered throughout or not
      // at all.
      if (!runs->empty()) return MSG_FAIL;
      zeros = true;
      continue;
    }
    if (zeros) return MSG_FAIL;
    size_t n = runs->size();
    // An id that follows the last run lengthens it, any other starts a new run. The ids 5, 6, 7,
    // 20 give {5, 3, 20, 1}.
    if (n && (*runs)[n - 2] + (*runs)[n - 1] == uint32_t(id)) {
      (*runs)[n - 1]++;
    } else {
      runs->push_back(uint32_t(id));
      runs->push_back(1);
    }
  }
  return runs->empty() ? 1 : 0;
}

int read_stored_keys(_GsvRec* gsv, VDB* ddd, int fid, std::vector<uint32_t>* runs) {
  runs->clear();
  // No entry yields an empty list and success, which makes PINFO_init fall back on the "_DOCID"
  // values.
  if (VDBF_num_entries(gsv, ddd, fid) < 1) return 0;
  void* buf = nullptr;
  long len = 0;
  if (VDBF_read_alloc(gsv, ddd, fid, 0, &buf, &len) < 0) return MSG_FAIL;
  PRTI_keys_decode(static_cast<const uint8_t*>(buf), len, runs);
  VDBF_read_free(gsv, &buf);
  return 0;
}

}  // namespace

int PINFO_init(_GsvRec* gsv, PartInfo* info, int mode, const char* pdd_name) {
  char path[kPathSize], name[kPathSize];
  if (IO_rootcat(gsv, pdd_name, info->path, path) < 0) return MSG_FAIL;
  with_ext(gsv, path, "ddd", name);
  info->ddd_name = dup_text(name);
  if (VDB_open(gsv, &info->ddd, name, kDddOpen) < 0) return MSG_FAIL;
  long n = DDD_count_docs(gsv, info->ddd);
  info->count = uint16_t(n < 0 ? 0 : n);
  info->docid_fid = VDBN_id_quiet(gsv, info->ddd, "_DOCID");
  int idx = VDBN_id_quiet(gsv, info->ddd, "_DOCIDX");
  std::vector<uint32_t> runs;
  // A stored list is taken without comparing it with the "_DOCID" values. An empty one falls
  // through to the rebuild below.
  if (mode == -1 && idx >= 0) {
    if (read_stored_keys(gsv, info->ddd, idx, &runs) < 0) return MSG_FAIL;
    if (!runs.empty()) {
      info->keys = new std::vector<uint32_t>(std::move(runs));
      return 0;
    }
  }
  if (info->docid_fid < 0) return 0;
  int rc = keys_from_docids(gsv, info, &runs);
  if (rc < 0) return MSG_message(gsv, MC_ERROR, MN_PRTI_BAD_DOCIDS, info->path);
  // With all ids zero, `keys` stays null. That is how assign_ids recognises a partition which
  // still needs ids.
  if (rc > 0) return 0;
  info->keys = new std::vector<uint32_t>(std::move(runs));
  // Storing the list back lets a later run with mode -1 skip reading every document id. Without
  // "_DOCIDX" it lives only in the record.
  return idx >= 0 ? PINFO_write_docidx(gsv, info, info->ddd, idx, 0) : 0;
}

int PINFO_write_docidx(_GsvRec* gsv, PartInfo* info, VDB* db, int fid, long entry) {
  if (!info->keys) return 0;
  std::vector<uint8_t> bytes = PRTI_keys_encode(*info->keys);
  return VDBF_write_entry(gsv, db, fid, entry, bytes.data(), long(bytes.size())) < 0 ? MSG_FAIL : 0;
}

/* ------------------------------------------------------------------ */
/* Fashion descriptor texts                                            */

int PDD_write_fashion(_GsvRec* gsv, const char* name) {
  char path[kPathSize];
  with_ext(gsv, name, "pdd", path);
  std::string b;
  b += "  data-table: pd1\n";
  b += "  {\n";
  b += std::string("    varwidth: ") + kPartName + "\tpd2\n";
  b += "      /indexed = yes\n";
  b += "  }\n";
  b += "  data-table: pdf\n";
  b += "  {\n";
  b += std::string("    varwidth: ") + kPartPath + "\tpdv\n";
  // Two unsigned bytes match the 16-bit `count` of the partition record.
  b += std::string("    fixwidth: ") + kNumDocs + "\t2 unsigned-integer\n";
  b += std::string("    varwidth: ") + kDocIdx + "\tpdv\n";
  b += "      /_hexdata = yes\n";
  b += std::string("    varwidth: ") + kValid + "\tpdv\n";
  // Fields declared beyond the fixed ones are those PDD_write tries to fill from each partition's
  // ddd.
  b += "# Start of partition fields\n";
  b += "# End of partition fields\n";
  b += "  }\n";
  return write_text_file(gsv, path, fashion_text(gsv, path, b));
}

std::vector<std::string> PRTI_split_names(const char* spec) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = spec ? spec : "";; p++) {
    // The closing zero counts as a separator, so the last name is stored before the loop ends.
    // Repeated separators add nothing: " a,,b" gives "a" and "b", and a null specification gives
    // no names.
    if (*p == 0 || *p == ' ' || *p == ',' || *p == '\t' || *p == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

int CHD_write_fashion(_GsvRec* gsv, const char* name, const char* fields) {
  char path[kPathSize];
  with_ext(gsv, name, "chd", path);
  std::string b;
  std::vector<std::string> names = PRTI_split_names(fields);
  for (size_t n = 0; n < names.size(); n++) {
    char line[64];
    STR_sprintf(gsv, line, sizeof line, "  data-table: c%02.2d\n", int(n));
    b += line;
    b += "  {\n";
    b += "    varwidth: " + names[n] + "\tchv\n";
    b += "      /indexed = yes\n";
    b += "  }\n";
  }
  return write_text_file(gsv, path, fashion_text(gsv, path, b));
}

void PRTI_normalise_desc(const char* name, char* out, int size) {
  if (!strchr(name, '/'))
    snprintf(out, size_t(size), "./%s", name);
  else
    snprintf(out, size_t(size), "%s", name);
}

/* ------------------------------------------------------------------ */
/* Descriptor writer                                                   */

namespace {

struct PddFields {
  int name, path, numdocs, docidx, valid, revision;
};

int pdd_fields(_GsvRec* gsv, VDB* pdd, PddFields* f) {
  f->name = VDBN_id(gsv, pdd, kPartName);
  f->path = VDBN_id(gsv, pdd, kPartPath);
  f->numdocs = VDBN_id(gsv, pdd, kNumDocs);
  f->docidx = VDBN_id(gsv, pdd, kDocIdx);
  f->valid = VDBN_id(gsv, pdd, kValid);
  // The revision is looked up quietly and left out of the test below, because the descriptor text
  // written by PDD_write_fashion does not declare it.
  f->revision = VDBN_id_quiet(gsv, pdd, kRevision);
  return f->name < 0 || f->path < 0 || f->numdocs < 0 || f->docidx < 0 || f->valid < 0 ? MSG_FAIL
                                                                                       : 0;
}

// COPY_SKIP concerns one partition, while COPY_NEVER drops the field for the rest of the PDD_write
// call.
enum CopyResult { COPY_DONE, COPY_SKIP, COPY_NEVER };

/* Copies one partition field (entry 0 of the ddd's same-named field) into
** entry `e` of the descriptor field `dfid`. */
CopyResult copy_part_field(_GsvRec* gsv, VDB* pdd, int dfid, long e, PartInfo* info) {
  const char* fname = VDBF_name(gsv, pdd, dfid);
  int sfid = VDBN_id_quiet(gsv, info->ddd, fname);
  if (sfid < 0) return COPY_SKIP;
  int st = VDBF_type(gsv, info->ddd, sfid), dt = VDBF_type(gsv, pdd, dfid);
  // The low four bits of a type give the field's storage kind and the next four its data type; the
  // two are tested separately.
  int skind = st & 0xF;
  if (skind != VDB_CNT && skind != VDB_AUT && skind != VDB_WRM) return COPY_SKIP;
  if ((st & 0xF0) != (dt & 0xF0)) {
    MSG_message(gsv, MC_INFO, MN_PRTI_TYPE_MISMATCH, fname, info->path);
    return COPY_SKIP;
  }
  if (VDBF_num_entries(gsv, info->ddd, sfid) < 1) return COPY_SKIP;
  long size = VDBF_entry_size(gsv, info->ddd, sfid, 0);
  if (size < 0) return COPY_SKIP;
  int dkind = dt & 0xF;
  // This test must come before the read, as it keeps the value within `buf`: 1024 bytes pass, 1025
  // do not.
  if (size > kFieldCopyMax) {
    MSG_message(gsv, MC_INFO, MN_PRTI_FIELD_TOO_BIG, fname, info->path, int(size), kFieldCopyMax);
    return COPY_SKIP;
  }
  int width = VDBF_physical_width(gsv, pdd, dfid);
  if (dkind == VDB_FIX && width < size) {
    MSG_message(gsv, MC_INFO, MN_PRTI_FIELD_TOO_BIG, fname, info->path, int(size), width);
    return COPY_SKIP;
  }
  // The fault lies in the descriptor field's own kind, so no other partition could do better.
  if (dkind != VDB_FIX && dkind != VDB_VWD) {
    MSG_message(gsv, MC_INFO, MN_PRTI_FIELD_KIND, fname, info->path);
    return COPY_NEVER;
  }
  uint8_t buf[kFieldCopyMax];
  if (VDBF_read_entry(gsv, info->ddd, sfid, 0, buf, size) < 0 ||
      VDBF_write_entry(gsv, pdd, dfid, e, buf, size) < 0)
    return COPY_SKIP;
  return COPY_DONE;
}

}  // namespace

int PDD_write(_GsvRec* gsv, VDB* pdd, PartInfo* first, long revision) {
  PddFields f;
  if (pdd_fields(gsv, pdd, &f) < 0) return MSG_FAIL;
  int nf = VDB_num_fields(gsv, pdd);
  std::vector<uint8_t> fixed(size_t(nf > 0 ? nf : 0) + 1, 0);
  if (VDB_nomerge_mask(gsv, pdd, fixed.data()) < 0) return MSG_FAIL;
  // `fixed` marks the fields the copy loop must leave alone. The descriptor's own columns are
  // added to the mask so that a ddd field of the same name cannot overwrite them.
  for (int id : {f.name, f.path, f.numdocs, f.docidx, f.valid}) fixed[size_t(id)] = 1;
  if (f.revision >= 0) {
    fixed[size_t(f.revision)] = 1;
    if (VDBF_write_integer(gsv, pdd, f.revision, 0, revision) < 0) return MSG_FAIL;
  }
  // New partitions go after the last entry of the name field, and one `e` serves all the fields,
  // which keeps a partition's values in step. Removed partitions are blanked rather than taken
  // out, so earlier entry numbers hold.
  long e = VDBF_num_entries(gsv, pdd, f.name);
  if (e < 0) return MSG_FAIL;
  for (PartInfo* p = first; p; p = p->next, e++) {
    MSG_message(gsv, MC_PLAIN5, MN_PRTI_ENTRY, int(e), p->path, int(p->count));
    if (VDBF_write_string(gsv, pdd, f.name, e, p->name) < 0 ||
        VDBF_write_string(gsv, pdd, f.path, e, p->path) < 0 ||
        VDBF_write_integer(gsv, pdd, f.numdocs, e, p->count) < 0)
      return MSG_FAIL;
    if (p->keys) {
      if (PINFO_write_docidx(gsv, p, pdd, f.docidx, e) < 0) return MSG_FAIL;
    } else if (VDBF_blank_to_record(gsv, pdd, f.docidx, e) < 0) {
      return MSG_FAIL;
    }
    std::vector<uint8_t> valid(size_t(nf + 7) / 8, 0);
    for (int id = 0; id < nf; id++) {
      if (fixed[size_t(id)]) continue;
      CopyResult r = copy_part_field(gsv, pdd, id, e, p);
      // Each field has one bit, lowest first: field 10 sets bit 2 of byte 1. A clear bit tells
      // that nothing was copied for this partition.
      if (r == COPY_DONE) valid[size_t(id) / 8] |= uint8_t(1u << (id % 8));
      if (r == COPY_NEVER) fixed[size_t(id)] = 1;
    }
    // The bits are written last because they are known only once every field has been tried.
    if (VDBF_write_entry(gsv, pdd, f.valid, e, valid.data(), long(valid.size())) < 0)
      return MSG_FAIL;
  }
  return 0;
}
