// Knowledge bases: KB objects and their shared bindings, the gateway
// choice, aliases and keys, rows, saving and deleting named queries, and
// map files (interface and file syntax in kb.h).
//
// State per kernel record (slot "kbase"): the session's chain of KB
// objects (newest first), the bindings (one per path, with its users),
// and the map files being opened (to refuse cycles).
//
// Invariants: a binding lives while a KB object uses it; a KB object is in
// exactly one binding's user list and in the session chain.  "$ROOT" and
// expansions are read whole and rewritten whole: no top-level name is ever
// dropped because a value grew long, and deleting the last top-level name
// leaves "$ROOT" empty rather than naming a deleted key.  A parent's own
// query is never rebuilt from its words: a child is added as " <Or> key"
// and taken off with its alternative only.
#include "engine/query/kb.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/base/config/cdb.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"
#include "engine/query/tpop.h"

const char* const KB_GW_STD = "KorvelKBStdGateway";
const char* const KB_GW_THES = "KorvelKBThesGateway";
const char* const KB_GW_SKB = "KorvelKBSkbGateway";
// Compared by address in IZelKBSetInfo, so callers must pass this very pointer and not a string
// with the same text.
const char* const KbRestoreAlias = "\x01restore";

// Objects opened on the same path share one session and table. uses matches the length of users,
// and unbind closes both handles when it falls to 0.
struct KbBinding {
  int uses = 0;
  std::vector<KbObject*> users;
  std::string path, defAlias;
  void* session = nullptr;
  void* table = nullptr;
  bool readonly = false;
};

namespace {

constexpr int kMaxMapDepth = 16;
const char* const kRoot = "$ROOT";
const char* const kColumn = "EXPANSION";
const char* const kTable = "KB";

struct KbCtx {
  KbObject* head = nullptr;
  std::vector<KbBinding*> bindings;
  // Works as a stack: an entry is there only while its map file is being read and its entries
  // opened.
  std::vector<std::string> maps;  // map files being opened
};

int g_slot = -1;
// Until KbSetGatewayOps supplies this table, no new path can be bound and the row functions return
// MSG_FAIL.
const KbGatewayOps* g_ops = nullptr;

// Closes every object before the context goes. IZelKBClose looks the context up through ctx(), so
// the slot must be cleared last; otherwise a new, empty context would be made in its place.
void StopKb(_GsvRec* gsv) {
  KbCtx* c = static_cast<KbCtx*>(UTL_state(gsv, g_slot));
  if (!c) return;
  while (c->head) IZelKBClose(gsv, c->head);
  delete c;
  UTL_set_state(gsv, g_slot, nullptr);
}

// Creates the context on first use and returns null when memory or the slot fails, so callers test
// the result.
KbCtx* ctx(_GsvRec* gsv) {
  KbCtx* c = static_cast<KbCtx*>(UTL_state(gsv, g_slot));
  if (c) return c;
  c = new (std::nothrow) KbCtx;
  if (c && UTL_set_state(gsv, g_slot, c) < 0) {
    delete c;
    c = nullptr;
  }
  return c;
}

// The sizes are compared first, so strings of different length are never equal, whatever the table
// comparison makes of embedded NULs.
bool ieq(_GsvRec* gsv, const std::string& a, const std::string& b) {
  return a.size() == b.size() && STR_stricmp_tbl(gsv, a.c_str(), b.c_str()) == 0;
}

bool aliasChar(_GsvRec* gsv, unsigned char c) {
  return STR_isalnum(gsv, c) || c == '-' || c == '_';
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r'))
    e--;
  return s.substr(b, e - b);
}

bool isMapPath(_GsvRec* gsv, const char* path) {
  if (path[0] == '@') return true;
  const char* dot = std::strrchr(path, '.');
  const char* slash = std::strrchr(path, '/');
  // The dot must come after the last slash, so "/kb.kbm/law" is not taken for a map file.
  return dot && (!slash || dot > slash) && STR_stricmp_tbl(gsv, dot + 1, "kbm") == 0;
}

bool hasExtension(_GsvRec* gsv, const char* path, const char* ext) {
  const char* dot = std::strrchr(path, '.');
  const char* slash = std::strrchr(path, '/');
  return dot && (!slash || dot > slash) && STR_stricmp_tbl(gsv, dot + 1, ext) == 0;
}

}  // namespace

