// dlstsrv.cpp - list-server functions over a document's partition data
// ("ddd"): which fields an entry shows, and the two audit fields.
//
// Shown fields: name not empty, not beginning with "_", no "_" as the
// third-last character of a name of three or more characters, and a value
// for this document (more entries than its index); last field id first.
// A "ResultKey" entry lists the pseudo field VALUE first. The array and
// its names are one block from FwHeapAlloc: the caller frees the array.
//
// "_DISSEMINEE" (one entry per document, text ending in a NUL): each
// delivery appends "<user<" (when there is a user), "+second+" (when
// given), ">word" per word of the name list (commas count as blanks; at
// most 32 words), ">" after the last word, and a newline; the NUL the old
// entry ended in becomes a blank. An entry stays below 16385 bytes.
//
// "_READLIST" (text): a blank and the user's name are appended when the
// name is not yet there as a whole blank-separated word ("ann" is not
// found in "joanne"); entries of 16384 bytes or more count as holding it.
//
// Both audit writes are committed at once, so a reader of the partition
// and a later close see them.
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/config/pref.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/dlst.h"
#include "engine/index/fwbuf.h"
#include "engine/storage/vdb.h"

namespace {

const char kDisseminee[] = "_DISSEMINEE";
const char kReadList[] = "_READLIST";
const long kEntryLimit = 16385;  // bytes of an audit entry, NUL included
const int kNameWords = 32;

bool Shown(const char* name) {
  size_t n = name ? strlen(name) : 0;
  if (!n || name[0] == '_') return false;
  return n < 3 || name[n - 3] != '_';
}

// The entry's text (without its final NUL) into *out. 0 / -2.
int ReadText(_GsvRec* gsv, VDB* ddd, int fid, long index, std::string* out) {
  out->clear();
  if (index >= VDBF_num_entries(gsv, ddd, fid)) return 0;
  void* raw = nullptr;
  long len = 0;
  if (VDBF_read_alloc(gsv, ddd, fid, index, &raw, &len) < 0) return MSG_FAIL;
  if (raw && len > 0) out->assign(static_cast<const char*>(raw), size_t(len));
  VDBF_read_free(gsv, &raw);
  return 0;
}

const char* UserOr(_GsvRec* gsv, const char* user, bool carda) {
  if (user && *user) return user;
  const char* u = PREF_get_value_string(gsv, "USER");
  if ((!u || !*u) && carda) u = PREF_get_value_string(gsv, "CARDA");
  return u && *u ? u : nullptr;
}

}  // namespace

int DlstSrvAvailableFields(_GsvRec* gsv, Dlst* list, int32_t key, char*** names, int* count) {
  *names = nullptr;
  *count = 0;
  VDB* ddd = nullptr;
  int32_t index = 0;
  if (DlstEntGetDDD(gsv, list, key, &ddd, &index) < 0) return MSG_FAIL;
  std::vector<const char*> found;
  if (DlstGetType(gsv, list) == DLST_T_RESULT) found.push_back(MSG_text(gsv, MN_FIELD_1));
  for (int fid = VDB_num_fields(gsv, ddd) - 1; fid >= 0; fid--) {
    const char* n = VDBF_name(gsv, ddd, fid);
    if (Shown(n) && VDBF_num_entries(gsv, ddd, fid) > index) found.push_back(n);
  }
  size_t bytes = sizeof(char*) * (found.size() + 1);
  for (const char* n : found) bytes += strlen(n ? n : "") + 1;
  auto* block = static_cast<char**>(FwHeapAlloc(gsv, bytes));
  if (!block) return MSG_FAIL;
  char* text = reinterpret_cast<char*>(block + found.size() + 1);
  for (size_t i = 0; i < found.size(); i++) {
    block[i] = text;
    size_t n = strlen(found[i] ? found[i] : "") + 1;
    memcpy(text, found[i] ? found[i] : "", n);
    text += n;
  }
  block[found.size()] = nullptr;
  *names = block;
  *count = int(found.size());
  return 0;
}

