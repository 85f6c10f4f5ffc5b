// The gateway layer's own records: the package of an engine instance, the
// gateway session, table and stream records, and the built-in drivers.
//
// A gateway driver is a driver of kind "Vgw" (engine/base/drivers/drv.h)
// whose wanted names are VgwMethodNames: a bound driver's slots hold one
// function per method, null where the driver offers none. Every method is
// called through ZelMakeCallBackX with the driver's AppData word first.
// Driver session, table and stream handles live in the first word of the
// engine's record (the driver writes them there).
//
// Tokens in a stream read-out are _ZelToken records: a 16-bit kind and
// four pointer-sized value words; for kind 258 (text) the words are
// (length, bytes). A kind of 0xFFFF read as a signed 16-bit value is
// -1, the end of the data.
#ifndef ZEL_ENGINE_API_ZELVGW_H
#define ZEL_ENGINE_API_ZELVGW_H

#include <cstdint>

#include "engine/api/zel.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/api/zel_services.h"
#include "engine/base/drivers/drv.h"

enum : int {
  VGW_TOKEN_TEXT = 258,
  VGW_TOKEN_EMBEDDED = 340,
  VGW_TOKEN_END = 0xFFFF,  // -1 as a signed kind
  VGW_HELD_MAX = 16,       // most bytes of one cut character a stream holds back
};
// The kind of token `i` of a read-out, sign-extended (0xFFFF gives -1).
int VgwTokenKind(const _VgwStreamReadOut* out, uint32_t i);
// Token `i` of a read-out (its stride, 0 meaning sizeof(_ZelToken)).
const _ZelToken* VgwToken(const _VgwStreamReadOut* out, uint32_t i);

inline constexpr char kVgwKind[] = "Vgw";
inline constexpr char kVgwFsysName[] = "KorvelFileSystemGateway";
inline constexpr char kVgwStubName[] = "KorvelStubROVgw";
inline constexpr char kVgwSkbName[] = "KorvelKBSkbGateway";
inline constexpr char kVgwThesName[] = "KorvelKBThesGateway";
inline constexpr char kVgwStdName[] = "KorvelKBStdGateway";
inline constexpr char kVgwDocumentsTable[] = "DOCUMENTS";
inline constexpr char kVgwKeyField[] = "ZelVgwKey";
enum : int { VGW_FALLBACK = 14 };  // opened on the read-only fallback
extern const char* const VgwMethodNames[VGW_NMETHODS + 1];

struct VgwPackage {
  ZelEngineRec* engine;
  _GsvRec* gsv;
  Driver* deflt;  // default driver
};

struct VgwCopy {
  VgwCopy* next;
  char* from;
  char* to;
};

struct VgwSession {
  void* handle;  // driver session (written by the driver's SessionNew)
  VgwPackage* pkg;
  ZelSessionRec* session;
  void* owner;
  int32_t owner_is_coll;
  Driver* driver;
  char* gateway;
  char* repository;
  char* user;
  char* configuration;
  char* gwtable;
  char* gwkey;
  VgwCopy* copies;  // "copy" lines of "table", last line first
  char* charmap_name;
  void* charmap;
  uint16_t file_pointers;
  uint16_t nconfig;
  ZelArray config_names;
  ZelArray config_values;
  uint16_t batch_limit;
};

struct VgwTable {
  void* handle;  // driver table (written by the driver's TableNew)
  VgwSession* session;
  char* name;
  uint16_t ncols;
  VgwColumn* cols;
  uint16_t batch;
};

struct Dstr;
struct Dlst;
struct DlstAccess;

// The document reference handed to a driver with a stream (for
// ZelVgwDocRead): the document-list entry the stream belongs to. The
// magic word tells a live reference from a stale or foreign pointer.
enum : uint32_t { VGW_DOCREF_MAGIC = 0x56474452 };  // "VGDR"
struct VgwDocRef {
  uint32_t magic;  // VGW_DOCREF_MAGIC while the stream lives
  _GsvRec* gsv;
  Dlst* list;
  int32_t entry;
  ZelCollectionRec* coll;
};

