// Query maps: weighted terms, each in another query syntax, joined into one
// query of the engine's own language (the shapes are in zelsearch.h).
//
// Mode 2 parses each term with the parser its record names and prints the
// tree back in the engine's syntax. Mode 1 expands each term through an
// assist over the word lists of the session's searched collections and
// prints the expansion graph: the term's argument is the assist source (a
// pseudo source such as -2 for stem variants expands the term as one word
// through the word list; 0 expands it as free text). The assist sees no
// knowledge bases: the interface keeps none a graph could name.
//
// Printing a graph: the root (the term itself) prints its children; a
// named query ("{name}") prints its name; In is written between what it
// holds and its zones ("(x) <In> title"); another node with children
// prints its operator's written name (Or for the
// variants of a word), "(", the
// children separated by ", " and ")"; a node without children prints its
// word, quoted. Each child is decorated with its link's weight ("[1.0]" for 100,
// "[.ww]" below, nothing for 127) and the Not name when negated, a blank
// between the decoration and the child.
//
// Imported terms (ZelQueryMapAuxImport) are one block: the count, then the
// 12-byte-style term records, then the pointer array over them; the texts
// are separate imported copies. Every string built on the way is a
// std::string, so nothing leaks on a failure path.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/chr.h"
#include "engine/query/assist.h"
#include "engine/query/kbexp.h"
#include "engine/query/wordlist.h"

