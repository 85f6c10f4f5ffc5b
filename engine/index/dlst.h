// dlst.h - document lists: the engine's handle on a set of documents whose
// fields can be read. A list has a type (a method table); generic
// operations check the common rules and call the type's method. A type's
// EntGetBase maps a key to the key of the list it is built on, so access,
// partition lookup and deletion end at the layer that can do them.
//
// Keys are signed 32-bit. Types and their keys:
//   1 "ResultKey"    position key of a result list (registered from above)
//   3 "SrvSesKey"    session document number (registered from above)
//   4 "PrimaryKey"   document id                       (base: 3)
//   5 "PartitionKey" (pnum << 16) + index in partition: a record of the
//                    partition's document data
//   6 "Generic-VDB"  entry number of one record database (flat)
//   7 "FlatList"     position over all partitions in time order, bit
//                    0x40000000 set (flat; base: 5)
// On a flat type the key -199 is the root and bit 0x40000000 is masked off
// before a method is called.
//
// The package (per kernel record) holds eight type slots; each slot is the
// type's filled method table, its parent slot, the chain of open lists of
// the type, and serves itself as the type's singleton list.
#ifndef ZEL_ENGINE_INDEX_DLST_H
#define ZEL_ENGINE_INDEX_DLST_H

#include <cstdint>
#include <string>

struct _GsvRec;
struct VDB;
struct Dlst;

enum : int32_t {
  DLST_ROOT = -199,
  DLST_FLAT_BIT = 0x40000000,
  DLST_TYPES = 8,
  DLST_T_DEFAULT = 0,
  DLST_T_RESULT = 1,
  DLST_T_SESKEY = 3,
  DLST_T_PRIKEY = 4,
  DLST_T_PRTKEY = 5,
  DLST_T_GENERIC = 6,
  DLST_T_FLAT = 7,
  DLST_ITER_FREE = -69,  // DlstIter callback: free this list and go on
};

// Access modes of EntAccess.
enum : int {
  DLST_A_FTYPE = 0,
  DLST_A_SIZE = 1,
  DLST_A_RDINT = 2,
  DLST_A_WRINT = 3,
  DLST_A_RDPRN = 4,
  DLST_A_WRPRN = 5,
  DLST_A_RDRAW = 6,
  DLST_A_WRRAW = 7,
  DLST_A_STREAM = 8,
  DLST_A_DSPFNAME = 9,
  DLST_A_TYPERD = 10,
};

// GetInfo / SetInfo codes.
enum : int {
  DLST_I_TYPE = 11,
  DLST_I_BASE = 12,
  DLST_I_DATA = 13,
  DLST_I_NAME1 = 14,
  DLST_I_NAME2 = 15,
  DLST_I_WORD1 = 16,
  DLST_I_WORD2 = 17,
  DLST_I_FLAG32 = 18,
  DLST_I_COUNT = 19,  // 19..22: entry counts
  DLST_I_PERCENT = 23,
  DLST_I_NAME = 24,
  DLST_I_USER = 25,
};

// The access record of EntAccess.
struct DlstAccess {
  intptr_t value;       // integer read or to write
  char *buf;            // text buffer of printable / raw reads
  const char *text;     // text to write
  int len;              // buffer length (or bytes to write)
  int flags;            // printable-read flags
  void *stream;         // out: stream of mode 8
  uint8_t ftype;        // out: file type byte
  uint8_t report;       // a missing field is a reported error
};

// A typed value (DlstEntTypeRd, BtreeListOps): BTREE_VALUE_SIZE bytes.
struct DlstTypedValue {
  uint8_t type;         // type byte: high nibble the value family, flag 4
                        // (low nibble) = no value
  uint8_t pad[3];
  int32_t value;        // integer families (0x10 signed, 0x20/0x30/0x50 unsigned)
  char text[60];        // text, the printable form, or a portable float
};

struct DlstMethods {
  int (*Free)(_GsvRec *gsv, Dlst *list);
  int (*GetInfo)(_GsvRec *gsv, Dlst *list, int code, intptr_t *value);
  int (*SetInfo)(_GsvRec *gsv, Dlst *list, int code, intptr_t value);
  int (*Find)(_GsvRec *gsv, Dlst *list, int32_t key, int32_t *baseKey);
  int (*Delete)(_GsvRec *gsv, Dlst *list, const int32_t *keys, int count, int flags, const char *field, int *results);
  int32_t (*EntGetBase)(_GsvRec *gsv, Dlst *list, int32_t key);
  int (*EntGetPart)(_GsvRec *gsv, Dlst *list, int32_t key, void **part, int32_t *index);
  int (*EntAccess)(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, int mode, DlstAccess *acc);
  int (*EntMark)(_GsvRec *gsv, Dlst *list, int32_t key, int flag);
  int (*RngRdInt)(_GsvRec *gsv, Dlst *list, int32_t first, int32_t count, const char *field, void *buf, int width);
  int (*RngWrInt)(_GsvRec *gsv, Dlst *list, int32_t first, int32_t count, const char *field, const void *buf,
                  int width);
};

