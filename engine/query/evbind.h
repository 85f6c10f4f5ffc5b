// Binding a carda tree into an evaluation program (see evprog.h). One
// bound program serves every partition of a search and the highlighter.
//
// Bind modes: EV_BIND_EXPLAIN keeps every accrual operator in a register
// so that its score can be reported afterwards: each evaluation over a
// partition then writes into the caller's carda scratch table (`table`)
// what the first document of the searched range got, per carda node of
// the accrual tree: 100 or 0 for a node evaluated to bits, its score for
// a node evaluated to scores, and the weight of its score for an accrual
// operator (the root included); EV_BIND_PER_CHILD makes
// the root write one byte per direct child; any other mode is plain (mode
// 3 of a search's request is plain too).
#ifndef ZEL_ENGINE_QUERY_EVBIND_H
#define ZEL_ENGINE_QUERY_EVBIND_H

#include <cstdint>

#include "engine/query/evprog.h"
#include "engine/query/tpop.h"

typedef uint32_t CrdTopHandle;

enum : int { EV_BIND_PLAIN = 0, EV_BIND_EXPLAIN = 1, EV_BIND_PER_CHILD = 2 };

struct CrdTmp;
struct EvBindOpts {
  int mode = EV_BIND_PLAIN;
  bool in_positional = false;
  CrdTmp* table = nullptr;  // explain mode: receives the explanation
  int depth = 0;            // accrual levels above the carda (its binder's terms)
};

// Binds `carda` into *out: 0, or -2 after a message (-30588 program too
// long, -30591 too deep, -30592 out of memory), with nothing left bound.
int EvProgBind(_GsvRec* gsv, EvProgNode** out, CrdTopHandle carda, const EvBindOpts* opts);

// Binds `carda` in the place of what `node` holds (after an expansion):
// 0 with the old program unbound, or -2 after a message with `node` as it
// was.
int EvProgRebind(_GsvRec* gsv, EvProgNode* node, CrdTopHandle carda, const EvBindOpts* opts);

// The stored-index stamp of an expanding word carda (Thesaurus, Typo,
// Suggest), which ties a stored index to the assist data it was built
// with: (assist stamp >> 5) & 0x3FFF when `expanded` and the assist has a
// stamp, else 16384; 0 counts as 1; a negative level keeps its sign. A
// stamp that differs from the carda's level (attribute 4) is written
// there when the carda's store is writable. Returns the stamp.
int16_t EvProgRestamp(_GsvRec* gsv, CrdTopHandle carda, OpCode op, bool expanded);

#endif  // ZEL_ENGINE_QUERY_EVBIND_H
