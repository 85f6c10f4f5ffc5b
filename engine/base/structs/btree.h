/*
** Counted B-tree of document entries ordered by field columns.
**
** An entry is a fixed-size record (4..1012 bytes) whose first 32-bit word
** is a document number.  The tree stores no keys: every comparison reads
** the documents' column values through the list context's column reader
** (BtreeListOps), so the order is that of the columns, each ascending or
** (direction bit 0 set) descending, tested in turn; with equal columns a
** new entry goes before the entries already there.  A document-number
** column, when asked for, compares document numbers themselves.
**
** Nodes are leaves (up to 1012 / entry size entries, chained in order) and
** inner nodes (up to 85 children with their subtree sizes and first
** entries).  Splits and merges spread n entries over
** k = 1 + (n * 120 / 100 - 1) / capacity nodes (n / k each, the first
** n mod k one more), leaving some room for later batches.  Positions are
** counted from subtree sizes, never stored.
**
** With a maximum size, the tree keeps the first "maximum" entries in key
** order after every insertion.
*/
#ifndef ZEL_ENGINE_BASE_BTREE_H
#define ZEL_ENGINE_BASE_BTREE_H

#include <cstdint>

struct _GsvRec;

enum {
  BTREE_VALUE_SIZE = 68,  /* one typed column value */
  BTREE_NODE_PAYLOAD = 1012,
  BTREE_INNER_CAP = 84,   /* entries besides the leftmost child */
  BTREE_OPEN_DOCCOL = 1,  /* append a document-number column */
  BTREE_OPEN_DOCDESC = 2, /* ... in descending order */
  BTREE_COL_DESC = 1,     /* column flag: descending */
  BTREE_COL_DOCNUM = 0x100
};

/* The document field that names the document-number column. */
extern const char BTREE_DOC_FIELD[];

/* Column values of documents, as the document-list layer reads them. */
struct BtreeListOps {
  /* Reads the value of field for document doc into value
  ** (BTREE_VALUE_SIZE bytes).  0, or -2 when it cannot be read. */
  int (*typeRead)(_GsvRec *gsv, void *list, uint32_t doc, const char *field, void *value);
  /* Compares two values read by typeRead: -1, 0, 1; -2 when they are not
  ** comparable. */
  int (*typeCmp)(_GsvRec *gsv, void *list, const void *a, const void *b);
};

/* A caller's column: field name and flags (bit 0 descending). */
struct BtreeColSpec {
  const char *name;
  uint32_t flags;
};

struct BtreeOpenArg {
  void *list;               /* list context handed to the ops */
  const BtreeListOps *ops;
  uint32_t maxSize;         /* 0 = unbounded */
  uint8_t flags;            /* BTREE_OPEN_* */
  uint8_t ncols;
  uint16_t entrySize;       /* bytes per entry, 4..1012 */
  const BtreeColSpec *cols;
};

struct BtreeColumn {
  char *name;
  uint16_t flags;
};

struct BtreeNode;

/* A position: leaf, index in it, entries after it. */
struct BtreePos {
  BtreeNode *leaf;
  int32_t index;
  uint32_t after;
};

struct Btree {
  BtreeNode *root;
  uint32_t maxSize;
  uint32_t size;
  uint16_t level;
  void *list;
  const BtreeListOps *ops;
  BtreeColumn *cols;
  uint8_t ncols;
  uint16_t entrySize;
  uint32_t leafCap;
  unsigned char *probe;  /* ncols values of the probe document */
  unsigned char *work;   /* ncols values of a compared entry */
  BtreePos cur;          /* cursor */
};

/* 0, or -2 (out of memory; bad arguments) with *out null. */
int BtreeOpen(_GsvRec *gsv, const BtreeOpenArg *args, Btree **out);
/* Frees everything; null accepted. */
int BtreeClose(_GsvRec *gsv, Btree *t);
/* Inserts count entries given in key order; then trims to the maximum
** size.  0, or -2 (out of memory, a column that cannot be read). */
int BtreeInsertKey(_GsvRec *gsv, Btree *t, uint32_t count, const void *entries);
/* Deletes, in key order, from the entry of document from through that of
** document to (0x7FFFFFFF: through the last).  (0, 0) and
** (0x7FFFFFFF, 0x7FFFFFFF) do nothing.  -2 when from is not in the tree. */
int BtreeDeleteKey(_GsvRec *gsv, Btree *t, uint32_t from, uint32_t to);
/* Deletes every entry whose document number is in [first, first+count). */
int BtreeDeleteRange(_GsvRec *gsv, Btree *t, uint32_t first, uint32_t count);
/* A copy of the tree (same list, columns, maximum). 0 / -2 (*out null). */
int BtreeCopy(_GsvRec *gsv, Btree *t, Btree **out);
/* Document of the n-th entry (from 0), 0 when out of range. */
uint32_t BtreeNthKey(_GsvRec *gsv, Btree *t, uint32_t n);
uint32_t BtreePosNth(_GsvRec *gsv, Btree *t, uint32_t n);
/* Document numbers of the first max entries; returns how many. */
uint32_t BtreeGetKeys(_GsvRec *gsv, Btree *t, uint32_t *out, uint32_t max);
/* Position of the first entry not ordered before document doc.  0 / -2. */
int BtreeGetPos(_GsvRec *gsv, Btree *t, uint32_t doc, BtreePos *pos);
/* Makes pos the cursor. */
void BtreePosSet(Btree *t, const BtreePos *pos);
/* 1 when the entry at pos is document doc. */
int BtreePosExist(Btree *t, const BtreePos *pos, uint32_t doc);
/* Ordinal of document doc (from 0), -2 when it is not in the tree. */
int64_t BtreePosKey(_GsvRec *gsv, Btree *t, uint32_t doc);
/* Cursor: before the first / after the last entry; step and return the
** document (0 at either end). */
void BtreePosBeg(Btree *t);
void BtreePosEnd(Btree *t);
uint32_t BtreePosNext(Btree *t);
uint32_t BtreePosPrev(Btree *t);
/* Puts the cursor before the first entry not ordered before doc. 0 / -2. */
int BtreeScanCur(_GsvRec *gsv, Btree *t, uint32_t doc);
uint32_t BtreePosCount(Btree *t);
/* 1 when doc orders strictly before other, 0 when equal on every column,
** -1 after (or other unreadable), -2 when doc cannot be read. */
int BtreeComp(_GsvRec *gsv, Btree *t, uint32_t doc, uint32_t other);
/* Key values between text and binary by type byte: 0 text (at most
** BTREE_VALUE_SIZE - 1 characters); 16 signed 32-bit; ' ', '0', 'P'
** unsigned 32-bit (at most 10 digits).  -2 for another type, bad or too
** long text, or (to text) a buffer too small, which then holds "".
** *length (may be null) receives the binary length. */
int BtreeCharToType(_GsvRec *gsv, int type, const char *text, void *value, int *length);
int BtreeTypeToChar(_GsvRec *gsv, int type, const void *value, char *text, int size);
/* Writes the tree's dump into buffer (size bytes); -2 when it had to be
** cut to fit. */
int BtreeDump(_GsvRec *gsv, Btree *t, char *buffer, int size);
/* Checks the tree's structure (sizes, chain, order); 0 / -2. */
int BtreeCheck(_GsvRec *gsv, Btree *t);

#endif
