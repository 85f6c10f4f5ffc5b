// Precedence repair: a carda tree in which an operator stands under one
// that may not hold it (Accrue under Phrase, Paragraph under Phrase) is
// rewritten into a copy that evaluates.
//
// The test walks the tree with each carda's context, the nearest operator
// above it that is not a zone; a zone (In) passes its context through, and
// terminal cardas are never a problem.  The copy is made depth-first:
//   - an evidence operator under a positional one becomes All (from And)
//     or Any, its modifiers kept;
//   - a positional operator stronger than its parent lends the parent its
//     operator: the parent takes the strongest such child's (a Phrase
//     keeps its order with the Order modifier);
//   - zones are lifted out and put back, one zone carda each, innermost
//     last, around the first cardas below them that do not combine
//     evidence; so a zone over an evidence operator ("(a Or b) In TITLE")
//     is rewritten too, into the evidence operator over zoned children;
//     a field filter is never put in a zone.
// Terminal cardas are shared, the others copied without their names. A
// failure deletes every carda the copy made.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/query/crd_int.h"

namespace {

constexpr int kMaxDepth = 1000;

struct Zone {
  OpCode op;
  std::string zones;
};

struct Repair {
  _GsvRec* gsv;
  CrdStore* store;
  std::vector<CrdTopHandle> made;  // in order of making
};

struct Copied {
  CrdTopHandle h = 0;
  OpCode op = 0;  // the operator the copy has (under any zone put round it)
};

bool IsZone(OpCode op) { return (op & OP_ROW) == TPOP_IN; }

// The context a carda gives its children.
OpCode ContextOf(OpCode op, OpCode ctx) {
  if (IsZone(op)) return ctx;
  return TpOp_evtype(op) ? op : 0;
}

bool misplaced(OpCode ctx, OpCode op) {
  return ctx && !TpOp_isterminal(op) && !IsZone(op) && TpOp_valid_precedence(ctx, op) < 0;
}

bool NeedsRepair(_GsvRec* gsv, CrdTopHandle h, OpCode ctx, int depth,
                 std::set<std::pair<CrdTopHandle, OpCode>>& seen) {
  if (depth > kMaxDepth || !seen.insert({h, ctx}).second) return false;
  OpCode op = CRD_op(gsv, h);
  if (misplaced(ctx, op)) return true;
  if (TpOp_isterminal(op)) return false;
  OpCode inner = ContextOf(op, ctx);
  int n = 0;
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l && n < CRD_MAX_LINKS;
       l = CRD_link_next(gsv, l), n++) {
    CrdTopHandle child = CRD_link_child(gsv, l);
    // A zone holds words and positional operators: one over an evidence
    // operator is put round the cardas below that.
    if (IsZone(op) && TpOp_isevaccrue(CRD_op(gsv, child))) return true;
    if (NeedsRepair(gsv, child, inner, depth + 1, seen)) return true;
  }
  return false;
}

int make(Repair& r, OpCode op, CrdTopHandle* out) {
  if (r.made.size() >= (size_t)CRD_MAX_CARDAS)
    return MSG_message(r.gsv, MC_ERROR, MN_CRD_TOO_MANY, CRD_MAX_CARDAS);
  if (CRDtop_create(r.gsv, r.store, nullptr, op, out) < 0) return MSG_FAIL;
  r.made.push_back(*out);
  return 0;
}

int link(Repair& r, CrdTopHandle parent, CrdTopHandle child, const CrdLinkInfo* info) {
  CrdTopHandle l = 0;
  return CRDlnk_create_noprec(r.gsv, &l, parent, child, -1, info);
}

// The zone cardas round h, the innermost last: the outermost comes back.
int wrap(Repair& r, const std::vector<Zone>& zones, CrdTopHandle* h) {
  for (size_t i = zones.size(); i-- > 0;) {
    CrdTopHandle z = 0;
    if (CRD_zone_create(r.gsv, r.store, zones[i].op, zones[i].zones.c_str(), &z) < 0)
      return MSG_FAIL;
    r.made.push_back(z);
    if (link(r, z, *h, nullptr) < 0) return MSG_FAIL;
    *h = z;
  }
  return 0;
}

// A copy of h's properties but its operator, name and links.
int CopyProps(Repair& r, CrdTopHandle from, CrdTopHandle to) {
  CrdStore* s = CRDi_resolve(r.gsv, to);
  if (int32_t arg = CRD_sugar_int(r.gsv, from, CRDA_OPARG))
    if (s->write_int(r.gsv, to, CRDA_OPARG, arg) < 0) return MSG_FAIL;
  if (const char* v = CRD_sugar_text(r.gsv, from, CRDA_VALUE)) {
    std::string value = v;
    if (s->write_text(r.gsv, to, CRDA_VALUE, value.c_str(), (int)value.size()) < 0) return MSG_FAIL;
  }
  if (s->write_int(r.gsv, to, CRDA_IID, CRD_sugar_int(r.gsv, from, CRDA_IID)) < 0) return MSG_FAIL;
  int32_t flags = CRD_sugar_int(r.gsv, from, CRDA_FLAGS) & ~CRDF_DELETED;
  return s->write_int(r.gsv, to, CRDA_FLAGS, flags);
}

