// Knowledge-base expansion and the expansion graph (rules in kbexp.h).
//
// Expansion texts are read whole (no 8192-byte cap): a long named query is
// expanded as stored, never cut.  A carda printed for a carda reference
// must leave 256 bytes of an 8192-byte buffer spare, as the printer asks.
//
// Graph growth: nodes 32 -> 128 -> 512 -> 1024 -> +1024 up to 8192; links
// 64 -> 256 -> 1024 -> 2048 -> +2048 up to 24576.
#include "engine/query/kbexp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/chr.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"

namespace {

constexpr int kPrintRoom = 8192;
constexpr size_t kFirstNodes = 32, kFirstLinks = 64;

// Stays -1 until KB_expand_register stores the slot, so registration must come before a hook is
// set or read.
int g_hookSlot = -1;

// The sizes are compared first because the table compare sees only C strings, which end at the
// first zero byte.
bool ieq(_GsvRec* gsv, const std::string& a, const std::string& b) {
  return a.size() == b.size() && STR_stricmp_tbl(gsv, a.c_str(), b.c_str()) == 0;
}

// The KB holding key: the named one, else current, else the list from
// last to first.
KbObject* chooseKb(_GsvRec* gsv, KbExpand* c, KbObject* named, KbObject* current,
                   const std::string& key) {
  // A named KB is final: when it lacks the key, the others are not tried.
  if (named) return ZelKBKeyExists(gsv, named, key.c_str()) == 0 ? named : nullptr;
  if (current && ZelKBKeyExists(gsv, current, key.c_str()) == 0) return current;
  for (size_t i = c->kbs.size(); i-- > 0;)
    if (c->kbs[i] != current && ZelKBKeyExists(gsv, c->kbs[i], key.c_str()) == 0) return c->kbs[i];
  return nullptr;
}

// The carda a stored reference (the mark, then the handle as a number)
// names, or 0 when it names none: any knowledge-base text may start with
// the mark, so the number must be a live carda of an open store.
CrdTopHandle refCarda(_GsvRec* gsv, const std::string& ref) {
  const char* digits = ref.c_str() + 1;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits, &end, 0);
  // The range test comes before the narrowing cast, or 0x100000005 would pass as handle 5. It also
  // stops "-1", which strtoull wraps to a huge value. A mark with no digits, or with text after
  // them, names nothing.
  if (end == digits || *end || v > 0xFFFFFFFFull || (v & CRD_LINK_BIT)) return 0;
  CrdTopHandle h = (CrdTopHandle)v;
  CrdStore* store = CRDi_resolve(gsv, h);
  long n = 0;
  uint32_t number = h & CRD_NUMBER_MASK;
  // Numbers run from 1 to n - 1: with n = 5, 4 passes while 0 and 5 fail.
  if (!store || CRD_getinfo(gsv, store, CRDI_NCARDAS, &n) < 0 || number < 1 || long(number) >= n)
    return 0;
  // Mapping the number back must give the very same handle, which proves the carda is live in this
  // store.
  return CRD_namemap(gsv, store, -1, nullptr, number) == h ? h : 0;
}

// A carda reference printed as query text.
int printCarda(_GsvRec* gsv, const std::string& ref, std::string* text) {
  CrdTopHandle h = refCarda(gsv, ref);
  if (!h) return MSG_FAIL;
  char* t = CRDbplus_print(gsv, h, nullptr, kPrintRoom, nullptr, 0);
  if (!t) return MSG_FAIL;
  *text = t;
  CRD_print_free(t);
  return 0;
}

// A name the store itself holds wins over a named query. With no hook installed the second step
// finds nothing and the result is 0.
CrdTopHandle Resolver(_GsvRec* gsv, CrdStore* store, const char* name) {
  if (store)
    if (CrdTopHandle h = store->namemap(gsv, 2, name, 0)) return h;
  CrdTopHandle h = 0;
  return ZelKBExpandCarda(gsv, store, name, &h) == 1 ? h : 0;
}

}  // namespace

void KB_expand_register() {
  g_hookSlot = UTL_state_slot("kbexpand");
  PqSetCardaResolver(Resolver);
}

// Only the pointer is stored, so the caller keeps ownership of ctx and must remove the hook before
// freeing it. Putting the returned context back afterwards lets uses nest.
KbExpand* ZelKBExpandHookSet(_GsvRec* gsv, KbExpand* ctx) {
  KbExpand* old = static_cast<KbExpand*>(UTL_state(gsv, g_hookSlot));
  UTL_set_state(gsv, g_hookSlot, ctx);
  return old;
}

