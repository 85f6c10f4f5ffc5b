// fwcodec.cpp - the two posting encodings (psw, wct) and their encoder
// tables FwDrvPsw and FwDrvWct. Formats: fwdrv.h.
//
// Each encoding is a small traits class with an in-place decoder (seed a
// word buffer, step to its next instance) and a writer (begin a document,
// add an instance, end the document, finish the record). The table slots
// are templates over the traits, so the hot loops (pop, skip, bits) are
// straight byte walks with no call per instance and no allocation.
//
// Decoder invariants: `cur` never passes `len` (the stored length); a
// record that ends early, or lacks its terminator, ends as "no more
// documents" (doc = FW_DOC_END). `inst` counts every instance stepped over,
// accepted or not, so that it indexes the aux arrays.
#include <algorithm>
#include <cstdio>
#include <new>
#include <type_traits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"

// ------------------------------------------------------------ wct numbers

int FwVarPut(uint8_t *p, uint32_t v) {
  if (v < 0x80) {
    p[0] = (uint8_t)v;
    return 1;
  }
  if (v < 0x4000) {
    p[0] = (uint8_t)(v | 0x80);
    p[1] = (uint8_t)(v >> 7);
    return 2;
  }
  if (v < 0x200000) {
    p[0] = (uint8_t)(v | 0x80);
    p[1] = (uint8_t)(v >> 7 | 0x80);
    p[2] = (uint8_t)(v >> 14);
    return 3;
  }
  p[0] = (uint8_t)(v | 0x80);
  p[1] = (uint8_t)(v >> 7 | 0x80);
  p[2] = (uint8_t)(v >> 14 | 0x80);
  p[3] = (uint8_t)(v >> 21);
  return 4;
}

int FwVarGet(const uint8_t *p, const uint8_t *end, uint32_t *v) {
  if (p >= end) return 0;
  uint32_t b = p[0];
  if (b < 0x80) {
    *v = b;
    return 1;
  }
  if (p + 1 >= end) return 0;
  uint32_t r = (b & 0x7F) | (uint32_t)(p[1] & 0x7F) << 7;
  if (!(p[1] & 0x80)) {
    *v = r;
    return 2;
  }
  if (p + 2 >= end) return 0;
  r |= (uint32_t)(p[2] & 0x7F) << 14;
  if (!(p[2] & 0x80)) {
    *v = r;
    return 3;
  }
  if (p + 3 >= end) return 0;
  *v = r | (uint32_t)p[3] << 21;
  return 4;
}

namespace {

inline void EndRecord(FwWrd *w) {
  w->doc = FW_DOC_END;
  w->pos = FW_POS_END;
  w->docOpen = 0;
  w->cur = w->len;
}

// ---------------------------------------------------------------- psw

struct Psw {
  static constexpr int kSpare = FW_PSW_SPARE;
  static void spare(uint8_t *p) { p[0] = p[1] = p[2] = p[3] = 0xFF; }

  static void open_doc(FwWrd *w) {
    if (w->cur + 2 > w->len) return EndRecord(w);
    uint32_t d = FwGet16(w->data + w->cur);
    w->cur += 2;
    if (d == FW_DOC_END) return EndRecord(w);
    w->doc = (uint16_t)d;
    w->pbase = 0;
    w->pos = 0;
    w->docOpen = 1;
  }
  static void seed(FwWrd *w) {
    w->cur = 0;
    w->inst = -1;
    open_doc(w);
  }
  // 1: an instance; 0: the document ended (the next one, or the end, is
  // now current).
  static int next(FwWrd *w) {
    if (!w->docOpen) return 0;
    const uint8_t *d = w->data;
    for (;;) {
      if (w->cur >= w->len) {
        EndRecord(w);
        return 0;
      }
      uint32_t b = d[w->cur];
      if (b == FW_PSW_END) {
        w->cur++;
        open_doc(w);
        return 0;
      }
      if (b == FW_PSW_ESC) {
        w->pbase += FW_PSW_ESC;
        w->cur++;
        continue;
      }
      if (w->cur + 3 > w->len) {
        EndRecord(w);
        return 0;
      }
      w->pos = (w->pbase + b) << 16 | (uint32_t)d[w->cur + 1] << 8 | d[w->cur + 2];
      w->cur += 3;
      w->inst++;
      return 1;
    }
  }

  // The end of the run of whole instances from `cur` (every one starting
  // before `whole`): the first that starts with an escape or an end byte,
  // or the first at or past `whole`.
  static uint32_t plain_run(const uint8_t* d, uint32_t cur, uint32_t whole) {
    // most runs are short: a few instances one by one first
    for (int i = 0; i < 8; i++, cur += 3)
      if (cur >= whole || d[cur] >= FW_PSW_ESC) return cur;
#if defined(__SSE2__)
    // 16 instances at a time while none of their first bytes is an escape
    // or an end (their other two bytes may be anything)
    const __m128i top = _mm_set1_epi8(static_cast<char>(FW_PSW_ESC));
    while (cur + 48 <= whole) {
      auto high = [&](int k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + cur + 16 * k));
        return static_cast<uint64_t>(
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, top), v))));
      };
      uint64_t m = (high(0) | high(1) << 16 | high(2) << 32) & 0x249249249249ull;
      if (m) return cur + 3 * (static_cast<uint32_t>(__builtin_ctzll(m)) / 3);
      cur += 48;
    }
