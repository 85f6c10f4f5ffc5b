// Vos files: the buffered line reader and writer over a descriptor, and the
// unbuffered reads, writes and seeks beside them. See vos.h for the rules.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/base/files/sys.h"
#include "server/utility/vos.h"

namespace {

// Writes all n bytes (retrying short writes and interrupts). 0 / -1.
int WriteAll(_VosFile* f, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = IO_sys()->write(f->fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    if (f->pos >= 0) f->pos += w;
    p += w;
    n -= size_t(w);
  }
  return 0;
}

// Makes at least `need` unread bytes available in the read buffer unless
// the file ends first (unread bytes move to the front when more must come).
// Returns the bytes available, or VOS_READERR.
ptrdiff_t Ensure(_VosFile* f, size_t need) {
  size_t have = f->fill - f->rpos;
  if (have >= need) return ptrdiff_t(have);
  if (f->rpos > 0) {
    std::memmove(f->buf, f->buf + f->rpos, have);
    f->fill = have;
    f->rpos = 0;
  }
  while (f->fill < need) {
    ssize_t r = IO_sys()->read(f->fd, f->buf + f->fill, VOS_FILE_BUFSIZE - f->fill);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return VOS_READERR;
    if (r == 0) break;
    f->fill += size_t(r);
    if (f->pos >= 0) f->pos += r;
  }
  return ptrdiff_t(f->fill - f->rpos);
}

// Sets the record's direction on first use; VOS_BADARG when it was set the
// other way, VOS_NOMEM when the buffer cannot be had.
int Direction(_VosFile* f, unsigned mode) {
  if (f->mode != 0 && f->mode != mode) return VOS_BADARG;
  if (!f->buf) {
    f->buf = static_cast<char*>(std::malloc(VOS_FILE_BUFSIZE));
    if (!f->buf) return VOS_NOMEM;
    f->fill = f->rpos = 0;
  }
  f->mode = mode;
  return VOS_OK;
}

_VosFile* NewRecord(int fd, int64_t pos, bool stdio) {
  auto* f = static_cast<_VosFile*>(std::calloc(1, sizeof(_VosFile)));
  if (!f) return nullptr;
  f->fd = fd;
  f->pos = pos;
  f->stdio = stdio;
  return f;
}

}  // namespace