namespace {

constexpr int kMaxPiece = 32752;
constexpr uint16_t kMaxTerms = 65534;

struct Imported {
  int count;
  _ZelQueryMapTerm* terms;
  _ZelQueryMapTerm** ptrs;
};

const char* OpName(_GsvRec* gsv, int row) { return TpOp_name_withoparg(gsv, OpCode(row), 0); }

constexpr int kLinkPlain = 127;  // a link weight that decorates nothing

// The assist of mode 1: the word lists of the session's collections (a
// virtual collection has none of its own: its leaf collections' lists).
struct MapAssist {
  _GsvRec* gsv;
  ZelAssist assist;
  std::vector<ZelIdxQWord*> lists;
  explicit MapAssist(_GsvRec* g) : gsv(g) {}
  ~MapAssist() {
    for (ZelIdxQWord* wl : lists) ZelIdxAssistFree(gsv, wl);
  }
  int Open(ZelSessionRec* s) {
    std::vector<ZelCollectionRec*> colls;
    for (int i = 0; i < s->collections.count; i++) {
      auto* c = static_cast<ZelCollectionRec*>(s->collections.items[i]);
      if (c->kind != ZEL_KIND_MAP) {
        colls.push_back(c);
        continue;
      }
      int n = 0;
      zelIdxMapGetLeafColl(c, nullptr, &n);
      size_t at = colls.size();
      colls.resize(at + size_t(n));
      n = 0;
      zelIdxMapGetLeafColl(c, colls.data() + at, &n);
      colls.resize(at + size_t(n));
    }
    std::vector<ZelCollectionRec*> seen;
    for (ZelCollectionRec* c : colls) {
      ZelIdxQWord* wl = nullptr;
      if (std::find(seen.begin(), seen.end(), c) != seen.end() || !c->path ||
          ZelIdxAssistNew(gsv, c->path, &wl) != 0)
        continue;
      seen.push_back(c);
      lists.push_back(wl);
    }
    return IZelAssistSetInfo(gsv, &assist, lists, {});
  }
};

std::string WeightPrefix(uint16_t w);

// The written form of a node's label: its operator's written name (the
// variants of a word under a word operator are alternatives: Or), or the
// label itself when it names no operator.
std::string Written(_GsvRec* gsv, const std::string& label) {
  long arg = 0;
  OpCode op = TpOp_byname(gsv, label.c_str(), &arg);
  if (op && TpOp_isterminal(op)) return TpOp_name_withoparg(gsv, TPOP_OR, 0);
  return op ? TpOp_name_withoparg(gsv, op, arg) : label;
}

std::string boolPlusFromGraphNode(_GsvRec* gsv, const ZelKBGraph& g, int n, const char* word,
                                  int depth);
std::string ZoneClause(_GsvRec* gsv, const ZelKBGraph& g, const KbGraphNode& node,
                       const char* word, int depth);

// A child through its link: the weight and Not decoration, then the child.
std::string addLinkInfo(_GsvRec* gsv, const ZelKBGraph& g, const KbGraphLink& l, const char* word,
                        int depth) {
  bool negated = l.weight < 0;
  int w = negated ? -l.weight : l.weight;
  std::string prefix = negated ? TpOp_name_withoparg(gsv, TPOP_NOT, 0) : "";
  if (w != kLinkPlain) {
    if (!prefix.empty()) prefix += " ";
    prefix += WeightPrefix(uint16_t(w));
  }
  std::string child = boolPlusFromGraphNode(gsv, g, l.target, word, depth + 1);
  return prefix.empty() ? child : prefix + " " + child;
}

// A leaf's word without the back-quotes the graph gives it.
std::string Bare(const std::string& l) {
  return l.size() >= 2 && l.front() == '`' && l.back() == '`' ? l.substr(1, l.size() - 2) : l;
}

// In is written between what it holds and its zones ("(x) <In> title" or
// "(x) <In> (title, body)"); the graph has the zones first, as the parser
// reads them, a name or a list of names.
std::string ZoneClause(_GsvRec* gsv, const ZelKBGraph& g, const KbGraphNode& node,
                       const char* word, int depth) {
  const KbGraphNode& z = g.nodes[size_t(g.links[size_t(node.out[0])].target)];
  std::string zones = Bare(z.label);
  if (!z.out.empty()) {
    zones = "(";
    for (size_t i = 0; i < z.out.size(); i++)
      zones += (i ? ", " : "") + Bare(g.nodes[size_t(g.links[size_t(z.out[i])].target)].label);
    zones += ")";
  }
  return "(" + addLinkInfo(gsv, g, g.links[size_t(node.out[1])], word, depth) + ") " +
         TpOp_name_withoparg(gsv, TPOP_IN, 0) + " " + zones;
}

std::string boolPlusFromGraphNode(_GsvRec* gsv, const ZelKBGraph& g, int n, const char* word,
                                  int depth) {
  const KbGraphNode& node = g.nodes[size_t(n)];
  if (depth > KB_GRAPH_MAX_NODES) return "";
  // A named query prints its name: what hangs below it is its definition,
  // which the name brings back when the query is parsed (and which is no
  // query text of its own: "{name}(kb:name(...))" does not parse).
  if (depth > 0 && !node.label.empty() && node.label.front() == '{') return node.label;
  if (node.out.empty()) {
    // A word through the word list without variants is labelled by its
    // operator: the word is the term itself. Words are written quoted.
    long arg = 0;
    const std::string& l = node.label;
    if (word && TpOp_byname(gsv, l.c_str(), &arg)) return "\"" + std::string(word) + "\"";
    if (l.size() >= 2 && l.front() == '`' && l.back() == '`')
      return "\"" + l.substr(1, l.size() - 2) + "\"";
    return "\"" + l + "\"";
  }
  long arg = 0;
  if (depth > 0 && node.out.size() == 2 && TpOp_byname(gsv, node.label.c_str(), &arg) == TPOP_IN)
    return ZoneClause(gsv, g, node, word, depth);
  std::string kids;
  for (size_t i = 0; i < node.out.size(); i++) {
    if (i) kids += ", ";
    kids += addLinkInfo(gsv, g, g.links[size_t(node.out[i])], word, depth);
  }
  if (depth == 0) return node.out.size() == 1 ? kids : "(" + kids + ")";
  return Written(gsv, node.label) + "(" + kids + ")";
}

// The expansion graph of a term printed in the engine's syntax (the root
// is the term itself; "" for an empty graph). The graphs of the assist
// carry an operator's modifiers in its node's label (engine/query/
// assistexp.cpp) and give the root no link of its own, so neither adds
// anything to the printed text.
std::string boolPlusFromGraph(_GsvRec* gsv, const ZelKBGraph& g, const char* word) {
  return g.nodes.empty() ? "" : boolPlusFromGraphNode(gsv, g, 0, word, 0);
}

// Mode 1: the term expanded through the assist and printed.
bool Expanded(MapAssist* m, const _ZelQueryMapTerm& t, const char* text, std::string* out) {
  AssistExpandReq req;
  auto source = reinterpret_cast<intptr_t>(t.arg);
  if (source < 0) {
    if (!m->assist.wordList) {
      MSG_message(m->gsv, MC_ERROR, MN_ZEL_QMAP_NO_WORDS, text);
      return false;
    }
    req.key = text;
    req.source = source;
  } else {
    req.query = text;
  }
  ZelKBGraph* g = nullptr;
  if (IZelAssistExpand(m->gsv, &m->assist, req, &g) != 0 || !g) return false;
  *out = boolPlusFromGraph(m->gsv, *g, source < 0 ? text : nullptr);
  ZelKBGraphFree(m->gsv, g);
  if (out->size() > size_t(kMaxPiece)) {
    MSG_message(m->gsv, MC_ERROR, MN_ZEL_QMAP_LONG, kMaxPiece, text);
    return false;
  }
  return true;
}

// The term's piece in the engine's syntax; false after a message.
bool build_query_string(ZelSessionRec* s, const _ZelQueryMapArg& a, const _ZelQueryMapTerm& t,
                        const char* text, MapAssist* assist, std::string* out) {
  _GsvRec* gsv = s->engine->gsv;
  if (a.mode == ZEL_QMAP_ASSIST) return Expanded(assist, t, text, out);
  CrdTopHandle tree = 0;
  if (ZelQParserParse(s, t.arg, text, &tree, a.flags, a.option) != 0) return false;
  if (!tree) return true;
  char* printed = CRDbplus_print(gsv, tree, nullptr, kMaxPiece + 256, nullptr, 0);
  CRDbplus_delete(gsv, tree);
  if (!printed || std::strlen(printed) > size_t(kMaxPiece)) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_QMAP_LONG, kMaxPiece, text);
    CRD_print_free(printed);
    return false;
  }
  *out = printed;
  CRD_print_free(printed);
  return true;
}

