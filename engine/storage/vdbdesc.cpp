// vdbdesc.cpp - database descriptors: the schema of the descriptor
// language, reading a descriptor into a class record, and the validation
// and mapping that add the hidden columns and number the fields.
//
// A class is built in three steps:
//   1. parse: tables and their declared fields in descriptor order;
//   2. validate: per table, per field (hidden columns included, as they are
//      appended): the dictionary table "$$f" first in packed classes, the
//      hidden columns "%s_OF", "%s_SZ", "%s_FN", "%s_RN", "%s_IX" appended
//      to the field's table (or an existing compatible field of that name
//      used), write-once "%s_MI"/"%s_MX"; fixed-width offsets are the
//      running sum of widths, so a record is the declared fixed-width fields
//      in order followed by the hidden columns;
//   3. map: field ids in table order, hidden columns and references
//      resolved to ids.
// Table and data-file names "$$$", "$$f" and "$$v" are the database's own
// members, and a data file never shares a table's file: both are refused.
#include <cstring>
#include <string>

#include "engine/base/config/cdb.h"
#include "engine/base/config/comp.h"
#include "engine/base/files/io.h"
#include "engine/base/text/str.h"
#include "engine/storage/vdbi.h"

namespace {

// Reads a database descriptor into a VdbClass that owns its tables and fields. CDB_readparse
// matches the text against the kSchema rows and yields a keyword tree; the ids below link those
// rows to the code that looks values up in the tree. vdb_parse_desc drives the work: class
// settings, dictionary, read_fields for each table and check_file_names while the tree lives, then
// validate and map on the class alone. Between those two, the h_ pointers of a field carry its
// helper columns, which map turns into ids. Once the class exists, a negative rc stops the run and
// frees it.
enum {
  K_DESCRIPTOR = 1, K_INSTANCE_OF = 2, K_COLLECTION = 3, K_ENCRYPT = 4, K_TABLE = 10,
  K_CONSTANT = 20, K_FIXWIDTH = 21, K_VARWIDTH = 22, K_DISPATCH = 23, K_COMPOUND = 24,
  K_INDIRECT = 25, K_AUTOVAL = 26, K_WORM = 27, K_EXTERNAL = 28, K_PACKED = 30,
  K_PRIORITY = 31, K_NUMREC = 32, K_MAXREC = 33, K_MAXSIZE = 34, K_OFFSET = 35,
  K_INDEXED = 36, K_CASE = 37, K_HEXDATA = 40, K_NOFAST = 41, K_NOCACHE = 42,
  K_MINMAX = 43, K_DRVSPEC = 44, K_DRVARGS = 45, K_READACC = 100, K_WRITEACC = 101,
  K_NAME = 102, K_PARASIZE = 103,
};

const CdbEnumName kBool[] = {{0, "NO"}, {0, "FALSE"}, {0, "0"}, {1, "YES"}, {1, "TRUE"}, {1, "1"}, {0, nullptr}};
const CdbEnumName kPrio[] = {{0, "NONE"}, {1, "LOW"}, {2, "MEDIUM"}, {3, "HIGH"}, {0, nullptr}};
// The values sit in the high nibble, so a storage kind can be OR-ed in: SIGNED-INTEGER with
// fixwidth gives 16 | 2 = 18.
const CdbEnumName kVtype[] = {{VDB_TEXT, "TEXT"},   {VDB_SIGNED, "SIGNED-INTEGER"}, {VDB_UNSIGNED, "UNSIGNED-INTEGER"},
                              {VDB_DATE, "DATE"},   {VDB_FLOAT, "FLOAT"},           {VDB_XDATE, "XDATE"},
                              {0, nullptr}};
const CdbEnumName kAuto[] = {{0, "DBNAME"}, {1, "DBPATH"}, {2, "SIRENAME"}, {3, "SIREPATH"},
                             {4, "DBROOT"}, {5, "SIREROOT"}, {0, nullptr}};

const CdbValueDesc vStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc vInt[] = {{CDBT_INT, 0, nullptr}};
const CdbValueDesc vBool[] = {{CDBT_ENUM, (intptr_t)kBool, nullptr}};
const CdbValueDesc vPrio[] = {{CDBT_ENUM, (intptr_t)kPrio, nullptr}};
const CdbValueDesc vStrStr[] = {{CDBT_STR, 0, nullptr}, {CDBT_STR, 0, nullptr}};
const CdbValueDesc vConst[] = {{CDBT_STR, 0, nullptr}, {CDBT_ENUM, (intptr_t)kVtype, nullptr}, {CDBT_STR, 0, nullptr}};
// The order here fixes the argument numbers used by read_fields: 1 is the name, 2 the width, 3 the
// value type.
const CdbValueDesc vFix[] = {{CDBT_STR, 0, nullptr}, {CDBT_INT, 0, nullptr}, {CDBT_ENUM, (intptr_t)kVtype, nullptr}};
const CdbValueDesc vNameType[] = {{CDBT_STR, 0, nullptr}, {CDBT_ENUM, (intptr_t)kVtype, nullptr}};
const CdbValueDesc vAuto[] = {{CDBT_STR, 0, nullptr}, {CDBT_ENUM, (intptr_t)kAuto, nullptr}};

// In each row mn and mx are equal and match the number of entries in vals, so a new argument means
// changing both the row and its value list.
#define ROW(var, name, id, mn, mx, vals, kids, flags) \
  const CdbSchemaKeyword var = {name, id, mn, mx, vals, kids, flags, -1}

ROW(rPacked, "packed", K_PACKED, 1, 1, vBool, nullptr, 0);
ROW(rPrio, "priority", K_PRIORITY, 1, 1, vPrio, nullptr, 0);
ROW(rNumrec, "num-records", K_NUMREC, 1, 1, vInt, nullptr, 0);
ROW(rMaxrec, "max-records", K_MAXREC, 1, 1, vInt, nullptr, 0);
ROW(rMaxsize, "max-file-size", K_MAXSIZE, 1, 1, vInt, nullptr, 0);
ROW(rOffset, "offset", K_OFFSET, 1, 1, vInt, nullptr, 0);
ROW(rIndexed, "indexed", K_INDEXED, 1, 1, vBool, nullptr, 0);
ROW(rCase, "case-sensitive", K_CASE, 1, 1, vBool, nullptr, 0);
ROW(rHex, "_hexdata", K_HEXDATA, 1, 1, vBool, nullptr, 0);
ROW(rNofast, "_nofast", K_NOFAST, 1, 1, vBool, nullptr, 0);
ROW(rNocache, "_nocache", K_NOCACHE, 1, 1, vBool, nullptr, 0);
ROW(rMinmax, "minmax", K_MINMAX, 1, 1, vBool, nullptr, 0);
// The field flags may also be written as modifiers of the field's line
// ("    varwidth: NAME dat" then "      /indexed = yes"), the form the
// engine's own generated descriptors use.
ROW(rIndexedM, "/indexed", K_INDEXED, 1, 1, vBool, nullptr, 0);
// Shares its id with the plain spelling, so flag() finds either form without knowing which one was
// written.
ROW(rCaseM, "/case-sensitive", K_CASE, 1, 1, vBool, nullptr, 0);
ROW(rHexM, "/_hexdata", K_HEXDATA, 1, 1, vBool, nullptr, 0);
ROW(rNofastM, "/_nofast", K_NOFAST, 1, 1, vBool, nullptr, 0);
ROW(rNocacheM, "/_nocache", K_NOCACHE, 1, 1, vBool, nullptr, 0);
ROW(rMinmaxM, "/minmax", K_MINMAX, 1, 1, vBool, nullptr, 0);
ROW(rDrvspec, "driver-spec", K_DRVSPEC, 1, 1, vStr, nullptr, 0);
ROW(rDrvargs, "driver-args", K_DRVARGS, 1, 1, vStr, nullptr, 0);
ROW(rRead, "READ-ACCESS", K_READACC, 1, 1, vStr, nullptr, 0);
ROW(rWrite, "WRITE-ACCESS", K_WRITEACC, 1, 1, vStr, nullptr, 0);
ROW(rName, "NAME", K_NAME, 1, 1, vStr, nullptr, 0);
ROW(rPara, "PARA-SIZE", K_PARASIZE, 1, 1, vInt, nullptr, 0);

const CdbSchemaKeyword* const kBasic[] = {&rHex, &rNocache, &rHexM, &rNocacheM, nullptr};
const CdbSchemaKeyword* const kFixKids[] = {&rIndexed, &rCase,     &rMinmax, &rHex,
                                            &rNocache, &rIndexedM, &rCaseM,  &rMinmaxM,
                                            &rHexM,    &rNocacheM, nullptr};
// Of the field lists, this is the one that accepts packed, max-file-size and _nofast; read_fields
// looks up the first two under varwidth alone.
const CdbSchemaKeyword* const kVwdKids[] = {
    &rPacked,  &rPrio, &rMaxsize,  &rOffset, &rIndexed, &rCase, &rMinmax,  &rHex,      &rNofast,
    &rNocache, &rPara, &rIndexedM, &rCaseM,  &rMinmaxM, &rHexM, &rNofastM, &rNocacheM, nullptr};
const CdbSchemaKeyword* const kDspKids[] = {&rPrio, &rOffset, &rHex,      &rNocache,
                                            &rPara, &rHexM,   &rNocacheM, nullptr};
const CdbSchemaKeyword* const kExtKids[] = {&rDrvspec, &rDrvargs,  &rHex,  &rNocache,
                                            &rHexM,    &rNocacheM, nullptr};

ROW(rConst, "constant", K_CONSTANT, 3, 3, vConst, kBasic, CDBF_REPEAT);
ROW(rFix, "fixwidth", K_FIXWIDTH, 3, 3, vFix, kFixKids, CDBF_REPEAT);
ROW(rVwd, "varwidth", K_VARWIDTH, 2, 2, vStrStr, kVwdKids, CDBF_REPEAT);
ROW(rDsp, "dispatch", K_DISPATCH, 1, 1, vStr, kDspKids, CDBF_REPEAT);
ROW(rInd, "indirect", K_INDIRECT, 2, 2, vStrStr, kFixKids, CDBF_REPEAT);
ROW(rAut, "autoval", K_AUTOVAL, 2, 2, vAuto, kBasic, CDBF_REPEAT);
ROW(rWorm, "worm", K_WORM, 2, 2, vNameType, kBasic, CDBF_REPEAT);
ROW(rExt, "external", K_EXTERNAL, 2, 2, vNameType, kExtKids, CDBF_REPEAT);

// "_compound": the name, then the keywords of a composition description.
ROW(rCmpHex, nullptr, 0, 0, 0, nullptr, kBasic, 0);
// Together with rCmpHex this nameless row joins two child lists, the basic flags and the
// composition schema, under one "_compound" keyword.
ROW(rCmpBody, nullptr, 0, 0, 0, nullptr, COMP_body_schema, 0);
const CdbSchemaKeyword *const kCmpKids[] = {&rCmpHex, &rCmpBody, nullptr};
ROW(rCmp, "_compound", K_COMPOUND, 1, 1, vStr, kCmpKids, CDBF_REPEAT);

const CdbSchemaKeyword *const kTableKids[] = {&rConst, &rFix,    &rVwd,    &rDsp,     &rCmp,     &rInd,
                                              &rAut,   &rWorm,   &rExt,    &rPacked,  &rPrio,    &rNumrec,
                                              &rMaxrec, &rMaxsize, &rOffset, &rDrvspec, &rDrvargs, &rRead,
                                              &rWrite, nullptr};
ROW(rTable, "data-table", K_TABLE, 1, 1, vStr, kTableKids, CDBF_REPEAT);
ROW(rInstOf, "instance-of", K_INSTANCE_OF, 1, 1, vStr, nullptr, 0);
ROW(rColl, "collection", K_COLLECTION, 1, 1, vBool, nullptr, 0);
ROW(rEncrypt, "_encrypt", K_ENCRYPT, 1, 1, vBool, nullptr, 0);
const CdbSchemaKeyword *const kDescKids[] = {&rInstOf, &rColl,    &rEncrypt, &rTable, &rPacked, &rPrio, &rDrvspec,
                                             &rDrvargs, &rRead,   &rWrite,   &rName,  nullptr};
ROW(rDesc, "descriptor", K_DESCRIPTOR, 0, 0, nullptr, kDescKids, CDBF_REQUIRED);
const CdbSchemaKeyword *const kSchema[] = {&rDesc, nullptr};

// Shared by the steps after parsing. It owns nothing: vdb_parse_desc keeps the class and frees it
// on failure, and path serves the messages.
struct Ctx {
  _GsvRec *gsv;
  VdbClass *cls;
  const char *path;
};

// Looks at direct children only and returns the last match, so with "indexed = no" followed by
// "/indexed = yes" the field is indexed. Returns null when the keyword is absent.
CdbKw *child(_GsvRec *gsv, CdbKw *node, int id) {
  CdbKw *found = nullptr;
  for (CdbKw *c = node->child; c; c = c->next)
    if ((c->flags & CDBKW_PARSED) && c->id == id) found = c;
  return found;
}
long ival(_GsvRec *gsv, CdbKw *kw, int i = 1) { return (long)CDB_get_argval(gsv, kw, i); }
// A missing argument becomes an empty string, so callers can test empty() and need no null check.
std::string sval(_GsvRec *gsv, CdbKw *kw, int i = 1) {
  const char *s = CDB_get_argval_raw(gsv, kw, i);
  return s ? s : "";
}
// The default applies only when the keyword is absent. It differs by keyword: packed defaults to
// true, indexed to false.
bool flag(_GsvRec *gsv, CdbKw *node, int id, bool deflt) {
  CdbKw *c = child(gsv, node, id);
  return c ? ival(gsv, c) != 0 : deflt;
}

// The name must leave room for a NUL in the four bytes, hence 1 to 3 characters. Clearing all four
// first supplies that NUL and gives short names fixed padding.
int set_fname(_GsvRec *gsv, char out[4], const std::string &name) {
  if (name.empty() || name.size() > 3) return vdb_msg(gsv, 2, MN_VDB_NAME_LONG, name.c_str());
  std::memset(out, 0, 4);
  std::memcpy(out, name.data(), name.size());
  return 0;
}

// Searches every table of the class, not just the current one, so a field name stands for one
// field in the whole class. The first match in table order is returned.
VdbField *find_field(VdbClass *cls, const std::string &name, _GsvRec *gsv) {
  for (VdbTable *t : cls->tables)
    for (VdbField *f : t->flist)
      if (STR_stricmp(gsv, f->name.c_str(), name.c_str()) == 0) return f;
  return nullptr;
}

// Member names a database keeps for itself: the instance header, the
// dictionary table and the dictionary's data file.
bool reserved_fname(const std::string &name) { return name == "$$$" || name == "$$f" || name == "$$v"; }

// Refuses data-file names that would make two things share one container
// (tables named like a reserved member are refused as they are read): a
// varwidth data file named like a reserved member, or like a table (its values would be appended over the table's
// records, and the records counted from the values). The message names the
// descriptor line. Run once every table is read, before the tree goes.
int check_file_names(Ctx &cx, CdbKw *root) {
  _GsvRec *gsv = cx.gsv;
  for (CdbKw *t = root->child; t; t = t->next) {
    if (!(t->flags & CDBKW_PARSED) || t->id != K_TABLE) continue;
    for (CdbKw *c = t->child; c; c = c->next) {
      if (!(c->flags & CDBKW_PARSED) || c->id != K_VARWIDTH) continue;
      std::string dname = sval(gsv, c, 2);
      if (reserved_fname(dname)) return vdb_msg(gsv, 2, MN_VDB_RESERVED_NAME, cx.path, c->line, dname.c_str());
      // The tables are all read by now, so a clash is found even when the table is declared after
      // the field. A varwidth field in table "abc" with data file "abc" is refused as well.
      for (VdbTable *o : cx.cls->tables)
        if (dname == o->file.name)
          return vdb_msg(gsv, 2, MN_VDB_DATA_IS_TABLE, cx.path, c->line, dname.c_str(), sval(gsv, c).c_str());
    }
  }
  return 0;
}

// The nearest setting wins: field, then table, then descriptor. A keyword present on the field is
// final even when its text is empty; there is no fall back to the table then.
std::string extern_setting(_GsvRec *gsv, CdbKw *field, int id, const std::string &table, const std::string &desc) {
  CdbKw *c = child(gsv, field, id);
  if (c) return sval(gsv, c);
  return !table.empty() ? table : desc;
}

int read_fields(Ctx &cx, CdbKw *tnode, VdbTable *t) {
  _GsvRec *gsv = cx.gsv;
  for (CdbKw *c = tnode->child; c; c = c->next) {
    // Relies on the field kinds having adjacent ids, 20 to 28. Table settings such as packed (30)
    // fall outside and are skipped; a new field kind must stay inside the range and get a case
    // below.
    if (!(c->flags & CDBKW_PARSED) || c->id < K_CONSTANT || c->id > K_EXTERNAL) continue;
    std::string name = sval(gsv, c);
    // Must run before the new field joins flist, or the field would match itself. In a packed
    // class the dictionary's two names are already taken here.
    if (find_field(cx.cls, name, gsv)) return vdb_msg(gsv, 2, MN_VDB_DUP_FIELD, name.c_str());
    VdbField *f = vdb_new<VdbField>(gsv);
    if (!f) return MSG_FAIL;
    // The table owns the field from here on, so the early returns below need no cleanup:
    // vdb_class_free reaches it through flist.
    t->flist.push_back(f);
    f->name = name;
    f->table = t->num;
    if (flag(gsv, c, K_INDEXED, false)) f->flags |= VDBF_F_INDEXED;
    if (flag(gsv, c, K_CASE, false)) f->flags |= VDBF_F_CASE;
    if (flag(gsv, c, K_HEXDATA, false)) f->flags |= VDBF_F_HEXDATA;
    if (flag(gsv, c, K_NOCACHE, false)) f->flags |= VDBF_F_NOCACHE;
    if (flag(gsv, c, K_MINMAX, false)) {
      // The minimum and maximum are write-once values, which are kept in the dictionary, and only
      // packed classes get one.
      if (!(cx.cls->flags & VDBC_PACKED)) return vdb_msg(gsv, 2, MN_VDB_MINMAX_UNPACKED, name.c_str());
      f->flags |= VDBF_F_MINMAX;
    }
    if (CdbKw *p = child(gsv, c, K_PARASIZE)) f->parasize = (int)ival(gsv, p);
    switch (c->id) {
      case K_CONSTANT: {
        int vt = (int)ival(gsv, c, 2);
        f->type = (uint8_t)(vt | VDB_CNT);
        std::string text = sval(gsv, c, 3);
        // A text of 65534 characters plus its NUL just fits the limit of 65535. One character more
        // is refused, and the message reports 65536.
        if (vt == VDB_TEXT) {
          // The text and its NUL are the field's width, kept in 16 bits.
          if (text.size() >= size_t(VDB_FIELD_WIDTH_MAX))
            return vdb_msg(gsv, 2, MN_VDB_BAD_WIDTH, cx.path, name.c_str(), int(text.size() + 1));
          f->cvalue.assign(text.begin(), text.end());
          f->cvalue.push_back(0);
        } else {
          uint8_t v[8];
          int w = 0;
          if (vdb_import_text(gsv, vt, text.c_str(), v, &w) < 0) {
            if (vt == VDB_DATE || vt == VDB_XDATE) return vdb_msg(gsv, 2, MN_VDB_BAD_CONST_DATE, name.c_str(), text.c_str());
            return vdb_msg(gsv, 2, MN_VDBF_BAD_FLOAT, text.c_str(), name.c_str());
          }
          f->cvalue.assign(v, v + w);
        }
        // This width describes the constant's value only. validate() gives offsets to VDB_FIX
        // fields alone, so a constant adds no bytes to the record.
        f->width = (int)f->cvalue.size();
        break;
      }
      case K_FIXWIDTH: {
        // A field record keeps its width in 16 bits: a wider field cannot be
        // described, and would make every record that wide.
        long w = ival(gsv, c, 2);
        // The range is tested while w is still a long, before it is narrowed to int. Widths that
        // depend on the value type are checked later, in validate().
        if (w < 1 || w > VDB_FIELD_WIDTH_MAX)
          return vdb_msg(gsv, 2, MN_VDB_BAD_WIDTH, cx.path, name.c_str(), (int)w);
        f->width = (int)w;
        f->type = (uint8_t)(ival(gsv, c, 3) | VDB_FIX);
        break;
      }
      case K_VARWIDTH: {
        f->type = VDB_TEXT | VDB_VWD;
        if (set_fname(gsv, f->file.name, sval(gsv, c, 2)) < 0) return MSG_FAIL;
        if (CdbKw *k = child(gsv, c, K_OFFSET)) f->file.offset = ival(gsv, k);
        if (CdbKw *k = child(gsv, c, K_MAXSIZE)) f->file.maxsize = ival(gsv, k);
        // The default comes from the descriptor, not from the table: a table's own priority does
        // not reach its varwidth fields.
        f->file.prio = cx.cls->prio;
        if (CdbKw *k = child(gsv, c, K_PRIORITY)) f->file.prio = (int)ival(gsv, k);
        // In an unpacked class this is false whatever the field says. In a packed class the file
        // is packed unless the field says no.
        f->file.packed = (cx.cls->flags & VDBC_PACKED) && flag(gsv, c, K_PACKED, true);
        f->nofast = flag(gsv, c, K_NOFAST, false);
        if (f->nofast) f->flags |= VDBF_F_NOFAST;
        break;
      }
      case K_DISPATCH:
        f->type = VDB_TEXT | VDB_DSP;
        if (CdbKw *k = child(gsv, c, K_OFFSET)) f->file.offset = ival(gsv, k);
        f->file.prio = cx.cls->prio;
        if (CdbKw *k = child(gsv, c, K_PRIORITY)) f->file.prio = (int)ival(gsv, k);
        f->file.packed = false;
        break;
      case K_COMPOUND:
        f->type = VDB_TEXT | VDB_CMP;
        if (COMP_parse_kw(gsv, c, &f->comp, cx.path) < 0) return MSG_FAIL;
        break;
      case K_INDIRECT:
        f->type = VDB_TEXT | VDB_IND;
        // The name is only stored here, since the field it refers to may stand in a later table.
        // map() resolves it and replaces the provisional text type and width.
        f->ref_name = sval(gsv, c, 2);
        break;
      case K_AUTOVAL:
        f->type = VDB_TEXT | VDB_AUT;
        f->autoval = (int)ival(gsv, c, 2);
        break;
      case K_WORM:
        if (!(cx.cls->flags & VDBC_PACKED)) return vdb_msg(gsv, 2, MN_VDB_WORM_UNPACKED, name.c_str());
        f->type = (uint8_t)(ival(gsv, c, 2) | VDB_WRM);
        // validate() insists on four bytes for integers and dates of this kind, so this width and
        // the check there must change together.
        f->width = f->vtype() == VDB_FLOAT ? 8 : 4;
        break;
      case K_EXTERNAL: {
        f->type = (uint8_t)(ival(gsv, c, 2) | VDB_EXT);
        f->width = f->vtype() == VDB_FLOAT ? 8 : 4;
        // Falls back on t->drvspec and cls->drvspec, so both must be filled in before read_fields
        // runs.
        f->drvspec = extern_setting(gsv, c, K_DRVSPEC, t->drvspec, cx.cls->drvspec);
        if (f->drvspec.empty()) return vdb_msg(gsv, 2, MN_VDB_NO_DRIVER, "driver-spec", name.c_str());
        f->drvargs = extern_setting(gsv, c, K_DRVARGS, t->drvargs, cx.cls->drvargs);
        if (f->drvargs.empty()) return vdb_msg(gsv, 2, MN_VDB_NO_DRIVER, "driver-args", name.c_str());
        break;
      }
    }
    if (f->vtype() == VDB_TEXT && f->kind() != VDB_FIX && f->kind() != VDB_CNT) f->width = f->width ? f->width : 0;
  }
  return 0;
}

// ---------------------------------------------------------- validation

bool int_vtype(int vt) { return vt == VDB_SIGNED || vt == VDB_UNSIGNED; }

// Returns the helper column called name: an existing compatible field, or a new one appended to t.
// On failure it returns null with rc set, and callers pass rc on. An existing field keeps its own
// type, width and table, and is not marked hidden.
VdbField *hidden(Ctx &cx, VdbTable *t, const std::string &name, uint8_t type, int width, int &rc) {
  VdbField *e = find_field(cx.cls, name, cx.gsv);
  if (e) {
    bool ok;
    int vt = type & 0xF0;
    if ((type & 15) == VDB_WRM) ok = e->vtype() == vt;
    else if (int_vtype(vt)) ok = int_vtype(e->vtype()) && e->kind() == VDB_FIX;
    else {
      int k = e->kind();
      // The kinds accepted by number are constant, fixwidth, varwidth, autoval and worm.
      ok = e->vtype() == VDB_TEXT && (k == 1 || k == 2 || k == 3 || k == 8 || k == 9);
    }
    if (!ok) {
      rc = vdb_msg(cx.gsv, 2, MN_VDB_COLUMN_CLASH, cx.path, name.c_str());
      return nullptr;
    }
    return e;
  }
  VdbField *f = vdb_new<VdbField>(cx.gsv);
  if (!f) {
    rc = MSG_FAIL;
    return nullptr;
  }
  f->name = name;
  f->type = type;
  f->width = width;
  f->table = t->num;
  f->hidden = true;
  t->flist.push_back(f);
  return f;
}

int validate(Ctx &cx) {
  _GsvRec *gsv = cx.gsv;
  VdbClass *cls = cx.cls;
  for (VdbTable *t : cls->tables) {
    if (t->flist.empty()) return vdb_msg(gsv, 2, MN_VDB_EMPTY_TABLE, t->file.name);
    size_t declared = t->flist.size();
    // Counted before helper columns are appended, so the placement rule below looks at the
    // declared fields alone.
    for (size_t i = 0; i < declared; i++) {
      VdbField *f = t->flist[i];
      if (!(f->flags & VDBF_F_INDEXED)) continue;
      if (f->kind() == VDB_IND) continue;  // its index lives on its "RN" column
      // An indexed field must be the last declared one, either alone or after a single indirect
      // field. The whole type byte can be compared because map() has not yet given the indirect
      // field its target's value type.
      bool ok = i + 1 == declared && (declared == 1 || (declared == 2 && t->flist[0]->type == (VDB_TEXT | VDB_IND)));
      if (!ok) return vdb_msg(gsv, 2, MN_VDB_INDEX_PLACE, cx.path, f->name.c_str());
    }
    int rc = 0;
    // hidden() appends to this same list, so the loop goes by index and reads the size again each
    // turn. New columns are thus visited too and receive their offsets.
    for (size_t i = 0; i < t->flist.size(); i++) {
      VdbField *f = t->flist[i];
      int k = f->kind();
      if (k == VDB_IND) {
        f->h_rn = hidden(cx, t, f->name + "_RN", VDB_UNSIGNED | VDB_FIX, 3, rc);
        if (!f->h_rn) return rc;
        // The flags move to the number column, which then gets the helpers when the loop reaches
        // it. An indexed indirect field "A" leads to "A_RN" and then "A_RN_IX". Clearing the flags
        // on "A" keeps it from being indexed itself.
        f->h_rn->flags |= f->flags & (VDBF_F_INDEXED | VDBF_F_MINMAX);
        f->flags &= (uint8_t) ~(VDBF_F_INDEXED | VDBF_F_MINMAX);
      }
      if ((f->flags & VDBF_F_INDEXED) && k != VDB_IND) {
        f->h_ix = hidden(cx, t, f->name + "_IX", VDB_UNSIGNED | VDB_FIX, 3, rc);
        if (!f->h_ix) return rc;
      }
      if ((f->flags & VDBF_F_MINMAX) && k != VDB_IND) {
        // Integers and dates use four bytes even when the field is narrower, as the write-once
        // check below demands: a 2-byte unsigned field gets 4-byte "_MI" and "_MX" values. Text
        // keeps the field's own width.
        int w = f->vtype() == VDB_FLOAT ? 8 : (f->vtype() == VDB_TEXT ? f->width : 4);
        f->h_mi = hidden(cx, t, f->name + "_MI", (uint8_t)(f->vtype() | VDB_WRM), w, rc);
        if (!f->h_mi) return rc;
        f->h_mx = hidden(cx, t, f->name + "_MX", (uint8_t)(f->vtype() | VDB_WRM), w, rc);
        if (!f->h_mx) return rc;
      }
      if (k == VDB_FIX) {
        int w = f->width, vt = f->vtype();
        // A record must fit a container: the running width never exceeds
        // the container limit (and never overflows).
        bool bad = w < 1 || (int_vtype(vt) && w > 4) || ((vt == VDB_DATE || vt == VDB_XDATE) && w != 4) ||
                   (vt == VDB_FLOAT && w != 8) || (int64_t)t->width + w > VDB_CONTAINER_LIMIT;
        if (bad) return vdb_msg(gsv, 2, MN_VDB_BAD_WIDTH, cx.path, f->name.c_str(), w);
        // The offset is the width so far. Fixed fields of 4 and 10 bytes lie at 0 and 4 and make a
        // width of 14; the "_OF" and "_SZ" of a varwidth field then lie at 14 and 18, for a record
        // of 20 bytes.
        f->offset = t->width;
        t->width += w;
      } else if (k == VDB_VWD) {
        f->h_of = hidden(cx, t, f->name + "_OF", VDB_UNSIGNED | VDB_FIX, 4, rc);
        if (!f->h_of) return rc;
        // Two bytes limit an entry to 65535, the value of VDBu_sz_max(2). Dispatch fields below
        // use four bytes for the size instead.
        f->h_sz = hidden(cx, t, f->name + "_SZ", VDB_UNSIGNED | VDB_FIX, 2, rc);
        if (!f->h_sz) return rc;
      } else if (k == VDB_DSP) {
        f->h_of = hidden(cx, t, f->name + "_OF", VDB_UNSIGNED | VDB_FIX, 4, rc);
        if (!f->h_of) return rc;
        f->h_sz = hidden(cx, t, f->name + "_SZ", VDB_UNSIGNED | VDB_FIX, 4, rc);
        if (!f->h_sz) return rc;
        // In a collection, a field named "ZelVgwKey" in any table supplies the file name, and no
        // "_FN" column is added. Otherwise a 16-byte text column holds it. The chosen field is
        // marked with fname either way.
        VdbField *key = (cls->flags & VDBC_COLLECTION) ? find_field(cls, "ZelVgwKey", gsv) : nullptr;
        f->h_fn = key ? key : hidden(cx, t, f->name + "_FN", VDB_TEXT | VDB_FIX, 16, rc);
        if (!f->h_fn) return rc;
        f->h_fn->fname = true;
      } else if (k == VDB_WRM || k == VDB_EXT || k == VDB_CNT) {
        int w = f->width, vt = f->vtype();
        if (k != VDB_CNT && (int_vtype(vt) || vt == VDB_DATE || vt == VDB_XDATE) && w != 4)
          return vdb_msg(gsv, 2, MN_VDB_BAD_WIDTH, cx.path, f->name.c_str(), w);
      }
    }
    // Only fixed-width columns add width, so a table made of nothing but constants ends here.
    if (t->width <= 0) return vdb_msg(gsv, 2, MN_VDB_ZERO_WIDTH, cx.path, t->file.name);
  }
  return 0;
}

int map(Ctx &cx) {
  _GsvRec *gsv = cx.gsv;
  VdbClass *cls = cx.cls;
  int nt = 0, nv = 0;
  for (VdbTable *t : cls->tables) {
    t->num = nt++;
    for (VdbField *f : t->flist) {
      f->table = t->num;
      // The id is the field's index in fmap and runs on across tables. Every id must be set before
      // the second loop, because a helper or a reference may come later in the order.
      f->id = (int)cls->fmap.size();
      cls->fmap.push_back(f);
      if (f->kind() == VDB_VWD) f->vwd = nv++;
    }
  }
  cls->nvwd = nv;
  if (cls->flags & VDBC_PACKED) {
    // The dictionary's fields must have ids 0 and 1, which holds as long as add_dictionary runs
    // before the first declared table is added.
    if (cls->fmap.size() < 2 || cls->fmap[0]->name != "_DDFLAG" || cls->fmap[1]->name != "_DDVALUE")
      return vdb_msg(gsv, 2, MN_VDB_DICT_PLACE, cx.path);
    cls->flags |= VDBC_DICT;
  }
  for (VdbField *f : cls->fmap) {
    if (f->h_of) f->of_id = f->h_of->id;
    if (f->h_sz) f->sz_id = f->h_sz->id;
    if (f->h_fn) f->fn_id = f->h_fn->id;
    if (f->h_rn) f->rn_id = f->h_rn->id;
    if (f->h_ix) f->ix_id = f->h_ix->id;
    if (f->h_mi) f->mi_id = f->h_mi->id;
    if (f->h_mx) f->mx_id = f->h_mx->id;
    // Marks the table that holds the field, whether it has an index or a stored minimum and
    // maximum.
    if (f->ix_id >= 0 || f->mi_id >= 0) cls->tables[(size_t)f->table]->keyed = true;
    if (f->kind() == VDB_IND) {
      VdbField *r = find_field(cls, f->ref_name, gsv);
      if (!r) return vdb_msg(gsv, 2, MN_VDB_NO_REFERENCE, f->ref_name.c_str());
      f->ref_id = r->id;
      // The indirect field takes over the target's value type but keeps its own kind: a reference
      // to an unsigned field becomes 32 | 6 = 38.
      f->type = (uint8_t)(r->vtype() | VDB_IND);
      f->width = r->width;
    }
  }
  for (VdbField *f : cls->fmap) {
    // The pointers serve only between validate() and here; from now on helper columns are reached
    // through their ids.
    f->h_of = f->h_sz = f->h_fn = f->h_rn = f->h_ix = f->h_mi = f->h_mx = nullptr;
  }
  vdb_index_names(cls);
  return 0;
}

// The dictionary of a packed database: field flags and write-once values.
int add_dictionary(_GsvRec *gsv, VdbClass *cls) {
  VdbTable *d = vdb_new<VdbTable>(gsv);
  if (!d) return MSG_FAIL;
  std::memcpy(d->file.name, "$$f", 4);
  d->file.packed = true;
  d->file.prio = cls->prio;
  // Hands the table to the class at once, so a failed allocation below is cleaned up by
  // vdb_class_free.
  cls->tables.push_back(d);
  VdbField *fl = vdb_new<VdbField>(gsv);
  if (!fl) return MSG_FAIL;
  d->flist.push_back(fl);
  fl->name = "_DDFLAG";
  fl->type = VDB_UNSIGNED | VDB_FIX;
  fl->width = 1;
  VdbField *fv = vdb_new<VdbField>(gsv);
  if (!fv) return MSG_FAIL;
  d->flist.push_back(fv);
  fv->name = "_DDVALUE";
  // As a varwidth field it receives "_DDVALUE_OF" and "_DDVALUE_SZ" in validate(), which makes the
  // dictionary record 1 + 4 + 2 = 7 bytes.
  fv->type = VDB_TEXT | VDB_VWD;
  std::memcpy(fv->file.name, "$$v", 4);
  fv->file.packed = true;
  fv->file.prio = cls->prio;
  return 0;
}

}  // namespace

