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

#endif  // ZEL_ENGINE_INDEX_IMDRV_H
