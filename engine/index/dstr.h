// Document streams: the one way document text reaches the indexer, the
// highlighter and the document-reading calls.
//
// A stream (Dstr) is pulled one item at a time by its getc operation; an
// item is one byte (0..255), the end (-1), an error already reported (-2),
// or a token kind (257 and above) whose value lies behind `value` until the
// next getc on the same stream. Streams are chained: a filter or lexer reads
// its `input` and is read by the next link; destroying a stream destroys
// its input first, so a chain is released by destroying its last link.
//
// Bulk reads: a stream may also offer `bulk`, which hands out its current
// run of plain bytes at once (no token inside, nothing pushed back). A
// reader that wants speed calls DSTR_bulk and falls back to getc when it
// answers 0; both views of a stream give the same bytes in the same order.
//
// Pass-through: a stream whose items are, for a while, exactly those of
// another stream (values included) points `through` at it, so that a
// reader may take them from there without a call per layer (the text
// splitter does). The end or an error met that way is not read twice:
// the reader leaves it in the holder's `through_end` and calls the outer
// stream's getc, and the holder takes it from there (DSTR_getc_through)
// and moves on as if it had read it itself. A stream sets or clears its
// `through` only in its own getc and init, so a reader that reads the end
// of the chain directly may go on reading it there.
//
// Token values: for the payload kinds 258, 308, 313, 340 and 341 the value
// points at the payload words (the layout of _ZelToken's w[], see
// engine/base/drivers/zelrecdef.h); for every other kind it is the text.
//
// Stream kinds built here: file (0), container (1), buffer (2), composite
// (10), gateway (11), token push (15) and the application wrapper. Filters
// (3) are in flt.h.
#ifndef ZEL_ENGINE_INDEX_DSTR_H
#define ZEL_ENGINE_INDEX_DSTR_H

#include <cstdint>

#include "engine/base/drivers/zelsvc.h"

struct _GsvRec;
struct CompPart;
struct TokQueue;
struct Dstr;

// Getc results other than bytes.
enum : int {
  DSTR_EOF = -1,
  DSTR_ERR = -2,
  DSTR_PENDING = 256,  // lexers only: a token of the input is pending
};

// Token kinds.
enum DstrToken : int {
  DSTR_TOK_LINE = 257,   // text line (at most 8191 bytes)
  DSTR_TOK_CHUNK = 258,  // DstrChunk
  DSTR_TOK_ABORT = 299,  // the document is abandoned where it stands
  DSTR_TOK_PARA = 301,   // text; named EOP in lexer styles
  DSTR_TOK_EOS = 302,
  DSTR_TOK_WORD = 303,
  DSTR_TOK_PUNCT = 304,
  DSTR_TOK_NEWLINE = 305,
  DSTR_TOK_WHITE = 306,
  DSTR_TOK_TAB = 307,
  DSTR_TOK_WORDREC = 308,  // DstrWordRec
  DSTR_TOK_MARKUP = 309,
  DSTR_TOK_HLHIT = 310,
  DSTR_TOK_HLWORD = 311,
  DSTR_TOK_HLSET = 312,
  DSTR_TOK_STRETCH = 313,  // DstrStretch
  DSTR_TOK_POS = 320,      // CompPos of the part
  DSTR_TOK_FORMAT = 321,   // CompFormat of the part
  DSTR_TOK_FIELD = 340,    // DstrField
  DSTR_TOK_ZONE = 341,     // DstrZone
};
// Applications know the kinds they meet by their public names.
static_assert(int(ZEL_TOK_LINE) == DSTR_TOK_LINE && int(ZEL_TOK_TEXT) == DSTR_TOK_CHUNK &&
              int(ZEL_TOK_WORD) == DSTR_TOK_WORDREC && int(ZEL_TOK_HIT) == DSTR_TOK_STRETCH &&
              int(ZEL_TOK_FIELD) == DSTR_TOK_FIELD && int(ZEL_TOK_ZONE) == DSTR_TOK_ZONE);