int VosFileExists(const char* path) {
  struct stat st;
  if (!path || IO_sys()->stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int VosFileStdio(_VosFile** out, int n) {
  if (!out) return VOS_BADARG;
  *out = nullptr;
  if (n < 0 || n > 2) return VOS_BADARG;
  *out = NewRecord(n, VOS_POS_UNSET, true);
  return *out ? VOS_OK : VOS_NOMEM;
}

int VosFileOpen(_VosFile** out, const char* path, int mode) {
  if (!out) return VOS_BADARG;
  *out = nullptr;
  int flags;
  switch (mode) {
    case VOS_OPEN_READ: flags = O_RDONLY; break;
    case VOS_OPEN_UPDATE: flags = O_RDWR | O_CREAT; break;
    case VOS_OPEN_TRUNCATE: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    default: return VOS_BADARG;
  }
  if (!path || !*path) return VOS_BADARG;
  int fd = IO_sys()->open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return VOS_OPENFAIL;
  *out = NewRecord(fd, 0, false);
  if (!*out) {
    IO_sys()->close(fd);
    return VOS_NOMEM;
  }
  return VOS_OK;
}

int VosFileFlush(_VosFile* f) {
  if (!f) return VOS_BADARG;
  if (f->mode != VOS_MODE_WRITING || f->fill == 0) return VOS_OK;
  int rc = WriteAll(f, f->buf, f->fill);
  f->fill = 0;
  return rc == 0 ? VOS_OK : VOS_WRITEERR;
}

int VosFileClose(_VosFile* f) {
  if (!f) return VOS_BADARG;
  int rc = VosFileFlush(f);
  if (!f->stdio) IO_sys()->close(f->fd);
  std::free(f->buf);
  std::free(f);
  return rc;
}

namespace {
// Moves to `offset` before a transfer when the known position differs.
int SeekFor(_VosFile* f, int64_t offset) {
  if (offset < 0 || f->pos < 0 || f->pos == offset) return 0;
  off_t at = IO_sys()->lseek(f->fd, off_t(offset), SEEK_SET);
  if (at != off_t(offset)) return -1;
  f->pos = offset;
  return 0;
}
}  // namespace

ssize_t VosFileRead(_VosFile* f, int64_t offset, size_t n, void* buffer) {
  if (!f || (!buffer && n > 0)) return -1;
  if (SeekFor(f, offset) != 0) return -1;
  ssize_t r;
  do r = IO_sys()->read(f->fd, buffer, n); while (r < 0 && errno == EINTR);
  if (r > 0 && f->pos >= 0) f->pos += r;
  return r;
}

ssize_t VosFileWrite(_VosFile* f, int64_t offset, size_t n, const void* buffer) {
  if (!f || (!buffer && n > 0)) return -1;
  if (SeekFor(f, offset) != 0) return -1;
  ssize_t w;
  do w = IO_sys()->write(f->fd, buffer, n); while (w < 0 && errno == EINTR);
  if (w > 0 && f->pos >= 0) f->pos += w;
  return w;
}

int64_t VosFileSize(_VosFile* f) {
  if (!f) return -1;
  off_t cur = IO_sys()->lseek(f->fd, 0, SEEK_CUR);
  if (cur < 0) return -1;
  off_t end = IO_sys()->lseek(f->fd, 0, SEEK_END);
  IO_sys()->lseek(f->fd, cur, SEEK_SET);
  return end;
}

int64_t VosFileTell(_VosFile* f) {
  if (!f) return -1;
  off_t at = IO_sys()->lseek(f->fd, 0, SEEK_CUR);
  f->pos = at < 0 ? VOS_POS_UNSET : at;
  return at;
}

int64_t VosFileSeek(_VosFile* f, int64_t offset, int whence) {
  if (!f) return -1;
  off_t at = IO_sys()->lseek(f->fd, off_t(offset), whence);
  f->pos = at < 0 ? VOS_POS_UNSET : at;
  return at;
}

int VosFileGets(_VosFile* f, char* buffer, ptrdiff_t n, size_t* length) {
  if (length) *length = 0;
  if (!f || !buffer || n < 1) return VOS_BADARG;
  if (int rc = Direction(f, VOS_MODE_READING); rc != VOS_OK) return rc;
  size_t len = 0;
  const size_t cap = size_t(n);
  int rc = VOS_OK;
  for (;;) {
    if (len == cap) {
      // Full: a line end right behind still belongs to this line, so that a
      // line of exactly n bytes does not come back as a piece and an empty
      // line.
      ptrdiff_t a = Ensure(f, 2);
      if (a < 0) return int(a);
      const char* p = f->buf + f->rpos;
      if (a >= 1 && p[0] == '\n') {
        f->rpos += 1;
        if (buffer[len - 1] == '\r') --len;
      } else if (a >= 2 && p[0] == '\r' && p[1] == '\n') {
        f->rpos += 2;
      } else if (a > 0) {
        rc = VOS_MORE;
      }
      break;
    }
    ptrdiff_t a = Ensure(f, 1);
    if (a < 0) return int(a);
    if (a == 0) {
      if (len == 0) rc = VOS_EOF;
      break;
    }
    const char* p = f->buf + f->rpos;
    size_t take = std::min(size_t(a), cap - len);
    const void* nl = std::memchr(p, '\n', take);
    if (nl) {
      size_t k = size_t(static_cast<const char*>(nl) - p);
      std::memcpy(buffer + len, p, k);
      len += k;
      f->rpos += k + 1;
      if (len > 0 && buffer[len - 1] == '\r') --len;
      break;
    }
    std::memcpy(buffer + len, p, take);
    len += take;
    f->rpos += take;
  }
  buffer[len] = '\0';
  if (length) *length = len;
  return rc;
}

int VosFilePuts(_VosFile* f, const char* text, ptrdiff_t n) {
  if (!f) return VOS_BADARG;
  if (int rc = Direction(f, VOS_MODE_WRITING); rc != VOS_OK) return rc;
  size_t len = !text ? 0 : n < 0 ? std::strlen(text) : size_t(n);
  if (f->fill + len + 2 > VOS_FILE_BUFSIZE && VosFileFlush(f) != VOS_OK)
    return VOS_WRITEERR;
  if (len + 2 > VOS_FILE_BUFSIZE) {
    // Too long for the buffer: the text goes straight out, its line feed
    // waits in the buffer.
    if (WriteAll(f, text, len) != 0) return VOS_WRITEERR;
    f->buf[f->fill++] = '\n';
    return VOS_OK;
  }
  if (len) std::memcpy(f->buf + f->fill, text, len);
  f->fill += len;
  f->buf[f->fill++] = '\n';
  return VOS_OK;
}

int VosFileBuildRelPath(const char* base, const char* current, const char* name,
                        char* out, size_t size) {
  (void)base;
  if (!name || !out || size == 0 || name[0] == ' ' || !*name) return VOS_BADARG;
  size_t nlen = std::strlen(name);
  if (name[0] == '/' || name[1] == '/') {
    if (nlen + 1 > size) return VOS_BADARG;
    std::memcpy(out, name, nlen + 1);
    return VOS_OK;
  }
  if (!current) return VOS_BADARG;
  // The folder: up to the last "/", the last character not counted.
  size_t clen = std::strlen(current);
  size_t dir = 0;
  bool found = false;
  for (size_t i = clen > 1 ? clen - 1 : 0; i-- > 0;) {
    if (current[i] == '/') {
      dir = i + 1;  // keeps the "/"
      found = true;
      break;
    }
  }
  if (!found) return VOS_BADARG;
  if (dir + nlen + 1 > size) return VOS_BADARG;
  std::memcpy(out, current, dir);
  std::memcpy(out + dir, name, nlen + 1);
  return VOS_OK;
}
