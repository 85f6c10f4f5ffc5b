// Computed fields: document fields a session makes for itself, plain or
// bound to a query, their iteration, range writes and their free.
//
// The session's `fields` array holds one record per field it made; each
// record begins with the field's name (the handle the calls hand out), so
// the session's information call can list the names. Bound fields also
// keep their query tree until the field goes.
//
// Invariants: a record is in the array exactly while its field is bound;
// a failed call leaves no field bound and no record behind.
#include <cstring>
#include <new>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/chr.h"
#include "engine/index/dfld.h"
#include "engine/query/tpop.h"

namespace {

constexpr uint32_t kMaxRange = 1u << 24;  // the ids of one collection
constexpr int kBits = 1, kBytes = 8;
enum : int32_t { kKindBytes = ZEL_TF_BYTES, kModeBits = ZEL_TF_BITS, kModeBytes = ZEL_TF_BYTES };

// Allocated with new and kept as a bare pointer in the session's array. The handle a caller holds
// is the name string itself, so it stays valid only until the record is dropped.
struct FieldRec {
  char* name;  // first: the handle
  // 0 for a plain field; otherwise the record owns the tree and Drop deletes it.
  CrdTopHandle tree;
};

// Unbinds first, because the binding of a bound field still points at the tree that is deleted
// next. A null name skips the unbind, which Bind and ZelTFieldFree rely on. The record must
// already be out of the array, or the array must be going away too.
void Drop(_GsvRec* gsv, FieldRec* f) {
  if (f->name) DfldUnbind(gsv, f->name);
  if (f->tree) CRDbplus_delete(gsv, f->tree);
  ZelStrFree(gsv, f->name);
  delete f;
}

// Binds the field and records it in the session. 0 / -2 (nothing left).
int Bind(ZelSessionRec* s, const char* name, DfldBinding* b, CrdTopHandle tree, const char** out) {
  _GsvRec* gsv = s->engine->gsv;
  // A null or empty name gets a zeroed buffer of DFLD_ANON_NAME bytes. The name is taken from this
  // buffer after the bind, not from the argument.
  std::vector<char> buf(name && *name ? strlen(name) + 1 : size_t(DFLD_ANON_NAME), 0);
  if (name && *name) memcpy(buf.data(), name, buf.size());
  auto* f = new (std::nothrow) FieldRec{nullptr, 0};
  if (!f) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  if (DfldBind(gsv, buf.data(), b) != 0) {
    delete f;
    return MSG_FAIL;
  }
  f->name = ZelStrDup(gsv, buf.data());
  // Drop can unbind only by f->name, so when the copy of the name failed the field is unbound here
  // through the buffer instead.
  if (!f->name || ZelArrayAppendX(gsv, &s->fields, f) != 0) {
    if (!f->name) DfldUnbind(gsv, buf.data());
    Drop(gsv, f);
    return MSG_FAIL;
  }
  // Set only once nothing can fail any more. Until then the tree belongs to the caller, so a
  // failed Bind does not delete it and BoundWorker does.
  f->tree = tree;
  *out = f->name;
  return 0;
}

// Names match without regard to case; a null name finds nothing.
FieldRec* Find(ZelSessionRec* s, const char* name) {
  for (int i = 0; name && i < s->fields.count; i++) {
    auto* f = static_cast<FieldRec*>(s->fields.items[i]);
    if (strcasecmp(f->name, name) == 0) return f;
  }
  return nullptr;
}

int NewWorker(ZelSessionRec* s, const _ZelTFieldNewArg& a, const char** out) {
  _GsvRec* gsv = s->engine->gsv;
  DfldBinding b{};
  b.kind = DFLD_KIND_STORED;
  b.width = uint8_t(a.kind == kKindBytes ? kBytes : kBits);
  b.type = a.type;
  if (Bind(s, a.name, &b, 0, out) != 0) return MSG_FAIL;
  // The copy needs a bound field, so a failure here has to undo the finished Bind. ZelTFieldFree
  // also frees the string *out points to, hence the reset to null.
  if (a.copy && *a.copy && DfldCopy(gsv, a.copy, *out) != 0) {
    ZelTFieldFree(s, *out);
    *out = nullptr;
    return MSG_FAIL;
  }
  return 0;
}

// The query of a bound field: its text, or its terms mapped. 0 / -2.
int QueryOf(ZelSessionRec* s, const _ZelTFieldBoundNewArg& a, CrdTopHandle* tree) {
  _GsvRec* gsv = s->engine->gsv;
  ZelEngineRec* e = s->engine;
  auto* map = static_cast<VduCharMap*>(s->charmap);
  char* text = nullptr;
  _ZelQueryMapOut* mapped = nullptr;
  void* im = nullptr;
  int rc = 0;
  if (a.query) {
    // Both branches give an allocated string, so the one VduStrFree below fits either.
    text = map ? VduStrImport(gsv, map, a.query) : VduStrCpy(gsv, a.query);
    if (!text) rc = MSG_FAIL;
  } else if (ZelQueryMapAuxImport(e, s, a.map_count, a.map_terms, &im) != 0) {
    rc = MSG_FAIL;
  } else {
    _ZelQueryMapArg m{};
    ZelRecInit(&m);
    m.mode = ZEL_QMAP_PARSER;
    m.count = a.map_count;
    m.terms = zelQueryMapAuxTerms(im);
    m.flags = a.parser_flags;
    m.option = a.parser_option;
    rc = IZelQueryMap(e, s, &m, &mapped);
  }
  const char* q = text ? text : mapped ? mapped->text : nullptr;
  if (rc == 0) rc = ZelQParserParse(s, a.parser, q, tree, a.parser_flags, a.parser_option);
  if (rc == 0) rc = ZelQParserResolve(s, tree);
  if (rc == 0 && !*tree) rc = ZEL_ERR_FIELD;  // a blank query
  // Reached on success and failure alike. The parser reads q, which points into text or mapped, so
  // neither may be freed before the parse.
  VduStrFree(gsv, text);
  IZelQueryMapFree(e, mapped);
  ZelQueryMapAuxFree(e, im);
  return rc;
}

int BoundWorker(ZelSessionRec* s, const _ZelTFieldBoundNewArg& a, const char** out) {
  _GsvRec* gsv = s->engine->gsv;
  bool text = a.query != nullptr, terms = a.map_count != 0;
  // Exactly one source is accepted, text or terms. An empty but non-null query counts as text
  // here.
  if (!text && !terms) return ZEL_ERR_FIELD;
  if (text && terms) return ZEL_ERR_POINTER;
  if (terms && (!a.map_terms || a.map_count == ZEL_NONE)) return ZEL_ERR_POINTER;
  CrdTopHandle tree = 0;
  if (int rc = QueryOf(s, a, &tree)) return rc;
  // An explicit mode decides the width. Otherwise the tree's top operator does: a result width of
  // 8 gives a byte field, any other a one-bit field.
  int width = a.mode == kModeBits                       ? kBits
              : a.mode == kModeBytes                    ? kBytes
              : TpOp_evres(CRD_op(gsv, tree)) == kBytes ? kBytes
                                                        : kBits;
  DfldBinding b{};
  b.kind = DFLD_KIND_STORED;
  b.query = reinterpret_cast<void*>(uintptr_t(tree));
  b.width = uint8_t(width);
  b.type = a.type;
  if (Bind(s, a.name, &b, tree, out) != 0) {
    CRDbplus_delete(gsv, tree);
    return MSG_FAIL;
  }
  return 0;
}

// state[0] is the cursor of the current run and state[1] the offset inside it. The run is read
// again on each call, and state[0] moves on only after its last id. A run with first 10, length 3
// and value 5 gives ids 10, 11 and 12; the third call raises state[1] to 3, so it stores the new
// cursor and resets the offset to 0.
int IterWorker(_GsvRec* gsv, const char* field, _ZelTFieldIterateArg* a) {
  uint32_t first = 0, length = 0, value = 0;
  for (;;) {
    uint32_t cursor = a->state[0];
    int rc = DfldIter(gsv, field, &cursor, &first, &length, &value);
    if (rc == MSG_FAIL) return MSG_FAIL;
    // A cursor that did not move also counts as the end, otherwise the loop could spin on one run.
    // The stored 0xFFFFFFFF makes later calls report the end again without reading the field.
    if (rc < 0 || cursor == a->state[0]) {  // the end
      a->id = 0;
      a->value = 0;
      a->byte = 0;
      a->state[0] = 0xFFFFFFFFu;
      return 0;
    }
    // Runs of value 0 are skipped whole, so a returned value of 0 can only mean the end.
    if (value == 0 || a->state[1] >= length) {
      a->state[0] = cursor;
      a->state[1] = 0;
      continue;
    }
    a->id = first + a->state[1];
    a->value = intptr_t(value);
    a->byte = uint8_t(value);
    if (++a->state[1] >= length) {
      a->state[0] = cursor;
      a->state[1] = 0;
    }
    return 0;
  }
}

}  // namespace

