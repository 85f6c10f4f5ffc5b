// Assist objects: expanding a knowledge-base key, a query or a word into
// an expansion graph for display.
//
// Labels: the root is the key or the query; a named query is "kb:name"
// (a name holding ':' alone); an operator node its modifiers (Many, Case,
// Order) then its name; a leaf its word in back-quotes; a carda reference
// "{name}", expanded in turn as a named query down to the depth limit
// (each key once per path: the expansion's cycle guard).  A word through
// the word list: under a node named by the operator (Word, Case, Stem,
// Soundex), one node per word found; a word without variants is a single
// node labelled Word.  Every link is made in both directions, weight 100,
// kind 10.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/index/fwi.h"
#include "engine/query/assist.h"
#include "engine/query/kb.h"
#include "engine/query/kbexp.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"
#include "engine/query/wordlist.h"
#include "engine/storage/vdb.h"

namespace {

constexpr int kWordRoom = 260;

struct Builder {
  _GsvRec* gsv;
  ZelKBGraph* g;
  KbExpand* ctx;
  int limit;
  const PqParserCfg* cfg;  // the settings of the parse: its default operators
};

int node(Builder& b, const std::string& label, int parent) {
  int n = 0, l = 0;
  if (ZelKBGraphNodeCreate(b.gsv, b.g, &n) < 0) return MSG_FAIL;
  b.g->nodes[(size_t)n].label = label;
  if (parent >= 0 && (ZelKBGraphLinkCreate(b.gsv, b.g, &l, parent, n, 0) < 0 ||
                      ZelKBGraphLinkCreate(b.gsv, b.g, &l, n, parent, 1) < 0))
    return MSG_FAIL;
  return n;
}

// The operator a node stands for: the parser's own (words side by side,
// a comma list) are shown as the default operators they become, so that
// the label is an operator the query language knows.
OpCode shownOp(const PqParserCfg* cfg, OpCode op) {
  switch (op & OP_ROW) {
    case TPOP_PHRS:
      return cfg->defphrs & OP_ROW ? cfg->defphrs : op;
    case TPOP_COMB:
      return cfg->defcomb & OP_ROW ? cfg->defcomb : op;
    default:
      return op;
  }
}

std::string opLabel(_GsvRec* gsv, const PqParserCfg* cfg, const PqNode* p) {
  OpCode op = shownOp(cfg, p->op);
  std::string s;
  if (p->many || (op & OP_MANY)) s += std::string(TpOp_display_name(gsv, TPOP_MANY)) + " ";
  if (p->cas || (op & OP_CASE)) s += std::string(TpOp_display_name(gsv, TPOP_CASE)) + " ";
  if (p->order || (op & OP_ORDER)) s += std::string(TpOp_display_name(gsv, TPOP_ORDER)) + " ";
  return s + TpOp_display_name(gsv, op & OP_ROW);
}

int expandKey(Builder& b, const std::string& key, int parent, int depth);

int addTree(Builder& b, const PqNode* p, int parent, int depth) {
  if (!p || depth > b.limit + 64) return 0;
  if (p->kind == PQN_LEAF) {
    std::string w(p->text ? p->text : "", p->text ? (size_t)p->len : 0);
    if ((p->op & OP_ROW) == TPOP_CARDA) {
      int n = node(b, "{" + w + "}", parent);
      return n < 0 || depth >= b.limit ? n : expandKey(b, w, n, depth + 1);
    }
    return node(b, "`" + w + "`", parent);
  }
  if (p->kind == PQN_FILTER)
    return node(b, std::string(p->field ? p->field : "") + " `" + (p->text ? p->text : "") + "`",
                parent);
  int n = node(b, opLabel(b.gsv, b.cfg, p), parent);
  for (int i = 0; n >= 0 && i < p->nkids; i++)
    if (addTree(b, p->kids[i], n, depth) < 0) return MSG_FAIL;
  return n;
}

int expandKey(Builder& b, const std::string& key, int parent, int depth) {
  std::string text;
  int rc = ZelKBExpandTag(b.gsv, b.ctx, key.c_str(), &text, 0);
  if (rc != 0 || text.empty()) return rc < 0 ? rc : parent;
  KbObject* kb = ZelKBExpandLastKB(b.ctx);
  std::string name = b.ctx->keys.back();
  std::string label = name.find(':') != std::string::npos || !kb ? name : kb->alias + ":" + name;
  int n = node(b, label, parent);
  PqParser* pq = nullptr;
  if (n >= 0 && PqCreate(b.gsv, &pq) == 0) {
    if (PqParse(b.gsv, pq, b.cfg, text.c_str()) == 0 && addTree(b, PqRoot(pq), n, depth) < 0)
      n = MSG_FAIL;
    PqDestroy(b.gsv, pq);
  }
  ZelKBExpandTagFree(b.gsv, b.ctx);
  return n;
}

int expandWord(Builder& b, ZelAssist* a, intptr_t source, const std::string& word, int root) {
  ZelIdxQWord* wl = a->wordList;
  if (!wl || ZelIdxQWordRefresh(b.gsv, wl) < 0 || !wl->db) return MSG_FAIL;
  OpCode op = source == ASSIST_SRC_CASE    ? TPOP_CASE
              : source == ASSIST_SRC_STEM  ? TPOP_STEM
              : source == ASSIST_SRC_SOUND ? TPOP_SOUNDEX
                                           : TPOP_WORD;
  // The case variants are the word's case-blind look-up (Case itself
  // names the exact spelling alone).
  int lookup = op == TPOP_CASE ? DYL_OP_WORD : (int)op;
  int32_t* list = nullptr;
  if (DYL_expand_name(b.gsv, wl->db, wl->fwword, word.c_str(), &list, lookup) < 0 || !list)
    return MSG_FAIL;
  // A word without variants: the list holds no word of its cluster but
  // itself (a single other word is a variant, as a key the list lacks
  // finds its one spelling or stem there).
  char buf[kWordRoom];
  bool variants = list[0] > 1;
  if (list[0] == 1) {
    std::memset(buf, 0, sizeof buf);
    variants = VDBF_read_entry(b.gsv, wl->db, wl->fwword, list[1], buf, kWordRoom - 1) >= 0 &&
               word != buf;
  }
  int rc = 0;
  if (source == ASSIST_SRC_WORDS || !variants) {
    rc = node(b, TpOp_display_name(b.gsv, TPOP_WORD), root) < 0 ? MSG_FAIL : 0;
  } else {
    int n = node(b, TpOp_display_name(b.gsv, op), root);
    for (int32_t i = 1; n >= 0 && rc == 0 && i <= list[0]; i++) {
      std::memset(buf, 0, sizeof buf);
      VDBF_read_entry(b.gsv, wl->db, wl->fwword, list[i], buf, kWordRoom - 1);
      rc = node(b, buf, n) < 0 ? MSG_FAIL : 0;
    }
    if (n < 0) rc = MSG_FAIL;
  }
  std::free(list);
  return rc;
}

}  // namespace