void Append(std::string* group, int* n, const std::string& item) {
  if ((*n)++) *group += ", ";
  *group += item;
}

std::string Wrapped(_GsvRec* gsv, int row, const std::string& list, int n) {
  return n < 2 ? list : std::string(OpName(gsv, row)) + "(" + list + ")";
}

std::string WeightPrefix(uint16_t w) {
  if (w >= ZEL_W_FULL) return "[1.0]";
  char buf[16];
  std::snprintf(buf, sizeof buf, "[.%2.2d]", int(w));
  return buf;
}

// The query text of the terms, or false after a message.
bool Build(ZelSessionRec* s, const _ZelQueryMapArg& a, std::string* result) {
  _GsvRec* gsv = s->engine->gsv;
  MapAssist assist(gsv);
  if (a.mode == ZEL_QMAP_ASSIST && assist.Open(s) != 0) return false;
  std::string req, wtd;
  int nreq = 0, nwtd = 0;
  for (int i = 0; i < a.count; i++) {
    const _ZelQueryMapTerm* t = a.terms[i];
    if (!t || !t->text) continue;
    const char* text = t->text;
    while (*text && STR_isspace(gsv, static_cast<unsigned char>(*text))) text++;
    if (!*text) continue;  // blank, line ends included
    std::string piece;
    if (!build_query_string(s, a, *t, text, &assist, &piece)) return false;
    if (piece.empty()) continue;
    if (t->weight == ZEL_W_REQUIRED)
      Append(&req, &nreq, piece);
    else if (t->weight == ZEL_W_EXCLUDED)
      Append(&req, &nreq, std::string(OpName(gsv, TPOP_NOT)) + " " + piece);
    else
      Append(&wtd, &nwtd, WeightPrefix(t->weight) + piece);
  }
  std::string r = Wrapped(gsv, TPOP_AND, req, nreq);
  std::string w = Wrapped(gsv, TPOP_ACCRUE, wtd, nwtd);
  if (nreq && nwtd)
    *result = std::string(OpName(gsv, TPOP_ACCRUE)) + "([.10](" + r + "), [1.0]" +
              OpName(gsv, TPOP_AND) + "((" + r + "), (" + w + ")))";
  else
    *result = nreq ? r : w;
  return true;
}

bool ArgOk(const _ZelQueryMapArg* a, int* rc) {
  *rc = 0;
  if ((a->mode != ZEL_QMAP_ASSIST && a->mode != ZEL_QMAP_PARSER) || a->count == 0 ||
      a->count > kMaxTerms)
    *rc = ZEL_ERR_POINTER;
  else if (!a->terms)
    *rc = ZEL_ERR_FIELD;
  return *rc == 0;
}

}  // namespace