// Accepts null and a class in any state of construction. Drivers are disconnected and compositions
// freed before the field that holds them is deleted.
void vdb_class_free(_GsvRec *gsv, VdbClass *cls) {
  if (!cls) return;
  // Through the tables, not the field map: a class that failed before it
  // was mapped already owns fields (and their compositions).
  for (VdbTable *t : cls->tables) {
    for (VdbField *f : t->flist) {
      if (f->drv) vdbf_ext_disconnect(gsv, f);
      if (f->comp) COMP_parse_free(gsv, &f->comp);
      vdb_delete(gsv, f);
    }
    vdb_delete(gsv, t);
  }
  vdb_delete(gsv, cls);
}

// Returns 0 with a class in *out that the caller must release with vdb_class_free, 1 for an
// "instance-of" descriptor with the template name in *tmpl, or a negative code. *out stays null
// unless the result is 0.
int vdb_parse_desc(_GsvRec *gsv, const char *path, VdbClass **out, std::string *tmpl, uint32_t oflags) {
  *out = nullptr;
  CDB *cdb = nullptr;
  CdbKw *root = nullptr;
  if (CDB_readparse(gsv, &cdb, path, MN_VDB_DESC_SYNTAX, kSchema, &root, "descriptor") < 0 || !root) {
    // The database can exist even though the parse failed or gave no root, so it is destroyed here
    // too.
    if (cdb) CDB_destroy(gsv, cdb);
    return MSG_FAIL;
  }
  if (CdbKw *inst = child(gsv, root, K_INSTANCE_OF)) {
    int rc = 1;
    // An instance takes these settings from its template, so giving them here is an error.
    if (child(gsv, root, K_TABLE) || child(gsv, root, K_PRIORITY) || child(gsv, root, K_PACKED) ||
        child(gsv, root, K_COLLECTION) || child(gsv, root, K_ENCRYPT))
      rc = vdb_msg(gsv, 2, MN_VDB_INSTANCE_CLASS, path);
    else if (tmpl)
      *tmpl = sval(gsv, inst);
    CDB_destroy(gsv, cdb);
    return rc;
  }
  VdbClass *cls = vdb_new<VdbClass>(gsv);
  if (!cls) {
    CDB_destroy(gsv, cdb);
    return MSG_FAIL;
  }
  cls->path = path;
  Ctx cx{gsv, cls, path};
  int rc = 0;
  // The class settings come first because the dictionary, tables and fields below copy the
  // priority and test the packed flag as they are built.
  if (CdbKw *k = child(gsv, root, K_PRIORITY)) cls->prio = (int)ival(gsv, k);
  if (flag(gsv, root, K_PACKED, true)) cls->flags |= VDBC_PACKED;
  if (flag(gsv, root, K_COLLECTION, false)) cls->flags |= VDBC_COLLECTION;
  if (flag(gsv, root, K_ENCRYPT, false)) cls->flags |= VDBC_ENCRYPT;
  if (CdbKw *k = child(gsv, root, K_DRVSPEC)) cls->drvspec = sval(gsv, k);
  if (CdbKw *k = child(gsv, root, K_DRVARGS)) cls->drvargs = sval(gsv, k);
  if (cls->flags & VDBC_PACKED) rc = add_dictionary(gsv, cls);
  for (CdbKw *c = root->child; c && rc >= 0; c = c->next) {
    if (!(c->flags & CDBKW_PARSED) || c->id != K_TABLE) continue;
    VdbTable *t = vdb_new<VdbTable>(gsv);
    if (!t) {
      rc = MSG_FAIL;
      break;
    }
    t->num = (int)cls->tables.size();
    cls->tables.push_back(t);
    if (set_fname(gsv, t->file.name, sval(gsv, c)) < 0) {
      rc = MSG_FAIL;
      break;
    }
    if (reserved_fname(t->file.name)) {
      rc = vdb_msg(gsv, 2, MN_VDB_RESERVED_NAME, path, c->line, t->file.name);
      break;
    }
    if (CdbKw *k = child(gsv, c, K_OFFSET)) t->file.offset = ival(gsv, k);
    t->file.prio = cls->prio;
    if (CdbKw *k = child(gsv, c, K_PRIORITY)) t->file.prio = (int)ival(gsv, k);
    if (CdbKw *k = child(gsv, c, K_MAXSIZE)) t->file.maxsize = ival(gsv, k);
    t->file.packed = (cls->flags & VDBC_PACKED) && flag(gsv, c, K_PACKED, true);
    // The driver settings must be stored before read_fields runs, since external fields without
    // their own look them up in the table.
    if (CdbKw *k = child(gsv, c, K_DRVSPEC)) t->drvspec = sval(gsv, k);
    if (CdbKw *k = child(gsv, c, K_DRVARGS)) t->drvargs = sval(gsv, k);
    if (CdbKw *k = child(gsv, c, K_NUMREC)) t->numrec = ival(gsv, k);
    if (CdbKw *k = child(gsv, c, K_MAXREC)) t->maxrec = ival(gsv, k);
    // Two tables may share a file only if both give num-records; one without it is enough to
    // refuse the pair. Each table is compared with those before it, which covers every pair.
    for (VdbTable *o : cls->tables)
      if (o != t && std::strcmp(o->file.name, t->file.name) == 0 && (o->numrec < 0 || t->numrec < 0)) {
        rc = vdb_msg(gsv, 2, MN_VDB_DUP_TABLE, t->file.name, "num-records");
        break;
      }
    // The break above leaves only the inner loop, so the failure is tested again before any field
    // is read.
    if (rc < 0) break;
    rc = read_fields(cx, c, t);
  }
  if (rc >= 0) rc = check_file_names(cx, root);
  // The last use of the tree was check_file_names. The class holds its own std::string copies, so
  // validate and map do not need it.
  CDB_destroy(gsv, cdb);
  if (rc >= 0) rc = validate(cx);
  if (rc >= 0) rc = map(cx);
  if (rc >= 0) {
    // Connecting comes last, when types and ids are final. If one field fails, vdb_class_free
    // disconnects those that already have a driver.
    for (VdbField *f : cls->fmap)
      if (f->kind() == VDB_EXT && vdbf_ext_connect(gsv, f) < 0) {
        rc = MSG_FAIL;
        break;
      }
  }
  if (rc < 0) {
    vdb_class_free(gsv, cls);
    return rc;
  }
  (void)oflags;
  *out = cls;
  return 0;
}
