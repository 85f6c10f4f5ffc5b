// Fuzz harness of the query language. The first byte selects the parser
// settings (operator words, default leaf, free text, punctuation leaves,
// And/Or/Not only); the rest is the query. It is parsed, its tree walked
// and turned into a carda tree, which is printed and parsed again; the
// query is also lexed on its own as canonical text does, and its canonical
// text must read back into the same carda tree (unless it held an And,
// which the canonical text leaves out). The tree's precedence is repaired,
// and the text is read as a text naming a carda (the value forms of words
// and filters).
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/query/crd.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"
#include "fuzz/fuzz_util.h"

namespace {

int Walk(const PqNode* n, int depth) {
  if (!n || depth > 10000) return 0;
  int count = 1;
  for (int i = 0; n->kind == PQN_OP && i < n->nkids; i++) count += Walk(n->kids[i], depth + 1);
  if (n->kind == PQN_LEAF) count += n->len > 0 ? (unsigned char)n->text[n->len - 1] & 1 : 0;
  return count;
}

struct Tokens {
  int count = 0;
  bool hasAnd = false;
};

int CountToken(void* arg, const PqTokenInfo* t) {
  auto* k = static_cast<Tokens*>(arg);
  k->count++;
  k->hasAnd |= (t->code & OP_ROW) == TPOP_AND && t->token != PQT_WORD && t->token != PQT_LEAF;
  return t->word && t->wordlen > 0 ? (t->word[t->wordlen - 1] == 0x7F) : 0;
}

// The carda tree below h as text: operator, argument, name, value, and each
// link's NOT and weight.
void Dump(_GsvRec* gsv, CrdTopHandle h, int depth, std::string& out) {
  if (depth > 200) return;
  out += std::to_string(CRD_op(gsv, h)) + "/" + std::to_string(CRD_sugar_int(gsv, h, CRDA_OPARG));
  if (const char* n = CRD_sugar_text(gsv, h, CRDA_NAME)) out += std::string("{") + n + "}";
  if (const char* v = CRD_sugar_text(gsv, h, CRDA_VALUE)) out += std::string(":") + v;
  out += "(";
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l; l = CRD_link_next(gsv, l)) {
    CrdLinkInfo info{};
    CRDlnk_getinfo(gsv, l, &info);
    out += std::to_string(info.negate) + "," + std::to_string(info.weight) + " ";
    Dump(gsv, CRD_link_child(gsv, l), depth + 1, out);
    out += ";";
  }
  out += ")";
}

std::string TreeOf(_GsvRec* gsv, const char* text, const PqParserCfg& cfg) {
  CrdTopHandle h = 0;
  if (PqStrToCarda(gsv, text, &cfg, nullptr, &h, nullptr) != 0 || !h) return "none";
  std::string s;
  Dump(gsv, h, 0, s);
  CRDtop_delete(gsv, h, 1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  PqParserCfg cfg{};
  uint8_t sel = data[0];
  cfg.autoop = sel & 1;
  cfg.defleaf = (sel & 2) ? TPOP_CARDA : TPOP_STEM;
  cfg.freetext = (sel >> 2 & 3) == 3;
  cfg.punctleaf = (sel & 16) != 0;
  cfg.andornot = (sel & 32) != 0;
  std::string q(reinterpret_cast<const char*>(data + 1), size - 1);
  PqParser* pq = nullptr;
  if (PqCreate(gsv, &pq) != 0) return 0;
  static const bool started = CRD_generic_startup(gsv, nullptr, nullptr) == 0;
  cfg.defphrs = TPOP_PHRASE;
  cfg.defcomb = TPOP_ACCRUE;
  cfg.autoweight = (sel & 64) != 0;
  CrdTopHandle h = 0;
  if (PqParse(gsv, pq, &cfg, q.c_str()) == 0) {
    Walk(PqRoot(pq), 0);
    if (started && PqTreeToCarda(gsv, pq, nullptr, &h, nullptr) == 0 && h) {
      if (char* text = CRDbplus_print(gsv, h, nullptr, 0, nullptr, 0)) {
        CrdTopHandle again = 0;
        if (PqStrToCarda(gsv, text, &cfg, nullptr, &again, nullptr) == 0)
          CRDtop_delete(gsv, again, 1);
        CRD_print_free(text);
      }
      CrdTopHandle fixed = 0;
      if (CRD_resolve_prec(gsv, nullptr, h, &fixed) == 1) CRDtop_delete(gsv, fixed, 1);
      CRDtop_delete(gsv, h, 1);
    }
  }
  Tokens tokens;
  int lexed = PqLexAll(gsv, pq, &cfg, q.c_str(), CountToken, &tokens);
  if (char* canon = PqCanonString(gsv, q.c_str(), &cfg, nullptr, 0, nullptr, nullptr)) {
    // The canonical text is the same query (but for the And it leaves out):
    // it reads back into the tree the query reads into.
    if (started && lexed == 0 && !tokens.hasAnd &&
        TreeOf(gsv, q.c_str(), cfg) != TreeOf(gsv, canon, cfg))
      __builtin_trap();
    PqCanonFree(canon);
  }
  PqDestroy(gsv, pq);
  if (started && q.find('\0') == std::string::npos) {
    CrdTopHandle found = 0;
    CRD_findbytext(gsv, nullptr, q.c_str(), &found);
    char a[64], b[64];
    OpCode op = 0;
    long arg = 0;
    CRDtxt_dissect_wordval(gsv, q.c_str(), &op, a, sizeof a, &arg);
    CRDtxt_dissect_filtval(gsv, q.c_str(), &op, a, sizeof a, b, sizeof b);
  }
  return 0;
}