#endif
    while (cur < whole && d[cur] < FW_PSW_ESC) cur += 3;
    return cur;
  }
  static uint32_t whole_of(uint32_t len) { return len >= 2 ? len - 2 : 0; }

  // Steps over the instances of the block from *at, without decoding
  // them, and past its end byte: their count; *cut when the record ends
  // first (at an instance cut short, or with no end byte).
  static uint32_t skip_block(const uint8_t* d, uint32_t* at, uint32_t len, bool* cut) {
    uint32_t cur = *at, n = 0, whole = whole_of(len);
    for (;;) {
      uint32_t e = plain_run(d, cur, whole);
      n += (e - cur) / 3;
      cur = e;
      if (cur < len && d[cur] == FW_PSW_ESC) {
        cur++;
        continue;
      }
      *cut = !(cur < len && d[cur] == FW_PSW_END);
      *at = *cut ? cur : cur + 1;
      return n;
    }
  }

  // The instances left in the current document, stepped over without
  // decoding them; the next document (or the end) becomes current.
  static uint32_t count_doc(FwWrd* w) {
    if (!w->docOpen) return 0;
    bool cut;
    uint32_t n = skip_block(w->data, &w->cur, w->len, &cut);
    w->inst += (int32_t)n;
    if (cut)
      EndRecord(w);
    else
      open_doc(w);
    return n;
  }

  struct Writer {
    FwBuf *b;
    uint32_t base = 0;
    long docs = 0;
    explicit Writer(FwBuf *buf) : b(buf) {}
    void begin(uint32_t doc) {
      if (!FwBufReserve(b, 2)) return;
      FwPut16(b->p + b->n, doc);
      b->n += 2;
      base = 0;
      docs++;
    }
    void add(uint32_t pos, uint32_t, uint8_t) {
      uint32_t p = pos >> 16;
      if (p < base) p = base;  // positions ascend inside a block
      if (!FwBufReserve(b, (p - base) / FW_PSW_ESC + 3)) return;
      uint8_t *o = b->p + b->n;
      while (p - base >= FW_PSW_ESC) {
        *o++ = FW_PSW_ESC;
        base += FW_PSW_ESC;
      }
      o[0] = (uint8_t)(p - base);
      o[1] = (uint8_t)(pos >> 8);
      o[2] = (uint8_t)pos;
      b->n = (size_t)(o + 3 - b->p);
    }
    void end() {
      if ((b->n & 0xFFFF) == 0xFFFE) FwBufPut(b, FW_PSW_ESC);
      FwBufPut(b, FW_PSW_END);
    }
    void finish(bool emptyPack) {
      FwBufPut(b, 0xFF);
      FwBufPut(b, 0xFF);
      if (emptyPack && docs == 0) {
        FwBufPut(b, 0xFF);
        FwBufPut(b, 0xFF);
      }
    }
  };
  static void stop(FwBuf *b) {
    FwBufPut(b, 0xFF);
    FwBufPut(b, 0xFF);
  }
  // Bytes an encoding of `docs` documents and `insts` instances needs at
  // most (escapes excluded): the compress size test.
  static bool fits(long docs, long insts, bool, uint32_t max) {
    return 3 * (docs + insts) + 2 <= (long)max;
  }
};

// ---------------------------------------------------------------- wct

struct Wct {
  static constexpr int kSpare = FW_WCT_SPARE;
  static void spare(uint8_t *p) {
    p[0] = 0xFF;
    p[1] = 0xFF;
    p[2] = 0x03;
    p[3] = 0;
  }
  static bool num(FwWrd *w, uint32_t *v) {
    int k = FwVarGet(w->data + w->cur, w->data + w->len, v);
    w->cur += (uint32_t)k;
    return k != 0;
  }
  static void seed(FwWrd *w) {
    w->cur = 0;
    w->inst = -1;
    uint32_t d;
    if (!num(w, &d) || d >= FW_DOC_END) return EndRecord(w);
    w->doc = (uint16_t)d;
    w->pbase = 0;
    w->pos = 0;
    w->docOpen = 1;
  }
  static int next(FwWrd *w) {
    if (!w->docOpen) return 0;
    uint32_t v;
    if (!num(w, &v)) {
      EndRecord(w);
      return 0;
    }
    w->marker = 0;
    if (w->span)
      while (v >= 1 && v < FW_WCT_SPAN_BIAS) {
        w->marker = (uint8_t)v;
        if (!num(w, &v)) {
          EndRecord(w);
          return 0;
        }
      }
    if (v == 0) {
      uint32_t dd;
      if (!num(w, &dd) || dd >= FW_DOC_END || w->doc + dd >= FW_DOC_END) {
        EndRecord(w);
        return 0;
      }
      w->doc = (uint16_t)(w->doc + dd);
      w->pbase = 0;
      w->pos = 0;
      return 0;
    }
    if (w->span) {
      uint32_t ext;
      uint32_t start = w->pbase + v - FW_WCT_SPAN_BIAS;
      if (!num(w, &ext)) {
        EndRecord(w);
        return 0;
      }
      w->pos = start;
      w->spanEnd = start + ext - 1;
      w->pbase = start;
    } else {
      w->pos = w->pbase + v;
      w->pbase = w->pos;
    }
    w->inst++;
    return 1;
  }

  static uint32_t count_doc(FwWrd* w) {
    uint32_t n = 0;
    while (next(w)) n++;
    return n;
  }

  struct Writer {
    FwBuf *b;
    uint32_t prevDoc = 0, prev = 0;
    long docs = 0;
    bool span = false;
    uint32_t lost = 0;  // spans left out: too far after the span before them
    // The rest of a span longer than a number holds: written as a span of
    // its own when the spans written in start order reach its start.
    struct Rest {
      uint32_t start, end;
    };
    std::vector<Rest> rests;
    explicit Writer(FwBuf *buf, bool sp = false) : b(buf), span(sp) {}
    void put(uint32_t v) {
      if (FwBufReserve(b, 4)) b->n += (size_t)FwVarPut(b->p + b->n, v);
    }
    void begin(uint32_t doc) {
      put(docs ? doc - prevDoc : doc);
      prevDoc = doc;
      prev = 0;
      docs++;
    }
    // spans: pos = start, end = last position, marker 0..3. A span's
    // numbers (its start less the start before it, and its extent) hold
    // FW_VAR_MAX at most, and psw positions pass it from paragraph 8192
    // on: a longer span goes as spans of FW_SPAN_STEP positions that
    // follow each other, and a span that starts further after the one
    // before it is left out (counted in `lost`).
    void add(uint32_t pos, uint32_t end, uint8_t marker) {
      if (span) {
        if (!rests.empty()) flush(pos);
        if (pos - prev > FW_SPAN_STEP) {
          lost++;
          return;
        }
        piece(pos, end, marker);
        return;
      }
      if (pos <= prev) return;  // a 0 difference would end the document
      put(pos - prev);
      prev = pos;
    }
    void piece(uint32_t pos, uint32_t end, uint8_t marker) {
      uint32_t last = end;
      if (end >= pos && end - pos >= FW_SPAN_STEP) {
        last = pos + (FW_SPAN_STEP - 1);
        try {
          rests.push_back({pos + FW_SPAN_STEP, end});
        } catch (const std::bad_alloc &) {
          b->failed = true;
        }
      }
      if (marker) put(marker);
      put(pos - prev + FW_WCT_SPAN_BIAS);
      put(last - pos + 1);
      prev = pos;
    }
    // Writes the rests that start at `upto` or before, lowest first.
    void flush(uint32_t upto) {
      for (;;) {
        size_t k = rests.size();
        for (size_t i = 0; i < rests.size(); i++)
          if (rests[i].start <= upto && (k == rests.size() || rests[i].start < rests[k].start))
            k = i;
        if (k == rests.size()) return;
        Rest r = rests[k];
        rests.erase(rests.begin() + std::ptrdiff_t(k));
        piece(r.start, r.end, 0);
      }
    }
    void end() {
      if (!rests.empty()) flush(FW_POS_END);
      put(0);
    }
    void finish(bool emptyPack) {
      if (emptyPack && docs == 0) put(FW_DOC_END);
    }
  };
  static void stop(FwBuf *) {}
  static bool fits(long docs, long insts, bool span, uint32_t max) {
    return (span ? (docs + insts) * 2 : docs * 2 + insts) < (long)max;
  }
};

