/*
** Range maps and small-id object maps (see map.h).
**
** An Nmap's run tree carries the value in an 8-byte data area; a valued
** insert first removes whatever was mapped in its range, then, when
** joining, grows a touching run of equal value over it (absorbing one on
** the other side too), or else adds one run.
*/
#include "engine/base/structs/map.h"

#include <cstdio>
#include <cstring>

#include "engine/base/memory/arrmem.h"
#include "engine/base/kernel/msg.h"

#include <string>

namespace {

// Keeps two unrelated tables: an Nmap, which is a thin layer over an AVL tree of runs, and an
// Omap, which is an array of slots with its free list threaded through the unused ones. Nmap calls
// turn positions into tree searches and clip the run found to what was asked; in valued maps
// NmapInsert clears the range first, so that runs never overlap. An Omap tells free slots from
// used ones by the lowest bit alone, so its insert, delete, loop and dump all depend on stored
// values being even.
uint64_t valueOf(const AvlNode *n) {
  uint64_t v;
  std::memcpy(&v, const_cast<AvlNode *>(n)->data(), 8);
  return v;
}

// Hands the run's value to the tail cut off it, so that both pieces of a split run still read the
// same through valueOf.
int nmapSplit(_GsvRec *, Avl *, AvlNode *n, uint32_t, AvlNode *tail) {
  std::memcpy(tail->data(), n->data(), 8);
  return 0;
}

// Drops the bits the type cannot hold before the value is compared or stored. For type 2, 0x10005
// becomes 5 and so joins a neighbour holding 5; unmasked, the two would look different.
uint64_t maskOf(int type, uint64_t v) {
  switch (type) {
  case 2: return v & 0xFFFF;
  case 4: return v & 0xFFFFFFFFu;
  default: return v;
  }
}

} // namespace

int NmapCreate(_GsvRec *gsv, Nmap **out, int joining, int type) {
  *out = nullptr;
  int kind;
  switch (type) {
  case 0: kind = 0; break;
  case 2: kind = 4; break;
  case 4: kind = 5; break;
  case 8: kind = 6; break;
  default:
    UTL_internal_error(gsv, 2, "Nmap type");
    return MSG_FAIL;
  }
  Nmap *m = (Nmap *)arrAlloc(gsv, sizeof(Nmap));
  if (!m) {
    arrReport(gsv, MN_NMAP_NOMEM);
    return MSG_FAIL;
  }
  AvlCallbacks cb{};
  cb.split = nmapSplit;
  // Every valued type gets the full 8-byte area whatever its width, because valueOf and nmapSplit
  // copy 8 bytes. Type 0 has no area, which is why readers test map->type before calling valueOf.
  if (AvlCreate(gsv, &m->tree, kind, joining ? -1 : 0, type ? 8 : 0, &cb)) {
    arrFree(gsv, m);
    arrReport(gsv, MN_NMAP_NOMEM);
    return MSG_FAIL;
  }
  m->type = type;
  m->joining = joining;
  *out = m;
  return 0;
}

int NmapDestroy(_GsvRec *gsv, Nmap *map) {
  if (!map) return 0;
  AvlDestroy(gsv, map->tree);
  arrFree(gsv, map);
  return 0;
}

int NmapInsert(_GsvRec *gsv, Nmap *map, uint32_t first, uint32_t count,
               uint64_t value) {
  // The sum is taken in 64 bits: first 0xFFFFFFFF with count 1 gives exactly 2^32 and is allowed,
  // count 2 is refused.
  if ((uint64_t)first + count > (1ULL << 32)) return MSG_FAIL;
  if (count == 0) return 0;
  Avl *t = map->tree;
  // Without values there is nothing to replace or compare, so the tree's own write does all the
  // work, joining included.
  if (map->type == 0) {
    AvlReq r{};
    r.first = first;
    r.length = count;
    return AvlWrite(gsv, t, &r);
  }
  value = maskOf(map->type, value);
  if (AvlDelete(gsv, t, first, count)) return MSG_FAIL;
  uint64_t e = (uint64_t)first + count;
  if (map->joining) {
    /* Join the touching ranges of equal value by growing them in place (no
    ** allocation, so nothing is lost when memory is short), unless the
    ** result would be the whole position space, which one run cannot
    ** hold.  Runs stay in order: [first, e) is empty now. */
    AvlNode *p = first ? AvlSearch(gsv, t, first - 1, 0) : nullptr;
    // The left neighbour is dropped when the grown length would need 33 bits. With [0, 0xFFFFFFFF)
    // mapped, adding the last position would give 2^32, which a uint32_t length would hold as 0,
    // so that position becomes a run of its own.
    if (p && (valueOf(p) != value || e - p->first >= (1ULL << 32))) p = nullptr;
    AvlNode *q = e < (1ULL << 32) ? AvlSearch(gsv, t, (uint32_t)e, 0) : nullptr;
    // The total is measured from p when p is also joining, since all three stretches would then
    // end up in one run.
    if (q && (valueOf(q) != value ||
              (uint64_t)q->first + q->length - (p ? p->first : first) >= (1ULL << 32)))
      q = nullptr;
    if (p) {
      // The length is worked out while q can still be read, as q is removed next. With p = [0,
      // 10), a new [10, 15) and q = [15, 20), it is 15 - 0 + 5 = 20.
      uint32_t plen = (uint32_t)(e - p->first) + (q ? q->length : 0);
      if (q) AvlDelete(gsv, t, q->first, q->length); /* a whole run: no allocation */
      p = AvlSearch(gsv, t, first - 1, 0);           /* removal may move runs between nodes */
      p->length = plen;
      return 0;
    }
    // Only the right neighbour matches, so it is stretched backwards. Changing its start in place
    // keeps the tree's order because nothing is left between first and the old start.
    if (q) {
      q->length += count;
      q->first = first;
      return 0;
    }
  }
  /* A new run: a plain write into the now empty stretch (the tree never
  ** extends runs meanwhile), then its value. */
  int64_t keepMax = t->maxRun;
  // With joining on, the write could merge the new stretch into a neighbour of a different value,
  // and storing the value would then overwrite that neighbour's. The old limit is put back before
  // rc is tested, so a failed write restores it too.
  t->maxRun = 0;
  AvlReq r{};
  r.first = first;
  r.length = count;
  int rc = AvlWrite(gsv, t, &r);
  t->maxRun = keepMax;
  if (rc) return MSG_FAIL;
  AvlNode *n = AvlSearch(gsv, t, first, 0);
  if (n) std::memcpy(n->data(), &value, 8);
  return 0;
}

