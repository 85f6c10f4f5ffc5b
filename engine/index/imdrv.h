/*
** Index-maintenance drivers: their argument records and the convention
** they share.
**
** Each driver is three functions named after it, <NAME>_startup,
** <NAME>_driver and <NAME>_shutdown, over one argument record.  The caller
** zeroes the record, fills it and calls the three in that order, treating
** any non-zero result as failure (results are 0, or -2 after a message);
** between the steps it may offer cancellation.  Startup and shutdown do
** work only for FWI, PRTI, TCMP and XID; the others return 0.
**
** The argument records were records of 32-bit words; here they are
** structs, field for field in the original order, so that a caller that
** zeroes a record and fills some fields keeps the documented defaults.
** Zero always means "not given".
**
** The carda-index merge (TMRG) is evaluation code that lives in the query
** layer.  The partition merge reaches it through the hook below, which
** the query layer installs when its packages start; without a hook a
** partition merge that names a carda set fails with a clear message.
*/
#ifndef ZEL_ENGINE_INDEX_IMDRV_H
#define ZEL_ENGINE_INDEX_IMDRV_H

#include <cstdint>

struct _GsvRec;
struct VDB;
struct ZelCollectionRec;

/* --- Partition info (PRTI) ---------------------------------------------- */

/* Creation modes of PRTI. */
enum : int {
  PRTI_UPDATE = 0,        /* update an existing descriptor */
  PRTI_CREATE_NODIR = -1, /* create it; the directory must exist */
  PRTI_CREATE = 1,        /* create it, and its directory when missing */
};
/* Id mode: assign no document ids. */
enum : int { PRTI_NO_IDS = -1 };
/* Word-list and choices modes. */
enum : int {
  PRTI_LIST_NONE = 0,
  PRTI_LIST_UPDATE = 1,
  PRTI_LIST_REBUILD = 2,
  PRTI_LIST_DELETE = 3,
};

struct PrtiArgs {
  const char* pdd;                /* partition directory / descriptor base */
  const char* add_spec;           /* file-list specification to add */
  const char* remove;             /* one partition to remove */
  const char* const* remove_list; /* ... or several (taken instead) */
  int remove_count;
  int create; /* PRTI_UPDATE, PRTI_CREATE[_NODIR] */
  int verbose;
  int id_mode;                 /* PRTI_NO_IDS, else `highest` is used */
  long highest;                /* highest document id already in use */
  const char* fashion;         /* fashion base name (default beside the
                                     descriptor) */
  int wld_mode;                /* words.wld: PRTI_LIST_* */
  const char* chd_fields;      /* choices field list specification */
  int chd_mode;                /* choices.chd: PRTI_LIST_* */
  const char* const* add_list; /* names to add, null-ended (taken
                                     instead of add_spec) */
  int no_list_file;            /* write no ".pil" file */
  ZelCollectionRec* coll;      /* descriptor names, revision counter */
};

int PRTI_startup(_GsvRec* gsv, PrtiArgs* args);
int PRTI_driver(_GsvRec* gsv, PrtiArgs* args);
int PRTI_shutdown(_GsvRec* gsv, PrtiArgs* args);

/* --- Field merge (DMRG) ------------------------------------------------- */

struct DmrgArgs {
  const char* output;     /* output database name */
  VDB* output_db;         /* ... or the open output (taken instead) */
  const char* input_spec; /* file list naming the inputs */
  VDB* const* input_dbs;  /* ... or open inputs (used without a spec) */
  int input_count;        /* at least 1 */
  int verbose;
  int flist_flags;  /* file-list flags (-1: the spec names a list
                              file) */
  long ddd_stamp;   /* "_DDDSTAMP" to write */
  int marker;       /* negative: write a ".mrg" marker per input */
  int deleted;      /* respect deleted documents */
  int special;      /* "DOC_DT" as printed dates; "_AT_" fields out */
  int keep_indexes; /* 0: suspend value indexes, rebuild after */
  int copy_flags;   /* flags of the block copy */
};

