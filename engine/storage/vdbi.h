// vdbi.h - in-memory records of the database package, shared by its
// sources (vdbdesc.cpp: descriptors; vdb.cpp: open, create, close, find;
// vdbf.cpp: field access; vdbx.cpp: value indexes, filters, retain and
// sync; vdbmaint.cpp: maintenance).
//
// In-memory records use natural C++ types; only the bytes that reach a
// container follow the stored format (vdbcodec.h).
#ifndef ZEL_ENGINE_STORAGE_VDBI_H
#define ZEL_ENGINE_STORAGE_VDBI_H

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

// File description of a table or a varwidth data file.
struct VdbFile {
  char name[4] = {0, 0, 0, 0};  // 1-3 characters
  int64_t offset = 0;           // bytes before the first record / entry
  int64_t maxsize = 0;          // "max-file-size"; 0 = default limit
  bool packed = false;          // member of the packed file
  int prio = 0;                 // 0-3
};

struct VdbDriverConn;  // external-field driver connection (vdbf.cpp)

struct VdbField {
  std::string name;
  int id = -1;
  int table = 0;        // table number
  int width = 0;        // stored width (fixwidth) or value width
  uint8_t type = 0;     // value type | storage kind
  uint8_t flags = 0;    // VDBF_F_*
  bool hidden = false;  // column added by the class
  bool fname = false;   // the file-name column of a dispatch field
  int kind() const { return type & 15; }
  int vtype() const { return type & 0xF0; }
  std::vector<uint8_t> cvalue;  // constant: converted value
  int offset = 0;               // fixwidth: offset within the record
  VdbFile file;                 // varwidth, dispatch
  bool nofast = false;
  int vwd = -1;                 // ordinal among varwidth fields
  int of_id = -1, sz_id = -1, fn_id = -1;
  int rn_id = -1, ref_id = -1;  // indirect
  std::string ref_name;
  int autoval = 0;              // automatic value 0-5
  std::string drvspec, drvargs; // external
  VdbDriverConn *drv = nullptr;
  CompPart *comp = nullptr;     // compound
  int ix_id = -1, mi_id = -1, mx_id = -1;
  int prio = 0, parasize = 0;
  // Hidden columns and reference while the class is being built.
  VdbField *h_of = nullptr, *h_sz = nullptr, *h_fn = nullptr, *h_rn = nullptr;
  VdbField *h_ix = nullptr, *h_mi = nullptr, *h_mx = nullptr;
};

struct VdbTable {
  int num = 0;
  std::vector<VdbField *> flist;  // record order, hidden columns included
  int64_t numrec = -1;            // "num-records", -1 none
  int64_t maxrec = 0;             // "max-records", 0 none
  int width = 0;                  // record width
  bool keyed = false;             // a field of it has an index or min/max columns
  VdbFile file;
  std::string drvspec, drvargs;
};

// Class flags.
enum : unsigned {
  VDBC_PACKED = 1,
  VDBC_DICT = 2,
  VDBC_ENCRYPT = 4,
  VDBC_COLLECTION = 8,
};

struct VdbClass {
  std::vector<VdbTable *> tables;
  std::vector<VdbField *> fmap;  // index = field id
  // Lookup by name: the field ids grouped by the length of their names,
  // highest id first within a group (names of n bytes: ids_by_len from
  // len_at[n] to len_at[n + 1]). Built with the field map (vdb_index_names).
  std::vector<int> ids_by_len;
  std::vector<int> len_at;
  VDB *owner = nullptr;
  int nvwd = 0;
  unsigned flags = 0;
  int prio = 0;
  std::string drvspec, drvargs;
  std::string path;  // descriptor file
  int use = 1;
};

// One open container of a database.
// A read-only mapping of a file, unmapped when its last user goes.
struct VdbView {
  uint8_t *base = nullptr;
  size_t len = 0;
  VdbView() = default;
  VdbView(const VdbView &) = delete;
  VdbView &operator=(const VdbView &) = delete;
  ~VdbView();
};

