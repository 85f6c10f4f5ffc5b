// mrgpost.h - the posting appender of the word-index merge and pack:
// one output record built from several inputs' records of the same word,
// read one input at a time, so that memory holds the output record (at
// most the merge limit) and one input record, never all of them.
//
// The appender walks the stored bytes of each input block by block and
// copies the instance bytes of a kept document as they stand: only the
// document number is rewritten (raised by the input's base; in wct the
// difference to the previous kept document), and in psw the block's
// closing FF gets its FE guard again where the new record offset asks
// for it. Aux values (qualify, location) of a kept document are copied in
// instance order. The result equals the encoders' own append
// (FwWrd_append) byte for byte; nothing is decoded per instance. A psw
// record whose blocks all stand is copied whole and its document numbers
// raised where they lie.
//
// Documents that would not ascend (or reach 65535) are dropped, as the
// encoders drop them, and so are documents past the input's own (the
// merge gives each input the end of its documents). Internal to engine/index.
#ifndef ZEL_ENGINE_INDEX_MRGPOST_H
#define ZEL_ENGINE_INDEX_MRGPOST_H

#include <cstdint>

#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"

struct _GsvRec;

struct MrgPost {
  bool psw = true;     // encoding of the records (false: wct)
  bool span = false;   // span records (zones): wct, no aux values
  int qw = 0, lw = 0;  // aux widths kept in the output (0: none)
  FwBuf rec, q, l;     // the record being built and its aux arrays
  uint32_t lastDoc = 0;
  bool any = false;  // a document was written

  void init(_GsvRec* gsv, bool isPsw, bool isSpan, int qualWidth, int locWidth);
  // Empties the buffers for the next word (keeps their blocks unless
  // they grew past a few megabytes).
  void reset();
  // Appends the record (and aux arrays) of one input, its documents raised
  // by `base`; documents set in `deleted` (numbers after the base) are
  // left out, and so are those raised to `limit` or past it (the first
  // document of the next input: a damaged record's numbers past its own
  // documents).
  void add(const FwWrd& in, uint32_t base, const uint8_t* deleted, uint32_t limit = FW_DOC_END);
  // psw: the whole record of one input copied at once, its document
  // numbers raised in place, when every block of it stands (kept, its
  // closing guard where the new offsets want it): the bytes the
  // block-by-block copy would write. False, with nothing added, when one
  // does not.
  bool add_whole(const FwWrd& in, uint32_t base, const uint8_t* deleted,
                 uint32_t limit = FW_DOC_END);
  // Closes the record (psw: FF FF); a record without documents is
  // closed as a pack closes one (psw FF FF FF FF, wct 65535), never as
  // the stop word.
  void finish();
  // The stop-word record of the encoding (psw FF FF, wct empty).
  void stop();
  void no_documents();
  bool failed() const { return rec.failed || q.failed || l.failed; }
  // A word buffer that points at the built blocks (for FwWrd_write; never
  // cleared by its user).
  FwWrd view() const;
  void free();
};

#endif  // ZEL_ENGINE_INDEX_MRGPOST_H
