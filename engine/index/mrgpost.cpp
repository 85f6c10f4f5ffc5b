// mrgpost.cpp - the posting appender of the word-index merge (see
// mrgpost.h; record formats in fwdrv.h).
//
// psw block:  doc:u16  (FE* P S W)*  [FE]  FF   - the FE right before FF is
//             the guard of the 0xFFFE offset rule, recomputed on output;
// wct doc:    doc-or-difference  instance-numbers*  0   - the numbers of an
//             instance are relative to the document, so they copy as is.
#include "engine/index/mrgpost.h"

#include <cstring>
#include <initializer_list>

namespace {

const size_t kKeepBytes = 4u << 20;  // buffer blocks kept between words

bool is_deleted(const uint8_t* deleted, uint32_t d) {
  return deleted && (deleted[d >> 3] & (1u << (d & 7)));
}

void put_aux(FwBuf* out, int width, const uint8_t* aux, uint32_t auxlen, long first, long count) {
  if (!width || count <= 0) return;
  size_t from = (size_t)first * (size_t)width, n = (size_t)count * (size_t)width;
  if (!aux || from >= auxlen) {
    if (FwBufReserve(out, n)) {  // missing values read as 0
      for (size_t i = 0; i < n; i++) out->p[out->n++] = 0;
    }
    return;
  }
  size_t have = auxlen - from < n ? auxlen - from : n;
  FwBufPutN(out, aux + from, have);
  if (have < n && FwBufReserve(out, n - have))
    for (size_t i = have; i < n; i++) out->p[out->n++] = 0;
}

}  // namespace

void MrgPost::init(_GsvRec* gsv, bool isPsw, bool isSpan, int qualWidth, int locWidth) {
  rec.gsv = q.gsv = l.gsv = gsv;
  psw = isPsw && !isSpan;
  span = isSpan;
  qw = isSpan ? 0 : qualWidth;
  lw = isSpan ? 0 : locWidth;
  reset();
}

void MrgPost::reset() {
  for (FwBuf* b : {&rec, &q, &l}) {
    if (b->cap > kKeepBytes) FwBufFree(b);
    b->n = 0;
    b->failed = false;
  }
  lastDoc = 0;
  any = false;
}

void MrgPost::free() {
  FwBufFree(&rec);
  FwBufFree(&q);
  FwBufFree(&l);
}

bool MrgPost::add_whole(const FwWrd& in, uint32_t base, const uint8_t* deleted, uint32_t limit) {
  const uint8_t* d = in.data;
  uint32_t n = in.len, p = 0;
  if (n == 0) return true;  // no documents (and no block to copy from)
  size_t at = rec.n;  // output offset of the record's first byte
  if (!FwBufReserve(&rec, n)) return false;
  uint8_t* o = rec.p + at;
  std::memcpy(o, d, n);
  uint32_t prev = lastDoc;
  bool seen = any;
  long inst = 0;
  while (p + 2 <= n) {
    uint32_t doc = FwGet16(d + p);
    if (doc == FW_DOC_END) break;
    uint32_t nd = doc + base;
    if (nd >= limit || (seen && nd <= prev) || is_deleted(deleted, nd)) return false;
    FwPut16(o + p, nd);
    p += 2;
    uint32_t bodyEnd = p;
    for (;;) {
      if (p >= n) return false;  // not closed
      uint8_t b = d[p];
      if (b == FW_PSW_END) break;
      if (b == FW_PSW_ESC) {
        p++;
        continue;
      }
      if (p + 3 > n) return false;
      p += 3;
      inst++;
      bodyEnd = p;
    }
    // Only the guard may stand between the last instance and FF, and only
    // where the output's offsets want one.
    bool guard = ((at + bodyEnd) & 0xFFFF) == 0xFFFE;
    if (p - bodyEnd != (guard ? 1u : 0u)) return false;
    p++;
    prev = nd;
    seen = true;
  }
  rec.n = at + p;
  put_aux(&q, qw, in.aux1, in.aux1len, 0, inst);
  put_aux(&l, lw, in.aux2, in.aux2len, 0, inst);
  lastDoc = prev;
  any = seen;
  return true;
}