void KbSetGatewayOps(const KbGatewayOps* ops) { g_ops = ops; }

void KB_register() {
  g_slot = UTL_state_slot("kbase");
  UTL_register_package(UTL_PKG_UPPER, "kbase", nullptr, StopKb);
}

// ---- gateway choice, aliases, keys -------------------------------------------------

int ZelKBGetGwInfo(_GsvRec* gsv, const char* path, std::string* gateway, std::string* description,
                   int quiet) {
  gateway->clear();
  description->clear();
  // A directory with a .vgw file yields that file as description and leaves gateway empty; without
  // one it gets the standard gateway. A plain file is judged by its extension. At most one of the
  // two strings is set on success.
  if (IO_isdir(gsv, path) > 0) {
    std::string dir = path;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (DIR* d = IO_sys()->opendir(dir.c_str())) {
      // The first .vgw in directory order is taken; the entries are not sorted.
      while (dirent* e = IO_sys()->readdir(d))
        if (hasExtension(gsv, e->d_name, "vgw")) {
          *description = dir + "/" + e->d_name;
          break;
        }
      IO_sys()->closedir(d);
    }
    if (description->empty()) *gateway = KB_GW_STD;
    return 0;
  }
  if (IO_isfile(gsv, path) > 0) {
    if (hasExtension(gsv, path, "syd") || hasExtension(gsv, path, "thd")) {
      *gateway = KB_GW_THES;
      return 0;
    }
    if (hasExtension(gsv, path, "skb")) {
      *gateway = KB_GW_SKB;
      return 0;
    }
    if (!quiet) MSG_message(gsv, MC_ERROR, MN_KB_NO_GATEWAY, path);
    return MN_KB_NO_GATEWAY;
  }
  if (!quiet) MSG_message(gsv, MC_ERROR, MN_KB_PATH_MISSING, path);
  return MN_KB_PATH_MISSING;
}

