// Output records of the gateway drivers (texts, text arrays, read, find,
// browse and table-info records). Every driver makes them in the session's
// heap 0 and frees them through these functions, so that a record is made
// and freed one way whichever driver answered.
#ifndef ZEL_API_ZELVGWOUT_H
#define ZEL_API_ZELVGWOUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/api/zelvgw.h"
#include "engine/base/kernel/msg.h"

// A copy of `n` bytes of `text` with a closing NUL; nullptr when memory fails.
char* VgwOutDup(_GsvRec* gsv, const char* text, size_t n);
inline char* VgwOutDup(_GsvRec* gsv, const char* text) {
  return VgwOutDup(gsv, text, std::char_traits<char>::length(text));
}
inline char* VgwOutDup(_GsvRec* gsv, const std::string& text) {
  return VgwOutDup(gsv, text.data(), text.size());
}

// An array of `n` text pointers, all null; nullptr for none or when memory fails.
char** VgwOutStrings(_GsvRec* gsv, size_t n);
// Frees the first `n` texts of `v` (null ones are skipped) and the array.
void VgwOutFreeStrings(_GsvRec* gsv, char** v, size_t n);

void VgwOutFreeRead(_GsvRec* gsv, _VgwReadOut* r);
void VgwOutFreeFind(_GsvRec* gsv, _VgwFindOut* r);
// An empty browse record (all fields zero), or nullptr when memory fails.
_VgwBrowseOut* VgwOutBrowseNew(_GsvRec* gsv);
// A browse record whose entries are each a text of their own.
void VgwOutFreeBrowse(_GsvRec* gsv, _VgwBrowseOut* r);

// The table-info answer: the columns when `a` asks for them, else none.
int VgwOutTableInfo(_GsvRec* gsv, const _VgwTableInfoArg* a, int ncols,
                    const VgwColumn* const* cols, intptr_t out);
int VgwOutFreeTableInfo(_GsvRec* gsv, intptr_t info);

// The read answer: `nkeys` rows of `ncols` texts, each row filled by
// fill(row, its texts) (false: failure; a text left null reads empty).
// Stores the record in `out` and returns 0, or frees what it made and
// returns MSG_FAIL.
template <class FillRow>
int VgwOutRead(_GsvRec* gsv, uint16_t nkeys, int ncols, FillRow fill, intptr_t out) {
  auto* r = static_cast<_VgwReadOut*>(ZelOutAllocX(gsv, sizeof(_VgwReadOut)));
  if (!r) return MSG_FAIL;
  r->nrows = nkeys;
  r->ncols = uint16_t(ncols);
  size_t n = size_t(nkeys) * size_t(ncols);
  r->values = VgwOutStrings(gsv, n);
  bool ok = !n || r->values;
  for (int row = 0; ok && row < nkeys; row++) ok = fill(row, r->values + size_t(row) * ncols);
  if (!ok) {
    VgwOutFreeRead(gsv, r);
    return MSG_FAIL;
  }
  *reinterpret_cast<_VgwReadOut**>(out) = r;
  return 0;
}

// An empty find record, or nullptr when memory fails.
_VgwFindOut* VgwOutFindNew(_GsvRec* gsv);

// The find answer: `total` found, the first `take` names (name(i) for i below
// take) copied into an array grown in steps of `grow`. Stores the record in
// `out` and returns 0, or frees what it made and returns MSG_FAIL.
template <class NameAt>
int VgwOutFind(_GsvRec* gsv, int32_t total, size_t take, size_t grow, NameAt name, intptr_t out) {
  _VgwFindOut* r = VgwOutFindNew(gsv);
  if (!r) return MSG_FAIL;
  r->total = total;
  r->names = VgwOutStrings(gsv, (take + grow - 1) / grow * grow);
  bool ok = !take || r->names;
  for (size_t i = 0; ok && i < take; i++) {
    ok = (r->names[i] = VgwOutDup(gsv, name(i))) != nullptr;
    r->count = int32_t(i + 1);
  }
  if (!ok) {
    VgwOutFreeFind(gsv, r);
    return MSG_FAIL;
  }
  *reinterpret_cast<_VgwFindOut**>(out) = r;
  return 0;
}

#endif
