// dfld.cpp - the document-field package of a session (see dfld.h): the
// table of named fields, the anonymous slots, binding and reference
// counts, one-document access in the document-list modes, range reads and
// writes, export, the security field and the field service.
//
// Layout: named fields sit in a table whose positions never move (a freed
// position is left empty), found by name through a hash map; anonymous
// fields sit in slot order (slot 0 unused). Loops walk positions, so a
// cursor stays valid while fields are unbound behind it.
//
// Value forms: a bit store reads as a bit array (bit i of byte i / 8, from
// the range's first document); a byte store as one byte per document. A set
// bit read as a byte is 100; a byte read as a bit is set when non-zero.
#include "engine/index/dfld.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/dim.h"
#include "engine/index/dlst.h"
#include "engine/index/part.h"

namespace {

// One per session, kept in the kernel record's state slot. It owns the fields in both tables:
// byName holds extra pointers to fields in named, so an entry must leave both together.
struct DfldPkg {
  std::unordered_map<std::string, Dfld*> byName;
  std::vector<Dfld*> named;                             // positions never move
  // Sized for the highest slot plus one, so a slot number from 1 to DFLD_ANON_MAX indexes it
  // directly.
  std::vector<Dfld*> anon{DFLD_ANON_MAX + 1, nullptr};  // by slot
  std::string security;                                 // default security field
  // Every slot from 1 up to just below this one is taken. Freeing a lower slot must pull the hint
  // back, or that slot would not be found again.
  int freeHint = 1;                                     // no free slot below it
};

// The slot number is shared by all sessions and stays -1 until DFLD_register runs, which must come
// before a session uses the package.
int g_slot = -1;
// The evaluator's callbacks, also shared by all sessions. The table or a single callback may be
// null, so each use tests for it first.
const DfldEvalOps* g_ops = nullptr;

DfldPkg* pkg_of(_GsvRec* gsv) { return static_cast<DfldPkg*>(UTL_state(gsv, g_slot)); }

int PkgStart(_GsvRec* gsv, const UtlInitOptions*) { return dfldPkgInit(gsv); }
void PkgStop(_GsvRec* gsv) { DfldPkgDestroy(gsv); }

int internal(_GsvRec* gsv, const char* what) {
  MSG_message(gsv, MC_ERROR, MN_DFLD_INTERNAL, what);
  return MSG_FAIL;
}

// Rounds up to whole bytes: 8 documents take 1 byte, 9 take 2.
uint32_t bit_len(uint32_t docs) { return (docs + 7) / 8; }
// The lowest bit of a byte comes first: i = 10 reads bit 2 of byte 1.
int bit_at(const unsigned char* v, uint32_t i) { return (v[i >> 3] >> (i & 7)) & 1; }

// Bits to bytes (0 / 100) or bytes to bits (set when non-zero).
void widen(const unsigned char* bits, unsigned char* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) bytes[i] = bit_at(bits, i) ? DFLD_SCORE_SET : 0;
}
void narrow(const unsigned char* bytes, unsigned char* bits, uint32_t n) {
  // The loop only sets bits, so old contents must be cleared first, including the unused bits of
  // the last byte.
  std::memset(bits, 0, bit_len(n));
  for (uint32_t i = 0; i < n; i++)
    if (bytes[i]) bits[i >> 3] |= (unsigned char)(1u << (i & 7));
}

// The form the field's program is evaluated in, chosen by width alone. It can differ from
// store_form: a default-kind field of width 8 evaluates to bytes but has a bit store, and
// write_range converts between them.
int form_of(const Dfld* f) { return f->width == 1 ? DFLD_FORM_BITS : DFLD_FORM_BYTES; }
int store_form(const Dfld* f) {
  return f->store && TdimKind(f->store) == TDIM_BITS ? DFLD_FORM_BITS : DFLD_FORM_BYTES;
}
// Bytes a buffer needs for n documents: for 20 documents, 3 as bits and 20 as bytes.
uint32_t form_len(int form, uint32_t n) { return form == DFLD_FORM_BITS ? bit_len(n) : n; }

// Releases the record and what it owns without touching the tables, so a linked field must go
// through unlink first. It also takes half-built records, since the program and store are tested
// and free accepts a null name.
void free_field(_GsvRec* gsv, Dfld* f) {
  if (f->program && g_ops && g_ops->unbind) g_ops->unbind(gsv, f->program);
  if (f->store) TdimDestroy(gsv, f->store);
  std::free(f->name);
  delete f;
}

