// The composite stream: one document assembled from the parts of a
// composition (fields, literals, command output, zone markers), each
// possibly through a filter and an import character map.
//
// Per part, in order: open it (nothing to read: next part; zone markers
// give their 341 at once); a paragraph break (301) when its position asks
// for a line; 341 start when it names a zone of its own; its position
// (320) and format (321) records; then its text: a buffer read at open
// time as one 258 chunk, or the items of its source stream. Text is mapped
// through the part's map and, unless a filter reads the part, control
// characters other than TAB and LF become blanks. At a source's end a zone
// that the next part does not continue is closed (341 end).
//
// While a source's items go out unchanged (it is filtered and has no map),
// the source is the stream's pass-through (dstr.h), so a reader takes them
// from it directly.
//
// Command parts: field references in the command are replaced by the
// field's text quoted for the shell, so document text never becomes a
// command of its own; the output goes to a fresh temporary file, read and
// deleted with the stream.
#include <cstring>
#include <new>
#include <string>

#include "engine/base/config/comp.h"
#include "engine/base/config/syscmd.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/structs/arr.h"
#include "engine/index/dstr.h"
#include "engine/index/flt.h"

namespace {

enum Step : int { kOpen, kPara, kZone, kPos, kFmt, kText, kItems, kCloseZone, kNext };

struct DstrComp final : Dstr {
  CompPart* parts = nullptr;
  bool owns = false;
  DstrCompAccess acc{};
  CompPart* cur = nullptr;
  int step = kOpen;
  Dstr* src = nullptr;
  bool has_text = false;
  bool filtered = false;
  const char* zone = nullptr;   // the open zone
  const char* named = nullptr;  // the zone the current part stands in
  DstrChunk chunk{};
  DstrZone ztok{};
  char text[DSTR_BLOCK + 1];
  int textlen = 0;
};

void clean(const CompPart* p, bool filtered, char* t, long n) {
  const unsigned char* map = p->charmap;
  if (!map && filtered) return;  // nothing to change
  for (long i = 0; i < n; ++i) {
    unsigned char c = map ? map[uint8_t(t[i])] : uint8_t(t[i]);
    if (!filtered && c < 32 && c != '\t' && c != '\n') c = ' ';
    t[i] = char(c);
  }
}

int part_error(_GsvRec* gsv, DstrComp* d, const char* what) {
  return MSG_message(gsv, MC_ERROR, MN_DSTR_PART, what ? what : "",
                     d->acc.list ? "document list" : "composition"),
         MSG_FAIL;
}

// Field references of a command: the field's display name (file-name
// fields) or printable text.
int cmd_field(_GsvRec* gsv, void* arg, const char* name, char* out, int room) {
  auto* d = static_cast<DstrComp*>(arg);
  if (!d->acc.ftype) return -1;
  int type = d->acc.ftype(gsv, d->acc.list, d->acc.entry, name);
  if (type == 0) return -1;
  int n = type == 4 && d->acc.dspfname
              ? d->acc.dspfname(gsv, d->acc.list, d->acc.entry, name, out, room)
          : d->acc.rdprn ? d->acc.rdprn(gsv, d->acc.list, d->acc.entry, name, out, room)
                         : -1;
  if (n < 0) return -1;
  return int(std::strlen(out));
}

int open_command(_GsvRec* gsv, DstrComp* d, CompPart* p, bool filter) {
  char cmd[1024];
  int rc = UTL_SYSCALL_construct_shell(gsv, p->text ? p->text : "", cmd, sizeof cmd, nullptr,
                                       nullptr, cmd_field, d);
  const char* tmp = IO_gentmp(gsv);
  if (rc < 0 || !tmp) return part_error(gsv, d, p->text);
  std::string out = tmp;
  std::string line = cmd;
  line += " > ";
  char quoted[IO_PATH_SIZE * 4 + 3] = "";
  if (SYSCALL_shell_quote(out.c_str(), quoted, sizeof quoted) != 0)
    return part_error(gsv, d, p->text);
  line += quoted;
  UTL_system(gsv, line.c_str(), 0);
  if (!IO_fileexists(gsv, out.c_str()))
    return MSG_message(gsv, MC_ERROR, MN_DSTR_CMDOUT, p->text), MSG_FAIL;
  return DSTR_FILE_create(gsv, &d->src, out.c_str(), filter ? DSTR_BLOCKS : DSTR_LINES, -1, -1);
}

// Opens the current part. 0 (source or text ready), 1 nothing to read,
// -2 failure.
int open_part(_GsvRec* gsv, DstrComp* d) {
  CompPart* p = d->cur;
  bool filter = p->filter && *p->filter;
  d->has_text = false;
  d->filtered = filter;
  d->textlen = 0;
  int ftype = 0;
  if (p->kind == COMP_FIELD) {
    ftype = d->acc.ftype ? d->acc.ftype(gsv, d->acc.list, d->acc.entry, p->text) : 0;
    if (ftype == 0) return part_error(gsv, d, p->text);
  }
  Dstr* flt = nullptr;
  if (filter && DSTR_FLT_create(gsv, &flt, p->filter) != 0) return part_error(gsv, d, p->filter);
  bool wants_name = flt && (DSTR_FLT_flags(gsv, flt) & FLT_WANTS_FNAME) && ftype == 4;
  int rc = 0;
  switch (p->kind) {
    case COMP_FIELD:
      if (wants_name) {
        char name[257] = "";
        if (d->acc.rdprn) d->acc.rdprn(gsv, d->acc.list, d->acc.entry, p->text, name, sizeof name);
        if (std::strcmp(name, kZelFNameVgwStream) != 0) {
          rc = DSTR_BUF_create(gsv, &flt->input, name, DSTR_BUF_COPY);
        } else {
          TokQueue* q = nullptr;
          rc = TokQueueCreate(gsv, &q, nullptr);
          if (rc == 0)
            rc = DSTR_fname_vgw_create(gsv, &flt->input, d->acc.list, d->acc.entry, p->text, q);
          Dstr* push = nullptr;
          if (rc == 0)
            rc = DstrTokenPushCreate(gsv, &push, q);
          else if (q)
            TokQueueDestroy(q);
          if (rc == 0) {
            push->input = flt;
            flt = push;
          }
        }
        if (rc == 0)
          d->src = flt;
        else
          DSTR_destroy(gsv, flt);
        return rc == 0 ? 0 : MSG_FAIL;
      }
      if (!flt && ftype != 4) {
        int n = d->acc.rdprn
                    ? d->acc.rdprn(gsv, d->acc.list, d->acc.entry, p->text, d->text, DSTR_BLOCK + 1)
                    : 0;
        if (n < 0) return MSG_FAIL;
        d->textlen = int(std::strlen(d->text));
        d->has_text = d->textlen > 0;
        return d->has_text ? 0 : 1;
      }
      rc = d->acc.stream ? d->acc.stream(gsv, d->acc.list, d->acc.entry, p->text,
                                         flt ? DSTR_BLOCKS : DSTR_LINES, &d->src)
                         : MSG_FAIL;
      break;
    case COMP_CONSTANT:
      if (!flt) {
        const char* t = p->text ? p->text : "";
        d->textlen = int(std::min<size_t>(std::strlen(t), DSTR_BLOCK));
        std::memcpy(d->text, t, d->textlen);
        d->text[d->textlen] = 0;
        d->has_text = d->textlen > 0;
        return d->has_text ? 0 : 1;
      }
      rc = DSTR_BUF_create(gsv, &d->src, p->text ? p->text : "", DSTR_BUF_NUL);
      break;
    case COMP_SYSTEM:
      rc = open_command(gsv, d, p, flt != nullptr);
      break;
    case COMP_FILE:
      MSG_message(gsv, MC_ERROR, MN_DSTR_FILEPART, p->text ? p->text : "");
      rc = MSG_FAIL;
      break;
    default:
      return 1;
  }
  if (rc != 0) {
    DSTR_destroy(gsv, flt);
    return MSG_FAIL;
  }
  if (flt) {
    flt->input = d->src;
    d->src = flt;
  }
  return 0;
}

bool next_continues(const CompPart* p) { return p && p->zone_continues; }

int comp_getc(_GsvRec* gsv, Dstr* s) {
  auto* d = static_cast<DstrComp*>(s);
  for (;;) {
    CompPart* p = d->cur;
    if (!p) return DSTR_EOF;
    switch (d->step) {
      case kOpen: {
        if (p->kind == COMP_ZONE_BEGIN || p->kind == COMP_ZONE_END) {
          d->ztok = {p->text ? p->text : "",
                     p->kind == COMP_ZONE_END ? intptr_t(DSTR_ZONE_END) : intptr_t(0)};
          d->value = &d->ztok;
          d->step = kNext;
          return DSTR_TOK_ZONE;
        }
        // a continuing part stands in the zone of the part before it,
        // also when that one had nothing to read and never opened it
        if (!p->zone_continues) d->named = p->zone;
        int rc = open_part(gsv, d);
        if (rc < 0) return DSTR_ERR;
        // nothing to read: an open zone still ends unless the next part
        // continues it
        d->step = rc == 1 ? kCloseZone : kPara;
        continue;
      }
      case kPara:
        d->step = kZone;
        if (p->pos.set && (p->pos.row || p->pos.drow)) {
          d->value = const_cast<char*>("");
          return DSTR_TOK_PARA;
        }
        continue;
      case kZone:
        d->step = kPos;
        if (d->named && !d->zone) {
          d->zone = d->named;
          d->ztok = {d->zone, 0};
          d->value = &d->ztok;
          return DSTR_TOK_ZONE;
        }
        continue;
      case kPos:
        d->step = kFmt;
        if (p->pos.set) {
          d->value = &p->pos;
          return DSTR_TOK_POS;
        }
        continue;
      case kFmt:
        d->step = kText;
        if (p->fmt.set) {
          d->value = &p->fmt;
          return DSTR_TOK_FORMAT;
        }
        continue;
      case kText:
        d->step = kItems;
        // A filtered source without a map is handed out unchanged.
        if (d->src && !p->charmap && d->filtered) d->through = d->src;
        if (d->has_text) {
          clean(p, d->filtered, d->text, d->textlen);
          d->chunk = {d->textlen, d->text};
          d->value = &d->chunk;
          return DSTR_TOK_CHUNK;
        }
        continue;
      case kItems: {
        if (!d->src) {
          d->step = kCloseZone;
          continue;
        }
        int c = DSTR_getc_through(gsv, d, d->src);
        if (c == DSTR_EOF) {
          DSTR_destroy(gsv, d->src);
          d->src = d->through = nullptr;
          d->step = kCloseZone;
          continue;
        }
        // an error, or a code below it that no stream gives (an outside
        // filter's or gateway's): never a byte
        if (c < DSTR_EOF) return DSTR_ERR;
        if (c <= 255) {
          unsigned char b = p->charmap ? p->charmap[c] : uint8_t(c);
          if (!d->filtered && b < 32 && b != '\t' && b != '\n') b = ' ';
          return b;
        }
        d->value = d->src->value;
        if (!p->charmap && d->filtered) return c;  // clean changes nothing
        long n = 0;
        bool plain_field = c == DSTR_TOK_FIELD && static_cast<DstrField*>(d->value)->len == 0;
        if (c == DSTR_TOK_LINE || c == DSTR_TOK_CHUNK || c == DSTR_TOK_WORD ||
            c == DSTR_TOK_PUNCT || c == DSTR_TOK_WORDREC || c == DSTR_TOK_HLHIT || plain_field) {
          char* t = const_cast<char*>(DSTR_token_text(d, c, &n));
          if (t && c != DSTR_TOK_HLHIT) clean(p, d->filtered, t, n);
        }
        return c;
      }
      case kCloseZone:
        d->step = kNext;
        if (d->zone && !next_continues(p->next)) {
          d->ztok = {d->zone, DSTR_ZONE_END};
          d->zone = nullptr;
          d->value = &d->ztok;
          return DSTR_TOK_ZONE;
        }
        continue;
      case kNext:
        d->cur = p->next;
        d->step = kOpen;
        continue;
    }
  }
}

int comp_init(_GsvRec* gsv, Dstr* s, const DstrDocRef*) {
  auto* d = static_cast<DstrComp*>(s);
  DSTR_destroy(gsv, d->src);
  d->src = d->through = nullptr;
  d->through_end = 0;
  d->cur = d->parts;
  d->step = kOpen;
  d->zone = d->named = nullptr;
  return 0;
}

int comp_destroy(_GsvRec* gsv, Dstr* s) {
  auto* d = static_cast<DstrComp*>(s);
  DSTR_destroy(gsv, d->src);
  int rc = DSTR_destroy_input(gsv, d);
  if (d->owns) COMP_parse_free(gsv, &d->parts);
  delete d;
  return rc;
}

}  // namespace

int DstrCompCreate(_GsvRec*, Dstr** out, CompPart* parts, int owns, const DstrCompAccess* access) {
  *out = nullptr;
  auto* d = new (std::nothrow) DstrComp;
  if (!d) return MSG_FAIL;
  d->kind = DSTR_COMP;
  d->getc = comp_getc;
  d->init = comp_init;
  d->destroy = comp_destroy;
  d->parts = parts;
  d->cur = parts;
  d->owns = owns != 0;
  if (access) d->acc = *access;
  *out = d;
  return 0;
}
