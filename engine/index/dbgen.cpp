/*
** Databases of a new partition: the name checks and the document
** database ("ddd") made from the style's descriptor.
**
** A partition path names the partition's directory and root name
** ("<dir>/<root>", no extension); its databases are "<dir>/<root>.ddd" and
** "<dir>/<root>.did".  Roots are at most 8 characters (the partition
** numbers "%8.8ld"), never the style's own root (its databases would
** overwrite the style's descriptors), and a path may not climb out of the
** collection with a leading "..".
**
** The document database records its descriptor's path relative to its
** own directory (databases find a relative template from where they lie),
** so a partition made through a relative style path still opens from
** any working directory: "coll/style/style.ddd" seen from
** "coll/parts/00000001.ddd" is stored as "../style/style.ddd".
*/
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/dbgen.h"
#include "engine/storage/vdb.h"

namespace {
const size_t kRootMax = 8;
}  // namespace

int DBGEN_check_name(_GsvRec* gsv, const char* style, const char* path) {
  if (strncmp(path, "..", 2) == 0) return MSG_message(gsv, MC_ERROR, MN_DBGEN_DOTDOT, path);
  const char* fname = IO_getfname(gsv, path);
  if (strchr(fname, '.')) return MSG_message(gsv, MC_ERROR, MN_DBGEN_EXTENSION, path);
  std::string sroot = style ? IO_getroot(gsv, style) : "";
  if (!sroot.empty() && STR_stricmp(gsv, sroot.c_str(), fname) == 0)
    return MSG_message(gsv, MC_ERROR, MN_DBGEN_STYLE_NAME, path);
  if (strlen(fname) > kRootMax) return MSG_message(gsv, MC_ERROR, MN_DBGEN_NAME_LONG, path);
  return 0;
}

int DBGEN_fixup(_GsvRec* gsv, const char* desc, const char* db, char* out, int size) {
  std::string rel;
  if (IO_is_abs(desc)) {
    rel = desc;
  } else if (IO_is_abs(db)) {
    // A relative descriptor beside an absolute database: both paths must
    // be seen from one place, so the descriptor becomes absolute.
    char cwd[IO_PATH_SIZE];
    if (!getcwd(cwd, sizeof cwd)) return MSG_message(gsv, MC_ERROR, MN_PERROR, "getcwd"), MSG_FAIL;
    rel = std::string(cwd) + "/" + desc;
  } else {
    // Drop the directories both begin with (never a file name).
    const char* d = desc;
    const char* b = db;
    for (;;) {
      const char* ds = strchr(d, '/');
      const char* bs = strchr(b, '/');
      if (!ds || !bs || ds - d != bs - b || strncmp(d, b, size_t(ds - d)) != 0) break;
      d = ds + 1;
      b = bs + 1;
    }
    for (const char* s = strchr(b, '/'); s; s = strchr(s + 1, '/')) rel += "../";
    rel += d;
  }
  if (rel.size() + 1 > size_t(size))
    return MSG_message(gsv, MC_ERROR, MN_IO_NAME_LONG, int(rel.size()), size - 1, desc), MSG_FAIL;
  memcpy(out, rel.c_str(), rel.size() + 1);
  return 0;
}

int DBGEN_mkddd(_GsvRec* gsv, const char* style, const char* path, VDB** out) {
  *out = nullptr;
  if (DBGEN_check_name(gsv, style, path) < 0) return MSG_FAIL;
  char dir[IO_PATH_SIZE];
  if (IO_fname_getparent(gsv, path, dir) > 0 && !IO_isdir(gsv, dir) && IO_mkdir(gsv, dir) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DBGEN_MKDIR, path);
  char name[IO_PATH_SIZE], given[IO_PATH_SIZE], desc[IO_PATH_SIZE];
  STR_sprintf(gsv, name, IO_PATH_SIZE, "%s.%s", path, "ddd");
  STR_sprintf(gsv, given, IO_PATH_SIZE, "%s", style);
  if (IO_add_extension(gsv, given, "ddd", 1) < 0 ||
      DBGEN_fixup(gsv, given, name, desc, IO_PATH_SIZE) < 0)
    return MSG_FAIL;
  return VDB_open_create(gsv, out, name, 0, VDB_OPEN_RW | VDB_OPEN_LOWCACHE, desc) < 0 ? MSG_FAIL
                                                                                       : 0;
}
