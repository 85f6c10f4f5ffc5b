// vdb.h - databases of typed tables: descriptors, instances, field access,
// value indexes, retained writes and maintenance.
//
// A database (VDB) is a set of tables of fixed-size records described by a
// descriptor written in the configuration language. A class (template)
// descriptor is shared by many instances; an instance only records the path
// of its template. Instances are packed by default: one packed directory
// file holding the 256-byte header member "$$$", the dictionary table "$$f"
// with its data file "$$v", and every table and varwidth data file as a
// member named by its 3-character file name. Unpacked classes keep each
// table in a separate file "<path>.<name>".
//
// Stored layout (all integers little-endian, see vdbcodec.h):
//   * record r of a table lies at the table's offset + r x record width; the
//     record is the concatenation of the table's fixed-width fields in
//     descriptor order, followed by the hidden columns the class adds, field
//     by field in descriptor order: "%s_RN" (indirect), "%s_IX" (indexed),
//     then "%s_OF", "%s_SZ" (varwidth) or "%s_OF", "%s_SZ", "%s_FN"
//     (dispatch); a column of that name declared in the descriptor is used
//     in its place;
//   * a varwidth value is SZ bytes at OF in its data file; the first 32
//     bytes of every data file are reserved;
//   * FLOAT values are the 8-byte big-endian portable form; DATE and XDATE
//     unsigned 32-bit;
//   * write-once values (and "MI"/"MX" columns) are entries of the
//     dictionary's "_DDVALUE" field at the field's id; "_DDFLAG" keeps the
//     per-field index state bits (1 stale, 2 group marks valid, 4 not
//     contiguous).
//
// Every function takes the kernel record first and returns 0 or a negative
// status (the failure already reported through MSG_message) unless said.
#ifndef ZEL_ENGINE_STORAGE_VDB_H
#define ZEL_ENGINE_STORAGE_VDB_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/vdbcodec.h"

struct _GsvRec;
struct VDB;
struct VdbClass;
struct CompPart;
struct VFLOAT;

// Open flags.
enum : uint32_t {
  VDB_OPEN_SEARCH = 0x7,        // search kind of IO_findfile (0 means 1)
  VDB_OPEN_FIND_DB = 0x2,       // search kind 2: the database forms, then the data path
  VDB_OPEN_RW = 16,             // read/write
  VDB_OPEN_CREATE = 32,         // create; missing table space is allocated
  VDB_OPEN_DEFER_INDEX = 0x100, // writes only mark indexes stale
  VDB_OPEN_LAZY_WRITE = 0x200,  // read-only until the first write
  VDB_OPEN_BYNAME = 0x400,      // register the database by its name
  VDB_OPEN_LOWCACHE = 0x800,    // low cache priority
  VDB_OPEN_SEPARATE = 0x1000,   // varwidth data files as separate files
  VDB_OPEN_STYLE = 0x2000,      // style redirection of the template
  VDB_OPEN_KEEP = 0x200000,     // keep the containers open at close
  VDB_OPEN_SHARED = 0x400000,   // the class is shared with another database
  VDB_OPEN_RETAIN = 0x800000,   // a retain is active
};

// Field flags (flag byte of a field).
enum : uint8_t {
  VDBF_F_MINMAX = 4,
  VDBF_F_NOCACHE = 8,
  VDBF_F_NOFAST = 16,
  VDBF_F_CASE = 32,
  VDBF_F_INDEXED = 64,
  VDBF_F_HEXDATA = 128,
};

// Compares a search key with a stored entry: < 0, 0, > 0 as key <, ==, >
// entry. `entry` holds the entry's bytes (texts NUL-terminated, at most 255
// bytes of them), `len` their count.
typedef int (*VdbCompare)(_GsvRec *gsv, const void *key, const void *entry, long len, void *arg);

// ---- package ----
// Registers the package's start-up step (the storage layer's registration
// list calls it): it creates the package state and installs the message
// catalogue reader.
int VDB_register_package();
int VDBE_initialize(_GsvRec *gsv);
void VDBE_destroy(_GsvRec *gsv);