// --------------------------------------------------------- shared helpers

inline bool Filtering(const FwDid *did, const FwWrd *w) { return did && w->filter && did->cbMode; }

template <class C>
int t_seed_read(_GsvRec *gsv, FwDid *did, FwWrd *w, int aux) {
  if (!did) {  // no database: the buffer already holds its record
    if (w->data) C::seed(w);
    return w->data ? 0 : MSG_FAIL;
  }
  int rc = aux & FW_READ_IN_PLACE
               ? FwWrd_read_in_place(gsv, did, w, aux & FW_READ_QUAL, aux & FW_READ_LOC, C::kSpare)
               : FwWrd_read(gsv, did, w, aux & FW_READ_QUAL, aux & FW_READ_LOC, C::kSpare);
  if (rc < 0) return rc;
  if (!w->borrowed) C::spare(w->data + w->len);
  C::seed(w);
  return 0;
}

template <class C>
int t_pop(_GsvRec *gsv, FwDid *did, FwWrd *w) {
  bool filt = Filtering(did, w);
  for (;;) {
    if (C::next(w)) {
      if (!filt || FwDid_accept(gsv, did, w)) return 0;
      continue;
    }
    if (w->doc == FW_DOC_END) {
      w->pos = FW_POS_END;
      return -1;
    }
  }
}

// Moves to the first document >= doc: 0 when present, -2 otherwise. The
// documents before it are stepped over without decoding their positions.
template <class C>
int t_skip(_GsvRec *, FwDid *, FwWrd *w, uint32_t doc) {
  if constexpr (std::is_same_v<C, Psw>) {
    if (w->doc < doc && w->docOpen) {  // count_doc block by block, held in locals
      const uint8_t* d = w->data;
      uint32_t cur = w->cur, len = w->len, total = 0;
      for (;;) {
        bool cut;
        total += Psw::skip_block(d, &cur, len, &cut);
        uint32_t at = cut || cur + 2 > len ? uint32_t(FW_DOC_END) : FwGet16(d + cur);
        if (at == FW_DOC_END) {
          EndRecord(w);
          break;
        }
        cur += 2;
        if (at >= doc) {
          w->cur = cur;
          w->doc = (uint16_t)at;
          w->pbase = 0;
          w->pos = 0;
          break;
        }
      }
      w->inst += (int32_t)total;
    }
  }
  while (w->doc < doc && w->docOpen) C::count_doc(w);
  while (w->doc < doc) {  // not inside a block: as the decoder leaves it
    while (C::next(w)) {
    }
  }
  return w->doc == doc && doc != FW_DOC_END ? 0 : MSG_FAIL;
}

template <class C>
uint32_t t_collect(FwWrd *w, uint32_t *out, uint32_t room) {
  uint32_t n = 0;
  while (n < room && C::next(w)) out[n++] = w->pos;
  return n;
}

// The same over psw's bytes, the walk held in locals: the buffer is left
// as the instance by instance walk leaves it.
template <>
uint32_t t_collect<Psw>(FwWrd *w, uint32_t *out, uint32_t room) {
  if (!w->docOpen || !room) return 0;
  const uint8_t* d = w->data;
  const uint32_t len = w->len, whole = Psw::whole_of(len);
  uint32_t cur = w->cur, base = w->pbase, n = 0;
  for (;;) {
    uint32_t b = cur < len ? d[cur] : uint32_t(FW_PSW_END) + 1;
    if (b < FW_PSW_ESC && cur < whole) {
      out[n++] = (base + b) << 16 | (uint32_t)d[cur + 1] << 8 | d[cur + 2];
      cur += 3;
      if (n == room) break;
      continue;
    }
    if (b == FW_PSW_ESC) {
      base += FW_PSW_ESC;
      cur++;
      continue;
    }
    w->inst += (int32_t)n;
    if (b == FW_PSW_END) {  // the document ends: the next one is current
      w->cur = cur + 1;
      Psw::open_doc(w);
    } else {  // the record ends (or is cut) inside the document
      w->cur = cur;
      EndRecord(w);
    }
    return n;
  }
  w->inst += (int32_t)n;
  w->cur = cur;
  w->pbase = base;
  w->pos = out[n - 1];
  return n;
}

// The walk of collect over a copy of the buffer, each position looked up
// among the wanted ones as it comes; done past the last of them (a
// document's positions ascend; a damaged record's that do not may go
// unfound, never read out of bounds).
template <class C>
void t_mark(const FwWrd* w0, const uint32_t* want, uint32_t n, uint8_t* found, FwWrd* after) {
  FwWrd& w = *after;
  w = *w0;
  if (!n || !w.docOpen) return;
  uint32_t doc = w.doc, k = 0;
  for (;;) {
    while (C::next(&w)) {
      while (want[k] < w.pos)
        if (++k == n) return;
      if (want[k] == w.pos) found[k] = 1;
    }
    // a document's number repeated by the next block adds to it
    if (w.doc != doc || w.doc == FW_DOC_END) return;
    k = 0;
  }
}