int ZelTFieldNew(ZelSessionRec* s, const char** out, const _ZelTFieldNewArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_FIELD;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, arg ? sizeof *arg : 0)) return rc;  // none: defaults
  // Without an argument record the zeroed one asks for an unnamed field with nothing copied in.
  _ZelTFieldNewArg a{};
  if (arg) a = *arg;
  return ZelSysErrorX(s->engine, NewWorker(s, a, out));
}

int ZelTFieldBoundNew(ZelSessionRec* s, const char** out, const _ZelTFieldBoundNewArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_FIELD;
  *out = nullptr;
  if (!arg) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  return ZelSysErrorX(s->engine, BoundWorker(s, *arg, out));
}

int ZelTFieldIterate(ZelSessionRec* s, const char* field, _ZelTFieldIterateArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!arg) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  if (!field || !*field) return ZEL_ERR_FIELD;
  if (arg->state[0] == 0xFFFFFFFFu) {
    arg->id = 0;
    arg->value = 0;
    arg->byte = 0;
    return 0;
  }
  return ZelSysErrorX(s->engine, IterWorker(s->engine->gsv, field, arg));
}

int ZelTFieldWriteRange(ZelSessionRec* s, const char* field, const _ZelTFieldWriteRangeArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!arg) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  _GsvRec* gsv = s->engine->gsv;
  if (!field || !DfldByName(gsv, field, 1)) return ZelSysErrorX(s->engine, MSG_FAIL);
  // Checked before the vector below, which takes one byte per id, so at most 16,777,216 bytes.
  if (arg->count > kMaxRange) return ZEL_ERR_POINTER;
  if (arg->count == 0) return 0;
  // Only the low eight bits of the value are kept: 300 is written as 44.
  std::vector<uint8_t> values(arg->count, uint8_t(arg->value));
  int rc = DfldRngWrInt(gsv, field, arg->first, arg->count, values.data(), kBytes);
  return ZelSysErrorX(s->engine, rc < 0 ? MSG_FAIL : 0);
}