// ---- open, create, close ----
// Opening and creating keep the file-existence cache on (IO_isfile_cache)
// while they run and restore its previous state before they return.
int VDB_open(_GsvRec *gsv, VDB **out, const char *name, uint32_t flags);
int VDB_open_create(_GsvRec *gsv, VDB **out, const char *path, int try_open, uint32_t flags, const char *cls);
int VDB_make_instance(_GsvRec *gsv, const char *path, const char *cls);
int VDB_open_class(_GsvRec *gsv, VDB **out, const char *name);
int VDBu_open_2x(_GsvRec *gsv, VDB **out, const char *path, const char *cls);
int VDB_wrap_instance(_GsvRec *gsv, const char *path, const char *tmpl);
int VDB_destroy(_GsvRec *gsv, VDB *db);
int VDB_close(_GsvRec *gsv, VDB *db, unsigned syncflags);
int VDB_delete(_GsvRec *gsv, VDB *db, int with_descriptor);
// A count of the writes of this process's databases (any kernel record,
// any database): it changes when a container is readied for writing and
// again when a written database is synced, committed or closed. A reader
// that keeps a database open across calls compares it to notice changes
// made in the process (by any session), which a file's time stamp may not
// show within one tick of its clock.
uint64_t VDB_write_count(_GsvRec *gsv);
// Whether the session's reads of databases opened for reading come from
// read-only mappings of their files (see VdbCt in vdbi.h) rather than the
// block cache: on while a search reads its partitions. Off by default, so
// that the cache's pages, and with them where the writes of an index
// being built or merged land in its files, are as they always were. The
// setting before.
bool VDB_map_reads(_GsvRec *gsv, bool on);
// Mapped reads for the life of the object (a search, or the reading of its
// documents' fields), then the setting before.
class VdbMapReads {
 public:
  explicit VdbMapReads(_GsvRec *gsv) : gsv_(gsv), was_(VDB_map_reads(gsv, true)) {}
  ~VdbMapReads() { VDB_map_reads(gsv_, was_); }
  VdbMapReads(const VdbMapReads &) = delete;
  VdbMapReads &operator=(const VdbMapReads &) = delete;

 private:
  _GsvRec *gsv_;
  bool was_;
};
int VDB_num_fields(_GsvRec *gsv, VDB *db);
VdbClass *VDB_descriptor(_GsvRec *gsv, VDB *db);
const char *VDB_name(_GsvRec *gsv, VDB *db);
const char *VDB_path(_GsvRec *gsv, VDB *db);
const char *VDB_sire(_GsvRec *gsv, VDB *db);
int VDB_nomerge_mask(_GsvRec *gsv, VDB *db, uint8_t *mask);
void VDB_setflags(_GsvRec *gsv, VDB *db, uint32_t bits, int on);
uint32_t VDB_getflags(_GsvRec *gsv, VDB *db);
int VDB_find(_GsvRec *gsv, VDB *db, int order_fid, int fid, long first, long count, VdbCompare cmp,
             void *cmparg, const void *key, int binary, long *pos, long *rec);
int VDB_find_ez(_GsvRec *gsv, VDB *db, int fid, const void *key, long *pos, long *rec);
// As VDB_find_ez, from position `first` of the field's order on: the next
// matching entry after one found at *pos is found from *pos + 1.
int VDB_find_ez_from(_GsvRec *gsv, VDB *db, int fid, const void *key, long first, long *pos,
                     long *rec);
int VDB_dump(_GsvRec *gsv);
int VDB_describe(_GsvRec *gsv, const char *label, VDB *db, int count_fid, int int_fid);

// registry by name
VDB *VDBu_reference_byname(_GsvRec *gsv, const char *name);
int VDBu_record_byname(_GsvRec *gsv, const char *name, VDB *db);
int VDBu_delete_byname(_GsvRec *gsv, VDB *db);
int VDB_gc_byname(_GsvRec *gsv);

// ---- by name ----
int VDBN_id(_GsvRec *gsv, VDB *db, const char *name);
int VDBN_id_quiet(_GsvRec *gsv, VDB *db, const char *name);
int VDBN_read_entry(_GsvRec *gsv, VDB *db, const char *name, long rec, void *buf, long len);
int VDBN_write_entry(_GsvRec *gsv, VDB *db, const char *name, long rec, const void *val, long len);
int VDBN_read_printed(_GsvRec *gsv, VDB *db, const char *name, long rec, char *buf, int size, int flags);
int VDBN_write_printed(_GsvRec *gsv, VDB *db, const char *name, long rec, const char *text);
long VDBN_num_entries(_GsvRec *gsv, VDB *db, const char *name);
long VDBN_entry_size(_GsvRec *gsv, VDB *db, const char *name, long rec);
int VDBN_read_column(_GsvRec *gsv, VDB *db, const char *name, long first, long end, void *buf, long len);
int VDBN_write_string(_GsvRec *gsv, VDB *db, const char *name, long rec, const char *text);
int VDBN_read_integer(_GsvRec *gsv, VDB *db, const char *name, long rec, long *value);
int VDBN_write_integer(_GsvRec *gsv, VDB *db, const char *name, long rec, long value);