int NmapDelete(_GsvRec *gsv, Nmap *map, uint32_t first, uint32_t count) {
  return AvlDelete(gsv, map->tree, first, count);
}

int NmapFind(_GsvRec *gsv, Nmap *map, uint32_t position, uint32_t *length,
             uint32_t *offset, uint64_t *value) {
  AvlNode *n = AvlSearch(gsv, map->tree, position, 0);
  if (!n) return MSG_FAIL;
  // Both outputs are relative to position: 12 in a run [10, 20) gives length 8 and offset 2.
  if (length) *length = n->length - (position - n->first);
  if (offset) *offset = position - n->first;
  if (value) *value = map->type ? valueOf(n) : 0;
  return 0;
}

int NmapReadInv(_GsvRec *gsv, Nmap *map, uint32_t *first, uint32_t *count,
                uint64_t *value) {
  uint64_t s = *first, e = s + *count;
  AvlNode *n = AvlSearch(gsv, map->tree, *first, 1);
  // The search may return a run that starts after *first, so one starting at or past the end
  // counts as nothing mapped.
  if (!n || n->first >= e) return 1;
  // Cuts the run to the requested window on both sides. Asking for 10 positions from 5 with a run
  // [8, 30) gives a = 8 and b = 15, so *first becomes 8 and *count 7.
  uint64_t a = n->first > s ? n->first : s;
  uint64_t b = (uint64_t)n->first + n->length;
  if (b > e) b = e;
  if (b <= a) {
    UTL_internal_error(gsv, 2, "Nmap invalid range %ld %ld", (long)a, (long)b);
    return MSG_FAIL;
  }
  *first = (uint32_t)a;
  *count = (uint32_t)(b - a);
  if (value) *value = map->type ? valueOf(n) : 0;
  return 0;
}

int NmapNext(_GsvRec *gsv, Nmap *map, uint32_t *cursor, uint32_t *position,
             uint32_t *length, uint64_t *value) {
  if (*cursor == 0xFFFFFFFFu) return 1; /* finished */
  AvlNode *n = AvlSearch(gsv, map->tree, *cursor, 1);
  if (!n) return 1;
  // A cursor inside a run yields only the rest of it: cursor 12 in [10, 20) reports position 12,
  // length 8, and moves the cursor to 20.
  uint32_t at = n->first > *cursor ? n->first : *cursor;
  uint64_t end = (uint64_t)n->first + n->length;
  if (position) *position = at;
  if (length) *length = (uint32_t)(end - at);
  if (value) *value = map->type ? valueOf(n) : 0;
  *cursor = end >= 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)end;
  return 0;
}

uint32_t NmapCount(_GsvRec *gsv, Nmap *map, uint32_t first, uint32_t count) {
  AvlReq r{};
  r.first = first;
  r.length = count;
  // The count callback is taken out for this call so that the tree counts plain positions, then
  // the whole set is put back. The map's tree is changed meanwhile, even though the call only
  // reads.
  AvlCallbacks keep = map->tree->cb;
  map->tree->cb.count = nullptr;
  AvlCount(gsv, map->tree, &r);
  map->tree->cb = keep;
  return r.present;
}

int NmapCopy(_GsvRec *gsv, Nmap *from, Nmap *to) {
  return AvlCopy(gsv, from->tree, to->tree);
}

int NmapDump(_GsvRec *gsv, Nmap *map) {
  char line[96];
  for (AvlNode *n = AvlFirst(gsv, map->tree); n; n = AvlNext(gsv, map->tree, n)) {
    std::snprintf(line, sizeof line, "%lu+%lu=%llu\n", (unsigned long)n->first,
                  (unsigned long)n->length,
                  (unsigned long long)(map->type ? valueOf(n) : 0));
    arrPrint(gsv, line);
  }
  return 0;
}