// The same over psw's bytes: the document's runs of instances between
// escapes are found as a skip finds them, and the wanted positions looked
// up in each by bisection (its instances are 3 bytes each, ascending);
// the buffer is left on the next document.
template <>
void t_mark<Psw>(const FwWrd* w, const uint32_t* want, uint32_t n, uint8_t* found, FwWrd* after) {
  *after = *w;
  if (!n || !w->docOpen) return;
  const uint8_t* d = w->data;
  const uint32_t len = w->len, whole = Psw::whole_of(len), doc = w->doc;
  uint32_t cur = w->cur, base = w->pbase, k = 0, steps = 0;
  for (;;) {
    uint32_t e = Psw::plain_run(d, cur, whole), cnt = (e - cur) / 3;
    auto at = [&](uint32_t i) {
      const uint8_t* q = d + cur + 3 * i;
      return (base + q[0]) << 16 | (uint32_t)q[1] << 8 | q[2];
    };
    if (cnt && k < n && (n - k) * 8 >= cnt) {  // wanted often: a walk along the run
      for (uint32_t i = 0; i < cnt && k < n; i++) {
        uint32_t pos = at(i);
        while (k < n && want[k] < pos) k++;
        if (k < n && want[k] == pos) found[k] = 1;
      }
    } else {  // else each bisected, without a branch on the probes
      for (uint32_t from = 0; k < n && from < cnt; k++) {
        uint32_t first = from, left = cnt - from;
        while (left > 1) {
          uint32_t half = left / 2;
          first = at(first + half) < want[k] ? first + half : first;
          left -= half;
        }
        first += at(first) < want[k];
        if (first == cnt) break;  // past this run: the next one
        if (at(first) == want[k]) found[k] = 1;
        from = first;
      }
    }
    steps += cnt;
    cur = e;
    if (cur < len && d[cur] == FW_PSW_ESC) {
      base += FW_PSW_ESC;
      cur++;
      continue;
    }
    if (cur < len && d[cur] == FW_PSW_END) {
      if (cur + 3 <= len && FwGet16(d + cur + 1) == doc) {  // a repeated number goes on
        cur += 3;
        base = 0;
        k = 0;
        continue;
      }
      after->inst += (int32_t)steps;
      after->cur = cur + 1;
      return Psw::open_doc(after);
    }
    after->inst += (int32_t)steps;
    return EndRecord(after);  // the record ends (or is cut) inside the document
  }
}

// The documents left in psw buffer `w` with the number of their instances,
// to `add` (document, count > 0), the walk held in locals; the buffer then
// at the end of its record. As count_doc document by document.
template <class Add>
void PswTallyWalk(FwWrd* w, Add& add) {
  const uint8_t* d = w->data;
  uint32_t cur = w->cur, len = w->len, doc = w->docOpen ? w->doc : uint32_t(FW_DOC_END), total = 0;
  while (doc != FW_DOC_END) {
    bool cut;
    uint32_t n = Psw::skip_block(d, &cur, len, &cut);
    total += n;
    if (n) add(doc, n);
    if (cut || cur + 2 > len) break;
    doc = FwGet16(d + cur);
    cur += 2;
  }
  w->inst += (int32_t)total;
  EndRecord(w);
}

// Each document left in `w` with its number of accepted instances, to
// `report` (document, count > 0). An instance filter needs every instance
// decoded; otherwise the documents' instances are counted without
// decoding their positions. A document number that repeats (a damaged
// record) adds to the count of the document before, as instance by
// instance.
template <class C, class Report>
long t_tally_to(_GsvRec* gsv, FwDid* did, FwWrd* w, Report& report) {
  long docs = 0;
  uint32_t doc = FW_DOC_END, n = 0;
  auto add = [&](uint32_t d, uint32_t k) {
    if (d != doc) {
      if (n) report(doc, n), docs++;
      doc = d;
      n = 0;
    }
    n += k;
  };
  if (Filtering(did, w)) {
    while (t_pop<C>(gsv, did, w) == 0) add(w->doc, 1);
  } else if constexpr (std::is_same_v<C, Psw>) {
    PswTallyWalk(w, add);
  } else {
    while (w->doc != FW_DOC_END) {
      uint32_t d = w->doc, k = C::count_doc(w);
      if (k) add(d, k);
    }
    w->pos = FW_POS_END;
  }
  if (n) report(doc, n), docs++;
  return docs;
}

template <class C>
long t_tally(_GsvRec* gsv, FwDid* did, FwWrd* w, FwTallyFn fn, void* arg) {
  auto report = [fn, arg](uint32_t d, uint32_t n) { fn(arg, d, n); };
  return t_tally_to<C>(gsv, did, w, report);
}

template <class C>
long t_tally_into(_GsvRec* gsv, FwDid* did, FwWrd* w, uint32_t* out) {
  auto report = [&out](uint32_t d, uint32_t n) { *out++ = d << 16 | std::min<uint32_t>(n, 0xFFFF); };
  return t_tally_to<C>(gsv, did, w, report);
}

// Aux values carried along by rewriting operations.
struct AuxOut {
  FwBuf q, l;
  int qw = 0, lw = 0;
  void put(const FwWrd *w) {
    if (qw && FwBufReserve(&q, 4)) {
      FwPutN(q.p + q.n, qw, FwAuxGet(w->aux1, w->aux1len, qw, w->inst));
      q.n += (size_t)qw;
    }
    if (lw && FwBufReserve(&l, 4)) {
      FwPutN(l.p + l.n, lw, FwAuxGet(w->aux2, w->aux2len, lw, w->inst));
      l.n += (size_t)lw;
    }
  }
};

// The work area of the encoders that build a whole record at once
// (compress, append): one per thread, kept from record to record, so a
// record costs one heap block of its exact size. A block that grew past
// kScratchKeep is let go once its record is out.
constexpr size_t kScratchKeep = 1 << 20;

struct Scratch {
  FwBuf b;
  Scratch() { b.scratch = true; }
  ~Scratch() { FwBufFree(&b); }
};

FwBuf* ScratchBegin(_GsvRec* gsv) {
  thread_local Scratch s;
  s.b.gsv = gsv;
  s.b.n = 0;
  s.b.failed = false;
  return &s.b;
}

void ScratchEnd(FwBuf* b) {
  b->n = 0;
  b->failed = false;
  if (b->cap > kScratchKeep) FwBufFree(b);
}