// ---- field access ----
long VDBF_entry_size(_GsvRec *gsv, VDB *db, int fid, long rec);
int VDBF_read_entry(_GsvRec *gsv, VDB *db, int fid, long rec, void *buf, long len);
// The stored bytes of entry `rec` of a varwidth field where they lie, in
// the read-only mapping of a database opened for reading while its reads
// are mapped (VDB_map_reads): 1 with *p and *n set, the bytes staying
// valid until the database is closed; 0 when the entry is not mapped that
// way (empty, in the block cache, or a class that stores its bytes
// swapped), to be read with VDBF_read_entry; negative on a failure.
int VDBF_view_entry(_GsvRec *gsv, VDB *db, int fid, long rec, const uint8_t **p, long *n);

// Starts the loads of entries `recs[0..n)` of varwidth field `fid` where
// they are mapped that way: first their offsets and sizes, then their
// first bytes. The reads that follow then wait for memory about once for
// all the entries rather than twice for each. Reads nothing itself.
void VDBF_prefetch_entries(_GsvRec* gsv, VDB* db, int fid, const int32_t* recs, size_t n);
// An allocator whose resize leaves the new elements unset, for buffers
// that are read over whole before they are looked at.
template <class T>
struct VdbUnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = VdbUnsetAllocator<U>;
  };
  VdbUnsetAllocator() = default;
  template <class U>
  VdbUnsetAllocator(const VdbUnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
// A run of entries read at once: entry first + i is size[i] bytes at
// bytes[at[i]]. The bytes are kept from run to run and not cleared: every
// byte of a run is read.
struct VdbEntries {
  std::vector<uint8_t, VdbUnsetAllocator<uint8_t>> bytes;
  std::vector<uint32_t> at, size;
};
// Entries [first, first + n) of field `fid`, each whole as VDBF_read_entry
// gives it. A varwidth field's come by one read of their records' offsets
// and sizes and one read of each stretch of bytes that lie one after
// another in the data file (as an indexer or a merge writes them), so
// that a large run is read from the file past the block cache (a read of
// 4 KB or more goes to the file). What the cache holds then, and with it
// where a database being written meanwhile gets its blocks, differs from
// reading entry by entry: for readers whose output is rewritten
// afterwards. Other kinds are read entry by entry. With `max_bytes` the
// run ends before the entry whose bytes would pass it (the first entry is
// always read): out->size.size() is the count read. 0 / negative.
int VDBF_read_entries(_GsvRec* gsv, VDB* db, int fid, long first, long n, VdbEntries* out,
                      long max_bytes = 0);
// The integers of entries [first, first + n) of `fid` into out[0..n),
// each as VDBF_read_integer reads it; a fixed-width column by one read of
// its records (past the block cache when large, as above). 0 / negative.
int VDBF_read_integers(_GsvRec* gsv, VDB* db, int fid, long first, long n, long* out);
int VDBF_write_entry(_GsvRec *gsv, VDB *db, int fid, long rec, const void *val, long len);
int VDBF_read_huge(_GsvRec *gsv, VDB *db, int fid, long rec, void *buf, long len);
int VDBF_write_huge(_GsvRec *gsv, VDB *db, int fid, long rec, const void *val, long len);
int VDBF_read_alloc(_GsvRec *gsv, VDB *db, int fid, long rec, void **out, long *len);
void VDBF_read_free(_GsvRec *gsv, void **buf);
int VDBF_read_alloch(_GsvRec *gsv, VDB *db, int fid, long rec, void **out, long *len);
void VDBF_read_freeh(_GsvRec *gsv, void **buf);
int VDBF_read_column(_GsvRec *gsv, VDB *db, int fid, long first, long end, void *buf, long len);
int VDBF_write_column(_GsvRec *gsv, VDB *db, int fid, long first, long end, const void *buf, long len);
int VDBF_read_stream(_GsvRec *gsv, VDB *db, int fid, void **stream, long rec, int flags);
int VDBF_write_stream(_GsvRec *gsv, VDB *db, int fid, void *stream, long rec);
int VDBF_read_integer(_GsvRec *gsv, VDB *db, int fid, long rec, long *value);
int VDBF_write_integer(_GsvRec *gsv, VDB *db, int fid, long rec, long value);
int VDBF_write_string(_GsvRec *gsv, VDB *db, int fid, long rec, const char *text);
int VDBF_read_printed(_GsvRec *gsv, VDB *db, int fid, long rec, char *buf, int size, int flags);
int VDBF_write_printed(_GsvRec *gsv, VDB *db, int fid, long rec, const char *text);
int VDBF_move(_GsvRec *gsv, VDB *db, int fid, long from, long to, long count);
const char *VDBF_name(_GsvRec *gsv, VDB *db, int fid);
int VDBF_type(_GsvRec *gsv, VDB *db, int fid);
int VDBF_physical_width(_GsvRec *gsv, VDB *db, int fid);
long VDBF_num_entries(_GsvRec *gsv, VDB *db, int fid);
long VDBF_max_entries(_GsvRec *gsv, VDB *db, int fid);
int VDBF_null_to_record(_GsvRec *gsv, VDB *db, int fid, long rec);
int VDBF_blank_to_record(_GsvRec *gsv, VDB *db, int fid, long rec);
long VDBF_positive_entries(_GsvRec *gsv, VDB *db, int fid);
int VDBF_is_nocache(_GsvRec *gsv, VDB *db, int fid);
int VDBF_dispatch_fname(_GsvRec *gsv, VDB *db, int fid, long rec, char *buf, int size);
int VDBF_dispatch_fids(_GsvRec *gsv, VDB *db, int fid, int *of, int *sz, int *fn);
int VDBF_filter(_GsvRec *gsv, VDB *db, int fid, long first, long end, int op, const char *operand,
                uint8_t *bits, void *buf, long bufsize, int combine);
int VDBF_filter_fast(_GsvRec *gsv, VDB *db, int fid, int op, const char *operand, int *answer);
// Tests one stored entry against a converted operand (a long for integer
// and date types, a VFLOAT, or a NUL-terminated text): 1 or 0.
int VDBu_filter_test(_GsvRec *gsv, int op, int vtype, int width, const void *operand, const void *entry);

// Relational tests of the operator table. The query layer installs them
// (process-wide); until then a built-in subset serves the operators
// = > < >= <= (23-27) with the Not (0x100) and Case (0x200) modifiers.
struct VdbFilterOps {
  int (*isfilter)(_GsvRec *gsv, int op);
  int (*strtest)(_GsvRec *gsv, int op, const char *a, const char *b, int la, int lb);
  int (*inttest)(_GsvRec *gsv, int op, long a, long b);
  int (*uinttest)(_GsvRec *gsv, int op, unsigned long a, unsigned long b);
  int (*datetest)(_GsvRec *gsv, int op, uint32_t a, uint32_t b);
  int (*xdatetest)(_GsvRec *gsv, int op, uint32_t a, uint32_t b);
  int (*floattest)(_GsvRec *gsv, int op, const VFLOAT *a, const VFLOAT *b);
  const char *(*name)(_GsvRec *gsv, int op);
};
void VDB_set_filter_ops(const VdbFilterOps *ops);

// Methods of an external-field driver (kind "VDBFIELD"). `appdata` is the
// driver's application data, `args` the expanded "driver-args" text.
// SIZE gives the size of a text value; READ fills `buf` (size bytes) with
// the value as text; WRITE stores a value given as text; FILTER reports
// every stored value that passes `op` (the operator's name and its
// operand) through `found`. Each returns 0, or a negative value.
typedef int (*VdbExtSizeFn)(void *appdata, const char *args, long *size);
typedef int (*VdbExtReadFn)(void *appdata, const char *args, char *buf, long size);
typedef int (*VdbExtWriteFn)(void *appdata, const char *args, const char *text, long len);
typedef int (*VdbExtFilterFn)(void *appdata, const char *args, const char *op,
                              int (*found)(void *cbarg, const char *value), void *cbarg);

// Read-stream hooks: document streams are provided by the stream layer.
// Until it installs them, stream reads of varwidth, dispatch and compound
// fields report -32192.
struct VdbStreamHooks {
  // container stream over `len` bytes at `off` of container `h`.
  int (*vct_stream)(_GsvRec *gsv, void **out, uint32_t h, long off, long len, int owns);
  // buffer stream over a copy of the bytes.
  int (*buf_stream)(_GsvRec *gsv, void **out, const void *bytes, long len);
  // composition stream over the parts of a compound field.
  int (*comp_stream)(_GsvRec *gsv, void **out, VDB *db, long rec, CompPart *parts);
  // reads the next bytes of a stream: count, 0 at its end, < 0 error.
  long (*read)(_GsvRec *gsv, void *stream, void *buf, long len);
};
void VDB_set_stream_hooks(_GsvRec *gsv, const VdbStreamHooks *hooks);

// ---- value indexes and retained files ----
int VDB_index_update(_GsvRec *gsv, VDB *db);
int VdbIndexForceUpdate(_GsvRec *gsv, VDB *db, int fid);
int VDBu_IDX_getfids(_GsvRec *gsv, VDB *db, int fid, int *ix, int *mi, int *mx, int *grouped);
int VDB_index_id(_GsvRec *gsv, VDB *db, int fid, int *id);
int VDB_choices_id(_GsvRec *gsv, VDB *db, int fid, int *id);
int VDB_expand_cluster(_GsvRec *gsv, VDB *db, int ixfid, long pos,
                       int (*cb)(_GsvRec *gsv, void *data, long rec), void *data);
int VDBu_ddflag_set(_GsvRec *gsv, VDB *db, int fid, int bits);
int VDBu_ddflag_clear(_GsvRec *gsv, VDB *db, int fid, int bits);
int VDBu_ddflag_read(_GsvRec *gsv, VDB *db, int fid);
int VDB_begin_retain(_GsvRec *gsv, VDB *db);
int VDB_release_retain(_GsvRec *gsv, VDB *db, int commit);
int VDB_commit(_GsvRec *gsv, VDB *db, unsigned flags);
int VDB_truncate(_GsvRec *gsv, VDB *db);
int VDBF_truncate_table(_GsvRec *gsv, VDB *db, int fid);
int VDB_release(_GsvRec *gsv, VDB *db);
int VDB_forget(_GsvRec *gsv, VDB *db);
int VDB_refresh(_GsvRec *gsv, VDB *db);
int VDBF_refresh(_GsvRec *gsv, VDB *db, int fid);
int VDBN_refresh_pattern(_GsvRec *gsv, VDB *db, const char *pattern);
int VDB_vct_setflags(_GsvRec *gsv, VDB *db, unsigned mode, unsigned flags, int on);
// Closes every table, data and instance container with `flags`.
int VDBu_close_vcts(_GsvRec *gsv, VDB *db, unsigned flags);

// ---- maintenance ----
// Copies the plain file `source` into a new file `target` (32768-byte
// pieces); on failure the target is removed and -32480 reported.
int VCT_copy(_GsvRec *gsv, const char *target, const char *source);
long UtlLastRev(_GsvRec *gsv, const char *dir, const char *pattern, int *upper);
long UtlNextRev(_GsvRec *gsv, const char *dir, const char *pattern);
int UtlRevNone(_GsvRec *gsv, const char *name);
int UtlRevLastName(_GsvRec *gsv, const char *dir, char *name, const char *pattern, const char *ext);
int UtlRevNextName(_GsvRec *gsv, const char *dir, char *name, const char *pattern, const char *ext);
int VDB_mapindex(_GsvRec *gsv, VDB *db, int order_fid, int key_fid, VdbCompare cmp, int mode,
                 const void *key, long *out);
int VDB_reindex(_GsvRec *gsv, VDB *db, int order_fid, int key_fid, long rec, VdbCompare cmp,
                const void *key, int mode);
int VdbOptimize(_GsvRec *gsv, const char *path, const char *tmppath);
// The files an open database is made of: its own file, then every table or
// data file its description keeps beside it as a separate file, once each.
// `fn` is called with each full path; its non-zero result stops the walk
// and is returned. 0 when every file was given.
typedef int (*VdbFileFn)(void *arg, const char *path);
int VDB_files(_GsvRec *gsv, VDB *db, VdbFileFn fn, void *arg);
int VdbSegmentsUnique(_GsvRec *gsv, VDB *a, VDB *b);
// 0 when the database's packed file holds every byte of its members (a
// database without a packed file passes); a file cut short fails with the
// packed file's damaged-member message. Reads the packed file's header and
// indirect blocks, not the members.
int VDB_check_extent(_GsvRec *gsv, VDB *db);
int VDB_rename(_GsvRec *gsv, VDB *db, const char *newname);
int VDBF_copy(_GsvRec *gsv, VDB *tdb, int tfid, long tstart, VDB *sdb, int sfid, long first, long end,
              const uint8_t *skip);

#endif