// Takes the last path component without its last extension and puts '-' for a character an alias
// cannot hold: "/kb/My Terms.v2.skb" gives "My-Terms-v2". A null path gives an empty alias.
std::string ZelKBDefaultAlias(_GsvRec* gsv, const char* path) {
  std::string p = path ? path : "";
  if (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot is no extension here; cutting at it would leave an empty name.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  bool inRun = false;
  for (char& c : name) {
    bool ok = aliasChar(gsv, (unsigned char)c);
    if (!ok && !inRun) c = '-';
    inRun = !ok;
  }
  return name;
}

// Splits at the first colon, so "law:a:b" is key "a:b" in KB "law". Returns 0 in all cases;
// callers read the outcome from kb and notKbKey. A null kb with notKbKey 0 means that no KB was
// named.
int ZelKBParseKey(_GsvRec* gsv, KbObject* const* list, int n, const char* text, KbObject** kb,
                  std::string* key, int* notKbKey, KbObject* current) {
  *kb = nullptr;
  if (notKbKey) *notKbKey = 0;
  std::string t = trim(text ? text : "");
  size_t colon = t.find(':');
  // With nothing after the colon the whole text is the key, colon included: "law:" stays "law:".
  if (colon == std::string::npos || trim(t.substr(colon + 1)).empty()) {
    *key = t;
    return 0;
  }
  std::string alias = trim(t.substr(0, colon));
  *key = trim(t.substr(colon + 1));
  if (alias.empty()) return 0;
  if (alias == ".") {
    if (!current) {
      *key = t;
      if (notKbKey) *notKbKey = 1;
      return 0;
    }
    *kb = current;
    return 0;
  }
  // The loop runs to the end, so the last match wins. In a list from ZelKBList, newest first, that
  // is the KB opened earliest.
  for (int i = 0; i < n; i++)
    if (list[i] && ieq(gsv, list[i]->alias, alias)) *kb = list[i];
  // An unknown prefix may be part of an ordinary word, so the text is handed back whole and
  // flagged.
  if (!*kb) {
    *key = t;
    if (notKbKey) *notKbKey = 1;
  }
  return 0;
}

// ---- binding -------------------------------------------------------------------------

namespace {

// Paths are compared as written, so two spellings of one directory get separate bindings. On
// failure kb->binding stays null, which lets the caller run unbind without a check.
int bind(_GsvRec* gsv, KbCtx* c, KbObject* kb, const char* path) {
  for (KbBinding* b : c->bindings)
    if (b->path == path) {
      b->uses++;
      b->users.insert(b->users.begin(), kb);
      kb->binding = b;
      return 0;
    }
  if (!g_ops) return MSG_message(gsv, MC_ERROR, MN_KB_NO_GATEWAY, path), MSG_FAIL;
  std::string gateway, description;
  int rc = ZelKBGetGwInfo(gsv, path, &gateway, &description, 0);
  if (rc < 0) return rc;
  auto* b = new KbBinding;
  b->path = path;
  b->defAlias = ZelKBDefaultAlias(gsv, path);
  rc = g_ops->session_open(gsv, gateway.empty() ? nullptr : gateway.c_str(),
                           description.empty() ? nullptr : description.c_str(), path, &b->session);
  // Read-only is a success with a limit: the flag is kept for the write functions and rc is reset
  // so that the table is still opened.
  if (rc == KB_OPEN_READONLY) b->readonly = true, rc = 0;
  if (rc >= 0) rc = g_ops->table_open(gsv, b->session, kTable, &b->table);
  if (rc < 0) {
    // Nothing refers to the new binding yet, so a failed open only has to close the session, if
    // there is one, and free it.
    if (b->session) g_ops->session_close(gsv, b->session);
    delete b;
    return MSG_FAIL;
  }
  b->uses = 1;
  b->users.push_back(kb);
  kb->binding = b;
  c->bindings.push_back(b);
  return 0;
}

// Does nothing for an object without a binding. The last user closes the table before the session
// it was opened in, then removes the binding.
void unbind(_GsvRec* gsv, KbCtx* c, KbObject* kb) {
  KbBinding* b = kb->binding;
  if (!b) return;
  kb->binding = nullptr;
  b->users.erase(std::remove(b->users.begin(), b->users.end(), kb), b->users.end());
  if (--b->uses > 0) return;
  if (g_ops) {
    if (b->table) g_ops->table_close(gsv, b->table);
    if (b->session) g_ops->session_close(gsv, b->session);
  }
  c->bindings.erase(std::remove(c->bindings.begin(), c->bindings.end(), b), c->bindings.end());
  delete b;
}

// Walks the links rather than the objects, so the head needs no case of its own. An object that
// was never linked is left alone.
void unlink(KbCtx* c, KbObject* kb) {
  for (KbObject** p = &c->head; *p; p = &(*p)->next)
    if (*p == kb) {
      *p = kb->next;
      return;
    }
}

int makeDirs(_GsvRec* gsv, const char* path) {
  // An existing path is left as it is. Otherwise the directory and its "sysind" are made, one
  // level each, so the parent must exist.
  if (IO_isdir(gsv, path) > 0 || IO_isfile(gsv, path) > 0) return 0;
  MSG_message(gsv, MC_WARNING, MN_ZEL_CARDA_DIR_MADE, path);
  std::string sys = std::string(path) + "/sysind";
  if (IO_sys()->mkdir(path, 0777) != 0 || IO_sys()->mkdir(sys.c_str(), 0777) != 0)
    return MSG_perror(gsv, path, 0), MSG_FAIL;
  return 0;
}

}  // namespace

int IZelKBOpen(_GsvRec* gsv, KbObject** out, void* user, const char* path, int mode,
               const char* alias) {
  *out = nullptr;
  KbCtx* c = ctx(gsv);
  if (!c || !path || !*path) return MSG_FAIL;
  // A map file opens its own entries, so user, mode and alias are not used for it. *out is then
  // the last KB opened from it, and may be null.
  if (isMapPath(gsv, path)) return ZelKBOpenMapFile(gsv, path, out);
  if (mode == KB_MODE_CREATE && makeDirs(gsv, path) < 0) return MSG_FAIL;
  auto* kb = new KbObject;
  // The binding comes first because IZelKBSetInfo needs its default alias and path.
  int rc = bind(gsv, c, kb, path);
  if (rc >= 0) rc = IZelKBSetInfo(gsv, kb, user, alias ? alias : KbRestoreAlias);
  if (rc < 0) {
    unbind(gsv, c, kb);
    delete kb;
    return rc;
  }
  // Linked only once everything has succeeded, so a failed open never shows up in the chain.
  kb->next = c->head;
  c->head = kb;
  *out = kb;
  return 0;
}

// Frees the object, so pointers to it, including those in an earlier ZelKBList result, are dead
// afterwards.
int IZelKBClose(_GsvRec* gsv, KbObject* kb) {
  KbCtx* c = ctx(gsv);
  if (!c || !kb) return MSG_FAIL;
  unbind(gsv, c, kb);
  unlink(c, kb);
  delete kb;
  return 0;
}

int IZelKBFromPath(_GsvRec* gsv, const char* path, KbObject** out) {
  *out = nullptr;
  KbCtx* c = ctx(gsv);
  if (!c || !path) return MSG_FAIL;
  for (KbObject* k = c->head; k; k = k->next)
    if (k->binding && k->binding->path == path) {
      *out = k;
      return 0;
    }
  std::string g, d;
  // Success with a null *out means that the path could be a KB or is a map but is not open.
  // Callers must test both.
  if (isMapPath(gsv, path) || ZelKBGetGwInfo(gsv, path, &g, &d, 1) == 0) return 0;
  return MSG_FAIL;
}

// A null alias or user leaves the present value, so user cannot be reset to null here. The alias
// is settled first, and a refused one leaves user unchanged too.
int IZelKBSetInfo(_GsvRec* gsv, KbObject* kb, void* user, const char* alias) {
  if (!kb || !kb->binding) return MSG_FAIL;
  // This pointer value is refused before the check below would read through it.
  if (alias == reinterpret_cast<const char*>(-1)) return KB_ERR_ARGS;
  if (alias == KbRestoreAlias) {
    kb->alias = kb->binding->defAlias;
  } else if (alias) {
    // An empty alias is refused, as is one with a character outside aliasChar: a colon, say, would
    // break the split in ZelKBParseKey.
    bool ok = *alias != 0;
    for (const char* p = alias; *p && ok; p++) ok = aliasChar(gsv, (unsigned char)*p);
    if (!ok) {
      MSG_message(gsv, MC_ERROR, MN_KB_BAD_ALIAS, alias, kb->binding->path.c_str());
      return KB_ERR_ARGS;
    }
    kb->alias = alias;
  }
  if (user) kb->user = user;
  return 0;
}

int IZelKBGetInfo(_GsvRec* gsv, KbObject* kb, KbInfo* out) {
  if (!kb || !kb->binding) return MSG_FAIL;
  out->kb = kb;
  out->user = kb->user;
  out->mode = kb->binding->readonly ? KB_MODE_CREATE : KB_MODE_READ;
  out->path = kb->binding->path;
  out->alias = kb->alias;
  return 0;
}

// The list is a snapshot, newest first. It owns nothing and does not follow later opens and
// closes.
std::vector<KbObject*> ZelKBList(_GsvRec* gsv) {
  std::vector<KbObject*> v;
  if (KbCtx* c = ctx(gsv))
    for (KbObject* k = c->head; k; k = k->next) v.push_back(k);
  return v;
}

// ---- rows -------------------------------------------------------------------------------

int ZelKBKeyExists(_GsvRec* gsv, KbObject* kb, const char* key) {
  if (!g_ops || !kb || !kb->binding || !key) return MSG_FAIL;
  return g_ops->exists(gsv, kb->binding->table, key) == 0 ? 0 : MSG_FAIL;
}

// Text is emptied before any check, so a failed read never leaves old content. A null column means
// the expansion.
int IZelKBRead(_GsvRec* gsv, KbObject* kb, const char* key, const char* column, std::string* text) {
  text->clear();
  if (!g_ops || !kb || !kb->binding || !key) return MSG_FAIL;
  int rc = g_ops->read(gsv, kb->binding->table, key, column ? column : kColumn, text);
  return rc == 0 ? 0 : MSG_FAIL;
}

// A null text is written as an empty value; the row is not removed.
int IZelKBWrite(_GsvRec* gsv, KbObject* kb, const char* key, const char* column, const char* text) {
  if (!g_ops || !kb || !kb->binding || !key) return MSG_FAIL;
  if (kb->binding->readonly) return KB_ERR_READONLY;
  return g_ops->update(gsv, kb->binding->table, key, column ? column : kColumn, text ? text : "") <
                 0
             ? MSG_FAIL
             : 0;
}

namespace {

// The canonical words of a row's expansion (none when the row is absent).
int words(_GsvRec* gsv, KbObject* kb, const char* key, std::vector<std::string>* out,
          bool* exists) {
  out->clear();
  std::string text;
  *exists = ZelKBKeyExists(gsv, kb, key) == 0;
  // A missing row is not an error: the list is empty, the result 0, and only *exists tells it from
  // a row with no words.
  if (!*exists) return 0;
  if (IZelKBRead(gsv, kb, key, kColumn, &text) < 0) return MSG_FAIL;
  if (trim(text).empty()) return 0;
  PqParserCfg cfg{};
  char** list = nullptr;
  int n = 0;
  if (PqCanonList(gsv, text.c_str(), &cfg, &list, &n) < 0) return MSG_FAIL;
  for (int i = 0; i < n; i++) out->push_back(list[i]);
  PqCanonFreeList(list, n);
  return 0;
}

bool contains(_GsvRec* gsv, const std::vector<std::string>& v, const std::string& w) {
  for (const std::string& x : v)
    if (ieq(gsv, x, w)) return true;
  return false;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? sep : "") + v[i];
  return s;
}

// The Or operator as printed ("<Or>"): read back as an operator whatever
// the parser settings, never as a word of the list.
std::string orSep(_GsvRec* gsv) {
  return std::string(" ") + TpOp_name_withoparg(gsv, TPOP_OR, 0) + " ";
}

// The parts of an Or list as saving children writes it: text split at
// each " <Or> " (any case), and at the bare " Or " of older lists.
std::vector<std::string> orParts(_GsvRec* gsv, const std::string& text) {
  // "cats <Or> big dogs" gives "cats" and "big dogs". There is always at least one part: text
  // without a separator, even empty text, comes back as one.
  const std::string seps[2] = {orSep(gsv), std::string(" ") + TpOp_display_name(gsv, TPOP_OR) + " "};
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at = 0; at < text.size();) {
    size_t len = 0;
    // The form in angle brackets is tried first and in any case; the bare one must match exactly.
    // Both include their blanks, so "Or" inside a word does not split it.
    if (STR_strnicmp_tbl(gsv, text.c_str() + at, seps[0].c_str(), seps[0].size()) == 0)
      len = seps[0].size();
    else if (text.compare(at, seps[1].size(), seps[1]) == 0)
      len = seps[1].size();
    if (!len) {
      at++;
      continue;
    }
    parts.push_back(trim(text.substr(from, at - from)));
    at += len;
    from = at;
  }
  parts.push_back(trim(text.substr(from)));
  return parts;
}

}  // namespace