/* ------------------------------------------------------------------ */

int OmapCreate(_GsvRec *gsv, Omap **out) {
  *out = (Omap *)arrAlloc(gsv, sizeof(Omap));
  if (!*out) {
    arrReport(gsv, MN_OMAP_NOMEM);
    return MSG_FAIL;
  }
  return 0;
}

int OmapDestroy(_GsvRec *gsv, Omap *map) {
  if (!map) return 0;
  arrFree(gsv, map->slots);
  arrFree(gsv, map);
  return 0;
}

uint32_t OmapInsert(_GsvRec *gsv, Omap *map, void *value) {
  uintptr_t v = (uintptr_t)value;
  // Zero is refused because 0 is the failure result and null means absent; an odd value would pass
  // for a free-list link.
  if (v == 0 || (v & 1)) return 0;
  if (!map->slots || map->slots[0] == 1) {
    /* no free slot: grow by 32 and chain the new slots */
    uint32_t old = map->size, nsize = old ? old + 32u : 33u;
    // The size field has 16 bits. Sizes run 33, 65, 97 and so on up to 65505, and the last step
    // adds only 30 slots to reach 65535.
    if (nsize > 65535) nsize = 65535;
    if (nsize <= old) return 0; /* all 65534 ids in use */
    uintptr_t *s = (uintptr_t *)arrRealloc(gsv, map->slots, nsize * sizeof(uintptr_t));
    if (!s) {
      arrReport(gsv, MN_OMAP_NOMEM);
      return 0;
    }
    uint32_t from = old ? old : 1;
    if (!old) s[0] = 1; /* 1 = end of the free list */
    /* free list: lowest new id first */
    for (uint32_t i = nsize - 1; i >= from; i--) {
      s[i] = s[0];
      s[0] = (uintptr_t)i * 2 + 1;
      if (i == from) break;
    }
    map->slots = s;
    map->size = (uint16_t)nsize;
  }
  // Pops the head of the free list: the slot's old content is the link to the next free id, so it
  // must be saved in slot 0 before the value overwrites it.
  uint32_t id = (uint32_t)(map->slots[0] >> 1);
  map->slots[0] = map->slots[id];
  map->slots[id] = v;
  return id;
}

void *OmapFind(_GsvRec *, Omap *map, uint32_t id) {
  if (id == 0 || id >= map->size) return nullptr;
  uintptr_t v = map->slots[id];
  return (v & 1) ? nullptr : (void *)v;
}

int OmapDelete(_GsvRec *, Omap *map, uint32_t id) {
  // A freed slot is odd, so a second delete of the same id fails here instead of linking the slot
  // into the list twice.
  if (id == 0 || id >= map->size || (map->slots[id] & 1)) return MSG_FAIL;
  map->slots[id] = map->slots[0];
  map->slots[0] = (uintptr_t)id * 2 + 1;
  return 0;
}

void *OmapLoop(_GsvRec *, Omap *map, uint32_t *cursor) {
  // The cursor is an id, not a pointer, so the current entry may be deleted or the table grown
  // between calls. At 65535 the loop starts past any possible size and returns null again.
  for (uint32_t id = *cursor + 1; id < map->size; id++)
    if (!(map->slots[id] & 1)) {
      *cursor = id;
      return (void *)map->slots[id];
    }
  *cursor = 65535;
  return nullptr;
}

int OmapDump(_GsvRec *gsv, Omap *map, OmapFormatFn formatter, void *arg) {
  std::string line;
  char text[128];
  // Sends the collected text once it is longer than 60 characters, or whatever is left when
  // forced; an empty line is never sent.
  auto flush = [&](int number, bool force) {
    if (line.size() > 60 || (force && !line.empty())) {
      MSG_message(gsv, MC_DEBUG, number, line.c_str());
      line.clear();
    }
  };
  for (uint32_t id = 1; id < map->size; id++) {
    uintptr_t v = map->slots[id];
    if (v & 1) continue;
    // The formatter must leave a terminated string in text, since it is appended as one.
    if (formatter)
      formatter(arg, (void *)v, text, sizeof text);
    else
      std::snprintf(text, sizeof text, "%lx ", (unsigned long)v);
    line += text;
    flush(MN_OMAP_DUMP_VALUES, false);
  }
  // Empties the line before the free ids start, so that values and ids never share a message.
  flush(MN_OMAP_DUMP_VALUES, true);
  // Follows the links from slot 0 to the end mark 1, so the ids appear in the order in which
  // inserts will hand them out.
  for (uintptr_t f = map->slots ? map->slots[0] : 1; f != 1; f = map->slots[f >> 1]) {
    std::snprintf(text, sizeof text, "%d ", (int)(f >> 1));
    line += text;
    flush(MN_OMAP_DUMP_FREE, false);
  }
  flush(MN_OMAP_DUMP_FREE, true);
  return 0;
}