std::string DlstSrvDissemineeRecord(const char* user, const char* second, const char* names) {
  std::string rec;
  if (user && *user) rec += std::string("<") + user + "<";
  if (second && *second) rec += std::string("+") + second + "+";
  std::string list = names ? names : "";
  for (char& ch : list)
    if (ch == ',') ch = ' ';
  int words = 0;
  for (size_t at = 0; words < kNameWords;) {
    at = list.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    size_t end = list.find_first_of(" \t", at);
    rec += ">" + list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    words++;
    at = end;
    if (at == std::string::npos) break;
  }
  if (words) rec += ">";
  return rec + "\n";
}

int DlstSrvAppDisseminee(_GsvRec* gsv, Dlst* list, int32_t key, const char* user,
                         const char* second, const char* names) {
  VDB* ddd = nullptr;
  int32_t index = 0;
  int fid = -1;
  std::string old;
  if (DlstEntGetDDD(gsv, list, key, &ddd, &index) < 0 ||
      (fid = VDBN_id_quiet(gsv, ddd, kDisseminee)) < 0 || ReadText(gsv, ddd, fid, index, &old) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DLST_DISSEMINEE, long(key));
  std::string rec = DlstSrvDissemineeRecord(UserOr(gsv, user, true), second, names);
  if (!old.empty() && old.back() == '\0') old.back() = ' ';
  std::string entry = old + rec;
  entry.push_back('\0');
  if (long(entry.size()) >= kEntryLimit) {
    MSG_message(gsv, MC_ERROR, MN_DLST_DISSEMINEE_FULL, long(key), kEntryLimit - 1);
    return MSG_message(gsv, MC_ERROR, MN_DLST_DISSEMINEE, long(key));
  }
  if (VDBF_blank_to_record(gsv, ddd, fid, index) < 0 ||
      VDBF_write_entry(gsv, ddd, fid, index, entry.data(), long(entry.size())) < 0 ||
      VDB_commit(gsv, ddd, VCT_SYNC_COMMIT) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DLST_DISSEMINEE, long(key));
  return 0;
}

bool DlstSrvReadlistHas(const std::string& entry, const char* user) {
  if (long(entry.size()) >= kEntryLimit - 1) return true;
  size_t n = strlen(user);
  for (size_t at = 0; (at = entry.find(user, at)) != std::string::npos; at++) {
    bool starts = at == 0 || entry[at - 1] == ' ';
    bool ends = at + n == entry.size() || entry[at + n] == ' ' || entry[at + n] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

int DlstSrvAppReadlist(_GsvRec* gsv, Dlst* list, int32_t key, const char* user, const char* field) {
  user = UserOr(gsv, user, false);
  if (!user) return 0;
  VDB* ddd = nullptr;
  int32_t index = 0;
  if (DlstEntGetDDD(gsv, list, key, &ddd, &index) < 0) return MSG_FAIL;
  int fid = VDBN_id_quiet(gsv, ddd, field && *field ? field : kReadList);
  if (fid < 0) return 0;
  std::string entry;
  if (ReadText(gsv, ddd, fid, index, &entry) < 0) return MSG_FAIL;
  while (!entry.empty() && entry.back() == '\0') entry.pop_back();
  if (DlstSrvReadlistHas(entry, user)) return 0;
  entry += std::string(" ") + user;
  unsigned old = MsgClassPushMask(gsv, 2);
  int rc = VDBF_blank_to_record(gsv, ddd, fid, index) < 0 ||
                   VDBF_write_string(gsv, ddd, fid, index, entry.c_str()) < 0 ||
                   VDB_commit(gsv, ddd, VCT_SYNC_COMMIT) < 0
               ? MSG_FAIL
               : 0;
  MsgClassPushMask(gsv, old);
  return rc;
}
