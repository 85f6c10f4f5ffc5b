// The knowledge-base layer's table operations over the gateway layer: a
// knowledge base is a gateway session (owned by the instance's root
// session) on the base's path, with its table "KB". Installed from the
// interface layer's registration list (KbSetGatewayOps).
//
// Read answers 1 for a row the gateway leaves empty; exists 0 or 1 (none);
// a browse with nothing to show gives no names and index -1.
#include <new>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelvgw.h"
#include "engine/base/kernel/msg.h"
#include "engine/query/kb.h"

namespace {

struct KbGwSession {
  std::string path;
  VgwKbOwner owner{};
  VgwSession* s = nullptr;
};

template <class A>
A Arg() {
  A a{};
  ZelRecInit(&a);
  return a;
}

VgwTable* Tab(void* t) { return static_cast<VgwTable*>(t); }

int SessionOpen(_GsvRec* gsv, const char* gateway, const char* description, const char* path,
                void** out) {
  *out = nullptr;
  ZelEngineRec* e = gsv->engine;
  if (!e || !e->root || !path) return MSG_FAIL;
  auto* k = new (std::nothrow) KbGwSession;
  if (!k) return MSG_FAIL;
  k->path = path;
  k->owner.path = k->path.c_str();
  int rc = VgwSessionNew(e->root, &k->s, description, gateway, &k->owner, 0);
  if (rc < 0) {
    delete k;
    return MSG_FAIL;
  }
  *out = k;
  return rc == KB_OPEN_READONLY ? KB_OPEN_READONLY : 0;
}

void SessionClose(_GsvRec* gsv, void* session) {
  auto* k = static_cast<KbGwSession*>(session);
  if (!k) return;
  VgwSessionFree(gsv, k->s);
  delete k;
}

int TableOpen(_GsvRec* gsv, void* session, const char* table, void** out) {
  VgwTable* t = nullptr;
  int rc = VgwTableNew(gsv, static_cast<KbGwSession*>(session)->s, &t, table);
  *out = t;
  return rc < 0 ? MSG_FAIL : 0;
}

void TableClose(_GsvRec* gsv, void* t) { VgwTableFree(gsv, Tab(t)); }

int Read(_GsvRec* gsv, void* t, const char* key, const char* column, std::string* value) {
  auto a = Arg<_VgwReadArg>();
  a.nkeys = 1;
  a.keys = &key;
  a.ncols = 1;
  a.cols = &column;
  VgwReadResult* r = nullptr;
  if (VgwTableRead(gsv, Tab(t), &a, &r) < 0) return MSG_FAIL;
  int rc = 1;
  if (r->nrows >= 1 && r->ncols >= 1 && r->values && r->values[0]) {
    value->assign(r->values[0]);
    rc = 0;
  }
  return VgwTableReadFree(gsv, Tab(t), r) < 0 ? MSG_FAIL : rc;
}

int Update(_GsvRec* gsv, void* t, const char* key, const char* column, const char* value) {
  auto a = Arg<_VgwUpdateArg>();
  a.nrows = 1;
  a.keys = &key;
  a.ncols = 1;
  a.cols = &column;
  a.values = &value;
  return VgwTableUpdate(gsv, Tab(t), &a) < 0 ? MSG_FAIL : 0;
}

int Exists(_GsvRec* gsv, void* t, const char* key) {
  uint8_t flag = 0;
  auto a = Arg<_VgwExistArg>();
  a.nkeys = 1;
  a.keys = &key;
  a.flags = &flag;
  if (VgwTableExist(gsv, Tab(t), &a) < 0) return MSG_FAIL;
  return flag ? 0 : 1;
}

int Remove(_GsvRec* gsv, void* t, const char* key) {
  auto a = Arg<_VgwDeleteArg>();
  a.nkeys = 1;
  a.keys = &key;
  return VgwTableDelete(gsv, Tab(t), &a) < 0 ? MSG_FAIL : 0;
}

int Find(_GsvRec* gsv, void* t, const char* text, int kind, int max,
         std::vector<std::string>* names) {
  names->clear();
  auto a = Arg<_VgwFindArg>();
  a.mode = kind;
  a.text = text;
  a.max = max;
  _VgwFindOut* out = nullptr;
  if (VgwTableFind(gsv, Tab(t), &a, &out) < 0 || !out) return MSG_FAIL;
  for (int i = 0; i < out->count; i++)
    if (out->names && out->names[i]) names->emplace_back(out->names[i]);
  return VgwTableFindFree(gsv, Tab(t), out) < 0 ? MSG_FAIL : 0;
}

int Browse(_GsvRec* gsv, void* t, const char* key, int before, int max,
           std::vector<std::string>* names, int* index) {
  names->clear();
  *index = -1;
  auto a = Arg<_VgwBrowseArg>();
  a.key = key && *key ? key : nullptr;
  a.before = before;
  a.wanted = uint16_t(max > 0 && max <= 0xFFFF ? max : 0);
  _VgwBrowseOut* out = nullptr;
  int rc = VgwTableBrowse(gsv, Tab(t), &a, &out);
  if (rc < 0) return MSG_FAIL;
  if (rc > 0 || !out) return 0;  // nothing to show
  for (int i = 0; i < out->count; i++)
    if (out->entries && out->entries[i]) names->emplace_back(out->entries[i]);
  *index = out->anchor_index;
  return VgwTableBrowseFree(gsv, Tab(t), out) < 0 ? MSG_FAIL : 0;
}

// One row of two columns: the outline file and the option. Columns named
// as no table's, so a gateway that stores rows refuses the row whole.
int Outline(_GsvRec* gsv, void* t, const char* key, const char* file, const char* option) {
  static const char* const kCols[] = {"OUTLINE", "OPTION"};
  const char* values[] = {file, option};
  auto a = Arg<_VgwUpdateArg>();
  a.nrows = 1;
  a.keys = &key;
  a.ncols = 2;
  a.cols = kCols;
  a.values = values;
  return VgwTableUpdate(gsv, Tab(t), &a) < 0 ? MSG_FAIL : 0;
}

const KbGatewayOps kOps = {SessionOpen, SessionClose, TableOpen, TableClose, Read,   Update,
                           Exists,      Remove,       Find,      Browse,     Outline};

}  // namespace

void ZelKbGatewayRegister() { KbSetGatewayOps(&kOps); }
