// The definitions behind the public header engine/api/zelrec.h: the record
// header, the opaque handle names, every result code by name, the callback
// shapes and the document token. They live in the base layer because the
// interface records every layer reads (zelsvc.h) are built on them, and a
// layer includes only what lies below it. It includes nothing of the
// engine. An application includes engine/api/zelrec.h (or zel.h), never
// this file.
//
// Records: every argument, output and callback record begins with a
// ZelRecHeader {u16 size, 'V', 1}; ZelRecInit(&rec) writes it.
//
// Results: 0 (ZEL_OK) is success; a few calls give small positive values
// that they name (ZEL_OPEN_ALREADY, ZEL_RES_MORE ...); negative values are
// the ZEL_ERR_* codes below. A code is a signed 16-bit value.
#ifndef ZEL_ENGINE_BASE_DRIVERS_ZELRECDEF_H
#define ZEL_ENGINE_BASE_DRIVERS_ZELRECDEF_H

#include <cstddef>
#include <cstdint>

// --- Result codes -----------------------------------------------------------

enum : int {
  ZEL_OK = 0,
  ZEL_FAIL = -2,              // failed; the engine's messages say why
  ZEL_ERR_RECORD = -10,       // argument record missing or too small
  ZEL_ERR_HANDLE = -11,       // bad handle, or a wrong handle type in an array
  ZEL_ERR_NOTOWNED = -12,     // the handle is not open in (or made by) its owner
  ZEL_ERR_FIELD = -13,        // a required field (path, items, key ...) missing
  ZEL_ERR_POINTER = -14,      // a null out pointer, or a value out of range
  ZEL_ERR_BUSY = -17,         // ZelService already running
  ZEL_ERR_INCALLBACK = -18,   // not allowed inside an application callback
  ZEL_ERR_UNSUPPORTED = -19,  // the knowledge base's gateway cannot do it
  ZEL_ERR_NOKERNEL = -20,     // the kernel cannot start (no message catalogue)
  ZEL_ERR_TERMINATED = -21,   // the instance has been terminated
  ZEL_ERR_NOMEM = -22,        // out of memory
  ZEL_ERR_DISKFULL = -23,     // out of disk space for a collection
  ZEL_ERR_NOHANDLES = -24,    // out of file handles or virtual devices
  ZEL_ERR_NOTFOUND = -25,     // no document for a key
  ZEL_ERR_NOFILE = -26,       // a named file (stop words) was not found
  ZEL_ERR_TOOMANY = -27,      // more than 65536 values in one batch
  ZEL_ERR_STYLE = -31,        // a style database or template cannot be opened
  ZEL_ERR_ACCESS = -32,       // no permission to read and write a file; a
                              // read-only knowledge base
  ZEL_ERR_COLLOPEN = -33,     // a collection named at creation failed; a
                              // submit to a collection that is not online
  ZEL_ERR_COLLDOWN = -34,     // a collection cannot be repaired and is down
  ZEL_ERR_KIND = -35,         // refused by a preferences file or an older
                              // index directory
  ZEL_ERR_REPAIRED = -36,     // a collection was repaired
  ZEL_ERR_READONLY = -37,     // refused by a read-only mode
  ZEL_ERR_PURGE = -38,        // a purge could not remove an entry
  ZEL_ERR_PATHLONG = -39,     // a collection path is too long
  ZEL_ERR_QUERY = -40,        // a query does not parse
  // -50 to -69: codes of the interface's environment messages (message
  // group E3-07); the engine issues none of those messages today, and
  // -55, -58 and -62 have no message at all.
  ZEL_ERR_ENV_50 = -50,
  ZEL_ERR_ENV_51 = -51,
  ZEL_ERR_ENV_52 = -52,
  ZEL_ERR_ENV_53 = -53,
  ZEL_ERR_ENV_54 = -54,
  ZEL_ERR_ENV_55 = -55,
  ZEL_ERR_ENV_56 = -56,
  ZEL_ERR_ENV_57 = -57,
  ZEL_ERR_ENV_58 = -58,
  ZEL_ERR_ENV_59 = -59,
  ZEL_ERR_ENV_60 = -60,
  ZEL_ERR_ENV_61 = -61,
  ZEL_ERR_ENV_62 = -62,
  ZEL_ERR_ENV_63 = -63,
  ZEL_ERR_ENV_64 = -64,
  ZEL_ERR_ENV_65 = -65,
  ZEL_ERR_ENV_66 = -66,
  ZEL_ERR_ENV_67 = -67,
  ZEL_ERR_ENV_68 = -68,
  ZEL_ERR_ENV_69 = -69,
  ZEL_ERR_LOCK = -91,  // the interface lock failed
};
// Positive codes told to status and message callbacks (never returned as
// a call's failure): the query was too complex and was cut; the indexer
// halved its capacity for lack of memory.
enum : int { ZEL_WARN_COMPLEX = 11, ZEL_WARN_CAPACITY = 12 };