// Writes up to three rows in order: "$ROOT" when the top-level name is new, then the key's own
// row, then the parent's when the key is not yet listed there.
int IZelKBSaveQuery(_GsvRec* gsv, KbObject* kb, const char* keyText, const char* query,
                    const char* parent) {
  if (!kb || !kb->binding || !keyText || !query) return MSG_FAIL;
  if (kb->binding->readonly) return KB_ERR_READONLY;
  KbObject* named = nullptr;
  std::string key;
  std::vector<KbObject*> list = ZelKBList(gsv);
  ZelKBParseKey(gsv, list.data(), (int)list.size(), keyText, &named, &key, nullptr, kb);
  // The key may carry an alias, but only that of this KB; "." also means this one.
  if (named && named != kb) return KB_ERR_ARGS;
  if (parent && !*parent) parent = nullptr;
  std::vector<std::string> top;
  bool rootExists = false;
  if (words(gsv, kb, kRoot, &top, &rootExists) < 0) return MSG_FAIL;
  // Under a parent, "$ROOT" lists the parent and not the key: the key is reached through it.
  std::string entry = parent ? parent : key;
  if (!contains(gsv, top, entry)) {
    // A parent not yet at top level must at least have a row, or the new name would lead nowhere.
    if (parent && ZelKBKeyExists(gsv, kb, parent) != 0) {
      MSG_message(gsv, MC_ERROR, MN_KB_PARENT_MISSING, parent);
      return KB_ERR_ARGS;
    }
    top.push_back(entry);
    // "cats, dogs" plus "birds" is written as "cats, dogs, birds".
    if (IZelKBWrite(gsv, kb, kRoot, kColumn, join(top, ", ").c_str()) < 0) return MSG_FAIL;
  }
  if (IZelKBWrite(gsv, kb, key.c_str(), kColumn, query) < 0) return MSG_FAIL;
  if (!parent) return 0;
  std::vector<std::string> kids;
  bool parentExists = false;
  if (words(gsv, kb, parent, &kids, &parentExists) < 0) return MSG_FAIL;
  // Saving an existing child again replaces only its own query. Adding it once more would double
  // the alternative.
  if (contains(gsv, kids, key)) return 0;
  // the parent's own query stays whole (its phrases, operators and
  // fields): the key is added to it as one more alternative
  std::string old;
  if (IZelKBRead(gsv, kb, parent, kColumn, &old) < 0) old.clear();
  old = trim(old);
  // "cats <Or> dogs" with key "birds" becomes "cats <Or> dogs <Or> birds". An empty parent takes
  // the bare key, as a leading operator would have no left side.
  std::string text = old.empty() ? key : old + orSep(gsv) + key;
  return IZelKBWrite(gsv, kb, parent, kColumn, text.c_str()) < 0 ? MSG_FAIL : 0;
}