void MrgPost::add(const FwWrd& in, uint32_t base, const uint8_t* deleted, uint32_t limit) {
  const uint8_t* d = in.data;
  if (!d) return;
  if (limit > FW_DOC_END) limit = FW_DOC_END;
  if (psw && add_whole(in, base, deleted, limit)) return;
  long inst = 0;
  // Takes (or drops) one document of `count` instances from `first` on.
  auto keep = [&](uint32_t doc) {
    uint32_t nd = doc + base;
    if (nd >= limit || (any && nd <= lastDoc) || is_deleted(deleted, nd)) return false;
    return true;
  };
  auto aux = [&](long first, long count) {
    put_aux(&q, qw, in.aux1, in.aux1len, first, count);
    put_aux(&l, lw, in.aux2, in.aux2len, first, count);
  };
  if (psw) {
    uint32_t n = in.len, p = 0;
    while (p + 2 <= n) {
      uint32_t doc = FwGet16(d + p);
      p += 2;
      if (doc == FW_DOC_END) break;
      uint32_t start = p, bodyEnd = p;
      long first = inst;
      bool closed = false;
      while (p < n) {
        uint8_t b = d[p];
        if (b == FW_PSW_END) {
          closed = true;
          p++;
          break;
        }
        if (b == FW_PSW_ESC) {
          p++;
          continue;
        }
        if (p + 3 > n) {
          p = n;
          break;
        }
        p += 3;
        inst++;
        bodyEnd = p;
      }
      if (keep(doc)) {
        uint32_t nd = doc + base;
        if (FwBufReserve(&rec, 2)) {
          FwPut16(rec.p + rec.n, nd);
          rec.n += 2;
        }
        FwBufPutN(&rec, d + start, bodyEnd - start);
        if ((rec.n & 0xFFFF) == 0xFFFE) FwBufPut(&rec, FW_PSW_ESC);
        FwBufPut(&rec, FW_PSW_END);
        aux(first, inst - first);
        lastDoc = nd;
        any = true;
      }
      if (!closed) break;
    }
    return;
  }
  const uint8_t *p = d, *end = d + in.len;
  uint32_t v;
  int k = FwVarGet(p, end, &v);
  if (!k || v >= FW_DOC_END) return;
  p += k;
  uint32_t doc = v;
  for (;;) {
    const uint8_t *start = p, *bodyEnd = p;
    long first = inst;
    bool closed = false;
    for (;;) {
      if (!(k = FwVarGet(p, end, &v))) break;
      p += k;
      bool cut = false;
      while (span && v >= 1 && v < FW_WCT_SPAN_BIAS) {  // markers
        if (!(k = FwVarGet(p, end, &v))) {
          cut = true;
          break;
        }
        p += k;
      }
      if (cut) break;
      if (v == 0) {
        closed = true;
        break;
      }
      if (span) {
        if (!(k = FwVarGet(p, end, &v))) break;
        p += k;
      }
      inst++;
      bodyEnd = p;
    }
    if (keep(doc)) {
      uint32_t nd = doc + base;
      if (FwBufReserve(&rec, 4)) rec.n += (size_t)FwVarPut(rec.p + rec.n, any ? nd - lastDoc : nd);
      FwBufPutN(&rec, start, (size_t)(bodyEnd - start));
      FwBufPut(&rec, 0);
      aux(first, inst - first);
      lastDoc = nd;
      any = true;
    }
    if (!closed) return;
    if (!(k = FwVarGet(p, end, &v)) || v >= FW_DOC_END || doc + v >= FW_DOC_END) return;
    p += k;
    doc += v;
  }
}

void MrgPost::finish() {
  if (psw) {
    FwBufPut(&rec, 0xFF);
    FwBufPut(&rec, 0xFF);
  }
  if (!any) no_documents();
}

// A record left without documents (its inputs' documents all gone, as in
// a squeezed partition's word) is closed as a pack closes one, psw
// FF FF FF FF and wct the end number 65535: the bare end record is the
// stop word, and a stop word in one input makes the word one in every
// later merge.
void MrgPost::no_documents() {
  if (psw) {
    FwBufPut(&rec, 0xFF);
    FwBufPut(&rec, 0xFF);
  } else if (FwBufReserve(&rec, 4)) {
    rec.n += (size_t)FwVarPut(rec.p + rec.n, FW_DOC_END);
  }
}

void MrgPost::stop() {
  reset();
  if (psw) {
    FwBufPut(&rec, 0xFF);
    FwBufPut(&rec, 0xFF);
  }
}

FwWrd MrgPost::view() const {
  FwWrd w;
  FwWrd_reset(&w);
  w.data = rec.p;
  w.len = (uint32_t)rec.n;
  w.aux1 = qw ? q.p : nullptr;
  w.aux1len = qw ? (uint32_t)q.n : 0;
  w.aux2 = lw ? l.p : nullptr;
  w.aux2len = lw ? (uint32_t)l.n : 0;
  w.span = span;
  return w;
}