// --- Records ------------------------------------------------------------------

struct ZelRecHeader {
  uint16_t size;    // record size in bytes
  uint8_t magic;    // 'V'
  uint8_t version;  // 1
};
enum : uint8_t { ZEL_REC_MAGIC = 'V', ZEL_REC_VERSION = 1 };

// Writes the header of `rec` (any record that starts with ZelRecHeader h):
// its size, 'V' and 1. The other fields are left as they are.
template <class Rec>
inline void ZelRecInit(Rec* rec) {
  rec->h = {uint16_t(sizeof *rec), ZEL_REC_MAGIC, ZEL_REC_VERSION};
}

// --- Handles --------------------------------------------------------------------
//
// Opaque: an application holds these pointers and passes them back, and
// never reads what they point to. Query parsers are `void*` references
// (zelsearch.h); knowledge bases and assists have their own names
// (zelkb.h, zelassist.h).
struct ZelEngineRec;      // an engine instance (its root session stands for it)
struct ZelSessionRec;     // a session
struct ZelCollectionRec;  // an open collection
struct ZelSearchRec;      // a search
struct _GsvRec;           // a kernel record (ZelSessionGetGsv)

// --- Callbacks ------------------------------------------------------------------

// Call shapes: the byte counts of the arguments after the function.
enum ZelCallShape : int {
  ZEL_CB_8 = 8,    // fn(a1, a2)
  ZEL_CB_10 = 10,  // fn(a1, a2, a5)
  ZEL_CB_12 = 12,  // fn(a1, a2, a3)
  ZEL_CB_14 = 14,  // fn(a1, a2, a3, a5)
  ZEL_CB_16 = 16,  // fn(a1, a2, a3, a4)
};
typedef void (*ZelAnyFn)(void);
typedef int (*ZelCbFn8)(intptr_t a1, intptr_t a2);
typedef int (*ZelCbFn10)(intptr_t a1, intptr_t a2, int a5);
typedef int (*ZelCbFn12)(intptr_t a1, intptr_t a2, intptr_t a3);
typedef int (*ZelCbFn14)(intptr_t a1, intptr_t a2, intptr_t a3, int a5);
typedef int (*ZelCbFn16)(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4);

// --- Document tokens --------------------------------------------------------------

// One token of a document: a 16-bit kind (the token kinds of the document
// streams, 257 and above) and four pointer-wide payload words.  Text kinds
// (ZEL_TOK_LINE among them) hold the text in w[0]; ZEL_TOK_TEXT {length
// (0 = NUL-terminated), bytes}; ZEL_TOK_WORD the word record's four words
// (w[0] the text); ZEL_TOK_HIT {length, text, offset}; ZEL_TOK_FIELD
// {field name, reserved, length, text}; ZEL_TOK_ZONE {zone name, flags in
// the low 16 bits, bit 0 = end of zone}; ZEL_TOK_END ends a document
// stream's reads.  Built by the zone filter and handed out by gateway
// streams and the document-reading calls.
enum : uint16_t {
  ZEL_TOK_LINE = 257,   // a line of text
  ZEL_TOK_TEXT = 258,   // a run of text
  ZEL_TOK_WORD = 308,   // a word record
  ZEL_TOK_HIT = 313,    // a stretch of text: a hit in a document stream
  ZEL_TOK_FIELD = 340,  // a field's value
  ZEL_TOK_ZONE = 341,   // a zone's start or end
  ZEL_TOK_END = 65535,  // the end of a document stream
};
struct _ZelToken {
  uint16_t kind;
  intptr_t w[4];
};

// The record a collection's status callback (ZelCbFn8) receives for
// processing progress when its callback mask has ZEL_CB_PROCESSED; the
// callback may answer -2 to stop the work.
struct _ZelCollectionStatusCBArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelCollectionRec* collection;
  int16_t code;  // phase code
  int16_t kind;
  int32_t permille;  // percentage x 10
};

#endif  // ZEL_ENGINE_BASE_DRIVERS_ZELRECDEF_H
