// Knowledge-base expansion: a reference to a named query becomes its query
// text or a carda, following references from query to query with a
// case-blind cycle guard; and the expansion graph the assists show.
//
// An expansion context holds the KBs to search and a stack of the
// expansions in progress (key and KB).  A key is looked up in the KB it
// names; else in the KB of the enclosing expansion; else in the others
// from the one opened last to the first.  A text whose first byte is 3
// holds a carda number ("\x03" then decimal or 0x-hex digits): it is
// printed as query text unless raw text is asked for.
//
// While a context is installed as the session's hook (ZelKBExpandHookSet),
// the query parser resolves a carda name that no store holds through it.
#ifndef ZEL_ENGINE_QUERY_KBEXP_H
#define ZEL_ENGINE_QUERY_KBEXP_H

#include <string>
#include <vector>

#include "engine/query/crd.h"
#include "engine/query/kb.h"

constexpr char KB_CARDA_MARK = 3;

struct PqParserCfg;
struct KbExpand {
  std::vector<KbObject*> kbs;
  std::vector<std::string> keys;  // the stack
  std::vector<KbObject*> from;
  // The settings a named query's text is parsed with (the session's
  // default parser); none: the configuration's base style 1.
  const PqParserCfg* rows = nullptr;
  // Expansions made through this context: a named query that names
  // another more than once doubles at every level, so one expansion stops
  // at kMaxExpansions (reported once; tooMany tells the caller).
  static constexpr long kMaxExpansions = 8192;
  long expansions = 0;
  bool tooMany = false;
};

// count 0: the session's KBs; > 0: the given ones; < 0: none.
int ZelKBExpandCreate(_GsvRec* gsv, KbExpand** out, int count, KbObject* const* array);
void ZelKBExpandFree(_GsvRec* gsv, KbExpand* ctx);
KbObject* ZelKBExpandLastKB(KbExpand* ctx);
// 0 expanded, with *text pushed on the stack (pop with ZelKBExpandTagFree);
// 0 with an empty *text and nothing pushed when the key is already being
// expanded; 1 not found; negative on failure.
int ZelKBExpandTag(_GsvRec* gsv, KbExpand* ctx, const char* key, std::string* text, int raw);
int ZelKBExpandTagFree(_GsvRec* gsv, KbExpand* ctx);
// Expands key into a carda of store through the session's hook context:
// 1 expanded (*carda), 0 not.
int ZelKBExpandCarda(_GsvRec* gsv, CrdStore* store, const char* key, CrdTopHandle* carda);
// Installs ctx as the session's expansion hook (null removes it); the
// previous one is returned.
KbExpand* ZelKBExpandHookSet(_GsvRec* gsv, KbExpand* ctx);
// Installs the parser's carda resolver; the query layer's list calls it.
void KB_expand_register();

// ---- expansion graph ---------------------------------------------------------------

constexpr int KB_GRAPH_MAX_NODES = 8192;
constexpr int KB_GRAPH_MAX_LINKS = 24576;

struct KbGraphNode {
  std::string label, tag;
  std::vector<int> out, in;  // link numbers, per direction
  const char* text = nullptr;  // the label as the application reads it (ZelKBGraphStrcpy)
};
struct KbGraphLink {
  int target;
  int weight;
  int kind;
};
struct ZelKBGraph {
  std::vector<KbGraphNode> nodes;
  std::vector<KbGraphLink> links;
  size_t nodeCap = 0, linkCap = 0;
  std::vector<char*> texts;  // copies made by ZelKBGraphStrcpy
};

ZelKBGraph* ZelKBGraphCreate(_GsvRec* gsv);
void ZelKBGraphFree(_GsvRec* gsv, ZelKBGraph* g);
void ZelKBGraphSize(ZelKBGraph* g, int* nodes, int* links);
// 0 and *node; -2 after -26554 when the graph is full.
int ZelKBGraphNodeCreate(_GsvRec* gsv, ZelKBGraph* g, int* node);
// A link from node to target (direction 0 out of node, 1 into it); -2
// after -26553 when full.
int ZelKBGraphLinkCreate(_GsvRec* gsv, ZelKBGraph* g, int* link, int node, int target,
                         int direction);
// Copies text into the graph, exported through map (a session's character
// map) when one is given; the copy lives until ZelKBGraphStrFree or the
// graph's free. Null when out of memory.
struct VduCharMap;
const char* ZelKBGraphStrcpy(_GsvRec* gsv, ZelKBGraph* g, const char* text, VduCharMap* map);
void ZelKBGraphStrFree(_GsvRec* gsv, ZelKBGraph* g, const char* text);

#endif