struct VgwStream {
  void* handle;  // driver stream (written by the driver's StreamNew)
  VgwTable* table;
  VgwSession* session;
  Driver* driver;
  void* charmap;
  _VgwStreamReadOut* cur;
  uint32_t next;
  VgwDocRef docref;  // the stream's own copy of the caller's reference
  // With a character map: tokens go out one at a time in `one` (holding
  // `tok`), their text converted into `buf` (`bufsize` bytes); `text` is
  // the last converted NUL-ended string. `held` keeps the bytes of a
  // character that the last text chunk began and did not complete (the
  // map's ImportTail), to be converted at the front of the next one.
  _VgwStreamReadOut one;
  _ZelToken tok;
  char* buf;
  long bufsize;
  char* text;
  uint32_t nheld;
  char held[VGW_HELD_MAX];
};

// Starts the package of the instance when it is not started. 0 / -2.
int vgwNew(ZelEngineRec* engine);
// Frees the package (instance shutdown).
void vgwFree(ZelEngineRec* engine);
// Installs the gateway calls of the document streams (once per process,
// from the interface layer's registration list).
void VgwRegister();
// The file-name stream over an open gateway stream `in` (taken over: it
// is destroyed on every path); 340 tokens go to `queue` when given.
// 0 / -2.
int dstrFNameFromStream(_GsvRec* gsv, Dstr** out, Dstr* in, struct TokQueue* queue);
// The worker of ZelSessionDefineGateway.
int IZelSessionDefineGateway(_GsvRec* gsv, ZelSessionRec* session,
                             const _ZelSessionDefineGatewayArg* arg);
// Reads a gateway style file into the session. 0 / -2.
int VgwStyleParse(_GsvRec* gsv, VgwSession* session, const char* path);
int VgwTableGetInfo(_GsvRec* gsv, VgwTable* table, _VgwTableInfoArg* arg, _VgwTableInfo** out);
int VgwTableGetInfoFree(_GsvRec* gsv, VgwTable* table, _VgwTableInfo* info);
// The column of the table named `field` (any case), or null.
const VgwColumn* VgwUtlColInfo(_GsvRec* gsv, const VgwTable* table, const char* field);
// Field access on a gateway column of the collection's "DOCUMENTS" table
// (access modes of DlstAccess); `key` null takes the entry's printed
// "ZelVgwKey". 0 / -2.
int VgwUtlAccess(_GsvRec* gsv, Dlst* list, int32_t entry, ZelCollectionRec* coll, const char* key,
                 const char* field, int mode, DlstAccess* acc);
// Installs the knowledge-base layer's table operations over the gateways
// (from the interface layer's list).
void ZelKbGatewayRegister();
// Makes list type 3 "SrvSesKey" known (from the interface layer's list).
void SrvKeyRegister();
// The inverter's gateway field copy (zelvgwcopy.cpp): for each "copy"
// line of the collection's gateway, the gateway column `from` of the
// document's key row goes, printed, into the document field `to`. 0 / -2.
int VgwCopyFields(_GsvRec* gsv, ZelCollectionRec* coll, VDB* ddd, long doc);
// Installs VgwCopyFields into the inverter (from the interface layer's list).
void VgwCopyRegister();
// Reads the printed value of `field` of the entry a driver's document
// reference names (a field of all ones: "ZelVgwKey"). 0, -11 for a bad
// reference, -21 for a terminated instance, else the read's status.
int ZelVgwDocRead(void* docref, const char* field, char* buf, int len);
int IZelVgwDocRead(_GsvRec* gsv, const VgwDocRef* ref, const char* field, char* buf, int len);
// The name of the gateway's owner for messages.
const char* vgwOwnerName(const void* owner, int owner_is_coll);

// The owner a knowledge base hands to VgwSessionNew: its third word is
// the knowledge base's file name.
struct VgwKbOwner {
  void* kb;
  void* user;
  const char* path;
};

// The clock of the knowledge-base gateways' 30-second checks (steady
// milliseconds; null puts the real clock back). For tests.
void VgwSkbSetClock(int64_t (*now_ms)());
// That clock now.
int64_t VgwKbNowMs();

// Built-in drivers (registry entries) of this layer.
extern const DriverRegistryEntry VgwStubRODriver;
extern const DriverRegistryEntry VgwSkbKBDriver;
extern const DriverRegistryEntry VgwStdKBDriver;
extern const DriverRegistryEntry VgwThesKBDriver;
extern const DriverRegistryEntry VgwFsysDriver;

#endif  // ZEL_ENGINE_API_ZELVGW_H