int DMRG_startup(_GsvRec* gsv, DmrgArgs* args);
int DMRG_driver(_GsvRec* gsv, DmrgArgs* args);
int DMRG_shutdown(_GsvRec* gsv, DmrgArgs* args);
/* Creates (or opens) "<name>.mrg" for writing and closes it: the
** zero-length marker of a running merge.  0 / -2. */
int DMRG_touch(_GsvRec* gsv, const char* name);

/* --- Word-index merge (MRG) --------------------------------------------- */

/* Merge flags: which parts of the word indexes are merged. */
enum : uint32_t {
  MRG_CASEDEX = 1,       /* rebuild the case clusters */
  MRG_STEMDEX = 2,       /* ... the stem clusters */
  MRG_SOUNDEX = 4,       /* ... the sound-alike clusters */
  MRG_ACCEL = 8,         /* build the search accelerator */
  MRG_NUMWORDS = 64,     /* concatenate NUMWORDS */
  MRG_ZONES = 128,       /* merge the zones */
  MRG_SPANS = 0x2000,    /* span-list mode: FWSPAN and PARTNUM */
  MRG_POSTINGS = 0x4000, /* postings, document counts and stamps */
  MRG_CLUSTERS = MRG_CASEDEX | MRG_STEMDEX | MRG_SOUNDEX,
  MRG_DEFAULT = MRG_POSTINGS | MRG_ZONES | MRG_NUMWORDS | MRG_ACCEL | MRG_CLUSTERS, /* 0x40CF */
  MRG_WORDLIST = MRG_CLUSTERS | MRG_ACCEL, /* a word list without postings */
};
/* Largest merged posting record (bytes) unless the caller names one: a
** word whose postings would pass it is kept as a stop word, with a
** warning that names it. */
inline constexpr uint32_t kMrgDefaultLimit = 64u << 20;
/* Most inputs that can hold one word, and most coded in a span list. */
inline constexpr int kMrgMaxSelected = 255;

struct MrgArgs {
  const char* output;        /* output database name */
  VDB* output_db;            /* ... or the open output (taken instead) */
  const char* word_field;    /* null or empty: FWWORD */
  const char* const* inputs; /* input names */
  int input_count;
  const char* input_ext; /* extension added to input names without one */
  const char* tmp_dir;   /* temporary directory */
  int verbose;
  int truncate;      /* empty the output first */
  int delete_inputs; /* delete the inputs after success */
  uint32_t limit;    /* merged posting record limit (0: the default) */
  uint32_t ddd_stamp;
  uint32_t did_stamp;
  uint32_t flags;       /* MRG_* (0: MRG_DEFAULT) */
  uint32_t clear_flags; /* flags taken out of `flags` */
  int run_reads;        /* read the inputs in runs past the block cache
                           (VDBF_read_entries), keeping their words for the
                           clusters: only for an output rewritten afterwards,
                           whose blocks it places otherwise */
};

int MRG_startup(_GsvRec* gsv, MrgArgs* args);
int MRG_driver(_GsvRec* gsv, MrgArgs* args);
int MRG_shutdown(_GsvRec* gsv, MrgArgs* args);
/* For tests: a merge that builds word clusters refuses an output of more
** than `words` words (0: the clusters' own limit, FW_CLUSTER_MARK - 1, as
** their group mark is bit 23 of an entry), so that a test can pass it
** with few words. Process-wide. */
void MRG_set_test_word_limit(long words);

/* --- Word-index pack (PPCK) --------------------------------------------- */

/* Pack flags (0: PPCK_DEFAULT). */
enum : uint32_t {
  PPCK_ACCEL = 8,     /* build the search accelerator */
  PPCK_NUMWORDS = 64, /* NUMWORDS without the deleted documents */
  PPCK_DEFAULT = 111,
  /* Deleted documents keep their numbers (their postings go): for a
  ** document database that keeps their places. */
  PPCK_KEEP_PLACES = 0x10000,
};