struct DlstFtab {
  int32_t type;
  int32_t parent;       // parent type id, -1 = none
  uint16_t flat;
  uint16_t keyed;
  const char *name;
  DlstMethods m;
};

struct DlstSlot;

struct Dlst {
  const DlstMethods *m;   // the type's filled method table
  Dlst *base;             // the parent type's singleton list, or null
  Dlst *next;             // next list of the same type
  void *data;             // a result-key list's result list
  intptr_t user;
  char *name;             // "DLST: %lx", made on demand
  DlstSlot *slot;         // the type's slot
};

// ---- package ----
void DLST_register();
// Makes a list type known to every session started after (process-wide;
// the query and interface layers register types 1 and 3).
void DlstRegisterType(const DlstFtab *tab);
int DlstPkgInitAux(_GsvRec *gsv, const DlstFtab *const *tabs, int count);
int DlstSrvPkgInit(_GsvRec *gsv);
void DlstPkgDestroy(_GsvRec *gsv);
Dlst *DlstLookup(_GsvRec *gsv, int type);
int DlstAlloc(_GsvRec *gsv, Dlst **out, int type, int size);
int DlstFree(_GsvRec *gsv, Dlst *list);
int DlstIter(_GsvRec *gsv, int (*cb)(_GsvRec *gsv, Dlst *list, void *arg), void *arg, int type);
const char *DlstName(_GsvRec *gsv, Dlst *list);
int DlstGetType(_GsvRec *gsv, Dlst *list);
int DlstIsFlat(const Dlst *list);
typedef int (*DlstAvailFn)(_GsvRec *gsv, Dlst *list, int32_t key, char ***names, int *count);
void DlstSetAvailableFields(_GsvRec *gsv, DlstAvailFn fn);
int DlstAvailableFields(_GsvRec *gsv, Dlst *list, int32_t key, char ***names, int *count);
int DlstDumpNode(_GsvRec *gsv, Dlst *list, int32_t key, const char *const *fields, int count);

// ---- generic operations ----
int DlstEntFtype(_GsvRec *gsv, Dlst *list, int32_t key, const char *field);
long DlstEntSize(_GsvRec *gsv, Dlst *list, int32_t key, const char *field);
int DlstEntRdInt(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, intptr_t *value);
int DlstEntWrInt(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, intptr_t value);
int DlstEntRdPrn(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, char *buf, int len, int flags);
int DlstEntWrPrn(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, const char *text);
int DlstEntRdRaw(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, char *buf, int len);
int DlstEntWrRaw(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, const char *bytes, int len);
int DlstEntStream(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, void **stream, intptr_t arg);
int DlstEntDspFname(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, char *buf, int len);
int DlstEntTypeRd(_GsvRec *gsv, Dlst *list, int32_t key, const char *field, DlstTypedValue *out);
int DlstEntMark(_GsvRec *gsv, Dlst *list, int32_t key, int flag);
int DlstRngRdInt(_GsvRec *gsv, Dlst *list, int32_t first, int32_t count, const char *field, void *buf, int width);
int DlstRngWrInt(_GsvRec *gsv, Dlst *list, int32_t first, int32_t count, const char *field, const void *buf,
                 int width);
int DlstEntGetPart(_GsvRec *gsv, Dlst *list, int32_t key, void **part, int32_t *index);
int DlstEntGetDDD(_GsvRec *gsv, Dlst *list, int32_t key, VDB **ddd, int32_t *index);

// ---- list-server functions (dlstsrv.cpp) ----
// The fields an entry shows (installed as the package's available-fields
// function by DlstSrvPkgInit); the caller frees *names with FwHeapFree.
int DlstSrvAvailableFields(_GsvRec* gsv, Dlst* list, int32_t key, char*** names, int* count);
// Appends a delivery record to the entry's "_DISSEMINEE" (user null: the
// preference "USER", else "CARDA"). 0, or message -28543.
int DlstSrvAppDisseminee(_GsvRec* gsv, Dlst* list, int32_t key, const char* user,
                         const char* second, const char* names);