int IZelAssistExpand(_GsvRec* gsv, ZelAssist* a, const AssistExpandReq& req, ZelKBGraph** out) {
  *out = nullptr;
  bool hasKey = req.key && *req.key, hasQuery = req.query && *req.query;
  if (!hasKey && !hasQuery) return -13;
  if (hasKey && hasQuery) return ASSIST_ERR_ARGS;
  KbExpand* ctx = nullptr;
  ZelKBExpandCreate(gsv, &ctx, (int)a->kbs.size(), a->kbs.data());
  PqParserCfg cfg{};
  PqParserStyle(&cfg, 1);
  Builder b{gsv, ZelKBGraphCreate(gsv), ctx, req.depth > 0 ? req.depth : 1, &cfg};
  int root = node(b, hasKey ? req.key : req.query, -1);
  int rc = root < 0 ? MSG_FAIL : 0;
  if (rc == 0 && hasKey && req.source < 0) {
    rc = expandWord(b, a, req.source, req.key, root);
  } else if (rc == 0 && hasKey) {
    rc = expandKey(b, req.key, root, 0) < 0 ? MSG_FAIL : 0;
  } else if (rc == 0) {
    PqParser* pq = nullptr;
    rc = PqCreate(gsv, &pq);
    if (rc == 0) {
      rc = PqParse(gsv, pq, &cfg, req.query);
      if (rc == 0) rc = addTree(b, PqRoot(pq), root, 0) < 0 ? MSG_FAIL : 0;
      PqDestroy(gsv, pq);
    }
  }
  ZelKBExpandFree(gsv, ctx);
  if (rc < 0) {
    ZelKBGraphFree(gsv, b.g);
    return MSG_FAIL;
  }
  *out = b.g;
  return 0;
}