// Removes the row first, then its name from the owner: the parent if given, else "$ROOT". A parent
// left with no alternatives is deleted in turn.
int IZelKBDelete(_GsvRec* gsv, KbObject* kb, const char* key, const char* parent) {
  if (!kb || !kb->binding || !key) return MSG_FAIL;
  if (kb->binding->readonly) return KB_ERR_READONLY;
  // This also stops the call when no gateway table is set, which is why g_ops is used below
  // without a test.
  if (ZelKBKeyExists(gsv, kb, key) != 0) {
    MSG_message(gsv, MC_ERROR, MN_KB_KEY_MISSING, key);
    return KB_ERR_ARGS;
  }
  if (g_ops->remove(gsv, kb->binding->table, key) < 0) return MSG_FAIL;
  if (parent && !*parent) parent = nullptr;
  const char* owner = parent ? parent : kRoot;
  std::vector<std::string> list;
  bool exists = false;
  if (words(gsv, kb, owner, &list, &exists) < 0) return MSG_FAIL;
  // The owner does not name the key, so the row was all there was to remove.
  if (!exists || !contains(gsv, list, key)) return 0;
  if (parent) {
    // an Or list of alternatives loses the one that names the key; the
    // others stay as they were written
    std::string old;
    if (IZelKBRead(gsv, kb, parent, kColumn, &old) < 0) return MSG_FAIL;
    std::vector<std::string> parts = orParts(gsv, old), kept;
    for (const std::string& p : parts)
      if (!ieq(gsv, p, key)) kept.push_back(p);
    // The key was the parent's only alternative. The recursion passes no parent, so it works on
    // "$ROOT" and goes one level deep at most.
    if (kept.empty()) return IZelKBDelete(gsv, kb, parent, nullptr);
    if (kept.size() < parts.size())
      return IZelKBWrite(gsv, kb, parent, kColumn, join(kept, orSep(gsv)).c_str()) < 0 ? MSG_FAIL
                                                                                       : 0;
  }
  // Reached for "$ROOT", and for a parent where no whole alternative equals the key: "cats, dogs"
  // is a single part, so removing "cats" falls back to the word list and writes "dogs".
  std::vector<std::string> rest;
  for (const std::string& w : list)
    if (!ieq(gsv, w, key)) rest.push_back(w);
  // An empty "$ROOT" is still written, so the deleted name goes from it; an empty parent is
  // deleted instead.
  if (!rest.empty() || !parent) {
    std::string sep = parent ? orSep(gsv) : std::string(", ");
    return IZelKBWrite(gsv, kb, owner, kColumn, join(rest, sep).c_str()) < 0 ? MSG_FAIL : 0;
  }
  return IZelKBDelete(gsv, kb, parent, nullptr);
}