// Takes the field out of its table (its position or slot stays empty).
void unlink(DfldPkg* p, Dfld* f) {
  // Slot 0 is never handed out, so a non-zero slot marks an anonymous field. Such a field has no
  // byName entry and no position in named.
  if (f->slot) {
    p->anon[f->slot] = nullptr;
    if (f->slot < p->freeHint) p->freeHint = f->slot;
    return;
  }
  // The map is keyed by the field's name, so this has to happen before free_field releases that
  // name.
  p->byName.erase(f->name);
  // Later fields keep their index because the position is only emptied. Empty positions are then
  // trimmed from the end alone, which moves no live field.
  p->named[f->index] = nullptr;
  while (!p->named.empty() && !p->named.back()) p->named.pop_back();
}

int lowest_free_slot(DfldPkg* p) {
  while (p->freeHint <= DFLD_ANON_MAX && p->anon[p->freeHint]) p->freeHint++;
  // Gives DFLD_ANON_MAX + 1 when every slot is taken, which the caller must test. The slot is not
  // claimed here; that happens once the field is stored in anon.
  return p->freeHint;
}

// Makes the field record with its name, store and program; null after a
// message.
Dfld* make_field(_GsvRec* gsv, const char* name, const DfldBinding* b) {
  Dfld* f = new (std::nothrow) Dfld{};
  // If the allocation fails the name is not copied, and deleting a null pointer does nothing, so
  // one branch serves both failures.
  if (!f || !(f->name = strdup(name))) {
    delete f;
    MSG_message(gsv, MC_ERROR, MN_DFLD_NOMEM, name);
    return nullptr;
  }
  f->refs = 1;
  f->kind = (uint8_t)b->kind;
  // A width of 0 in the binding means a one-bit field.
  f->width = b->width ? b->width : 1;
  f->type = b->type;
  f->tracked = b->tracked;
  f->defaultByte = b->defaultByte;
  f->userWord = b->userWord;
  // A default-kind field gets a bit store whatever its width; the other stored fields get one only
  // at width 1.
  int dim = b->kind == DFLD_KIND_DEFAULT || f->width == 1 ? TDIM_BITS : TDIM_BYTES;
  // An evaluated field has no store, so its values come from its program and writes to it are
  // refused.
  if (b->kind != DFLD_KIND_EVAL && TdimCreate(gsv, &f->store, dim) < 0) {
    MSG_message(gsv, MC_ERROR, MN_DFLD_NOMEM, name);
    free_field(gsv, f);
    return nullptr;
  }
  if (b->program) {
    // The field takes over the ready program and free_field will unbind it. This comes after the
    // store is made, so an earlier failure leaves the program with the caller.
    f->program = b->program;
  } else if (b->query) {
    if (!g_ops || !g_ops->bind) {
      MSG_message(gsv, MC_ERROR, MN_DFLD_NO_EVAL, name);
      free_field(gsv, f);
      return nullptr;
    }
    if (g_ops->bind(gsv, b->query, b->compileArg, &f->program) < 0) {
      // Whatever a failed bind left here must not reach free_field, which would unbind it as a
      // finished program.
      f->program = nullptr;
      free_field(gsv, f);
      return nullptr;
    }
  }
  return f;
}

Dfld* find(_GsvRec* gsv, const char* name) { return DfldByName(gsv, name, 1); }

}  // namespace

// ================================================================ package

void DfldSetEvalOps(const DfldEvalOps* ops) { g_ops = ops; }

void DFLD_register() {
  g_slot = UTL_state_slot("docfields");
  // The start and stop functions tie the package to the session's life: PkgStart makes the tables
  // and PkgStop frees every field left in them.
  UTL_register_package(UTL_PKG_UPPER, "docfields", PkgStart, PkgStop);
}

int dfldPkgInit(_GsvRec* gsv) {
  // Repeated calls do nothing, so DfldBind and the security functions can call this whether or not
  // the package has started.
  if (pkg_of(gsv)) return 0;
  DfldPkg* p = new (std::nothrow) DfldPkg;
  if (!p) return internal(gsv, "DlfdInit");
  UTL_set_state(gsv, g_slot, p);
  return 0;
}

void DfldPkgDestroy(_GsvRec* gsv) {
  DfldPkg* p = pkg_of(gsv);
  if (!p) return;
  // Reference counts are ignored here: every field goes, however many attachments remain. The
  // evaluator's callbacks must still be set, or the programs are not unbound.
  for (Dfld* f : p->named)
    if (f) free_field(gsv, f);
  for (Dfld* f : p->anon)
    if (f) free_field(gsv, f);
  delete p;
  // Clearing the state makes a second call return early and makes later lookups find no package
  // instead of a freed one.
  UTL_set_state(gsv, g_slot, nullptr);
}

// ================================================================ binding

