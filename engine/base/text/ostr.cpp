// Output channels and output streams (contract in ostr.h and msg.h).
//
// Channel output goes to the channel's redirection stream when one is set,
// else to the console (channel 1 standard output, 2 and 3 standard error),
// through the display map when one is set. A file stream writes through a
// plain file descriptor and tracks its position; a console stream buffers
// up to 256 bytes and writes them to channel 1 (to the console directly
// when channel 1 is redirected to that very stream).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/base/files/sys.h"
#include "engine/base/text/date.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"
#include "engine/base/kernel/utl.h"

namespace {

// Writes `len` bytes to a channel (1..3). 0 / -2.
int ChannelWrite(_GsvRec* gsv, const char* bytes, size_t len, int channel) {
  OSTR* s = gsv ? gsv->channels[channel - 1] : nullptr;
  if (s) return OSTR_putchars(gsv, s, bytes, len);
  return ConsoleDisplay(gsv, bytes, len, channel != 1);
}

// Writes a text to a channel: a redirected channel takes it as
// OSTR_puts does, so a text that ends a line ends a line of the stream
// (flushed, and stamped, as the stream's flags say).
int ChannelText(_GsvRec* gsv, const char* text, size_t len, int channel) {
  // The text must end with a NUL, since a redirected stream measures it again; `len` serves the
  // console path alone.
  OSTR* s = gsv ? gsv->channels[channel - 1] : nullptr;
  if (s) return OSTR_puts(gsv, s, text);
  return ConsoleDisplay(gsv, text, len, channel != 1);
}

// A write may take only part of the bytes, so the loop goes on with the rest. An interrupted call
// is retried, while a zero result counts as failure and cannot keep the loop spinning. After a
// failure `pos` still counts the bytes that did go out.
int FilePut(_GsvRec*, OSTR* s, const char* bytes, size_t len) {
  while (len > 0) {
    ssize_t n = IO_sys()->write(s->fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MSG_FAIL;
    s->pos += n;
    bytes += n;
    len -= size_t(n);
  }
  return 0;
}

// fsync gives EINVAL for a descriptor that cannot be synced, such as a pipe or terminal; that
// counts as success.
int FileFlush(_GsvRec*, OSTR* s) { return IO_sys()->fsync(s->fd) == 0 || errno == EINVAL ? 0 : MSG_FAIL; }

int FileDestroy(_GsvRec*, OSTR* s) {
  int rc = 0;
  if (s->fd >= 0 && IO_sys()->close(s->fd) != 0) rc = MSG_FAIL;
  // Cleared even when close fails, so the same number is not closed twice.
  s->fd = -1;
  return rc;
}

int ConsoleFlushTo(_GsvRec* gsv, OSTR* s) {
  if (s->fill == 0) return 0;
  size_t n = s->fill;
  // Emptied before the write, so a failed write drops these bytes instead of repeating them at the
  // next flush.
  s->fill = 0;
  // Going through the channel here would lead back to ConsolePut on this stream, and the bytes
  // would land in the buffer again.
  if (gsv && gsv->channels[0] == s) return ConsoleDisplay(gsv, s->buf, n, 0);
  return ChannelWrite(gsv, s->buf, n, 1);
}

int ConsolePut(_GsvRec* gsv, OSTR* s, const char* bytes, size_t len) {
  // Older bytes leave first, which keeps the order. With 200 bytes held, 100 more make 300 > 256:
  // the 200 are flushed and the 100 start the buffer afresh. Exactly 256 still fits and waits. A
  // piece longer than the buffer bypasses it after the flush.
  if (s->fill + len > sizeof s->buf && ConsoleFlushTo(gsv, s) != 0) return MSG_FAIL;
  if (len > sizeof s->buf) {
    if (gsv && gsv->channels[0] == s) return ConsoleDisplay(gsv, bytes, len, 0);
    return ChannelWrite(gsv, bytes, len, 1);
  }
  std::memcpy(s->buf + s->fill, bytes, len);
  s->fill += len;
  return 0;
}

int ConsoleDestroy(_GsvRec*, OSTR*) { return 0; }

OSTR* NewStream(_GsvRec* gsv) {
  void* mem = gsv && gsv->heap0 ? HEAP_alloc(gsv, gsv->heap0, sizeof(OSTR), -1) : nullptr;
  if (!mem) return nullptr;
  OSTR* s = new (mem) OSTR();
  // 0 is a valid descriptor, so "none open" has to be -1; the other fields start at zero.
  s->fd = -1;
  return s;
}

void FreeStream(_GsvRec* gsv, OSTR* s) { HEAP_free(gsv, gsv->heap0, s); }

}  // namespace

// ---------------------------------------------------------------------
// Channels.

int IO_fputs(_GsvRec* gsv, const char* text, int channel) {
  if (channel < 1 || channel > 3) {
    UTL_internal_error(gsv, -1, "invalid arg to display_string");
    return MSG_FAIL;
  }
  if (!text) return 0;
  size_t len = std::strlen(text);
  if (gsv && gsv->display_map) {
    // Mapping works on a copy, which holds 255 characters and the NUL; without a map the text is
    // passed on from here at full length.
    char mapped[256];
    if (len > 255) len = 255;
    for (size_t i = 0; i < len; ++i)
      mapped[i] = char(gsv->display_map[static_cast<unsigned char>(text[i])]);
    mapped[len] = 0;
    return ChannelText(gsv, mapped, len, channel);
  }
  return ChannelText(gsv, text, len, channel);
}

int IO_puts(_GsvRec* gsv, const char* text) {
  int rc = IO_fputs(gsv, text, 1);
  // The line end is sent even when the text failed or was null. On a redirected channel this lone
  // newline reaches OSTR_putline as an empty text, which ends the line there.
  return IO_fputs(gsv, "\n", 1) == 0 ? rc : MSG_FAIL;
}

int IO_fprintfa(_GsvRec* gsv, int channel, const char* fmt, const StrArg* args, int nargs) {
  char buf[256];
  if (STR_format(gsv, buf, sizeof buf, fmt, args, nargs) < 0) return MSG_FAIL;
  return IO_fputs(gsv, buf, channel);
}

int IO_stdio_redirect(_GsvRec* gsv, int channel, OSTR* stream) {
  if (channel < 1 || channel > 3) return MSG_FAIL;
  // Only the pointer changes: the former stream is neither flushed nor destroyed, and null gives
  // the channel back to the console.
  gsv->channels[channel - 1] = stream;
  return 0;
}

void IO_stdio_destroy(_GsvRec* gsv) {
  gsv->trace = 0;  // no heap trace lines while the streams go
  OSTR* done[3] = {};
  for (int i = 0; i < 3; ++i) {
    OSTR* s = gsv->channels[i];
    gsv->channels[i] = nullptr;
    if (!s || s == done[0] || s == done[1]) continue;
    done[i] = s;
    // A stream set on channels 2 and 3 ends once: OSTR_destroy empties both slots, so the turn of
    // channel 3 finds null.
    OSTR_destroy(gsv, s);
  }
}

// The map is kept by pointer and indexed by byte value, so it needs 256 entries and must live as
// long as it is set.
void IO_set_display_map(_GsvRec* gsv, const unsigned char* map) { gsv->display_map = map; }

// ---------------------------------------------------------------------
// Streams.

int OSTR_CON_create(_GsvRec* gsv, OSTR** out) {
  *out = nullptr;
  OSTR* s = NewStream(gsv);
  if (!s) return MSG_FAIL;
  s->kind = OSTR_KIND_CONSOLE;
  s->flags = OSTR_FLUSH;
  s->put = ConsolePut;
  s->flush = ConsoleFlushTo;
  s->destroy = ConsoleDestroy;
  *out = s;
  return 0;
}

int OSTR_FILE_create(_GsvRec* gsv, OSTR** out, const char* path, unsigned flags) {
  *out = nullptr;
  if (!path) return OSTR_CON_create(gsv, out);
  OSTR* s = NewStream(gsv);
  if (s) {
    s->kind = OSTR_KIND_FILE;
    s->flags = uint16_t(flags & (OSTR_FLUSH | OSTR_STAMP));
    // The first line is due a stamp as well.
    if (flags & OSTR_STAMP) s->flags |= OSTR_PENDING;
    s->put = FilePut;
    s->flush = FileFlush;
    s->destroy = FileDestroy;
    int oflags = O_WRONLY | O_CREAT | O_CLOEXEC | ((flags & OSTR_APPEND) ? O_APPEND : O_TRUNC);
    s->fd = IO_sys()->open(path, oflags, 0644);
    if (s->fd >= 0) {
      struct stat st;
      // Appending starts at the file's present size: for a 100-byte log OSTR_FILE_tell gives 100
      // before anything is written.
      s->pos = (flags & OSTR_APPEND) && IO_sys()->fstat(s->fd, &st) == 0 ? st.st_size : 0;
      *out = s;
      return 0;
    }
  }
  // Comes before the stream is freed, as that may change errno.
  MsgErrnoSave(gsv);
  if (s) FreeStream(gsv, s);
  MSG_message(gsv, MC_ERROR, MN_OSTR_OPEN, path);
  return MSG_FAIL;
}

int OSTR_putchars(_GsvRec* gsv, OSTR* s, const char* bytes, size_t len) {
  if (!s) return MSG_FAIL;
  if (s->flags & OSTR_PENDING) {
    // The stamp is written even when `len` is 0, so an empty line is stamped too.
    s->flags &= uint16_t(~OSTR_PENDING);
    char date[64], stamp[512];
    const char* now_text = gsv ? VDATE_asctime(gsv) : nullptr;
    if (!now_text) {  // the date package is not started
      std::time_t now = std::time(nullptr);
      struct tm tmv;
      localtime_r(&now, &tmv);
      std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tmv);
      now_text = date;
    }
    int n = STR_sprintf(gsv, stamp, int(sizeof stamp), "%s (%s): ", now_text,
                        gsv ? gsv->prog_name : "");
    if (n > 0 && s->put(gsv, s, stamp, size_t(n)) != 0) return MSG_FAIL;
  }
  return len ? s->put(gsv, s, bytes, len) : 0;
}