// Payloads (the layout of _ZelToken::w).
struct DstrChunk {
  intptr_t len;  // 0: NUL-terminated
  char* text;
};
struct DstrWordRec {
  char* text;
  intptr_t flags;  // DSTR_WR_NOPOS
  intptr_t w2, w3;
};
enum : intptr_t { DSTR_WR_NOPOS = 1 };  // the word takes no word position
struct DstrStretch {
  intptr_t len;
  char* text;
  intptr_t offset;
};
struct DstrField {
  const char* name;
  intptr_t reserved;
  intptr_t len;  // 0: NUL-terminated
  char* text;
};
struct DstrZone {
  const char* name;
  intptr_t flags;  // DSTR_ZONE_END
};
enum : intptr_t { DSTR_ZONE_END = 1 };

// True for the kinds whose value points at a payload record.
inline bool DSTR_is_payload(int kind) {
  return kind == DSTR_TOK_CHUNK || kind == DSTR_TOK_WORDREC || kind == DSTR_TOK_STRETCH ||
         kind == DSTR_TOK_FIELD || kind == DSTR_TOK_ZONE;
}

// True for the kinds of plain text a reader may pass over (white space,
// punctuation, line ends, markup).
inline bool DSTR_is_plain(int kind) {
  return kind == DSTR_TOK_WHITE || kind == DSTR_TOK_PUNCT || kind == DSTR_TOK_NEWLINE ||
         kind == DSTR_TOK_MARKUP;
}

// Stream kinds.
enum DstrKind : int {
  DSTR_FILE = 0,
  DSTR_VCT = 1,
  DSTR_BUF = 2,
  DSTR_FLT = 3,
  DSTR_DFT = 5,
  DSTR_LEX = 6,
  DSTR_COMP = 10,
  DSTR_VGW = 11,
  DSTR_FNAMEVGW = 12,
  DSTR_HL = 13,
  DSTR_FMT = 14,
  DSTR_TOKPUSH = 15,
  DSTR_TEXT = 16,  // text splitter (DSTR_TEXT_create)
};

// File and container stream modes.
enum DstrMode : int {
  DSTR_RAW = 0,     // bytes as stored
  DSTR_CHARS = 1,   // CR LF and lone CR give LF; Ctrl-Z ends
  DSTR_LINES = 2,   // 257 per line (at most 8191 bytes)
  DSTR_BLOCKS = 3,  // 258 per buffer
};
enum { DSTR_LINE_MAX = 8191, DSTR_BLOCK = 16384 };

// Ownership flags of container streams.
enum : int {
  DSTR_OWN_CLOSE = 2,   // close the container on destroy
  DSTR_OWN_DELETE = 4,  // delete the file on destroy
  DSTR_OWN_HANDLE = 8,  // hand back a borrowed file handle
};

// The document reference handed to init: which document (the caller's
// list and entry), an optional lexer style name, flags (bit 0 goes to the
// list's flag bit 0). Streams that read no documents ignore it.
struct DstrDocRef {
  void* list;
  long entry;
  const char* style;
  int flags;
};

typedef int (*DstrInitFn)(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc);
typedef int (*DstrDestroyFn)(_GsvRec* gsv, Dstr* s);
typedef int (*DstrGetcFn)(_GsvRec* gsv, Dstr* s);
// The current run of plain bytes: its length (> 0) with *run pointing at
// it (valid until the next call on the stream), or 0 when the next item
// must be read with getc (a token, a pushed-back byte, the end).
typedef int (*DstrBulkFn)(_GsvRec* gsv, Dstr* s, const uint8_t** run);

// The common head of every stream. Kinds add their state after it.
struct Dstr {
  int kind = 0;
  int reserved = 0;
  DstrInitFn init = nullptr;
  DstrDestroyFn destroy = nullptr;
  DstrGetcFn getc = nullptr;
  void* value = nullptr;  // token value of the last getc
  Dstr* input = nullptr;  // the stream this one reads
  DstrBulkFn bulk = nullptr;
  // DSTR_read: what is left of the last token text it took apart
  const char* rd_text = nullptr;
  long rd_left = 0;
  // Pass-through (see the top of this file): the stream whose items this
  // stream hands out unchanged for now, and an end or error of it that a
  // reader took directly (0: none).
  Dstr* through = nullptr;
  int through_end = 0;
  virtual ~Dstr() = default;
};

