// vdbfext.cpp - external fields: values served by a driver of kind
// "VDBFIELD" with the methods "SIZE", "READ", "WRITE" and "FILTER"
// (signatures in vdb.h), connected when the descriptor is read.
//
// Before each call the field's "driver-args" template is expanded into a
// text of at most 255 bytes: "$FIELDNAME" is the field's name, "$RECNO" the
// record number, and "$" followed by the name of another field the printed
// value of that field in the same record (empty for a negative record).
// Typed values travel as text: integers "%ld" / "%lu", DATE and XDATE in
// the form "${yyyy}${mm}${dd}${hh24}${mi}${ss}", FLOAT exported.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/text/date.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/text/str.h"
#include "engine/storage/vdbi.h"
#include "engine/storage/vfloat.h"

struct VdbDriverConn {
  Driver *drv = nullptr;
  VdbExtSizeFn size = nullptr;
  VdbExtReadFn read = nullptr;
  VdbExtWriteFn write = nullptr;
  VdbExtFilterFn filter = nullptr;
};

int vdbf_ext_connect(_GsvRec *gsv, VdbField *f) {
  static const char *const wanted[] = {"SIZE", "READ", "WRITE", "FILTER", nullptr};
  Driver *d = nullptr;
  if (DRVR_connect(gsv, f->drvspec.c_str(), "VDBFIELD", wanted, &d) < 0 || !d) return MSG_FAIL;
  VdbDriverConn *c = vdb_new<VdbDriverConn>(gsv);
  if (!c) {
    DRVR_disconnect(gsv, d);
    return MSG_FAIL;
  }
  c->drv = d;
  c->size = reinterpret_cast<VdbExtSizeFn>(d->nslots > 0 ? d->slots[0] : nullptr);
  c->read = reinterpret_cast<VdbExtReadFn>(d->nslots > 1 ? d->slots[1] : nullptr);
  c->write = reinterpret_cast<VdbExtWriteFn>(d->nslots > 2 ? d->slots[2] : nullptr);
  c->filter = reinterpret_cast<VdbExtFilterFn>(d->nslots > 3 ? d->slots[3] : nullptr);
  f->drv = c;
  return 0;
}

void vdbf_ext_disconnect(_GsvRec *gsv, VdbField *f) {
  if (!f->drv) return;
  DRVR_disconnect(gsv, f->drv->drv);
  vdb_delete(gsv, f->drv);
  f->drv = nullptr;
}