int OSTR_putline(_GsvRec* gsv, OSTR* s, const char* text) {
  if (!s) return MSG_FAIL;
  if (OSTR_putchars(gsv, s, text, text ? std::strlen(text) : 0) != 0) return MSG_FAIL;
  if (s->put(gsv, s, "\n", 1) != 0) return MSG_FAIL;
  if ((s->flags & OSTR_FLUSH) && OSTR_flush(gsv, s) != 0) return MSG_FAIL;
  // Only marks the stamp as due; its time is taken when the next line's first characters arrive.
  if (s->flags & OSTR_STAMP) s->flags |= OSTR_PENDING;
  return 0;
}

int OSTR_puts(_GsvRec* gsv, OSTR* s, const char* text) {
  if (!s) return MSG_FAIL;
  if (!text) return 0;
  size_t len = std::strlen(text);
  // The final newline is taken off because OSTR_putline adds it back. Newlines further in are
  // plain characters: "a\nb\n" gets one stamp and one flush.
  if (len > 0 && text[len - 1] == '\n') {
    char line[256];
    size_t n = len - 1 < 255 ? len - 1 : 255;
    std::memcpy(line, text, n);
    line[n] = 0;
    return OSTR_putline(gsv, s, line);
  }
  return OSTR_putchars(gsv, s, text, len);
}