// Calls through the head. DSTR_destroy(null) is 0; it destroys the input
// chain and frees the stream. DSTR_init with no init operation passes the
// reference on to the input.
// (DSTR_getc is inline: every item of every stream passes through it.)
inline int DSTR_getc(_GsvRec* gsv, Dstr* s) {
  if (!s || !s->getc) return DSTR_EOF;
  return s->getc(gsv, s);
}
// For a stream whose `through` is `in`: the next item of `in`, or the end
// or error a direct reader handed back.
inline int DSTR_getc_through(_GsvRec* gsv, Dstr* s, Dstr* in) {
  if (s->through_end) {
    int c = s->through_end;
    s->through_end = 0;
    return c;
  }
  return DSTR_getc(gsv, in);
}
int DSTR_init(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc);
int DSTR_destroy(_GsvRec* gsv, Dstr* s);
int DSTR_bulk(_GsvRec* gsv, Dstr* s, const uint8_t** run);
// The next piece of `s` at once: its bulk run (the length), or 0 with the
// next item (as getc gives it, value included) in *code. The text
// splitter answers in one call; other streams as DSTR_bulk, then DSTR_getc.
int DSTR_piece(_GsvRec* gsv, Dstr* s, const uint8_t** run, int* code);
// Destroys the input of `s` and returns that result (the default destroy
// of streams with no state to release).
int DSTR_destroy_input(_GsvRec* gsv, Dstr* s);
// The text of the last token of `s` (kind `kind`): for 258 the chunk text
// (with *len its length), for 308 the word, for 340 the field text, for
// 341 the zone name, for the text kinds the text. Null for other kinds.
const char* DSTR_token_text(Dstr* s, int kind, long* len);
// Bulk-read switch for tests (equivalence of the two paths): when off, no
// stream offers bulk reads and no reader takes a pass-through. Process-wide;
// on by default.
void DSTR_set_bulk_enabled(bool on);
bool DSTR_bulk_enabled();

// ---- file, container and buffer streams ----

// A stream over a file. `name` null reads the standard input container.
// start -1: read from 0 and delete the file on destroy. limit -1: no
// limit; 0: empty. 0 / -2 (-32319 with the name).
int DSTR_FILE_create(_GsvRec* gsv, Dstr** out, const char* name, int mode, long start, long limit);
// A stream over an open container `h` from `start` (-1: sequentially
// from the container's current position) for at most `limit` bytes (-1:
// no limit), owning what `flags` says. 0 / -2.
int DSTR_VCT_create(_GsvRec* gsv, Dstr** out, uint32_t h, int mode, long start, long limit,
                    int flags);
// The offset of the next byte of a file stream; -1 for other kinds.
long DSTR_FILE_tell(_GsvRec* gsv, Dstr* s);
// A buffer stream. len >= 0: that many bytes; -1: NUL-terminated; -3: a
// private copy of the NUL-terminated data; -4: the NUL-terminated data
// (allocated with new[]) becomes the stream's; -2: scrambled input, whose
// terminator is scrambled too (DSTR_scramble over the text and its NUL).
// 0 / -2.
int DSTR_BUF_create(_GsvRec* gsv, Dstr** out, const void* data, long len);
// A buffer stream over `len` bytes allocated with new[], freed on destroy.
int DSTR_BUF_create_owned(_GsvRec* gsv, Dstr** out, char* data, long len);
enum { DSTR_BUF_NUL = -1, DSTR_BUF_SCRAMBLED = -2, DSTR_BUF_COPY = -3, DSTR_BUF_TAKE = -4 };
// Scrambles (or unscrambles: it is its own inverse) `len` bytes in place
// with the scrambled buffer's key.
void DSTR_scramble(void* data, long len);