// Replaces the blocks of `w` by the built ones (which it then owns; a
// scratch's record is copied out). False when memory is short (`w` is
// left as it was).
bool Give(_GsvRec* gsv, FwWrd* w, FwBuf* data, AuxOut* aux, int spare, void (*sparefn)(uint8_t*)) {
  uint8_t* p = nullptr;
  if (data->scratch) {
    p = FwBufCopyOut(data, (size_t)spare);
    if (!p) return false;
    w->len = (uint32_t)data->n;
    ScratchEnd(data);
  } else {
    FwBufReserve(data, (size_t)spare);
    FwBufTrim(data, (size_t)spare);
    w->len = (uint32_t)data->n;
    p = data->p;
    data->p = nullptr;
  }
  FwHeapFree(gsv, w->data);
  w->data = p;
  if (w->data) sparefn(w->data + w->len);
  if (aux) {
    if (aux->qw) {
      FwHeapFree(gsv, w->aux1);
      w->aux1 = aux->q.p;
      w->aux1len = (uint32_t)aux->q.n;
      aux->q.p = nullptr;
    }
    if (aux->lw) {
      FwHeapFree(gsv, w->aux2);
      w->aux2 = aux->l.p;
      w->aux2len = (uint32_t)aux->l.n;
      aux->l.p = nullptr;
    }
  }
  return true;
}

bool OutFailed(FwBuf *b, AuxOut *a) { return b->failed || (a && (a->q.failed || a->l.failed)); }

void FreeOut(FwBuf *b, AuxOut *a) {
  if (b) FwBufFree(b);
  if (a) {
    FwBufFree(&a->q);
    FwBufFree(&a->l);
  }
}

int NoMem(_GsvRec *gsv) { return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM); }

template <class C>
typename C::Writer make_writer(FwBuf *b, bool span) {
  if constexpr (std::is_same_v<C, Wct>)
    return typename C::Writer(b, span);
  else
    return typename C::Writer(b);
}

// ---------------------------------------------------------------- bits

template <class C>
long t_bits(_GsvRec *gsv, FwDid *did, FwWrd *chain, FwBitsArg *a) {
  long hits = 0;
  for (FwWrd *w = chain; w; w = w->next) {
    bool filt = Filtering(did, w);
    int rc = t_seed_read<C>(gsv, did, w, filt ? 1 : 0);
    if (rc < 0) return rc;
    while (w->doc != FW_DOC_END) {
      uint32_t d = w->doc;
      if (a->mask && !(a->mask[d >> 3] & (1u << (d & 7)))) {
        t_skip<C>(gsv, did, w, d + 1);
        continue;
      }
      uint32_t n = 0;
      while (C::next(w))
        if (!filt || FwDid_accept(gsv, did, w)) n++;
      if (!n) continue;
      hits++;
      if (a->density) {
        int s = a->density_of ? a->density_of(a->densityArg, n) : 100;
        a->density[d] = (uint8_t)(a->combine ? a->combine(a->densityArg, a->density[d], s) : std::max<int>(a->density[d], s));
      } else if (a->vector) {
        a->vector[d >> 3] |= (uint8_t)(1u << (d & 7));
      }
      if (a->seen && !(a->seen[d >> 3] & (1u << (d & 7)))) {
        a->seen[d >> 3] |= (uint8_t)(1u << (d & 7));
        if (a->list && a->listCount) a->list[(*a->listCount)++] = d;
      }
    }
    FwWrd_clear(gsv, w);
  }
  return hits;
}

// ----------------------------------------------------------- multiplex

struct Cur {
  FwWrd *w;
  bool live;
};

template <class C>
int t_multiplex(_GsvRec *gsv, FwDid *did, FwWrd *chain) {
  bool span = chain->span != 0;
  long total = 0;
  for (FwWrd *w = chain; w; w = w->next) {
    int rc = t_seed_read<C>(gsv, did, w, (Filtering(did, w) && !span) ? 3 : 0);
    if (rc < 0) return rc;
    total += w->len;
    if (total > (long)FW_MULTIPLEX_MAX) return MSG_message(gsv, MC_ERROR, MN_FW_MULTIPLEX_SIZE);
  }
  if (!chain->next && !Filtering(did, chain)) return 0;
  FwBuf out;
  out.gsv = gsv;
  AuxOut aux;
  aux.q.gsv = aux.l.gsv = gsv;
  if (did && !span && chain->aux1) aux.qw = did->qualWidth;
  if (did && !span && chain->aux2) aux.lw = did->locWidth;
  FwBufReserve(&out, 64);
  auto wr = make_writer<C>(&out, span);
  int n = 0;
  for (FwWrd *w = chain; w; w = w->next) n++;
  Cur stackCur[16];
  Cur *cur = n <= 16 ? stackCur : static_cast<Cur *>(FwHeapAlloc(gsv, sizeof(Cur) * (size_t)n));
  if (!cur) return NoMem(gsv);
  int i = 0;
  for (FwWrd *w = chain; w; w = w->next, i++) cur[i] = {w, t_pop<C>(gsv, did, w) == 0};
  for (;;) {
    uint32_t doc = FW_DOC_END;
    for (i = 0; i < n; i++)
      if (cur[i].live && cur[i].w->doc < doc) doc = cur[i].w->doc;
    if (doc == FW_DOC_END) break;
    wr.begin(doc);
    for (;;) {
      int best = -1;
      for (i = 0; i < n; i++) {
        if (!cur[i].live || cur[i].w->doc != doc) continue;
        FwWrd *w = cur[i].w;
        if (best < 0 || w->pos < cur[best].w->pos ||
            (span && w->pos == cur[best].w->pos && w->spanEnd > cur[best].w->spanEnd))
          best = i;
      }
      if (best < 0) break;
      FwWrd *bw = cur[best].w;
      uint32_t pos = bw->pos, end = bw->spanEnd;
      wr.add(pos, end, bw->marker);
      aux.put(bw);
      // Consume every equal instance (spans: every span inside this one).
      for (i = 0; i < n; i++) {
        while (cur[i].live && cur[i].w->doc == doc &&
               (span ? (cur[i].w->pos >= pos && cur[i].w->spanEnd <= end) : cur[i].w->pos == pos))
          cur[i].live = t_pop<C>(gsv, did, cur[i].w) == 0;
      }
    }
    wr.end();
  }
  wr.finish(false);
  if (cur != stackCur) FwHeapFree(gsv, cur);
  if (OutFailed(&out, &aux)) {
    FreeOut(&out, &aux);
    return NoMem(gsv);
  }
  Give(gsv, chain, &out, &aux, C::kSpare, C::spare);
  C::seed(chain);
  return 0;
}