namespace {

bool namech(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Expands the argument template for record `rec` (bounded to 255 bytes).
std::string expand(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec) {
  std::string out;
  const std::string &t = f->drvargs;
  for (size_t i = 0; i < t.size() && out.size() < 255;) {
    if (t[i] != '$') {
      out += t[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < t.size() && namech(t[j])) j++;
    std::string name = t.substr(i + 1, j - i - 1);
    if (name.empty()) {
      out += t[i++];
      continue;
    }
    if (name == "FIELDNAME") {
      out += f->name;
    } else if (name == "RECNO") {
      out += std::to_string((long)rec);
    } else {
      int id = VDBN_id_quiet(gsv, db, name.c_str());
      if (id >= 0 && id != f->id && db->cls->fmap[id]->kind() != VDB_EXT) {
        char v[256] = {0};
        if (rec >= 0) VDBF_read_printed(gsv, db, id, (long)rec, v, sizeof v, 0);
        out += v;
      } else {
        out += t.substr(i, j - i);
      }
    }
    i = j;
  }
  if (out.size() > 255) out.resize(255);
  return out;
}

int no_method(_GsvRec *gsv, VDB *db, VdbField *f, const char *what) {
  return vdb_msg(gsv, 2, MN_VDBF_UNSUPPORTED, what, db->fname.c_str(), f->name.c_str(), f->kind());
}

int typed_width(const VdbField *f) { return f->vtype() == VDB_FLOAT ? 8 : 4; }

}  // namespace

long vdbf_ext_size(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec) {
  if (f->vtype() != VDB_TEXT) return typed_width(f);
  if (!f->drv || !f->drv->size) return no_method(gsv, db, f, "SIZE");
  long size = 0;
  std::string args = expand(gsv, db, f, rec);
  if (f->drv->size(f->drv->drv->appdata, args.c_str(), &size) < 0) return MSG_FAIL;
  return size;
}

int vdbf_ext_read(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, void *buf, long len) {
  if (!f->drv || !f->drv->read) return no_method(gsv, db, f, "READ");
  std::string args = expand(gsv, db, f, rec);
  if (f->vtype() == VDB_TEXT) {
    if (len <= 0) return 0;
    std::memset(buf, 0, (size_t)len);
    return f->drv->read(f->drv->drv->appdata, args.c_str(), (char *)buf, len) < 0 ? MSG_FAIL : 0;
  }
  char text[64] = {0};
  if (f->drv->read(f->drv->drv->appdata, args.c_str(), text, sizeof text - 1) < 0) return MSG_FAIL;
  uint8_t v[8];
  int w = 0;
  if (vdb_import_text(gsv, f->vtype(), text, v, &w) < 0) return MSG_FAIL;
  std::memcpy(buf, v, (size_t)std::min<long>(len, typed_width(f)));
  if (len > typed_width(f)) ((uint8_t *)buf)[typed_width(f)] = 0;
  return 0;
}

int vdbf_ext_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, const void *val, long len) {
  if (!f->drv || !f->drv->write) return no_method(gsv, db, f, "WRITE");
  std::string args = expand(gsv, db, f, rec);
  std::string text;
  // A typed value shorter than its width reads as zero-extended (never
  // past the caller's bytes).
  uint8_t b[8] = {0};
  if (f->vtype() != VDB_TEXT && val && len > 0) std::memcpy(b, val, (size_t)std::min<long>(len, typed_width(f)));
  char t[64] = {0};
  switch (f->vtype()) {
    case VDB_SIGNED:
      std::snprintf(t, sizeof t, "%ld", (long)(int32_t)VDBu_dtol(b, 4, VDB_SIGNED));
      break;
    case VDB_UNSIGNED:
      std::snprintf(t, sizeof t, "%lu", (unsigned long)(uint32_t)VDBu_dtol(b, 4, VDB_UNSIGNED));
      break;
    case VDB_DATE:
    case VDB_XDATE: {
      uint32_t d = (uint32_t)VDBu_dtol(b, 4, VDB_UNSIGNED);
      const char *fmt = "${yyyy}${mm}${dd}${hh24}${mi}${ss}";
      if (d) {
        if (f->vtype() == VDB_DATE) VDATE_export(gsv, fmt, d, t, sizeof t);
        else XDATE_export(gsv, fmt, d, t, sizeof t);
      }
      break;
    }
    case VDB_FLOAT: {
      VFLOAT fv;
      std::memcpy(fv.b, b, 8);
      VFLOAT_export(gsv, &fv, t, sizeof t);
      break;
    }
    default:
      text.assign((const char *)val, (size_t)std::max<long>(len, 0));
      return f->drv->write(f->drv->drv->appdata, args.c_str(), text.data(), (long)text.size()) < 0 ? MSG_FAIL : 0;
  }
  return f->drv->write(f->drv->drv->appdata, args.c_str(), t, (long)std::strlen(t)) < 0 ? MSG_FAIL : 0;
}

int vdbf_ext_rstream(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, void **out, int flags) {
  VdbState *st = vdb_state(gsv);
  if (!st->have_hooks || !st->hooks.buf_stream) return no_method(gsv, db, f, "read stream");
  std::string v(32752, '\0');
  int rc = VDBF_read_printed(gsv, db, f->id, (long)rec, v.data(), (int)v.size(), flags);
  if (rc < 0) return rc;
  return st->hooks.buf_stream(gsv, out, v.data(), (long)std::strlen(v.data()));
}