// The strongest positional operator among the children's that the parent
// cannot hold; 0 when it holds them all.
OpCode StrongestMisfit(OpCode op, const std::vector<Copied>& kids) {
  OpCode best = 0;
  for (const Copied& k : kids)
    if (TpOp_isposition(k.op) && !IsZone(k.op) && TpOp_valid_precedence(op, k.op) < 0 &&
        (!best || TpOp_precedence(k.op) > TpOp_precedence(best)))
      best = k.op;
  return best;
}

int CopyTree(Repair& r, CrdTopHandle h, bool underPositional, std::vector<Zone>& zones, int depth,
             Copied* out);

int CopyChildren(Repair& r, CrdTopHandle h, bool positional, std::vector<Zone>& zones, int depth,
                 std::vector<Copied>& kids, std::vector<CrdLinkInfo>& infos) {
  int n = 0;
  for (CrdTopHandle l = CRD_nth_child(r.gsv, h, 0); l && n < CRD_MAX_LINKS;
       l = CRD_link_next(r.gsv, l), n++) {
    CrdLinkInfo info{};
    CRDlnk_getinfo(r.gsv, l, &info);
    Copied k;
    if (CopyTree(r, CRD_link_child(r.gsv, l), positional, zones, depth + 1, &k) < 0)
      return MSG_FAIL;
    kids.push_back(k);
    infos.push_back(info);
  }
  return 0;
}

int CopyTree(Repair& r, CrdTopHandle h, bool underPositional, std::vector<Zone>& zones, int depth,
             Copied* out) {
  if (depth > kMaxDepth) return MSG_FAIL;
  OpCode op = CRD_op(r.gsv, h);
  if (TpOp_isterminal(op)) {
    out->h = h;
    out->op = op;
    // A field filter tests the document's field, not words in a zone (a
    // zone may not hold it): it stays outside the zones.
    if (TpOp_isfilter(op)) return 0;
    return wrap(r, zones, &out->h);
  }
  if (IsZone(op)) {  // lifted out: put back below
    const char* z = CRD_sugar_text(r.gsv, h, CRDA_VALUE);
    zones.push_back({op, z ? z : ""});
    CrdTopHandle l = CRD_nth_child(r.gsv, h, 0);
    int rc = l ? CopyTree(r, CRD_link_child(r.gsv, l), underPositional, zones, depth + 1, out)
               : MSG_FAIL;
    zones.pop_back();
    return rc;
  }
  if (TpOp_isevaccrue(op) && underPositional)
    op = TpOp_copymods((op & OP_ROW) == TPOP_AND ? TPOP_ALL : TPOP_ANY, op);
  bool evidence = TpOp_isevaccrue(op) != 0;
  std::vector<Zone> none;
  std::vector<Zone>& below = evidence ? zones : none;  // zones go round non-evidence cardas
  std::vector<Copied> kids;
  std::vector<CrdLinkInfo> infos;
  if (CopyChildren(r, h, TpOp_isposition(op) != 0, below, depth, kids, infos) < 0) return MSG_FAIL;
  if (TpOp_isposition(op)) {
    if (OpCode lend = StrongestMisfit(op, kids)) {
      bool phrase = (op & OP_ROW) == TPOP_PHRASE;
      op = TpOp_copymods(lend & OP_ROW, op);
      if (phrase) op = TpOp_modify(op, TPOP_ORDER, 1);
    }
  }
  CrdTopHandle c = 0;
  if (make(r, op, &c) < 0 || CopyProps(r, h, c) < 0) return MSG_FAIL;
  for (size_t i = 0; i < kids.size(); i++)
    if (link(r, c, kids[i].h, &infos[i]) < 0) return MSG_FAIL;
  out->h = c;
  out->op = op;
  return evidence ? 0 : wrap(r, zones, &out->h);
}

}  // namespace

int CRD_resolve_prec(_GsvRec* gsv, CrdStore* store, CrdTopHandle root, CrdTopHandle* out) {
  *out = root;
  if (!root) return MSG_FAIL;
  std::set<std::pair<CrdTopHandle, OpCode>> seen;
  if (!NeedsRepair(gsv, root, 0, 0, seen)) return 0;
  if (!store) store = CRDi_resolve(gsv, root);
  Repair r{gsv, store, {}};
  std::vector<Zone> zones;
  Copied top;
  int rc = CopyTree(r, root, false, zones, 0, &top);
  if (rc < 0) {
    for (size_t i = r.made.size(); i-- > 0;) CRDtop_delete(gsv, r.made[i], 0);
    *out = 0;
    return MSG_FAIL;
  }
  *out = top.h;
  return 1;
}