// The record DlstSrvAppDisseminee appends.
std::string DlstSrvDissemineeRecord(const char* user, const char* second, const char* names);
// Adds the user (null: the preference "USER"; none: nothing) to the
// entry's read list `field` (null: "_READLIST"; missing: nothing). 0 / -2.
int DlstSrvAppReadlist(_GsvRec* gsv, Dlst* list, int32_t key, const char* user, const char* field);
// Whether a read-list text names the user as a whole word.
bool DlstSrvReadlistHas(const std::string& entry, const char* user);
int DlstFind(_GsvRec *gsv, Dlst *list, int32_t key, int32_t *baseKey);
int DlstDelete(_GsvRec *gsv, Dlst *list, const int32_t *keys, int count, int flags, const char *field, int *results);
int DlstGetInfo(_GsvRec *gsv, Dlst *list, int code, intptr_t *value);
int DlstSetInfo(_GsvRec *gsv, Dlst *list, int code, intptr_t value);
intptr_t DlstGetValue(_GsvRec *gsv, Dlst *list, int code);
uint32_t DlstGetPriKey(_GsvRec *gsv, Dlst *list, int32_t key);
uint32_t DlstGetSesKey(_GsvRec *gsv, Dlst *list, int32_t key);
int DlstBestRep(_GsvRec *gsv, Dlst *list, int32_t key, Dlst **list2, int32_t *key2);
// Compares two typed values by type-family rank: -1, 0, 1; -2 when they
// are not comparable.
int DlstEntTypeCmp(_GsvRec *gsv, const DlstTypedValue *a, const DlstTypedValue *b);

// ---- tree view ----
// A flat list without data is one level: root -199, child n = n | 0x40000000.
// A list with data (a result list) hands every call to the result list;
// any other list refuses (-2).
int32_t DlstRoot(_GsvRec *gsv, Dlst *list);
int32_t DlstParent(_GsvRec *gsv, Dlst *list, int32_t key);
// Child n (from 0) of `key`.
int32_t DlstNthChild(_GsvRec *gsv, Dlst *list, int32_t key, int32_t n);
int32_t DlstNumChildren(_GsvRec *gsv, Dlst *list, int32_t key);
int DlstDepth(_GsvRec *gsv, Dlst *list, int32_t key);
// Walks from key backwards (dir < 0) or forwards; -2 at an end.
int32_t DlstWalk(_GsvRec *gsv, Dlst *list, int32_t key, int dir);
// The position (from 0, the n of DlstNthChild) of a document of the
// list's base; -2 when it is not in the list.
int DlstIdToNth(_GsvRec* gsv, Dlst* list, uint32_t doc);
// Orders two keys: negative, 0, positive (numerically without data).
int DlstComp(_GsvRec* gsv, Dlst* list, int32_t a, int32_t b);
// Removes the entries of documents first .. first + count - 1 (a
// partition that went away); the result list's change callback hears 2.
int DlstDeleteRange(_GsvRec* gsv, Dlst* list, uint32_t first, uint32_t count);
int DlstMerge(_GsvRec* gsv, Dlst* list);

// The tree view of lists with data, installed by the layer that owns
// result lists (every slot set).
struct DlstTreeOps {
  int32_t (*Root)(_GsvRec* gsv, Dlst* list);
  int32_t (*Parent)(_GsvRec* gsv, Dlst* list, int32_t key);
  int32_t (*NthChild)(_GsvRec* gsv, Dlst* list, int32_t key, int32_t n);
  int32_t (*NumChildren)(_GsvRec* gsv, Dlst* list, int32_t key);
  int (*Depth)(_GsvRec* gsv, Dlst* list, int32_t key);
  int32_t (*Walk)(_GsvRec* gsv, Dlst* list, int32_t key, int dir);
  int (*IdToNth)(_GsvRec* gsv, Dlst* list, uint32_t doc);
  int (*Comp)(_GsvRec* gsv, Dlst* list, int32_t a, int32_t b);
  int (*DeleteRange)(_GsvRec* gsv, Dlst* list, uint32_t first, uint32_t count);
  int (*Merge)(_GsvRec* gsv, Dlst* list);
};
void DlstSetTreeOps(const DlstTreeOps* ops);

// ---- the error report (repeats for the same list and key are silent) ----
int dlstError(_GsvRec *gsv, Dlst *list, int32_t key, const char *op);

// ---- list type 5 "PartitionKey" (prtkey.cpp) ----
// Makes the type known (the index layer's registration list calls it).
void PrtKeyRegister();

// ---- list type 6 over one record database ----
void generic_LinkMe();
Dlst *DlstCreateGeneric(_GsvRec *gsv, VDB *db, long count, void *source);

// ---- column reads for the B-tree of sorted lists ----
// typeRead reads a document's field through the list as a DlstTypedValue
// (BTREE_VALUE_SIZE bytes); typeCmp is DlstEntTypeCmp.
struct BtreeListOps;
extern const BtreeListOps DlstBtreeOps;

#endif  // ZEL_ENGINE_INDEX_DLST_H
