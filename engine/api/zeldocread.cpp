// Batch reading of document fields: ZelDocReadBatch reads the printable
// values of a set of fields for a page of a search's result list, or for
// given document ids, in one call.
//
// Output: a documents x fields table of strings, row by row in the order
// the documents were asked for. Documents are visited in ascending id
// order (so partitions are read in order) and each row is written at its
// requested place. Every string and the table itself live on the output's
// own heap ("ZelDocReadBatch"); the free call destroys that heap.
//
// Pseudo fields: "_ZelDocId" prints the session document id ("%ld");
// "_ZelDosType" is a three-letter type word (see DosType). The standard
// field names of the catalogue (FIELD_translate) read, in a batch over a
// search, from its result list: "SCORE" the entry's score (0..100) as
// weight text ("085"), "VALUE" the same score as "%ld"; and "DOCNUM" the
// document's place "<partition number:index in the partition>". Names
// compare without case. A field a document does not have reads as the
// empty string.
//
// Limits: documents x fields is computed in 64 bits and may not exceed
// 65536 (-27), so a huge count cannot wrap into a small table.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/storage/vdb.h"
#include "engine/base/memory/heap.h"
#include "engine/index/chr.h"
#include "engine/index/dlst.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/rsl.h"

namespace {

constexpr uint64_t kMaxValues = 65536;
constexpr int kDefaultValueSize = 132;
constexpr char kDocIdField[] = "_ZelDocId";
constexpr char kDosTypeField[] = "_ZelDosType";
constexpr char kKeyField[] = "ZelVgwKey";
constexpr char kNotesField[] = "_NOTES_DBNAME";
constexpr char kFileField[] = "DOC_FN";
constexpr char kNotesType[] = "NV3";
constexpr int kTypeLen = 3;

enum FieldKind { kOrdinary, kDocId, kDosType, kScore, kValue, kDocNum };
// The catalogue's standard fields (FIELD_translate numbers).
enum : int { kStdScore = 0, kStdValue = 1, kStdDocNum = 2 };

// The documents a batch reads, in request order, and their result-list
// nodes.
int DocsOfSearch(ZelSearchObj* q, int32_t first, int32_t count, std::vector<uint32_t>* ids,
                 std::vector<uint32_t>* nodes) {
  if (!q->list) return ZEL_ERR_HANDLE;
  uint32_t root = q->list->GetRoot();
  for (int64_t i = 0; i < count; i++) {
    uint32_t node = 0, doc = 0;
    if (first + i < 0 || q->list->NthChild(root, uint32_t(first + i) + 1, &node) != 0 ||
        q->list->Leaf(node, &doc) != 0)
      break;
    ids->push_back(doc);
    nodes->push_back(node);
  }
  return 0;
}

// The first three characters of the extension of `field`'s value; false
// when the document has no such value.
bool ExtOf(_GsvRec* gsv, Dlst* list, uint32_t id, const char* field, char* out) {
  char buf[512];
  if (!list || DlstEntRdPrn(gsv, list, int32_t(id), field, buf, sizeof buf, 0) < 0 || !buf[0])
    return false;
  const char* slash = strrchr(buf, '/');
  const char* dot = strrchr(buf, '.');
  out[0] = 0;
  if (dot && (!slash || dot > slash)) snprintf(out, kTypeLen + 1, "%s", dot + 1);
  return true;
}

// "_ZelDosType": the key's extension, "NV3" for a notes document, else
// the file name's extension, else empty (kTypeLen + 1 bytes at `out`).
void DosType(_GsvRec* gsv, Dlst* list, uint32_t id, char* out) {
  char buf[64];
  if (ExtOf(gsv, list, id, kKeyField, out)) return;
  if (list && DlstEntRdPrn(gsv, list, int32_t(id), kNotesField, buf, sizeof buf, 0) >= 0 &&
      buf[0]) {
    strcpy(out, kNotesType);
    return;
  }
  if (!ExtOf(gsv, list, id, kFileField, out)) out[0] = 0;
}

struct Batch {
  _GsvRec* gsv;
  ZelSessionRec* s;
  Dlst* list;
  VduCharMap* map;
  Heap* heap;
  std::vector<char> buf;
  ZelSearchObj* search = nullptr;  // a batch over a result list
  std::vector<uint32_t> nodes;     // ... the rows' nodes in it
};

// "DOCNUM": "<partition number:index>"; empty when the id has no place.
void DocNum(Batch& b, uint32_t id, char* out, size_t size) {
  void* part = nullptr;
  int32_t index = 0;
  out[0] = 0;
  if (b.list && DlstEntGetPart(b.gsv, b.list, int32_t(id), &part, &index) >= 0 && part)
    snprintf(out, size, "<%d:%d>", int(static_cast<Partition*>(part)->pnum), int(index));
}

// One value of row `row`, exported into the session's characters on the
// output heap.
char* Value(Batch& b, size_t row, uint32_t id, const char* field, FieldKind kind) {
  char* v = b.buf.data();
  char weight[8];
  int score = kind == kScore || kind == kValue ? zelSearchScore(b.search, b.nodes[row]) : 0;
  if (kind == kDocId)
    snprintf(v, b.buf.size(), "%ld", long(id));
  else if (kind == kDosType) {
    char type[kTypeLen + 1] = "";
    DosType(b.gsv, b.list, id, type);
    snprintf(v, b.buf.size(), "%s", type);  // cut to the value buffer, as any value
  } else if (kind == kScore)
    snprintf(v, b.buf.size(), "%s", CRD_weight_to_string(score, weight));
  else if (kind == kValue)
    snprintf(v, b.buf.size(), "%ld", long(score));
  else if (kind == kDocNum)
    DocNum(b, id, v, b.buf.size());
  else if (!b.list || DlstEntRdPrn(b.gsv, b.list, int32_t(id), field, v, int(b.buf.size()), 0) < 0)
    v[0] = 0;
  ZelSysRecordError(b.gsv, 0);  // a missing value is no error of the batch
  int need = b.map ? VduStrNExport(b.gsv, b.map, nullptr, v, 0) : int(strlen(v)) + 1;
  if (need < 1) need = 1;
  auto* out = static_cast<char*>(HEAP_alloc_huge(b.gsv, b.heap, size_t(need), HEAP_NOCOLOUR));
  if (!out) return nullptr;
  if (b.map)
    VduStrNExport(b.gsv, b.map, out, v, need);
  else
    memcpy(out, v, size_t(need));
  return out;
}

// What a field name reads: a pseudo field or an ordinary field.
FieldKind KindOf(const Batch& b, const char* n) {
  if (!strcmp(n, kDocIdField)) return kDocId;
  if (!strcmp(n, kDosTypeField)) return kDosType;
  if (!strcasecmp(n, FIELD_translate(b.gsv, kStdDocNum))) return kDocNum;
  if (!b.search) return kOrdinary;
  if (!strcasecmp(n, FIELD_translate(b.gsv, kStdScore))) return kScore;
  if (!strcasecmp(n, FIELD_translate(b.gsv, kStdValue))) return kValue;
  return kOrdinary;
}

int Fill(Batch& b, _ZelDocReadBatchOut* o, const std::vector<uint32_t>& ids,
         const char* const* fields, int nfields) {
  std::vector<FieldKind> kinds(size_t(nfields), kOrdinary);
  for (int f = 0; f < nfields; f++) kinds[size_t(f)] = KindOf(b, fields[f] ? fields[f] : "");
  std::vector<size_t> order(ids.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return ids[x] < ids[y]; });
  for (size_t row : order)
    for (int f = 0; f < nfields; f++) {
      char* v = Value(b, row, ids[row], fields[f] ? fields[f] : "", kinds[size_t(f)]);
      if (!v) return MSG_FAIL;
      o->values[row * size_t(nfields) + size_t(f)] = v;
    }
  return 0;
}