int ZelKBExpandCreate(_GsvRec* gsv, KbExpand** out, int count, KbObject* const* array) {
  auto* c = new KbExpand;
  if (count == 0) {
    std::vector<KbObject*> v = ZelKBList(gsv);  // newest first
    // Reversed because chooseKb walks from the end: a session list C, B, A becomes A, B, C, and C
    // is tried first.
    c->kbs.assign(v.rbegin(), v.rend());        // opened last = last
  } else if (count > 0) {
    c->kbs.assign(array, array + count);
  }
  *out = c;
  return 0;
}

void ZelKBExpandFree(_GsvRec*, KbExpand* ctx) { delete ctx; }

KbObject* ZelKBExpandLastKB(KbExpand* ctx) {
  return ctx && !ctx->from.empty() ? ctx->from.back() : nullptr;
}

// Parses the key, checks it against the stack, picks a KB, reads the text and pushes key and KB
// together. Each failure returns before the push, so the caller pops only after a result of 0 with
// text.
int ZelKBExpandTag(_GsvRec* gsv, KbExpand* c, const char* keyText, std::string* text, int raw) {
  text->clear();
  if (!c || !keyText) return MSG_FAIL;
  KbObject* current = ZelKBExpandLastKB(c);
  KbObject* named = nullptr;
  std::string key;
  int notKb = 0;
  ZelKBParseKey(gsv, c->kbs.data(), (int)c->kbs.size(), keyText, &named, &key, &notKb, current);
  // A key without an alias is a cycle if any KB is already expanding it. With an alias, only the
  // same KB counts, so "y:a" may expand inside "a" of another KB.
  for (size_t i = 0; i < c->keys.size(); i++)
    if (ieq(gsv, c->keys[i], key) && (!named || named == c->from[i])) return 0;
  KbObject* kb = chooseKb(gsv, c, named, current, key);
  if (!kb) return 1;
  // This counts total work, not depth, as popping never lowers it. If each query names the next
  // twice, 13 levels take 8191 expansions and fit; a 14th level does not.
  if (c->expansions >= KbExpand::kMaxExpansions) {
    if (c->tooMany) return MSG_FAIL;
    c->tooMany = true;
    return MSG_message(gsv, MC_ERROR, MN_KB_EXPAND_TOO_MANY, key.c_str(), (int)c->expansions);
  }
  std::string value;
  if (IZelKBRead(gsv, kb, key.c_str(), nullptr, &value) < 0) return MSG_FAIL;
  if (!raw && !value.empty() && value[0] == KB_CARDA_MARK) {
    std::string printed;
    if (printCarda(gsv, value, &printed) < 0) return MSG_FAIL;
    value.swap(printed);
  }
  c->keys.push_back(key);
  c->from.push_back(kb);
  c->expansions++;
  text->swap(value);
  // Empty text with result 0 means a cycle and no push, so without the space ZelKBExpandCarda
  // would skip its pop and leave the key on the stack.
  if (text->empty()) text->assign(" ");  // an empty query still counts as expanded
  return 0;
}

int ZelKBExpandTagFree(_GsvRec*, KbExpand* c) {
  if (!c || c->keys.empty()) return MSG_FAIL;
  c->keys.pop_back();
  c->from.pop_back();
  return 0;
}

// Asks for raw text so that a carda reference arrives with its mark and gives its handle directly,
// without being printed and parsed again.
int ZelKBExpandCarda(_GsvRec* gsv, CrdStore* store, const char* key, CrdTopHandle* carda) {
  *carda = 0;
  KbExpand* c = static_cast<KbExpand*>(UTL_state(gsv, g_hookSlot));
  std::string text;
  if (!c || ZelKBExpandTag(gsv, c, key, &text, 1) != 0 || text.empty()) return 0;
  int expanded = 0;
  if (text[0] == KB_CARDA_MARK) {
    if (CrdTopHandle h = refCarda(gsv, text)) *carda = h, expanded = 1;
  } else {
    PqParserCfg cfg{};
    if (c->rows)
      cfg = *c->rows;
    else
      PqParserStyle(&cfg, 1);
    CrdTopHandle h = 0;
    // Parsing can come back here through Resolver for names inside the text. The key must stay on
    // the stack until it ends, so that the cycle guard and the current KB work for those names.
    if (PqStrToCarda(gsv, text.c_str(), &cfg, store, &h, nullptr) == 0 && h)
      *carda = h, expanded = 1;
  }
  ZelKBExpandTagFree(gsv, c);
  return expanded;
}