int IZelKBFind(_GsvRec* gsv, KbObject* kb, const char* text, int mode, int count,
               std::vector<std::string>* names) {
  names->clear();
  if (!g_ops || !kb || !kb->binding || !text) return MSG_FAIL;
  // Modes 2 and 3 become search kinds 1 and 2. Any other mode counts as not offered, as does a
  // gateway without a find function.
  int kind = mode == 2 ? 1 : mode == 3 ? 2 : 0;
  if (!kind || !g_ops->find) return KB_ERR_NOTOFFERED;
  return g_ops->find(gsv, kb->binding->table, text, kind, count, names) < 0 ? MSG_FAIL : 0;
}

// The outputs are reset first, so index is -1 on any early return. A null key is passed on as an
// empty one.
int IZelKBBrowse(_GsvRec* gsv, KbObject* kb, const char* key, int before, int max,
                 std::vector<std::string>* names, int* index) {
  names->clear();
  *index = -1;
  if (!g_ops || !kb || !kb->binding) return MSG_FAIL;
  if (!g_ops->browse) return KB_ERR_NOTOFFERED;
  return g_ops->browse(gsv, kb->binding->table, key ? key : "", before, max, names, index) < 0
             ? MSG_FAIL
             : 0;
}

int IZelKBImportOtl(_GsvRec* gsv, KbObject* kb, int mode, const char* file) {
  if (!kb || !kb->binding) return MSG_FAIL;
  std::string g, d;
  // Only a KB on the standard gateway takes an outline. A directory with a .vgw file has an empty
  // gateway name and is refused as well.
  if (ZelKBGetGwInfo(gsv, kb->binding->path.c_str(), &g, &d, 1) < 0 || g != KB_GW_STD)
    return KB_ERR_NOTOFFERED;
  if (!file || !*file) return -13;
  if (!g_ops || !g_ops->outline) return MSG_FAIL;
  const char* replace = mode == KB_MODE_CREATE ? "1" : nullptr;
  return g_ops->outline(gsv, kb->binding->table, "I", file, replace) < 0 ? MSG_FAIL : 0;
}

