// The stream package: DSTR_read, and the storage layer's read-stream hooks
// (container, buffer and composite streams) installed per kernel record
// when the package starts.
#include <cstring>

#include "engine/base/config/comp.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/index/dstr.h"
#include "engine/storage/vdb.h"

long DSTR_read(_GsvRec* gsv, Dstr* s, void* buf, long len) {
  auto* out = static_cast<char*>(buf);
  long n = 0;
  while (n < len) {
    if (s->rd_left > 0) {
      long k = s->rd_left < len - n ? s->rd_left : len - n;
      std::memcpy(out + n, s->rd_text, k);
      s->rd_text += k;
      s->rd_left -= k;
      n += k;
      continue;
    }
    const uint8_t* run = nullptr;
    int r = DSTR_bulk(gsv, s, &run);
    if (r > 0) {
      s->rd_text = reinterpret_cast<const char*>(run);
      s->rd_left = r;
      continue;
    }
    int c = DSTR_getc(gsv, s);
    if (c == DSTR_EOF) break;
    // an error, or a code below it (never a byte)
    if (c < DSTR_EOF) return n ? n : long(DSTR_ERR);
    if (c <= 255) {
      out[n++] = char(c);
      continue;
    }
    long tl = 0;
    const char* t = nullptr;
    if (c == DSTR_TOK_LINE || c == DSTR_TOK_CHUNK || c == DSTR_TOK_WORD)
      t = DSTR_token_text(s, c, &tl);
    if (t) {
      s->rd_text = t;
      s->rd_left = tl;
    }
    if (c == DSTR_TOK_LINE) {
      // the line's text, then its LF
      static const char kLf[] = "\n";
      while (s->rd_left > 0 && n < len) {
        out[n++] = *s->rd_text++;
        --s->rd_left;
      }
      if (s->rd_left > 0) break;  // the caller reads the rest next time
      if (n < len) {
        out[n++] = '\n';
      } else {
        s->rd_text = kLf;
        s->rd_left = 1;
      }
    }
  }
  return n;
}

namespace {

int hook_vct(_GsvRec* gsv, void** out, uint32_t h, long off, long len, int owns) {
  Dstr* s = nullptr;
  int rc = DSTR_VCT_create(gsv, &s, h, DSTR_RAW, off, len, owns ? DSTR_OWN_CLOSE : 0);
  *out = s;
  return rc;
}

int hook_buf(_GsvRec* gsv, void** out, const void* bytes, long len) {
  char* copy = new (std::nothrow) char[len + 1];
  *out = nullptr;
  if (!copy) return MSG_FAIL;
  std::memcpy(copy, bytes, len);
  copy[len] = 0;
  Dstr* s = nullptr;
  int rc = DSTR_BUF_create_owned(gsv, &s, copy, len);
  if (rc != 0) {
    delete[] copy;
    return rc;
  }
  *out = s;
  return 0;
}

long hook_read(_GsvRec* gsv, void* stream, void* buf, long len) {
  return DSTR_read(gsv, static_cast<Dstr*>(stream), buf, len);
}

// A compound field's parts read the other fields of the same record: its
// type, its dispatch file name, its printed value and its stream.
int comp_fid(_GsvRec* gsv, void* db, const char* field) {
  return field ? VDBN_id_quiet(gsv, static_cast<VDB*>(db), field) : -1;
}
int comp_ftype(_GsvRec* gsv, void* db, long rec, const char* field) {
  int fid = comp_fid(gsv, db, field);
  return fid < 0 ? 0 : VDBF_type(gsv, static_cast<VDB*>(db), fid);
}
int comp_dspfname(_GsvRec* gsv, void* db, long rec, const char* field, char* buf, int size) {
  int fid = comp_fid(gsv, db, field);
  return fid < 0 ? MSG_FAIL : VDBF_dispatch_fname(gsv, static_cast<VDB*>(db), fid, rec, buf, size);
}
int comp_rdprn(_GsvRec* gsv, void* db, long rec, const char* field, char* buf, int size) {
  int fid = comp_fid(gsv, db, field);
  if (size > 0) buf[0] = 0;
  if (fid < 0 || VDBF_read_printed(gsv, static_cast<VDB*>(db), fid, rec, buf, size, 0) < 0)
    return MSG_FAIL;
  return (int)std::strlen(buf);
}
int comp_stream(_GsvRec* gsv, void* db, long rec, const char* field, int mode, Dstr** out) {
  int fid = comp_fid(gsv, db, field);
  void* s = nullptr;
  *out = nullptr;
  if (fid < 0 || VDBF_read_stream(gsv, static_cast<VDB*>(db), fid, &s, rec, mode) < 0)
    return MSG_FAIL;
  *out = static_cast<Dstr*>(s);
  return 0;
}

int hook_comp(_GsvRec* gsv, void** out, VDB* db, long rec, CompPart* parts) {
  DstrCompAccess acc{db, rec, comp_ftype, comp_dspfname, comp_rdprn, comp_stream};
  Dstr* s = nullptr;
  int rc = DstrCompCreate(gsv, &s, parts, 0, &acc);
  *out = s;
  return rc;
}

int DstrPkgStart(_GsvRec* gsv, const UtlInitOptions*) {
  DSTR_install_vdb_hooks(gsv);
  return 0;
}

}  // namespace

void DSTR_install_vdb_hooks(_GsvRec* gsv) {
  VdbStreamHooks hooks{};
  hooks.vct_stream = hook_vct;
  hooks.buf_stream = hook_buf;
  hooks.comp_stream = hook_comp;
  hooks.read = hook_read;
  VDB_set_stream_hooks(gsv, &hooks);
}

void DSTR_register_package() { UTL_register_package(UTL_PKG_UPPER, "dstr", DstrPkgStart, nullptr); }