int DfldBind(_GsvRec* gsv, char* name, const DfldBinding* b) {
  // An empty name asks for an anonymous field, and its generated name is written back into the
  // caller's buffer, which must hold DFLD_ANON_NAME bytes. Any other name must begin with "$" and
  // not be bound yet. The new field starts with one reference.
  if (!b || b->kind < DFLD_KIND_STORED || b->kind > DFLD_KIND_EVAL)
    return internal(gsv, "DfldBind kind");
  if (dfldPkgInit(gsv) < 0) return MSG_FAIL;
  DfldPkg* p = pkg_of(gsv);
  bool anon = !name[0];
  int slot = 0;
  if (anon) {
    slot = lowest_free_slot(p);
    if (slot > DFLD_ANON_MAX)
      return MSG_message(gsv, MC_ERROR, MN_DFLD_NO_SLOT, DFLD_ANON_MAX), MSG_FAIL;
    // Slot 7 becomes "#0007", the form DfldByName turns back into a slot number.
    std::snprintf(name, DFLD_ANON_NAME, "#%4.4u", (unsigned)slot % 10000u);
  } else if (name[0] != '$') {
    return MSG_message(gsv, MC_ERROR, MN_DFLD_NAME, name), MSG_FAIL;
  } else if (p->byName.count(name)) {
    return MSG_message(gsv, MC_ERROR, MN_DFLD_BOUND, name), MSG_FAIL;
  }
  Dfld* f = make_field(gsv, name, b);
  if (!f) {
    // Puts back the empty name, so the caller does not keep the name of a field that was never
    // made.
    if (anon) name[0] = 0;
    return MSG_FAIL;
  }
  if (anon) {
    f->slot = slot;
    p->anon[slot] = f;
    return 0;
  }
  try {
    // The index must be the position push_back is about to fill, because unlink empties named by
    // it.
    f->index = (long)p->named.size();
    p->named.push_back(f);
    p->byName.emplace(f->name, f);
  } catch (const std::bad_alloc&) {
    // If push_back itself failed, the last entry is another field or there is none; only when the
    // map insertion failed is it f, which must come off again.
    if (!p->named.empty() && p->named.back() == f) p->named.pop_back();
    f->program = b->program ? nullptr : f->program;  // a ready program stays the caller's
    free_field(gsv, f);
    return MSG_message(gsv, MC_ERROR, MN_DFLD_NOMEM, name), MSG_FAIL;
  }
  return 0;
}

int DfldAttach(_GsvRec* gsv, const char* name) {
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  // Each attach needs its own DfldUnbind; the field goes when the count reaches zero.
  f->refs++;
  return 0;
}

int DfldUnbind(_GsvRec* gsv, const char* name) {
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  if (--f->refs > 0) return 0;
  DfldPkg* p = pkg_of(gsv);
  // The default security field is remembered by name, so it is forgotten with the field; otherwise
  // DfldInitSecurity would try to attach a name that no longer exists.
  if (p->security == f->name) p->security.clear();
  unlink(p, f);
  free_field(gsv, f);
  return 0;
}

// The first character picks the table: "#" an anonymous slot, "$" the name map, anything else
// finds nothing. With `report` 0 a missing field gives null without a message.
Dfld* DfldByName(_GsvRec* gsv, const char* name, int report) {
  DfldPkg* p = pkg_of(gsv);
  Dfld* f = nullptr;
  if (p && name && name[0] == '#') {
    char* end = nullptr;
    // Base 10 is given so that leading zeros do not mean octal: "#0010" is slot 10, as is "#10".
    // The tests below reject "#", "#7x" and numbers outside the slots.
    long slot = std::strtol(name + 1, &end, 10);
    if (end != name + 1 && !*end && slot >= 1 && slot <= DFLD_ANON_MAX) f = p->anon[slot];
  } else if (p && name && name[0] == '$') {
    auto it = p->byName.find(name);
    if (it != p->byName.end()) f = it->second;
  }
  if (!f && report) MSG_message(gsv, MC_ERROR, MN_DFLD_NOT_FOUND, name ? name : "");
  return f;
}

// Start with a cursor of 0 and pass it back unchanged. It holds the position after the field
// returned, so the caller may unbind that field before the next call. At the end it becomes -1,
// and further calls keep returning null.
Dfld* DfldLoop(_GsvRec* gsv, long* cursor, int named) {
  DfldPkg* p = pkg_of(gsv);
  if (p && *cursor >= 0) {
    const std::vector<Dfld*>& v = named ? p->named : p->anon;
    for (long i = *cursor; i < (long)v.size(); i++)
      if (v[i]) {
        *cursor = i + 1;
        return v[i];
      }
  }
  *cursor = -1;
  return nullptr;
}