// ---------------------------------------------------------------- track

template <class C>
int t_track(_GsvRec *gsv, FwDid *did, FwWrd *w, uint32_t doc, uint32_t lo, uint32_t hi, int mode,
            uint32_t *first, uint32_t *last, uint32_t *nextDoc) {
  if (nextDoc) *nextDoc = w->doc;
  if (w->doc > doc) return 0;
  if (t_skip<C>(gsv, did, w, doc) < 0) {
    if (nextDoc) *nextDoc = w->doc;
    return 0;
  }
  bool filt = Filtering(did, w);
  int count = 0;
  for (;;) {
    FwWrd save = *w;  // peek: an instance past hi stays for the next call
    if (!C::next(w)) break;
    if (filt && !FwDid_accept(gsv, did, w)) continue;
    uint32_t p = w->pos;
    uint32_t e = w->span ? w->spanEnd : p;
    if (p > hi) {
      *w = save;
      break;
    }
    if (e < lo) continue;
    if (!count && first) *first = p;
    if (last) *last = e;
    count++;
    if (mode & 1) break;
  }
  if (nextDoc) *nextDoc = w->doc;
  return count;
}

// ---------------------------------------------------------------- count

template <class C>
int t_count(_GsvRec *gsv, FwWrd *w, uint32_t from, FwCount *out) {
  *out = FwCount{};
  C::seed(w);
  if (from) t_skip<C>(gsv, nullptr, w, from);
  while (w->doc != FW_DOC_END) {
    out->docs++;
    uint32_t lastP = FW_POS_END, lastPS = FW_POS_END;
    while (C::next(w)) {
      out->insts++;
      if (w->pos >> 16 != lastP) out->paras++;
      if (w->pos >> 8 != lastPS) out->sents++;
      lastP = w->pos >> 16;
      lastPS = w->pos >> 8;
    }
  }
  C::seed(w);
  return 0;
}

// ----------------------------------------------------------------- dump

template <class C>
int t_dump(_GsvRec *gsv, FwDid *did, FwWrd *w, void (*out)(void *, const char *), void *arg) {
  bool psw = std::is_same_v<C, Psw>;
  char line[128];
  FwCount c;
  t_count<C>(gsv, w, 0, &c);
  out(arg, psw ? "Doc\tPara\tSent\tWord\n" : "Doc\tWord\n");
  if (psw)
    std::snprintf(line, sizeof line, "%ld\t%d\t%ld\t%ld\t%ld\n", (long)w->len, (int)c.docs, c.paras, c.sents, c.insts);
  else
    std::snprintf(line, sizeof line, "%ld\t%d\t%ld\n", (long)w->len, (int)c.docs, c.insts);
  out(arg, line);
  int qw = did ? did->qualWidth : 0, lw = did ? did->locWidth : 0;
  while (w->doc != FW_DOC_END) {
    std::snprintf(line, sizeof line, " %3d: <%ld> ", (int)w->doc, (long)(w->inst + 1));
    out(arg, line);
    while (C::next(w)) {
      if (w->span) {
        if (w->marker) {
          std::snprintf(line, sizeof line, "{%ld}", (long)w->marker);
          out(arg, line);
        }
        std::snprintf(line, sizeof line, "%ld-%ld ", (long)w->pos, (long)w->spanEnd);
      } else if (psw) {
        std::snprintf(line, sizeof line, "<%d %d %d> ", (int)(w->pos >> 16), (int)(w->pos >> 8 & 0xFF),
                      (int)(w->pos & 0xFF));
      } else {
        std::snprintf(line, sizeof line, "%ld ", (long)w->pos);
      }
      out(arg, line);
      bool hq = qw && w->aux1, hl = lw && w->aux2;
      uint32_t q = hq ? FwAuxGet(w->aux1, w->aux1len, qw, w->inst) : 0;
      uint32_t l = hl ? FwAuxGet(w->aux2, w->aux2len, lw, w->inst) : 0;
      if (hq && hl)
        std::snprintf(line, sizeof line, "[TL:%lx,%lx]", (unsigned long)q, (unsigned long)l);
      else if (hq)
        std::snprintf(line, sizeof line, "[T:%lx]", (unsigned long)q);
      else if (hl)
        std::snprintf(line, sizeof line, "[L:%lx]", (unsigned long)l);
      else
        line[0] = 0;
      if (line[0]) out(arg, line);
    }
    out(arg, "\n");
  }
  C::seed(w);
  return 0;
}

// ------------------------------------------------------------- stopword

template <class C>
int t_stopword(_GsvRec *gsv, FwWrd *w) {
  FwBuf b;
  b.gsv = gsv;
  FwBufReserve(&b, 8);
  C::stop(&b);
  if (b.failed || !Give(gsv, w, &b, nullptr, C::kSpare, C::spare)) {
    FwBufFree(&b);
    return NoMem(gsv);
  }
  FwHeapFree(gsv, w->aux1);
  FwHeapFree(gsv, w->aux2);
  w->aux1 = w->aux2 = nullptr;
  w->aux1len = w->aux2len = 0;
  C::seed(w);
  return 0;
}

// ----------------------------------------------------------------- pack

template <class C>
long t_pack_common(_GsvRec *gsv, FwDid *did, FwWrd *w, const uint8_t *deleted, const uint16_t *delta) {
  uint32_t stopLen = (std::is_same_v<C, Psw> ? 2u : 0u);
  C::seed(w);
  if (w->len <= stopLen) return 0;  // a stop word stays one
  bool span = w->span != 0;
  FwBuf out;
  out.gsv = gsv;
  FwBufReserve(&out, w->len + 8);
  AuxOut aux;
  aux.q.gsv = aux.l.gsv = gsv;
  if (did && !span && w->aux1) aux.qw = did->qualWidth;
  if (did && !span && w->aux2) aux.lw = did->locWidth;
  auto wr = make_writer<C>(&out, span);
  long kept = 0;
  while (w->doc != FW_DOC_END) {
    uint32_t d = w->doc;
    uint32_t nd = delta ? delta[d] : d;  // a table ends past the partition's documents
    if (nd == FW_DOC_END || (deleted && (deleted[d >> 3] & (1u << (d & 7))))) {
      while (C::next(w)) {
      }
      continue;
    }
    wr.begin(nd);
    kept++;
    while (C::next(w)) {
      wr.add(w->pos, w->spanEnd, w->marker);
      aux.put(w);
    }
    wr.end();
  }
  wr.finish(true);
  if (OutFailed(&out, &aux)) {
    FreeOut(&out, &aux);
    return NoMem(gsv);
  }
  Give(gsv, w, &out, &aux, C::kSpare, C::spare);
  C::seed(w);
  return kept;
}