struct PpckArgs {
  const char* input; /* input partition name (extension "did" added) */
  VDB* output_db;    /* output word index */
  uint32_t did_stamp;
  uint32_t ddd_stamp;
  long unused;
  const uint8_t* deleted; /* deleted-document bit vector (required) */
  uint32_t flags;
  uint32_t clear_flags;
  /* Documents the deleted vector covers (0: the word index's count). The
  ** postings of documents past it, or past the word index's count, are
  ** dropped: no document holds them. */
  long deleted_docs;
};

int PPCK_startup(_GsvRec* gsv, PpckArgs* args);
int PPCK_driver(_GsvRec* gsv, PpckArgs* args);
int PPCK_shutdown(_GsvRec* gsv, PpckArgs* args);

/* --- Carda-index merge (TMRG), reached through a hook ------------------- */

/* Rebuilds the carda index of one partition of the collection. */
typedef int (*TmrgRebuildFn)(ZelCollectionRec* coll, long partition);

struct TmrgArgs {
  const char* set_name;      /* carda-set name */
  const char* output;        /* output partition name */
  VDB* output_db;            /* output carda index (null: opened by name) */
  const char* const* inputs; /* input partition names */
  int input_count;
  int verbose;
  int kind; /* set kind (0 means 16) */
  long did_stamp;
  ZelCollectionRec* coll;
  TmrgRebuildFn rebuild;
  int pack; /* pack mode */
};

/* The three steps of the carda-index merge. */
struct TmrgHooks {
  int (*startup)(_GsvRec* gsv, TmrgArgs* args);
  int (*driver)(_GsvRec* gsv, TmrgArgs* args);
  int (*shutdown)(_GsvRec* gsv, TmrgArgs* args);
};
/* Installs (or, with null, removes) the carda-index merge.  The query
** layer calls it when its packages start; the record must outlive every
** kernel record. */
void PMRG_set_tmrg_hooks(const TmrgHooks* hooks);
/* Runs the installed merge's startup, driver and shutdown in order.  0;
** -2 after a message when no merge is installed, or when a step
** fails. */
int PMRG_run_tmrg(_GsvRec* gsv, TmrgArgs* args);

/* --- Partition merge (PMRG) --------------------------------------------- */

/* The deleted documents of a partition, found by its full name (the
** collection layer installs the finder; pack mode needs it).  0 with the
** bit vector (owned by the collection) and the document count; 1 when no
** partition has that name; -2 after a message. */
typedef int (*PmrgDeletedFn)(_GsvRec* gsv, ZelCollectionRec* coll, const char* name,
                             const uint8_t** deleted, long* count);

struct PmrgArgs {
  char* output;          /* output partition name (no extension);
                                emptied when a pack leaves nothing */
  const char* style;     /* style (descriptor) path for the new databases */
  const char* carda_set; /* carda-set name (null or empty: none) */
  const char* tmp_dir;
  int verbose;
  int optimise;
  int pack;                  /* pack mode: one input, deleted documents out */
  const char* const* inputs; /* input names ... */
  const char* packed_inputs; /* ... or packed one after another, each
                                ended by a zero byte */
  int input_count;
  int dmrg_marker; /* DMRG option (its `marker`) */
  uint32_t limit;  /* MRG memory limit */
  uint32_t mrg_flags;
  uint32_t mrg_clear_flags;
  PrtiArgs* prti;   /* partition info (null: no PRTI step) */
  PrtiArgs* prti2;  /* second PRTI option (passed on) */
  int dmrg_special; /* DMRG options */
  int dmrg_keep_indexes;
  ZelCollectionRec* coll;   /* the session's collection */
  TmrgRebuildFn rebuild;    /* handed to TMRG */
  PmrgDeletedFn deleted_of; /* pack mode: deleted documents by name */
};

int PMRG_startup(_GsvRec* gsv, PmrgArgs* args);
int PMRG_driver(_GsvRec* gsv, PmrgArgs* args);
int PMRG_shutdown(_GsvRec* gsv, PmrgArgs* args);

#endif  // ZEL_ENGINE_INDEX_IMDRV_H