// A container of a database. While a search reads (VDB_map_reads), a
// container opened for reading (a database opened read-only, or for lazy
// writes until its first write) is read from a read-only mapping of its
// file rather than through the block cache's pages: a separate file whole, a member of the packed file when
// it is stored as one run. The mapping is made at the first read. The
// cache serves instead a container that cannot be mapped (no such file, a
// member in blocks, sizes that disagree with the container's), anything
// past the mapping's end, a container once written through this open,
// and, while it has them, one whose cached changes have not reached its
// file (checked again whenever the process has written a database). The
// bytes read are the file's either way: the mapping shares the file's
// pages, so what another process writes is seen as a read would see it,
// and a file replaced or removed under a mapping keeps its bytes there.
struct VdbCt {
  VctHandle h = 0;
  bool writable = false;
  bool member = false;  // member of the packed file
  bool viewable = false;    // opened for reading: mapped at the first read
  bool view_tried = false;
  const uint8_t *view = nullptr;
  int64_t view_len = 0;
  uint64_t view_writes = 0;  // VDB_write_count when last found clean
  std::string view_path;    // the separate file's path
  std::shared_ptr<VdbView> view_map;
};

struct VdbTableState {
  int64_t count = 0;
  int64_t maxrec = 0;
  VdbCt ct;
};

struct VDB {
  VdbClass *cls = nullptr;
  std::string path;   // full path of the main file
  std::string fname;  // file name part of the path
  std::string sire;   // template path ("" for a class opened directly)
  std::vector<VdbTableState> tab;
  std::vector<VdbCt> vwd;  // per varwidth field ordinal
  VctHandle inst = 0;      // packed file, or 0
  std::shared_ptr<VdbView> inst_view;  // its mapping (members stored as one run)
  bool inst_view_tried = false;
  uint32_t flags = 0;
  int opencnt = 1;
  bool unpacked_instance = false;
  std::string regname;
};

// Package state hung off the kernel record.
struct VdbState {
  std::vector<std::pair<std::string, VDB *>> registry;
  std::vector<VDB *> retaining;  // opens with an active retain
  VdbStreamHooks hooks{};
  bool have_hooks = false;
  uint64_t reads = 0;  // container reads of table and data files (statistics)
  uint64_t writes = 0;  // containers readied for writing (VDB_write_count)
  bool map_reads = false;  // VDB_map_reads: containers read from mappings
};
VdbState *vdb_state_make(_GsvRec *gsv);
inline VdbState *vdb_state(_GsvRec *gsv) {
  if (gsv && gsv->vdb) return static_cast<VdbState *>(gsv->vdb);
  return vdb_state_make(gsv);
}
// Another open of the same database (same path) in this kernel record that
// retains a batch, or null. Opens of one database share their containers
// and cached pages, so what the others do must leave that batch alone.
VDB *vdb_other_retainer(_GsvRec *gsv, VDB *db);
// Forgets a closing open's retain.
void vdb_retain_forget(_GsvRec *gsv, VDB *db);

// Messages: class, number and positional arguments.
template <typename... A>
inline int vdb_msg(_GsvRec *gsv, int cls, int num, A &&...a) {
  return MSG_message(gsv, (MessageClass)cls, num, std::forward<A>(a)...);
}

// The package's objects (its state, each VDB, each class with its tables
// and fields, each driver connection) come from the engine's allocator
// (MEM_alloc), so that its allocation limit reaches them; a failure is
// reported as MN_VDB_NOMEM and gives null.
template <class T>
T *vdb_new(_GsvRec *gsv) {
  void *p = MEM_alloc(gsv, sizeof(T), 0);
  if (!p) {
    MSG_message(gsv, MC_ERROR, MN_VDB_NOMEM, (int)sizeof(T));
    return nullptr;
  }
  return new (p) T();
}

template <class T>
void vdb_delete(_GsvRec *gsv, T *p) {
  if (!p) return;
  p->~T();
  MEM_free(gsv, p);
}