int DfldGetInfo(_GsvRec* gsv, const char* name, int code, intptr_t* value) {
  *value = 0;
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  switch (code) {
    case DFLD_I_NONE:
      return 0;
    case DFLD_I_STORE:
      *value = reinterpret_cast<intptr_t>(f->store);
      return 0;
    case DFLD_I_PROGRAM:
      *value = reinterpret_cast<intptr_t>(f->program);
      return 0;
    case DFLD_I_WIDTH:
      *value = f->width;
      return 0;
    default:
      return MSG_FAIL;
  }
}

int DfldIsTracked(_GsvRec* gsv, const char* name) {
  Dfld* f = DfldByName(gsv, name, 0);
  // Asks the evaluator about the field's program; the field's own `tracked` flag, which steers
  // DfldSrvAcalc, is not consulted.
  return f && f->program && g_ops && g_ops->tracked && g_ops->tracked(gsv, f->program) == 1 ? 1 : 0;
}

int DfldNameMap(_GsvRec*, unsigned owner, const char* name, char* out, size_t size) {
  std::string r = name;
  bool field = name[0] == '$' || name[0] == '#';
  bool qualified = name[0] == '$' && name[1] == '$';
  // Adds the owner's number as four hex digits: owner 0x12 turns "$f" into "$$0012$f". Names that
  // already start with "$$" stay as they are, so mapping twice adds one prefix.
  if (field && owner && !qualified) {
    char pre[DFLD_OWNER_PREFIX + 1];
    std::snprintf(pre, sizeof pre, "$$%4.4x", owner & 0xFFFFu);
    r = pre + r;
  } else if (field && !owner && qualified) {
    // Without an owner the mapping runs backwards and "$$0012$f" becomes "$f" again. A name no
    // longer than the prefix becomes empty.
    r = r.size() > DFLD_OWNER_PREFIX ? r.substr(DFLD_OWNER_PREFIX) : std::string();
  }
  // The terminator needs a byte too, so a name of exactly `size` characters is refused and `out`
  // is left untouched.
  if (r.size() >= size) return MSG_FAIL;
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

// ================================================================ values

namespace {

// Reads `count` values from `first` in `form` into buf.
int read_range(_GsvRec* gsv, Dfld* f, uint32_t first, uint32_t count, unsigned char* buf,
               int form) {
  if (!f->store) return internal(gsv, "Dfld store");
  int have = store_form(f);
  // When the store already has the wanted form, it reads straight into the caller's buffer;
  // otherwise the values pass through a temporary in the store's form.
  if (have == form) return TdimRead(gsv, f->store, first, count, buf) < 0 ? MSG_FAIL : 0;
  std::vector<unsigned char> tmp;
  try {
    // The extra byte keeps the buffer non-empty even when count is 0.
    tmp.resize(form_len(have, count) + 1);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  if (TdimRead(gsv, f->store, first, count, tmp.data()) < 0) return MSG_FAIL;
  if (form == DFLD_FORM_BYTES)
    widen(tmp.data(), buf, count);
  else
    narrow(tmp.data(), buf, count);
  return 0;
}

// Writes `count` values from `first` given in `form`. A range that does not
// start on a byte boundary of the caller's bit array needs no care: the
// store takes bit arrays from bit 0 at any position.
int write_range(_GsvRec* gsv, Dfld* f, uint32_t first, uint32_t count, const unsigned char* buf,
                int form) {
  if (!f->store) return MSG_message(gsv, MC_ERROR, MN_DLST_NOT_SUPPORTED, "RngWrInt"), MSG_FAIL;
  // An empty range succeeds, but only after the store test, so a field without a store refuses
  // even an empty write.
  if (!count) return 0;
  int have = store_form(f);
  if (have == form) return TdimWrite(gsv, f->store, first, count, buf) < 0 ? MSG_FAIL : 0;
  std::vector<unsigned char> tmp;
  try {
    tmp.resize(form_len(have, count) + 1);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_DLST_RANGE_NOMEM), MSG_FAIL;
  }
  if (have == DFLD_FORM_BYTES)
    widen(buf, tmp.data(), count);
  else
    narrow(buf, tmp.data(), count);
  return TdimWrite(gsv, f->store, first, count, tmp.data()) < 0 ? MSG_FAIL : 0;
}

// The value of one document: the stored value, the default byte of a kind
// 2 field without one, or the program's value when nothing is stored.
int read_one(_GsvRec* gsv, Dfld* f, uint32_t sesno, uint32_t* value) {
  *value = 0;
  uint32_t present = 0;
  // The store is asked whether a value is present at all, because a stored 0 must win over the
  // default byte and the program.
  if (f->store && TdimPoscnt(gsv, f->store, sesno, 1, &present, nullptr) < 0) return MSG_FAIL;
  if (present) return TdimRead1(gsv, f->store, sesno, value) < 0 ? MSG_FAIL : 0;
  if (f->kind == DFLD_KIND_DEFAULT) {
    *value = f->defaultByte;
    return 0;
  }
  if (!f->program) return 0;
  Partition* part = nullptr;
  uint32_t index = 0;
  if (PartBySes(gsv, sesno, &part, &index) < 0) return 0;  // no such document: no value
  intptr_t v = 0;
  // Evaluation covers the document's whole partition, not one document. With a store the results
  // are kept and the next read finds them; without one, each read comes back here.
  int rc = DfldSrvForce(gsv, f->name, nullptr, (int32_t)sesno, &v);
  *value = (uint32_t)v;
  return rc < 0 ? MSG_FAIL : 0;
}

int write_one(_GsvRec* gsv, Dfld* f, uint32_t sesno, uint32_t value) {
  if (!f->store) return MSG_message(gsv, MC_ERROR, MN_DLST_NOT_SUPPORTED, "EntAccess"), MSG_FAIL;
  return TdimWrite1(gsv, f->store, sesno, value) < 0 ? MSG_FAIL : 0;
}

void print_value(const Dfld* f, uint32_t v, char* buf, int len) {
  if (!buf || len <= 0) return;
  if (f->width == 1)
    std::snprintf(buf, len, "%d", v ? 1 : 0);
  else if (f->width == 8)
    std::snprintf(buf, len, "%03u", v > 100 ? 100u : v);
  else
    std::snprintf(buf, len, "%ld", (long)v);
}

// Cuts a value to what the field can hold: width 1 keeps the lowest bit, width 8 the lowest byte
// (300 becomes 44), other widths the whole value.
uint32_t stored_form(const Dfld* f, uint32_t v) {
  if (f->width == 1) return v & 1;
  return f->width == 8 ? v & 0xFFu : v;
}

}  // namespace

int DfldDeleteRange(_GsvRec* gsv, const char* name, uint32_t first, uint32_t count) {
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  // A field without a store and an empty range both have nothing to delete and count as success.
  return !f->store || !count ? 0 : TdimDelete(gsv, f->store, first, count) < 0 ? MSG_FAIL : 0;
}

int DfldIter(_GsvRec* gsv, const char* name, uint32_t* cursor, uint32_t* first, uint32_t* length,
             uint32_t* value) {
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  // The all-ones cursor marks the end, so a field without a store looks like one whose loop has
  // already finished.
  if (!f->store || *cursor == 0xFFFFFFFFu) {
    *cursor = 0xFFFFFFFFu;
    return -1;
  }
  return TdimLoop(gsv, f->store, cursor, first, length, value);
}

int DfldCopy(_GsvRec* gsv, const char* from, const char* to) {
  // Both names are looked up before either is tested, so two missing fields give two messages.
  Dfld *a = find(gsv, from), *b = find(gsv, to);
  if (!a || !b) return MSG_FAIL;
  // Stores are copied as they are, without the bit and byte conversion of the range functions, so
  // both must be of the same kind.
  if (!a->store || !b->store || TdimKind(a->store) != TdimKind(b->store))
    return MSG_message(gsv, MC_ERROR, MN_DFLD_NO_COPY, from, to), MSG_FAIL;
  return TdimCopy(gsv, a->store, b->store) < 0 ? MSG_FAIL : 0;
}

int DfldAccess(_GsvRec* gsv, const char* name, uint32_t sesno, int mode, DlstAccess* acc) {
  // The caller decides through acc->report whether a missing field gives a message; the other
  // functions here that use find always report it.
  Dfld* f = DfldByName(gsv, name, acc->report);
  if (!f) return MSG_FAIL;
  uint32_t v = 0;
  switch (mode) {
    case DLST_A_FTYPE:
      acc->ftype = DFLD_FTYPE;
      return 0;
    case DLST_A_SIZE:
      return (f->width + 7) / 8;
    case DLST_A_TYPERD:
      acc->ftype = DFLD_FTYPE;
      [[fallthrough]];
    case DLST_A_RDINT:
      if (read_one(gsv, f, sesno, &v) < 0) return MSG_FAIL;
      acc->value = (intptr_t)v;
      return 0;
    case DLST_A_WRINT:
      return write_one(gsv, f, sesno, stored_form(f, (uint32_t)acc->value));
    case DLST_A_RDPRN:
      if (read_one(gsv, f, sesno, &v) < 0) return MSG_FAIL;
      print_value(f, v, acc->buf, acc->len);
      return 0;
    case DLST_A_WRPRN:
      // Text is read as decimal up to the first character that is no digit, so null text or text
      // without a number writes 0.
      return write_one(
          gsv, f, sesno,
          stored_form(f, (uint32_t)std::strtoul(acc->text ? acc->text : "0", nullptr, 10)));
    case DLST_A_RDRAW:
      if (!acc->buf || acc->len <= 0) return 0;
      if (read_one(gsv, f, sesno, &v) < 0) return MSG_FAIL;
      acc->buf[0] = (char)(f->width == 1 ? (v ? 1 : 0) : v);
      return 0;
    case DLST_A_WRRAW: {
      uint32_t b = acc->text && acc->len > 0 ? (uint8_t)acc->text[0] : 0;
      return write_one(gsv, f, sesno, f->width == 8 ? b : f->width == 1 ? b & 1 : 0);
    }
    case DLST_A_STREAM:
    case DLST_A_DSPFNAME:
      return MSG_FAIL;
    default: {
      char what[40];
      std::snprintf(what, sizeof what, "Dfld Access mode %d", mode);
      return internal(gsv, what);
    }
  }
}

int DfldRngRdInt(_GsvRec* gsv, const char* name, uint32_t first, uint32_t count, void* buf,
                 int width) {
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  return read_range(gsv, f, first, count, static_cast<unsigned char*>(buf),
                    width == 1 ? DFLD_FORM_BITS : DFLD_FORM_BYTES);
}

int DfldRngWrInt(_GsvRec* gsv, const char* name, uint32_t first, uint32_t count, const void* buf,
                 int width) {
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  return write_range(gsv, f, first, count, static_cast<const unsigned char*>(buf),
                     width == 1 ? DFLD_FORM_BITS : DFLD_FORM_BYTES);
}

// ================================================================ export

namespace {

// The document id of a session document number (0 when it has none).
uint32_t ses_to_id(_GsvRec* gsv, uint32_t sesno) {
  Partition* part = nullptr;
  uint32_t index = 0;
  if (PartBySes(gsv, sesno, &part, &index) < 0 || !part->keys) return 0;
  // The keys are pairs of first id and count, ended by a first id of 0. With the pairs (100, 3)
  // and (200, 5), index 4 passes the first pair, becomes 1 and gives id 201.
  for (const uint32_t* k = part->keys; k[0]; k += 2) {
    if (index < k[1]) return k[0] + index;
    index -= k[1];
  }
  return 0;
}

// Collects the whole export in memory, so a failure while walking the field leaves the target file
// untouched.
struct ExportFile {
  std::string text;
};

// Writes `text` as the file `path` in one piece: into a new file beside it,
// flushed, then renamed over it, so that the file is either the old or the
// whole new one.
int write_whole(_GsvRec* gsv, const char* path, const std::string& text) {
  const char* made = nullptr;
  uint32_t h = IO_gentmp_create(gsv, path, &made);
  if (!h) return MSG_message(gsv, MC_ERROR, MN_DFLD_EXPORT, path), MSG_FAIL;
  std::string tmp = made;
  long n = IO_write(gsv, h, text.data(), (long)text.size());
  // A short write counts as failure. The flush must succeed before the rename, or the new name
  // could stand for data not yet written out.
  int rc = n == (long)text.size() ? IO_flush(gsv, h) : MSG_FAIL;
  // The handle is closed on every path before the file is renamed or deleted, and a failed close
  // also stops the rename.
  if (IO_close(gsv, h) < 0) rc = MSG_FAIL;
  if (rc >= 0) STEP_at(StepSite::DFLD_EXPORT_WRITTEN);
  if (rc >= 0 && IO_rename(gsv, tmp.c_str(), path) >= 0) return 0;
  IO_delete(gsv, tmp.c_str(), 0);
  return MSG_message(gsv, MC_ERROR, MN_DFLD_EXPORT, path), MSG_FAIL;
}

int export_line(void* arg, long first, long last, int value) {
  auto* x = static_cast<ExportFile*>(arg);
  // Three zeros are the end mark export_runs sends after the last run; it adds no line.
  if (!first && !last && !value) return 0;
  char line[64];
  // Full scores are written without a value: "12" for one document, "12-15" for a run. Any other
  // value follows a range even for one document, as in "12-12 70".
  if (value == -1 || value == DFLD_SCORE_SET)
    first == last ? std::snprintf(line, sizeof line, "%ld\n", first)
                  : std::snprintf(line, sizeof line, "%ld-%ld\n", first, last);
  else
    std::snprintf(line, sizeof line, "%ld-%ld %d\n", first, last, value);
  x->text += line;
  return 0;
}

// Hands the runs of equal non-zero values, by document id, to cb.
int export_runs(_GsvRec* gsv, Dfld* f, DfldExportFn cb, void* arg) {
  uint32_t cursor = 0, first = 0, len = 0, value = 0;
  long runFirst = 0, runLast = 0;
  int runValue = 0;
  while (TdimLoop(gsv, f->store, &cursor, &first, &len, &value) == 0) {
    // Set bits are handed out as 100, so a bit field exports the same lines as a byte field
    // holding full scores.
    int v = f->width == 1 ? (value ? DFLD_SCORE_SET : 0) : (int)value;
    for (uint32_t i = 0; v && i < len; i++) {
      long id = (long)ses_to_id(gsv, first + i);
      if (!id) continue;
      // Store runs follow session numbers, but output runs follow document ids. Runs from the
      // store are joined when value and ids continue, and one is split where the ids jump: ids 5,
      // 6, 9 of equal value give 5-6 and 9-9.
      if (runValue == v && id == runLast + 1) {
        runLast = id;
        continue;
      }
      if (runValue && cb(arg, runFirst, runLast, runValue) < 0) return MSG_FAIL;
      runFirst = runLast = id;
      runValue = v;
    }
  }
  // A run is only sent when the next one starts, so the last is still pending here.
  if (runValue && cb(arg, runFirst, runLast, runValue) < 0) return MSG_FAIL;
  return cb(arg, 0, 0, 0) < 0 ? MSG_FAIL : 0;
}

}  // namespace

int DfldExport(_GsvRec* gsv, const char* name, DfldExportFn cb, void* arg) {
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  if (!f->store) return MSG_message(gsv, MC_ERROR, MN_DLST_NOT_SUPPORTED, "DfldExport"), MSG_FAIL;
  // With a callback, `arg` is passed through to it; without one, `arg` is the path of the file to
  // write.
  if (cb) return export_runs(gsv, f, cb, arg);
  ExportFile x;
  try {
    if (export_runs(gsv, f, export_line, &x) < 0) return MSG_FAIL;
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  return write_whole(gsv, static_cast<const char*>(arg), x.text);
}

// ================================================================ security

const char* DfldNoUsrGrpFld(_GsvRec* gsv, const char* name) {
  if (dfldPkgInit(gsv) < 0) return nullptr;
  DfldPkg* p = pkg_of(gsv);
  // The name becomes the default only if the attach succeeds, so an unknown name leaves the
  // earlier default in place. The returned text belongs to the package and lasts only until the
  // default changes.
  if (name && *name && DfldAttach(gsv, name) == 0) p->security = name;
  return p->security.empty() ? nullptr : p->security.c_str();
}

int DfldInitSecurity(_GsvRec* gsv, char* name, size_t size, uint32_t mask, void* filter) {
  if (dfldPkgInit(gsv) < 0 || size < DFLD_ANON_NAME)
    return MSG_message(gsv, MC_ERROR, MN_DFLD_SECURITY), MSG_FAIL;
  DfldPkg* p = pkg_of(gsv);
  // A request without mask, filter or name shares the default field when there is one, and takes a
  // reference the caller must give back with DfldUnbind.
  if (!mask && !filter && !name[0] && !p->security.empty()) {
    if (p->security.size() >= size || DfldAttach(gsv, p->security.c_str()) < 0)
      return MSG_message(gsv, MC_ERROR, MN_DFLD_SECURITY), MSG_FAIL;
    std::memcpy(name, p->security.c_str(), p->security.size() + 1);
    return 0;
  }
  void* query = nullptr;
  if (!g_ops || !g_ops->security || g_ops->security(gsv, mask, filter, &query) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DFLD_SECURITY), MSG_FAIL;
  if (!query) return 0;  // every document passes: no field
  DfldBinding b{};
  // A named field gets a store that keeps its results; an unnamed one is evaluated only, and
  // DfldBind fills in its "#" name.
  b.kind = name[0] ? DFLD_KIND_STORED : DFLD_KIND_EVAL;
  b.query = query;
  b.width = 1;
  int rc = DfldBind(gsv, name, &b);
  // The query is freed whether or not the bind succeeded; from here on the field works from its
  // program alone.
  if (g_ops->free_query) g_ops->free_query(gsv, query);
  if (rc < 0) return MSG_message(gsv, MC_ERROR, MN_DFLD_SECURITY), MSG_FAIL;
  // Only a field made without mask and filter becomes the default, since only such requests are
  // answered by the sharing branch above.
  if (!filter && !mask) p->security = name;
  return 0;
}

// ================================================================ field service

namespace {

// Clears the values of documents outside the candidate bits.
void restrict_to(unsigned char* out, const unsigned char* cand, int form, uint32_t n) {
  if (form == DFLD_FORM_BITS) {
    // Both arrays are in bit form here, so whole bytes can be masked at once.
    for (uint32_t i = 0; i < bit_len(n); i++) out[i] &= cand[i];
    return;
  }
  for (uint32_t i = 0; i < n; i++)
    if (!bit_at(cand, i)) out[i] = 0;
}

// Evaluates the field's program over the partition, keeps the values in
// the store and hands them to the state in its form. The whole partition is
// evaluated and kept, so that the store never holds values cut down to one
// search's candidates.
int compute(_GsvRec* gsv, Dfld* f, Partition* part, DfldEvalState* st) {
  if (!g_ops || !g_ops->eval) return MSG_message(gsv, MC_ERROR, MN_DFLD_NO_EVAL, f->name), MSG_FAIL;
  uint32_t n = part->count;
  int form = form_of(f);
  std::vector<unsigned char> buf;
  try {
    // Starts from zeros, so documents the evaluator does not write have no score.
    buf.assign(form_len(form, n) + 1, 0);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  if (g_ops->eval(gsv, f->program, part, st, form, buf.data()) < 0) return MSG_FAIL;
  st->stashed = 1;
  // Storing comes before the hand-over and before DfldSrvAcalc applies the candidates. The write
  // covers every document of the partition and replaces values already stored there.
  if (f->store && write_range(gsv, f, part->first, n, buf.data(), form) < 0) return MSG_FAIL;
  if (form == st->form)
    std::memcpy(st->out, buf.data(), form_len(form, n));
  else if (st->form == DFLD_FORM_BYTES)
    widen(buf.data(), st->out, n);
  else
    narrow(buf.data(), st->out, n);
  return 0;
}

}  // namespace

// Fills st->out for one partition, from the store if possible and otherwise through compute. Gives
// 1 when values were written, 0 when there are none and st->out was left alone, or a negative
// error. The buffer must hold form_len(st->form, part->count) bytes.
int DfldSrvAcalc(_GsvRec* gsv, Partition* part, const char* name, DfldEvalState* st) {
  Dfld* f = find(gsv, name);
  if (!f || !part) return MSG_FAIL;
  uint32_t n = part->count;
  bool done = false;
  if (f->store) {
    uint32_t present = 0;
    if (TdimPoscnt(gsv, f->store, part->first, n, &present, nullptr) < 0) return MSG_FAIL;
    // A partly filled store is not enough for an untracked field with a program: with 40 of 100
    // documents present, all 100 are evaluated again. For a tracked field, or one without a
    // program, the store is the answer as it stands.
    if (present >= n || f->tracked || !f->program) {
      if (!present) return 0;
      if (read_range(gsv, f, part->first, n, st->out, st->form) < 0) return MSG_FAIL;
      done = true;
    }
  }
  if (!done) {
    if (!f->program || st->noCompute) return 0;
    if (compute(gsv, f, part, st) < 0) return MSG_FAIL;
  }
  // Applied only to the caller's buffer, so the store keeps the values of documents outside the
  // candidates.
  if (st->cand) restrict_to(st->out, st->cand, st->form, n);
  return 1;
}

int DfldSrvForce(_GsvRec* gsv, const char* name, Dlst* list, int32_t id, intptr_t* value) {
  *value = 0;
  Dfld* f = find(gsv, name);
  if (!f) return MSG_FAIL;
  if (!f->program) return 0;
  // With a list, `id` is a key of that list and is turned into a session number; without one it
  // already is the session number. A result of 0 is reported as a bad key.
  uint32_t sesno = list ? DlstGetSesKey(gsv, list, id) : (uint32_t)id;
  Partition* part = nullptr;
  uint32_t index = 0;
  if (!sesno || PartBySes(gsv, sesno, &part, &index) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DLST_BAD_KEY, name, (long)id), MSG_FAIL;
  DfldEvalState st{};
  st.todo = part->count;
  st.form = form_of(f);
  std::vector<unsigned char> out;
  try {
    out.assign(form_len(st.form, part->count) + 1, 0);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  st.out = out.data();
  int rc = DfldSrvAcalc(gsv, part, name, &st);
  // A result of 0 means the field has no values for this partition; it is passed on as success
  // with *value still 0.
  if (rc <= 0) return rc;
  *value = st.form == DFLD_FORM_BITS ? bit_at(out.data(), index) : out[index];
  return 0;
}
