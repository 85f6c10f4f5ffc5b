// The file-system gateway "KorvelFileSystemGateway", the default gateway
// of every instance: a document key is a file path.
//
// One table, "Documents" (any case), with three text columns:
//   VgwPath (257)  the key itself
//   VgwDate (48)   the file's modification time "$yyyy $mm $dd $hh24 $mi
//                  $ss", or "" when it cannot be read
//   VgwFile (512)  the first 512 bytes of the file, or "" when it cannot
//                  be opened
// Updates write VgwFile (the file is truncated first, so a shorter value
// leaves exactly that value), refuse VgwPath and skip VgwDate. A stream
// hands out the file in text tokens (kind 258) of at most 512 bytes, from
// one buffer that every read reuses, then a read-out of 0 tokens.
//
// Keys are arbitrary paths: updates and deletes act on any file the
// process may write. Only regular files (or links to them) are documents:
// a FIFO would block the open until a writer came and a device such as
// /dev/zero never ends, so anything else reads as an empty head, does not
// exist, and refuses streams, updates and deletes. The driver keeps no
// session of its own and offers no find or browse.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/api/zelvgw.h"
#include "engine/api/zelvgwout.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/date.h"

namespace {

const int kColour = 13;
enum : int { kChunk = 512 };
const char kDateFormat[] = "$yyyy $mm $dd $hh24 $mi $ss";

enum FsysCol : int { COL_NONE = 0, COL_PATH = 1, COL_FILE = 2, COL_DATE = 3 };

VgwColumn g_path = {"VgwPath", 257, 0, VGW_COL_TEXT};
VgwColumn g_date = {"VgwDate", 48, 0, VGW_COL_TEXT};
VgwColumn g_file = {"VgwFile", kChunk, 0, VGW_COL_TEXT};
VgwColumn* const FsysColInfo[] = {&g_path, &g_date, &g_file};

struct FsysTable {
  _GsvRec* gsv;
  uint16_t ncols;
  VgwColumn* const* cols;
};

struct FsysStream {
  _GsvRec* gsv;
  uint32_t file;
  _VgwStreamReadOut out;
  _ZelToken token;
  char buf[kChunk];
};

int VgwFsysByName(const char* name) {
  if (!name) return COL_NONE;
  if (!strcasecmp(name, "VgwPath")) return COL_PATH;
  if (!strcasecmp(name, "VgwFile")) return COL_FILE;
  if (!strcasecmp(name, "VgwDate")) return COL_DATE;
  return COL_NONE;
}

template <class T>
T* Ptr(intptr_t v) {
  return reinterpret_cast<T*>(v);
}

// Reads up to `want` bytes from the open file into buf; the count or -1.
long ReadUpTo(_GsvRec* gsv, uint32_t file, char* buf, long want) {
  long got = 0;
  while (got < want) {
    long n = IO_read(gsv, file, buf + got, want - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// What the path names: 0 nothing (or it cannot be looked at), 1 a
// regular file, -1 anything else.
int FileKind(const char* path) {
  struct stat st;
  if (!path || IO_sys()->stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : -1;
}

char* FileHead(_GsvRec* gsv, const char* path) {
  if (FileKind(path) < 0) return VgwOutDup(gsv, "", 0);
  uint32_t f = IO_open(gsv, path, IO_MODE_READ | IO_MODE_QUIET);
  if (!f) return VgwOutDup(gsv, "", 0);
  char buf[kChunk];
  long len = IO_filelength(gsv, f);
  long got = -1;
  if (len >= 0 && IO_lseek(gsv, f, 0, 0) == 0)
    got = ReadUpTo(gsv, f, buf, std::min<long>(len, kChunk));
  IO_close(gsv, f);
  return VgwOutDup(gsv, buf, got > 0 ? size_t(got) : 0);
}

char* FileDate(_GsvRec* gsv, const char* path) {
  uint32_t date = 0;
  char buf[64] = "";
  if (IO_filevdate(gsv, path, &date) < 0 ||
      VDATE_export(gsv, kDateFormat, date, buf, sizeof buf) != 0)
    buf[0] = 0;
  return VgwOutDup(gsv, buf, strlen(buf));
}

char* Value(_GsvRec* gsv, int col, const char* key) {
  switch (col) {
    case COL_PATH:
      return VgwOutDup(gsv, key, strlen(key));
    case COL_FILE:
      return FileHead(gsv, key);
    case COL_DATE:
      return FileDate(gsv, key);
    default:
      return nullptr;
  }
}

// --- Methods ----------------------------------------------------------------

int VgwFsysTableNew(intptr_t, intptr_t, intptr_t table, intptr_t arg) {
  auto* t = Ptr<VgwTable>(table);
  auto* a = Ptr<const _VgwTableNewArg>(arg);
  _GsvRec* gsv = t->session->pkg->gsv;
  if (a && ((a->name && strcasecmp(a->name, "Documents") != 0) || (a->flags & 1))) return MSG_FAIL;
  auto* ft = static_cast<FsysTable*>(HEAP_alloc(gsv, gsv->heap0, sizeof(FsysTable), kColour));
  if (!ft) return MSG_FAIL;
  ft->gsv = gsv;
  ft->ncols = 3;
  ft->cols = FsysColInfo;
  t->handle = ft;
  return 0;
}

int VgwFsysTableFree(intptr_t, intptr_t table) {
  auto* ft = Ptr<FsysTable>(table);
  if (ft) HEAP_free(ft->gsv, ft->gsv->heap0, ft);
  return 0;
}

int VgwFsysTableGetInfo(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  return VgwOutTableInfo(Ptr<FsysTable>(table)->gsv, Ptr<const _VgwTableInfoArg>(arg),
                         Ptr<FsysTable>(table)->ncols, Ptr<FsysTable>(table)->cols, out);
}

int VgwFsysTableGetInfoFree(intptr_t, intptr_t table, intptr_t info) {
  return VgwOutFreeTableInfo(Ptr<FsysTable>(table)->gsv, info);
}

int VgwFsysTableRead(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  auto* ft = Ptr<FsysTable>(table);
  auto* a = Ptr<const _VgwReadArg>(arg);
  _GsvRec* gsv = ft->gsv;
  if (!a || !a->nkeys || !a->keys) return MSG_FAIL;
  int ncols = a->ncols & 0x3FFF;
  auto fill = [&](int row, char** v) {
    const char* key = a->keys[row] ? a->keys[row] : "";
    for (int c = 0; c < ncols; c++)
      if (!(v[c] = Value(gsv, VgwFsysByName(a->cols[c]), key))) return false;
    return true;
  };
  return VgwOutRead(gsv, a->nkeys, ncols, fill, out);
}

int VgwFsysTableReadFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeRead(Ptr<FsysTable>(table)->gsv, Ptr<_VgwReadOut>(out));
  return 0;
}

int VgwFsysTableExist(intptr_t, intptr_t table, intptr_t arg) {
  auto* ft = Ptr<FsysTable>(table);
  auto* a = Ptr<_VgwExistArg>(arg);
  for (int i = 0; i < a->nkeys; i++)
    a->flags[i] = FileKind(a->keys[i]) > 0 && IO_isfile(ft->gsv, a->keys[i]) ? 1 : 0;
  return 0;
}

// The document's new text goes into a temporary file beside it, made
// durable, given the old file's permissions and renamed over it, so that
// a process killed or a power loss during the write leaves the old text
// or the new one whole. A symbolic link keeps pointing at its file: the
// file it names is the one replaced (a second hard link of the file keeps
// the old text).
int WriteFile(_GsvRec* gsv, const char* path, const char* text) {
  int kind = FileKind(path);
  if (kind < 0) return MSG_FAIL;
  long n = long(strlen(text));
  std::string target = path;
  struct stat st;
  bool had = kind > 0 && IO_sys()->stat(path, &st) == 0;
  if (had) {
    char real[PATH_MAX];
    if (!realpath(path, real)) return MSG_FAIL;
    target = real;
  }
  const char* tmp = nullptr;
  uint32_t f = IO_gentmp_create(gsv, target.c_str(), &tmp);
  if (!f || !tmp) return MSG_FAIL;
  std::string tmp_name = tmp;
  bool ok = IO_write(gsv, f, text, n) == n;
  if (ok && had) ok = IO_sys()->fchmod(IO_handle_fd(f), st.st_mode & 07777) == 0;
  ok = ok && IO_sys()->fsync(IO_handle_fd(f)) == 0;
  ok = IO_close(gsv, f) >= 0 && ok;
  ok = ok && IO_rename(gsv, tmp_name.c_str(), target.c_str()) == 0;
  if (!ok) IO_delete(gsv, tmp_name.c_str(), 0);
  return ok ? 0 : MSG_FAIL;
}

int VgwFsysTableUpdate(intptr_t, intptr_t table, intptr_t arg) {
  auto* ft = Ptr<FsysTable>(table);
  auto* a = Ptr<const _VgwUpdateArg>(arg);
  for (int row = 0; row < a->nrows; row++) {
    for (int c = 0; c < a->ncols; c++) {
      int col = VgwFsysByName(a->cols[c]);
      if (col == COL_PATH) return MSG_FAIL;
      if (col != COL_FILE) continue;
      const char* v = a->values[size_t(row) * a->ncols + c];
      if (!a->keys[row] || WriteFile(ft->gsv, a->keys[row], v ? v : "") < 0) return MSG_FAIL;
    }
  }
  return 0;
}

int VgwFsysTableDelete(intptr_t, intptr_t table, intptr_t arg) {
  auto* ft = Ptr<FsysTable>(table);
  auto* a = Ptr<const _VgwDeleteArg>(arg);
  int rc = 0;
  for (int i = 0; i < a->nkeys; i++) {
    const char* key = a->keys[i];
    if (FileKind(key) <= 0 || IO_delete(ft->gsv, key, 0) < 0) rc = MSG_FAIL;
  }
  return rc;
}

int VgwFsysStreamNew(intptr_t, intptr_t, intptr_t stream, intptr_t arg) {
  auto* st = Ptr<VgwStream>(stream);
  auto* a = Ptr<const _VgwStreamNewArg>(arg);
  _GsvRec* gsv = st->session->pkg->gsv;
  if (!a || !a->key || FileKind(a->key) < 0) return MSG_FAIL;
  auto* fs = static_cast<FsysStream*>(HEAP_alloc(gsv, gsv->heap0, sizeof(FsysStream), kColour));
  if (!fs) return MSG_FAIL;
  fs->gsv = gsv;
  fs->file = IO_open(gsv, a->key, IO_MODE_READ);
  if (!fs->file) {
    HEAP_free(gsv, gsv->heap0, fs);
    return MSG_FAIL;
  }
  ZelRecInit(&fs->out);
  fs->out.stride = sizeof(_ZelToken);
  fs->out.tokens = &fs->token;
  fs->token.kind = VGW_TOKEN_TEXT;
  st->handle = fs;
  return 0;
}

int VgwFsysStreamRead(intptr_t, intptr_t stream, intptr_t out) {
  auto* fs = Ptr<FsysStream>(stream);
  long got = ReadUpTo(fs->gsv, fs->file, fs->buf, kChunk);
  if (got < 0) return MSG_FAIL;
  fs->token.w[0] = got;
  fs->token.w[1] = reinterpret_cast<intptr_t>(fs->buf);
  fs->out.count = got > 0 ? 1 : 0;
  *Ptr<_VgwStreamReadOut*>(out) = &fs->out;
  return 0;
}

int VgwFsysStreamFree(intptr_t, intptr_t stream) {
  auto* fs = Ptr<FsysStream>(stream);
  if (!fs) return 0;
  _GsvRec* gsv = fs->gsv;
  int rc = IO_close(gsv, fs->file) < 0 ? MSG_FAIL : 0;
  HEAP_free(gsv, gsv->heap0, fs);
  return rc;
}

#define ZEL_M(name, fn) \
  { name, reinterpret_cast<void*>(fn) }
const DriverAttr kFsysAttrs[] = {{kVgwKind, nullptr},
                                 ZEL_M("TableNew", VgwFsysTableNew),
                                 ZEL_M("TableFree", VgwFsysTableFree),
                                 ZEL_M("TableGetInfo", VgwFsysTableGetInfo),
                                 ZEL_M("TableGetInfoFree", VgwFsysTableGetInfoFree),
                                 ZEL_M("TableRead", VgwFsysTableRead),
                                 ZEL_M("TableReadFree", VgwFsysTableReadFree),
                                 ZEL_M("TableExist", VgwFsysTableExist),
                                 ZEL_M("TableUpdate", VgwFsysTableUpdate),
                                 ZEL_M("TableDelete", VgwFsysTableDelete),
                                 ZEL_M("StreamNew", VgwFsysStreamNew),
                                 ZEL_M("StreamRead", VgwFsysStreamRead),
                                 ZEL_M("StreamFree", VgwFsysStreamFree),
                                 {nullptr, nullptr}};
#undef ZEL_M

}  // namespace

const DriverRegistryEntry VgwFsysDriver = {kVgwFsysName, kFsysAttrs};