int IZelKBExportOtl(_GsvRec* gsv, KbObject* kb, int mode, const char* file, const char* key) {
  if (!kb || !kb->binding) return MSG_FAIL;
  if (mode == 2) return KB_ERR_NOTOFFERED;
  // Modes 0 and 1 are both accepted and treated alike here; neither is handed to the gateway.
  if (mode != 0 && mode != 1) return KB_ERR_ARGS;
  if (!file || !*file) return -13;
  if (!g_ops || !g_ops->outline) return MSG_FAIL;
  const char* carda = key && *key ? key : nullptr;
  return g_ops->outline(gsv, kb->binding->table, "E", file, carda) < 0 ? MSG_FAIL : 0;
}

// ---- map files ----------------------------------------------------------------------------

namespace {

// Returns the first match among the children, or the next sibling match when after is given, so a
// loop can feed back its last result. Modifier entries are skipped.
CdbKw* child(CdbKw* node, const char* name, CdbKw* after = nullptr) {
  for (CdbKw* k = after ? after->next : node->child; k; k = k->next)
    if (!(k->flags & CDBKW_MODIFIER) && k->name && std::strcmp(k->name, name) == 0) return k;
  return nullptr;
}

// Accepts a null node, so the result of child can be passed straight in; a missing value also
// gives null.
const char* value(CdbKw* node, int i) {
  return node && i < node->nvals && node->vals[i].raw ? node->vals[i].raw : nullptr;
}

// Takes the path off again on every return from ZelKBOpenMapFile. Nested maps finish first, so the
// last element is always the guard's own.
struct MapGuard {
  KbCtx* c;
  MapGuard(KbCtx* ctx, const std::string& p) : c(ctx) { c->maps.push_back(p); }
  ~MapGuard() { c->maps.pop_back(); }
};

int openEntries(_GsvRec* gsv, CdbKw* kbases, const std::string& dir, KbObject** last) {
  // All entries are checked before one is opened, so a map with a missing path opens nothing. The
  // second loop relies on it: it builds a string from the path without a null test.
  for (CdbKw* e = child(kbases, "kb"); e; e = child(kbases, "kb", e)) {
    const char* alias = value(e, 0);
    const char* path = value(child(e, "kb-path"), 0);
    if (!path || !*path) {
      MSG_message(gsv, MC_ERROR, MN_KB_MAP_NO_PATH, alias ? alias : "[No name]");
      return MSG_FAIL;
    }
  }
  for (CdbKw* e = child(kbases, "kb"); e; e = child(kbases, "kb", e)) {
    const char* alias = value(e, 0);
    std::string path = value(child(e, "kb-path"), 0);
    // Relative paths count from the map's directory, not the working directory. With dir "/kb",
    // "law" becomes "/kb/law" and "@sub/a.kbm" becomes "@/kb/sub/a.kbm", keeping the mark of a
    // map.
    if (path[0] != '/' && path[0] != '@') path = dir + "/" + path;
    if (path[0] == '@' && path[1] != '/') path = "@" + dir + "/" + path.substr(1);
    KbObject* kb = nullptr;
    // An entry may itself be a map, which leads back into ZelKBOpenMapFile. A failure ends the
    // loop, and KBs opened before it stay open.
    int rc = IZelKBOpen(gsv, &kb, nullptr, path.c_str(), KB_MODE_OPEN, alias);
    if (rc < 0) {
      MSG_message(gsv, MC_ERROR, MN_KB_MAP_ENTRY, rc, path.c_str());
      return MSG_FAIL;
    }
    // A nested map without entries succeeds with a null kb, which must not wipe out the last one
    // found.
    if (kb) *last = kb;
  }
  return 0;
}

}  // namespace