int IZelQueryMap(ZelEngineRec* e, ZelSessionRec* s, const _ZelQueryMapArg* a,
                 _ZelQueryMapOut** out) {
  _GsvRec* gsv = e->gsv;
  *out = nullptr;
  std::string text;
  if (!Build(s, *a, &text)) return MSG_FAIL;
  auto* o = static_cast<_ZelQueryMapOut*>(ZelOutAllocX(gsv, sizeof(_ZelQueryMapOut)));
  if (!o) return MSG_FAIL;
  o->session = s;
  if (!(o->text = ZelStrDup(gsv, text.c_str()))) {
    ZelOutFreeX(gsv, o);
    return MSG_FAIL;
  }
  *out = o;
  return 0;
}

int IZelQueryMapFree(ZelEngineRec* e, _ZelQueryMapOut* out) {
  if (!out) return 0;
  ZelStrFree(e->gsv, out->text);
  ZelOutFreeX(e->gsv, out);
  return 0;
}

int ZelQueryMapAuxImport(ZelEngineRec* e, ZelSessionRec* s, int count, const void* records,
                         void** out) {
  _GsvRec* gsv = e->gsv;
  *out = nullptr;
  auto* src = static_cast<_ZelQueryMapTerm* const*>(records);
  auto* im = new (std::nothrow) Imported{count, nullptr, nullptr};
  if (im) im->terms = new (std::nothrow) _ZelQueryMapTerm[size_t(count)]();
  if (im && im->terms) im->ptrs = new (std::nothrow) _ZelQueryMapTerm*[size_t(count)]();
  if (!im || !im->ptrs) {
    ZelQueryMapAuxFree(e, im);
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return MSG_FAIL;
  }
  auto* map = static_cast<VduCharMap*>(s->charmap);
  for (int i = 0; i < count; i++) {
    im->ptrs[i] = &im->terms[i];
    if (!src[i]) continue;
    im->terms[i] = *src[i];
    const char* t = src[i]->text;
    im->terms[i].text = t ? (map ? VduStrImport(gsv, map, t) : VduStrCpy(gsv, t)) : nullptr;
    if (t && !im->terms[i].text) {
      ZelQueryMapAuxFree(e, im);
      return MSG_FAIL;
    }
  }
  *out = im;
  return 0;
}

int ZelQueryMapAuxFree(ZelEngineRec* e, void* imported) {
  auto* im = static_cast<Imported*>(imported);
  if (!im) return 0;
  for (int i = 0; im->terms && i < im->count; i++)
    VduStrFree(e->gsv, const_cast<char*>(im->terms[i].text));
  delete[] im->ptrs;
  delete[] im->terms;
  delete im;
  return 0;
}

// The imported terms as the pointer array a query-map record takes.
_ZelQueryMapTerm* const* zelQueryMapAuxTerms(void* imported) {
  return static_cast<Imported*>(imported)->ptrs;
}

int ZelQueryMap(ZelSessionRec* s, const _ZelQueryMapArg* arg, _ZelQueryMapOut** out) {
  ZelCallScope scope(ZelEngineOf(s));
  if (out) *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof(_ZelQueryMapArg))) return rc;
  int rc = 0;
  if (!ArgOk(arg, &rc)) return rc;
  if (!out) return ZEL_ERR_FIELD;
  ZelEngineRec* e = s->engine;
  _GsvRec* gsv = e->gsv;
  void* im = nullptr;
  if (ZelQueryMapAuxImport(e, s, arg->count, arg->terms, &im) != 0)
    return ZelSysErrorX(e, MSG_FAIL);
  _ZelQueryMapArg a = *arg;
  a.terms = zelQueryMapAuxTerms(im);
  _ZelQueryMapOut* o = nullptr;
  rc = IZelQueryMap(e, s, &a, &o);
  ZelQueryMapAuxFree(e, im);
  if (rc == 0 && s->charmap) {
    char* exported = VduStrExport(gsv, static_cast<VduCharMap*>(s->charmap), o->text);
    char* copy = exported ? ZelStrDup(gsv, exported) : nullptr;
    VduStrFree(gsv, exported);
    ZelStrFree(gsv, o->text);
    o->text = copy;
    if (!copy) {
      IZelQueryMapFree(e, o);
      o = nullptr;
      ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
      rc = MSG_FAIL;
    }
  }
  *out = o;
  return ZelSysErrorX(e, rc);
}

int ZelQueryMapFree(_ZelQueryMapOut* out) {
  ZelCallScope scope(ZelEngineOfOut(out));
  if (!out || !ZelRecordOk(out, sizeof(_ZelQueryMapOut))) return ZEL_ERR_RECORD;
  ZelSessionRec* s = out->session;
  if (int rc = ZelGuard(s)) return rc;
  return IZelQueryMapFree(s->engine, out);
}