// ---- descriptors (vdbdesc.cpp) ----
// Reads a descriptor file. Result 1 with `tmpl` set for an instance
// descriptor, 0 with *out set for a class, negative on failure.
int vdb_parse_desc(_GsvRec *gsv, const char *path, VdbClass **out, std::string *tmpl, uint32_t oflags);
void vdb_class_free(_GsvRec *gsv, VdbClass *cls);

// Converts a printed value of a typed field into its stored bytes (integers
// 4 bytes little-endian, DATE/XDATE 4, FLOAT 8). 0, or -2 when the text is
// not a value of the type (nothing reported).
int vdb_import_text(_GsvRec *gsv, int vtype, const char *text, uint8_t out[8], int *width);
// External fields (vdbfext.cpp): driver connection made when the class is
// read, released with it.
int vdbf_ext_connect(_GsvRec *gsv, VdbField *f);
void vdbf_ext_disconnect(_GsvRec *gsv, VdbField *f);

// ---- shared helpers (vdb.cpp, vdbf.cpp) ----
// Builds the class's lookup by name from its field map.
void vdb_index_names(VdbClass* cls);
VdbField *vdb_field(_GsvRec *gsv, VDB *db, int fid);  // reports -32247
inline VdbField *vdb_fieldq(VDB *db, int fid) {
  return (db && fid >= 0 && fid < (int)db->cls->fmap.size()) ? db->cls->fmap[fid] : nullptr;
}
const char *vdb_fname(VDB *db, int fid, char *buf, size_t size);
// Container I/O with the class's nibble swap and short-transfer messages.
// Results: 0, or a negative status (reported).
int vdb_ct_read(_GsvRec *gsv, VDB *db, VdbCt *ct, int64_t off, long n, void *buf);
// The stored bytes [off, off + n) of a container in its read-only mapping
// (see VdbCt; nibble-swapped classes still to be swapped), or null when
// they are to be read through the cache.
const uint8_t *vdb_ct_view(_GsvRec *gsv, VDB *db, VdbCt *ct, int64_t off, int64_t n);
int vdb_ct_write(_GsvRec *gsv, VDB *db, VdbCt *ct, int64_t off, long n, const void *buf);
int vdb_ct_writable(_GsvRec *gsv, VDB *db, VdbCt *ct);
// Counts a write of the process's databases (VDB_write_count).
void vdb_count_write();
int64_t vdb_ct_size(_GsvRec *gsv, VdbCt *ct);
// Record counts from container sizes.
void vdb_recount_table(_GsvRec *gsv, VDB *db, int t);
// Data-file size limit of a varwidth field under the database's flags.
int64_t vdb_vwd_limit(VDB *db, const VdbField *f);
// Integer columns.
int vdb_read_int(_GsvRec *gsv, VDB *db, int fid, int64_t rec, int64_t *v);
int vdb_write_int(_GsvRec *gsv, VDB *db, int fid, int64_t rec, int64_t v);
// Raw driver access that bypasses index maintenance.
int vdb_raw_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, const void *val, long len);
// Compare two stored values of a field (texts NUL-terminated).
int vdb_value_cmp(_GsvRec *gsv, const VdbField *f, const void *a, long alen, const void *b, long blen);
// Reads an entry into a bounded buffer of `size` bytes (texts cut at size-1
// and NUL-terminated). Result: the entry's bytes in buf, length in *len.
int vdb_read_bounded(_GsvRec *gsv, VDB *db, int fid, int64_t rec, uint8_t *buf, long size, long *len);

// ---- value indexes (vdbx.cpp) ----
struct VdbIdxCtx {
  bool active = false;
  int64_t newpos = 0, oldpos = 0;
};
int vdbx_before_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, const void *val, long len, VdbIdxCtx *ctx);
int vdbx_after_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, VdbIdxCtx *ctx);
int vdbx_filter_index(_GsvRec *gsv, VDB *db, VdbField *f, long first, long end, int op, const void *operand,
                      long oplen, uint8_t *bits, int *answer);
int vdbx_sync(_GsvRec *gsv, VDB *db, unsigned flags);
int vdbx_close_cts(_GsvRec *gsv, VDB *db, unsigned flags);

#endif