int OSTR_printfa(_GsvRec* gsv, OSTR* s, const char* fmt, const StrArg* args, int nargs) {
  char buf[256];
  if (STR_format(gsv, buf, sizeof buf, fmt, args, nargs) < 0) return MSG_FAIL;
  return OSTR_puts(gsv, s, buf);
}

int OSTR_flush(_GsvRec* gsv, OSTR* s) {
  if (!s) return MSG_FAIL;
  return s->flush ? s->flush(gsv, s) : 0;
}

int OSTR_destroy(_GsvRec* gsv, OSTR* s) {
  if (!s) return 0;
  // Flushed while still on its channel, so that a console stream on channel 1 is recognised. A
  // failure here does not stop the closing, but is kept as the result.
  int rc = OSTR_flush(gsv, s);
  if (s->destroy && s->destroy(gsv, s) != 0) rc = MSG_FAIL;
  if (gsv) {
    for (int i = 0; i < 3; ++i)
      if (gsv->channels[i] == s) gsv->channels[i] = nullptr;
    FreeStream(gsv, s);
  }
  return rc;
}

int64_t OSTR_FILE_tell(_GsvRec*, OSTR* s) {
  if (!s || s->kind != OSTR_KIND_FILE) return MSG_FAIL;
  // Counted from this stream's own writes, stamps included; what others append to the file does
  // not show.
  return s->pos;
}