int ZelKBOpenMapFile(_GsvRec* gsv, const char* mapPath, KbObject** last) {
  *last = nullptr;
  KbCtx* c = ctx(gsv);
  if (!c) return MSG_FAIL;
  std::string path = mapPath[0] == '@' ? mapPath + 1 : mapPath;
  char real[PATH_MAX];
  // The resolved path makes links and different spellings of one file compare equal in the cycle
  // check. If it cannot be resolved, the path is used as written.
  std::string key = realpath(path.c_str(), real) ? real : path;
  if (IO_isfile(gsv, path.c_str()) <= 0) {
    MSG_message(gsv, MC_ERROR, MN_KB_MAP_MISSING, path.c_str());
    return MSG_FAIL;
  }
  // If map A names B and B names A, the list holds A and B when A comes up again, and the open is
  // refused. The depth limit stops long chains that never repeat.
  if ((int)c->maps.size() >= kMaxMapDepth ||
      std::find(c->maps.begin(), c->maps.end(), key) != c->maps.end()) {
    MSG_message(gsv, MC_ERROR, MN_KB_MAP_ENTRY, MSG_FAIL, path.c_str());
    return MSG_FAIL;
  }
  // Must stay in scope until openEntries returns, since the nested opens made there look for this
  // path.
  MapGuard guard(c, key);
  CDB* cdb = nullptr;
  if (CDB_create(gsv, &cdb, path.c_str()) != 0) return MSG_FAIL;
  int rc = CDB_read(gsv, cdb, path.c_str(), MN_KB_MAP_MISSING, nullptr, 0) == 0 ? 0 : MSG_FAIL;
  CdbKw* root = rc == 0 ? CDB_get_rootkw(gsv, cdb) : nullptr;
  CdbKw* kbases = root ? child(root, "kbases") : nullptr;
  if (rc == 0 && !kbases) {
    MSG_message(gsv, MC_ERROR, MN_KB_MAP_NO_PATH, "kbases");
    rc = MSG_FAIL;
  }
  if (rc == 0) {
    char parent[IO_PATH_SIZE];
    // A path without a parent part counts as lying in the current directory.
    std::string dir = IO_fname_getparent(gsv, path.c_str(), parent) > 0 ? parent : ".";
    rc = openEntries(gsv, kbases, dir, last);
  }
  // The entries' aliases point into this tree, so it can go only after openEntries is done.
  // Failures above set rc instead of returning, so they pass through here too.
  CDB_destroy(gsv, cdb);
  return rc;
}