// A stream that takes the texts of its input's 257 lines (each with an LF
// after it) and 258 chunks apart into bytes, offering them as bulk runs;
// every other item passes through with its value. Set its input after
// creating it. 0 / -2.
int DSTR_TEXT_create(_GsvRec* gsv, Dstr** out);
// DSTR_piece of a text splitter (shaped as a lexer's bulk source).
int DSTR_TEXT_piece(_GsvRec* gsv, void* text, const uint8_t** run, int* code);
// The same, passing over the items of the plain kinds (DSTR_is_plain) when
// `skip_plain` is set: the next run, or the next item of another kind.
int DSTR_TEXT_piece_skip(_GsvRec* gsv, Dstr* text, const uint8_t** run, int* code,
                         bool skip_plain);

// ---- token push, gateway and wrapper streams ----

// Hands out the queued tokens first, then the items of its input (none:
// the end). Destroy re-inits the input with no reference (resetting a
// shared filter), destroys it, then the queue.
int DstrTokenPushCreate(_GsvRec* gsv, Dstr** out, TokQueue* queue);

// The gateway calls the interface layer supplies (installed when its
// package starts). Until they are set, gateway streams fail with -32193.
struct DstrVgwOps {
  int (*stream_new)(_GsvRec* gsv, void* gateway, void** out, void* args);
  int (*stream_read)(_GsvRec* gsv, void* stream, _VgwStreamReadOut** out);
  int (*stream_free)(_GsvRec* gsv, void* stream);
  // A stream (kind 12) that delivers the name of a temporary file holding
  // the field's document text; token kinds met go into `queue`.
  int (*fname_create)(_GsvRec* gsv, Dstr** out, void* list, long entry, const char* field,
                      TokQueue* queue);
};
void DSTR_set_vgw_ops(const DstrVgwOps* ops);
const DstrVgwOps* DSTR_vgw_ops();
// A stream over a gateway's token batches (VgwStreamNew with `args`).
int DstrVgwCreate(_GsvRec* gsv, Dstr** out, void* gateway, void* args);
// The file-name gateway stream (through the installed operations).
int DSTR_fname_vgw_create(_GsvRec* gsv, Dstr** out, void* list, long entry, const char* field,
                          TokQueue* queue);

// Asks the application for a stream: `cb` is called (shape 10) with
// `arg`, the address of the out stream and the code 10. The callback's
// result.
int DstrWrapCreate(_GsvRec* gsv, Dstr** out, ZelAnyFn cb, void* arg);

// ---- composite stream ----

// What the composite stream needs of the document's list: the type of a
// field (0 none, 4 a file name, else text), its display file name, its
// printable text, and the field opened as a stream in a mode.
struct DstrCompAccess {
  void* list;
  long entry;
  int (*ftype)(_GsvRec* gsv, void* list, long entry, const char* field);
  int (*dspfname)(_GsvRec* gsv, void* list, long entry, const char* field, char* buf, int size);
  // the text into buf (size bytes, terminated): its length, or -2
  int (*rdprn)(_GsvRec* gsv, void* list, long entry, const char* field, char* buf, int size);
  int (*stream)(_GsvRec* gsv, void* list, long entry, const char* field, int mode, Dstr** out);
};
// A stream assembling a document from the parts of a composition. When
// `owns` is set, destroy frees the parts. 0 / -2.
int DstrCompCreate(_GsvRec* gsv, Dstr** out, CompPart* parts, int owns,
                   const DstrCompAccess* access);

// Reads the stream's text: bytes as they come, the text of 257 lines (with
// an LF after each), 258 chunks and 303 words; other tokens are skipped.
// The count (0 at the end), or -2.
long DSTR_read(_GsvRec* gsv, Dstr* s, void* buf, long len);

// ---- the storage layer's stream hooks ----

// Installs the container, buffer and composite streams as the storage
// layer's read-stream hooks of `gsv` (done by the stream package's start).
void DSTR_install_vdb_hooks(_GsvRec* gsv);

// The stream package: storage hooks per kernel record. Called by the
// index layer's registration list.
void DSTR_register_package();

#endif  // ZEL_ENGINE_INDEX_DSTR_H