// --------------------------------------------------------------- append

template <class C>
long t_append(_GsvRec *gsv, FwDid *did, FwWrd *out, FwWrd *const *in, const uint32_t *bases, int n,
              const uint8_t *deleted, uint32_t limit) {
  bool psw = std::is_same_v<C, Psw>;
  long total = 0;
  for (int i = 0; i < n; i++) total += in[i]->len;
  long est = psw ? total + (total >> 16) + 2 : total + 3L * n + 4;
  if (limit && est > (long)limit) {
    t_stopword<C>(gsv, out);
    return est;
  }
  if (!psw)
    for (int i = 0; i < n; i++)
      if (in[i]->len == 0) return t_stopword<C>(gsv, out);
  FwBuf& b = *ScratchBegin(gsv);
  FwBufReserve(&b, (size_t)est + 8);
  AuxOut aux;
  aux.q.gsv = aux.l.gsv = gsv;
  bool span = out->span != 0;
  if (did && !span) {
    for (int i = 0; i < n; i++) {
      if (in[i]->aux1) aux.qw = did->qualWidth;
      if (in[i]->aux2) aux.lw = did->locWidth;
    }
  }
  auto wr = make_writer<C>(&b, span);
  uint32_t lastDoc = 0;
  bool any = false;
  for (int i = 0; i < n; i++) {
    FwWrd *w = in[i];
    C::seed(w);
    while (w->doc != FW_DOC_END) {
      uint32_t d = w->doc + (bases ? bases[i] : 0);
      bool drop = d >= FW_DOC_END || (any && d <= lastDoc) || (deleted && (deleted[d >> 3] & (1u << (d & 7))));
      if (drop) {
        while (C::next(w)) {
        }
        continue;
      }
      wr.begin(d);
      any = true;
      lastDoc = d;
      while (C::next(w)) {
        wr.add(w->pos, w->spanEnd, w->marker);
        aux.put(w);
      }
      wr.end();
    }
  }
  // Inputs whose documents are all gone (records a pack left without
  // documents, or documents deleted here) give the pack's record without
  // documents, not the stop word a bare end record would be.
  wr.finish(true);
  if (OutFailed(&b, &aux) || !Give(gsv, out, &b, &aux, C::kSpare, C::spare)) {
    ScratchEnd(&b);
    FreeOut(nullptr, &aux);
    return NoMem(gsv);
  }
  C::seed(out);
  return 0;
}

// ------------------------------------------------------------- compress

template <class C>
int t_compress(_GsvRec *gsv, FwWrd *w, const FwInvCell *cells, int32_t head, long docs, long insts,
               const FwLimit *lim) {
  int result = 0;
  bool span = w->span != 0;
  uint32_t max = lim ? lim->max : 0xFFFFFFFFu;
  FwBuf& b = *ScratchBegin(gsv);
  if (head < 0) {
    result = 1;
  } else if (!C::fits(docs, insts, span, max)) {
    result = 2;
  } else {
    bool psw = std::is_same_v<C, Psw>;
    size_t reserve = psw ? (size_t)(2 * insts + 100 + 3 * (docs + insts) + 2)
                         : (size_t)(span ? insts * 8 + docs * 3 : insts * 4 + docs * 3) + 8;
    FwBufReserve(&b, reserve + (reserve >> 16));
    auto wr = make_writer<C>(&b, span);
    uint32_t doc = FW_DOC_END;
    for (int32_t i = head; i >= 0;) {
      const FwInvCell &c = cells[i];
      if (c.doc != doc) {
        if (doc != FW_DOC_END) wr.end();
        doc = c.doc;
        wr.begin(doc);
      }
      if (span) {
        int32_t j = c.next;
        if (j < 0) break;
        const FwInvCell &e = cells[j];
        uint8_t marker = e.flags == 2 ? 1 : 0;
        // the compressor writes L = end - start
        wr.add((uint32_t)c.pos, (uint32_t)e.pos - 1, marker);
        i = e.next;
      } else {
        wr.add((uint32_t)c.pos, 0, 0);
        i = c.next;
      }
    }
    if (doc != FW_DOC_END) wr.end();
    wr.finish(false);
    if (b.failed) {
      ScratchEnd(&b);
      return NoMem(gsv);
    }
    if (b.n >= max) result = 2;
  }
  if (result) {
    ScratchEnd(&b);
    if (lim && (lim->stop || result == 2)) return t_stopword<C>(gsv, w) < 0 ? MSG_FAIL : result;
    FwWrd_clear(gsv, w);
    return result;
  }
  if (!Give(gsv, w, &b, nullptr, C::kSpare, C::spare)) {
    ScratchEnd(&b);
    return NoMem(gsv);
  }
  C::seed(w);
  return 0;
}

// Slot adapters.
template <class C>
int s_read(_GsvRec *gsv, FwDid *did, FwWrd *w, int aux) {
  return t_seed_read<C>(gsv, did, w, aux);
}
template <class C>
long s_pack(_GsvRec *gsv, FwDid *did, FwWrd *w, const uint8_t *del, const uint16_t *delta) {
  return t_pack_common<C>(gsv, did, w, del, delta);
}
long s_zone_pack(_GsvRec *gsv, FwDid *did, FwWrd *w, const uint8_t *del, const uint16_t *delta) {
  w->span = 1;
  return t_pack_common<Wct>(gsv, did, w, del, delta);
}

}  // namespace

const FwDrv FwDrvPsw = {0,
                        0x200,
                        s_read<Psw>,
                        t_skip<Psw>,
                        t_pop<Psw>,
                        t_bits<Psw>,
                        t_multiplex<Psw>,
                        nullptr,
                        t_track<Psw>,
                        t_compress<Psw>,
                        t_append<Psw>,
                        t_count<Psw>,
                        t_dump<Psw>,
                        t_stopword<Psw>,
                        s_pack<Psw>,
                        s_zone_pack,
                        t_tally<Psw>,
                        t_collect<Psw>,
                        t_tally_into<Psw>,
                        t_mark<Psw>};