void FreeBatch(_GsvRec* gsv, _ZelDocReadBatchOut* o) {
  if (!o) return;
  if (o->heap) HEAP_destroy(gsv, o->heap);
  ZelOutFreeX(gsv, o);
}

int IZelDocReadBatch(ZelSessionRec* s, const _ZelDocReadBatchArg& a, _ZelDocReadBatchOut** out) {
  _GsvRec* gsv = s->engine->gsv;
  VdbMapReads mapped(gsv);  // the fields read as a search reads its partitions
  if (!a.fields || a.nfields == 0) return ZEL_ERR_FIELD;
  if (a.search && a.ids) return ZEL_ERR_POINTER;
  std::vector<uint32_t> ids, nodes;
  if (a.search) {
    if (!ZelHandleOk(a.search) || a.search->session != s) return ZEL_ERR_HANDLE;
    if (a.count < 0 || uint64_t(a.count) * a.nfields > kMaxValues) return ZEL_ERR_TOOMANY;
    if (int rc = DocsOfSearch(static_cast<ZelSearchObj*>(a.search), a.first, a.count, &ids, &nodes))
      return rc;
  } else {
    if (!a.ids) return ZEL_ERR_FIELD;
    if (a.nids <= 0) return ZEL_ERR_POINTER;
    if (uint64_t(a.nids) * a.nfields > kMaxValues) return ZEL_ERR_TOOMANY;
    ids.assign(a.ids, a.ids + a.nids);
    for (uint32_t id : ids)
      if (!zelSessionMaySee(s, id)) return ZEL_ERR_NOTFOUND;
  }
  auto* o = static_cast<_ZelDocReadBatchOut*>(ZelOutAllocX(gsv, sizeof(_ZelDocReadBatchOut)));
  if (!o) return MSG_FAIL;
  o->session = s;
  o->ndocs = int32_t(ids.size());
  o->nfields = a.nfields;
  Batch b{
      gsv,     s,  static_cast<Dlst*>(s->engine->dlst_srvkey), static_cast<VduCharMap*>(s->charmap),
      nullptr, {}, static_cast<ZelSearchObj*>(a.search),       std::move(nodes)};
  b.buf.resize(a.value_size ? a.value_size : kDefaultValueSize);
  size_t cells = ids.size() * a.nfields;
  int rc = (o->heap = b.heap = HEAP_create(gsv, 4, 16, "ZelDocReadBatch")) ? 0 : MSG_FAIL;
  if (rc == 0 && cells) {
    o->values =
        static_cast<char**>(HEAP_alloc_huge(gsv, b.heap, sizeof(char*) * cells, HEAP_NOCOLOUR));
    rc = o->values ? Fill(b, o, ids, a.fields, a.nfields) : MSG_FAIL;
  }
  if (rc != 0) {
    FreeBatch(gsv, o);
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return MSG_FAIL;
  }
  *out = o;
  return 0;
}

}  // namespace

int ZelDocReadBatch(ZelSessionRec* s, const _ZelDocReadBatchArg* arg, _ZelDocReadBatchOut** out) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, offsetof(_ZelDocReadBatchArg, value_size))) return rc;
  _ZelDocReadBatchArg a{};
  memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  return ZelSysErrorX(s->engine, IZelDocReadBatch(s, a, out));
}

int ZelDocReadBatchFree(_ZelDocReadBatchOut* o) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (!o || !ZelRecordOk(o, sizeof *o)) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(o->session)) return rc;
  FreeBatch(o->session->engine->gsv, o);
  return 0;
}
