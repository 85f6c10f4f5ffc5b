// tcmp.h - TCMP, the carda-set compiler: loads an outline into a
// collection's system carda set (kind 16, folder "systop", ".std") and/or
// its user set (kind 32, "usrtop", ".utd"), rewrites the set's outline
// file, and prints outlines. Driver convention of engine/index/imdrv.h.
//
// The system set is never written in place: the current set is copied to
// the temporary set ("temp.std") and the work is done there; the temporary
// name and the next revision name stay in the argument record, and after a
// successful run the collection layer renames the one to the other. A
// failed run leaves the current set untouched.
//
// Modes (from the arguments): 256 a user folder is given (the user set's
// outline is compiled into the system set, then the user set anew); else 1
// an outline is given, 16 a new set, 17 both, 0 reload the set's own
// outline, 512 print only.
//
// Results: 0, 1 (a print problem: carda not found or print failed), -2.
#ifndef ZEL_ENGINE_QUERY_TCMP_H
#define ZEL_ENGINE_QUERY_TCMP_H

enum : int { TCMP_NAME_SIZE = 256 };

struct TcmpArgs {
  int kind;             // 16 system, 32 user
  const char* sys_dir;  // the collection folder of the system set
  const char* usr_dir;  // the folder of the user set
  const char* outline;  // outline file to load
  int new_set;
  int verbose;
  long base;              // handed to the outline loader
  int v3_names;           // version-3 naming (folders "systop"/"usrtop")
  int loader_option;      // 2: the outline loader's last flag
  const char* print;      // outline file to print
  const char* usr_print;  // outline file to print of the user set
  const char* carda;      // the carda to print alone
  // filled by the driver
  char sys_name[TCMP_NAME_SIZE];
  char usr_name[TCMP_NAME_SIZE];
  char tmp_name[TCMP_NAME_SIZE];
  char next_name[TCMP_NAME_SIZE];
};

struct _GsvRec;

int TCMP_startup(_GsvRec* gsv, TcmpArgs* args);
int TCMP_driver(_GsvRec* gsv, TcmpArgs* args);
int TCMP_shutdown(_GsvRec* gsv, TcmpArgs* args);

#endif  // ZEL_ENGINE_QUERY_TCMP_H