const FwDrv FwDrvWct = {1,
                        1,
                        s_read<Wct>,
                        t_skip<Wct>,
                        t_pop<Wct>,
                        t_bits<Wct>,
                        t_multiplex<Wct>,
                        nullptr,
                        t_track<Wct>,
                        t_compress<Wct>,
                        t_append<Wct>,
                        t_count<Wct>,
                        t_dump<Wct>,
                        t_stopword<Wct>,
                        s_pack<Wct>,
                        s_zone_pack,
                        t_tally<Wct>,
                        t_collect<Wct>,
                        t_tally_into<Wct>,
                        t_mark<Wct>};

// ------------------------------------------------- pieces of a record

namespace {

int VarLen(uint32_t v) { return v < 0x80 ? 1 : v < 0x4000 ? 2 : v < 0x200000 ? 3 : 4; }

// psw: `alone` follows the offsets the batch's own record would have, so
// that its 0xFFFE escapes are counted where that record has them. Room for
// the worst case of every instance (a document's number, closing bytes
// and the instance) is made once, and again only where paragraph escapes
// need more; the bytes are written through a local cursor.
void PswPiece(FwBuf* b, FwRecTail* t, const FwInst* c, uint32_t n, uint32_t base, FwPiece* pc) {
  constexpr size_t kWorst = 7;  // FF (FE) before, doc u16, P S W
  if (!FwBufReserve(b, size_t(n) * kWorst + 2)) return;
  size_t start = b->n;
  uint8_t* o = b->p + b->n;
  uint64_t alone = 0;
  uint32_t doc = FW_DOC_END, pbase = 0, docs = 0;
  auto close = [&] {
    if (((t->bytes + size_t(o - b->p) - start) & 0xFFFF) == 0xFFFE) *o++ = FW_PSW_ESC;
    if ((alone & 0xFFFF) == 0xFFFE) alone++;
    *o++ = FW_PSW_END;
    alone++;
  };
  for (uint32_t i = 0; i < n; i++) {
    if (c[i].doc != doc) {
      if (doc != FW_DOC_END) close();
      doc = c[i].doc;
      FwPut16(o, doc + base);
      o += 2;
      alone += 2;
      pbase = 0;
      docs++;
    }
    uint32_t pos = uint32_t(c[i].pos), p = pos >> 16;
    if (p < pbase) p = pbase;
    if (p - pbase >= FW_PSW_ESC) {
      uint32_t k = (p - pbase) / FW_PSW_ESC;
      b->n = size_t(o - b->p);
      if (!FwBufReserve(b, k + size_t(n - i) * kWorst + 2)) return;
      o = b->p + b->n;
      std::memset(o, FW_PSW_ESC, k);
      o += k;
      pbase += k * FW_PSW_ESC;
      alone += k;
    }
    o[0] = uint8_t(p - pbase);
    o[1] = uint8_t(pos >> 8);
    o[2] = uint8_t(pos);
    o += 3;
    alone += 3;
  }
  if (doc != FW_DOC_END) close();
  b->n = size_t(o - b->p);
  pc->docs += docs;
  pc->insts += n;
  pc->kept = pc->insts;
  pc->alone = alone + 2;  // the record's end word
  t->bytes += uint32_t(b->n - start);
  if (doc != FW_DOC_END) t->lastDoc = doc + base;
  t->docs += docs;
}

// wct: the piece differs from the batch's own record only in its first
// number (that record starts with the absolute document).
void WctPiece(FwBuf* b, bool span, FwRecTail* t, const FwInst* c, uint32_t n, uint32_t base,
               FwPiece* pc) {
  size_t start = b->n;
  Wct::Writer wr(b, span);
  wr.docs = t->docs;
  wr.prevDoc = t->lastDoc;
  uint32_t doc = FW_DOC_END, first = 0, firstNum = 0;
  uint32_t step = span ? 2 : 1;
  for (uint32_t i = 0; i + step <= n; i += step) {
    if (c[i].doc != doc) {
      if (doc != FW_DOC_END) wr.end();
      doc = c[i].doc;
      if (!pc->docs) {
        first = doc;
        firstNum = wr.docs ? doc + base - wr.prevDoc : doc + base;
      }
      wr.begin(doc + base);
      pc->docs++;
    }
    pc->insts++;
    if (span) {
      const FwInst& e = c[i + 1];
      wr.add(uint32_t(c[i].pos), uint32_t(e.pos) - 1, e.flags == 2 ? 1 : 0);
      pc->kept++;
    } else if (uint32_t(c[i].pos) > wr.prev) {
      wr.add(uint32_t(c[i].pos), 0, 0);
      pc->kept++;
    }
  }
  if (doc != FW_DOC_END) wr.end();
  size_t len = b->n - start;
  pc->alone = pc->docs ? len - size_t(VarLen(firstNum)) + size_t(VarLen(first)) : len;
  pc->lost = wr.lost;
  t->bytes += uint32_t(len);
  t->lastDoc = wr.prevDoc;
  t->docs = uint32_t(wr.docs);
}

}  // namespace

void FwEncodePiece(const FwDrv* drv, bool span, FwBuf* out, FwRecTail* tail, const FwInst* insts,
                   uint32_t n, uint32_t base, uint32_t limit, FwPiece* piece) {
  *piece = FwPiece{};
  bool psw = drv->kind == 0 && !span;
  if (psw)
    PswPiece(out, tail, insts, n, base, piece);
  else
    WctPiece(out, span, tail, insts, n, base, piece);
  bool fits = psw ? Psw::fits(piece->docs, piece->insts, span, limit)
                  : Wct::fits(piece->docs, piece->insts, span, limit);
  piece->over = !fits || piece->alone >= limit;
}

int FwRecClose(const FwDrv* drv, uint8_t* p) {
  if (drv->kind != 0) return 0;
  p[0] = p[1] = 0xFF;
  return 2;
}

// Seeds a buffer already holding a record (with spare bytes) for `drv`.
void FwDrvSeed(const FwDrv *drv, FwWrd *w) {
  if (drv->kind == 0) {
    Psw::spare(w->data + w->len);
    Psw::seed(w);
  } else {
    Wct::spare(w->data + w->len);
    Wct::seed(w);
  }
}