// ---- graph ------------------------------------------------------------------------------

ZelKBGraph* ZelKBGraphCreate(_GsvRec*) {
  auto* g = new ZelKBGraph;
  g->nodeCap = kFirstNodes;
  g->linkCap = kFirstLinks;
  g->nodes.reserve(g->nodeCap);
  g->links.reserve(g->linkCap);
  return g;
}

void ZelKBGraphFree(_GsvRec* gsv, ZelKBGraph* g) {
  if (!g) return;
  for (char* t : g->texts) VduStrFree(gsv, t);
  delete g;
}

const char* ZelKBGraphStrcpy(_GsvRec* gsv, ZelKBGraph* g, const char* text, VduCharMap* map) {
  if (!g || !text) return nullptr;
  char* copy = map ? VduStrExport(gsv, map, text) : VduStrCpy(gsv, text);
  if (!copy) return nullptr;
  // If the list cannot grow, the copy has no owner yet and must be freed here.
  try {
    g->texts.push_back(copy);
  } catch (const std::bad_alloc&) {
    VduStrFree(gsv, copy);
    return nullptr;
  }
  return copy;
}

// Matches by address, not by content, so only a pointer returned by ZelKBGraphStrcpy is freed;
// others are ignored.
void ZelKBGraphStrFree(_GsvRec* gsv, ZelKBGraph* g, const char* text) {
  if (!g || !text) return;
  for (size_t i = 0; i < g->texts.size(); i++) {
    if (g->texts[i] != text) continue;
    // Nodes showing this copy are cleared first, or they would keep a dangling pointer.
    for (KbGraphNode& n : g->nodes)
      if (n.text == text) n.text = nullptr;
    VduStrFree(gsv, g->texts[i]);
    g->texts.erase(g->texts.begin() + (long)i);
    return;
  }
}

void ZelKBGraphSize(ZelKBGraph* g, int* nodes, int* links) {
  if (nodes) *nodes = g ? (int)g->nodes.size() : 0;
  if (links) *links = g ? (int)g->links.size() : 0;
}

namespace {

// Takes the first step above cap, then adds up to max: for nodes, 32 gives 128, 1024 gives 2048,
// and 8192 is the ceiling.
size_t grow(size_t cap, const size_t (&steps)[3], size_t add, size_t max) {
  for (size_t s : steps)
    if (cap < s) return s;
  return cap + add > max ? max : cap + add;
}

}  // namespace

int ZelKBGraphNodeCreate(_GsvRec* gsv, ZelKBGraph* g, int* node) {
  // Grows one place early: the first growth comes with 31 nodes present, and at the full capacity
  // of 8192 the last place stays unused.
  if (g->nodes.size() + 1 >= g->nodeCap) {
    if (g->nodeCap >= (size_t)KB_GRAPH_MAX_NODES)
      return MSG_message(gsv, MC_ERROR, MN_KB_GRAPH_NODES, (int)g->nodes.size()), MSG_FAIL;
    static const size_t steps[3] = {128, 512, 1024};
    g->nodeCap = grow(g->nodeCap, steps, 1024, KB_GRAPH_MAX_NODES);
    // Growing may move the nodes, so keep node numbers across calls, not references or pointers.
    g->nodes.reserve(g->nodeCap);
  }
  g->nodes.emplace_back();
  *node = (int)g->nodes.size() - 1;
  return 0;
}

// The link is recorded only in node's own list; target's lists are untouched, so a caller wanting
// both directions makes two links.
int ZelKBGraphLinkCreate(_GsvRec* gsv, ZelKBGraph* g, int* link, int node, int target,
                         int direction) {
  if (node < 0 || target < 0 || (size_t)node >= g->nodes.size() ||
      (size_t)target >= g->nodes.size())
    return MSG_FAIL;
  if (g->links.size() + 1 >= g->linkCap) {
    if (g->linkCap >= (size_t)KB_GRAPH_MAX_LINKS)
      return MSG_message(gsv, MC_ERROR, MN_KB_GRAPH_LINKS, (int)g->links.size()), MSG_FAIL;
    static const size_t steps[3] = {256, 1024, 2048};
    g->linkCap = grow(g->linkCap, steps, 2048, KB_GRAPH_MAX_LINKS);
    g->links.reserve(g->linkCap);
  }
  g->links.push_back({target, 100, 10});
  *link = (int)g->links.size() - 1;
  (direction ? g->nodes[(size_t)node].in : g->nodes[(size_t)node].out).push_back(*link);
  return 0;
}
