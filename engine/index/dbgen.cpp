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
*/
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

int DBGEN_mkddd(_GsvRec* gsv, const char* style, const char* path, VDB** out) {
  *out = nullptr;
  if (DBGEN_check_name(gsv, style, path) < 0) return MSG_FAIL;
  char dir[IO_PATH_SIZE];
  if (IO_fname_getparent(gsv, path, dir) > 0 && !IO_isdir(gsv, dir) && IO_mkdir(gsv, dir) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DBGEN_MKDIR, path);
  char name[IO_PATH_SIZE], desc[IO_PATH_SIZE];
  STR_sprintf(gsv, name, IO_PATH_SIZE, "%s.%s", path, "ddd");
  STR_sprintf(gsv, desc, IO_PATH_SIZE, "%s", style);
  if (IO_add_extension(gsv, desc, "ddd", 1) < 0) return MSG_FAIL;
  return VDB_open_create(gsv, out, name, 0, VDB_OPEN_RW | VDB_OPEN_LOWCACHE, desc) < 0 ? MSG_FAIL
                                                                                       : 0;
}