int ZelTFieldFree(ZelSessionRec* s, const char* field) {
  ZelCallScope scope(ZelEngineOf(s));
  if (int rc = ZelGuard(s)) return rc;
  FieldRec* f = Find(s, field);
  if (!f) return ZEL_ERR_NOTOWNED;
  _GsvRec* gsv = s->engine->gsv;
  // Taken out of the array before anything is freed, so the array never holds a dead record.
  ZelArrayDeleteX(gsv, &s->fields, f);
  // Unbound here rather than in Drop, which discards the result. The name is then cleared so that
  // Drop does not unbind twice. Even if the unbind fails the record is gone, and the caller gets
  // the error.
  int rc = DfldUnbind(gsv, f->name) < 0 ? MSG_FAIL : 0;
  ZelStrFree(gsv, f->name);
  f->name = nullptr;
  Drop(gsv, f);
  return ZelSysErrorX(s->engine, rc);
}

void zelTFieldFreeAll(ZelSessionRec* s) {
  _GsvRec* gsv = s->engine->gsv;
  // Drop leaves the array alone, so the indexes hold during the loop; the array itself goes last.
  // Unbind failures are not reported.
  for (int i = 0; i < s->fields.count; i++) Drop(gsv, static_cast<FieldRec*>(s->fields.items[i]));
  ZelArrayFree(gsv, &s->fields);
}
