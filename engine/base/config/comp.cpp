// comp.cpp - document composition descriptions: the schema of "compound"
// and "dft" files and the builder of their part lists (see comp.h).
#include "engine/base/config/comp.h"

#include <cstring>
#include <string>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"

namespace {

// The entry with a null name ends the table; the value 0 could not mark the end, since it also
// stands for LEFT.
const CdbEnumName kAlign[] = {{COMP_ALIGN_LEFT, "LEFT"},
                              {COMP_ALIGN_RIGHT, "RIGHT"},
                              {COMP_ALIGN_CENTER, "CENTER"},
                              {COMP_ALIGN_EVEN, "EVEN"},
                              {0, nullptr}};
const CdbEnumName kBool[] = {{0, "NO"}, {0, "FALSE"}, {0, "0"}, {1, "YES"}, {1, "TRUE"}, {1, "1"}, {0, nullptr}};

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};
// An enum argument carries its name table as an integer, so the table's address is cast to
// intptr_t.
const CdbValueDesc kAlignV[] = {{CDBT_ENUM, (intptr_t)kAlign, nullptr}};
const CdbValueDesc kBoolV[] = {{CDBT_ENUM, (intptr_t)kBool, nullptr}};

const CdbSchemaKeyword kLmargin = {"left-margin", COMPK_LMARGIN, 1, 1, kInt, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kRmargin = {"right-margin", COMPK_RMARGIN, 1, 1, kInt, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kTabsize = {"tabsize", COMPK_TABSIZE, 1, 1, kInt, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kAlignK = {"align", COMPK_ALIGN, 1, 1, kAlignV, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kFill = {"fill", COMPK_FILL, 1, 1, kBoolV, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kWrap = {"wrap", COMPK_WRAP, 1, 1, kBoolV, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kRow = {"row", COMPK_ROW, 1, 1, kInt, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kCol = {"col", COMPK_COL, 1, 1, kInt, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kDrow = {"delta-row", COMPK_DROW, 1, 1, kInt, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kDcol = {"delta-col", COMPK_DCOL, 1, 1, kInt, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kFilter = {"filter", COMPK_FILTER, 1, 1, kStr, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kCharmap = {"charmap", COMPK_CHARMAP, 1, 1, kStr, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kZone = {"zone", COMPK_ZONE, 1, 1, kStr, nullptr, CDBF_UNIQUE, -1};

// Children of parts of kinds field .. file (with "row") and of zone markers.
const CdbSchemaKeyword *const kPartRows[] = {&kLmargin, &kRmargin, &kTabsize, &kAlignK, &kFill,
                                             &kWrap,    &kRow,     &kCol,     &kDrow,   &kDcol,
                                             &kFilter,  &kCharmap, &kZone,    nullptr};
// The same rows as kPartRows except "row": a zone marker may be given "col" and the deltas, but no
// absolute row.
const CdbSchemaKeyword *const kZoneRows[] = {&kLmargin, &kRmargin, &kTabsize, &kAlignK, &kFill,
                                             &kWrap,    &kCol,     &kDrow,    &kDcol,   &kFilter,
                                             &kCharmap, &kZone,    nullptr};

const CdbSchemaKeyword kField = {"field", COMPK_FIELD, 1, 1, kStr, kPartRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kConst = {"constant", COMPK_CONSTANT, 1, 1, kStr, kPartRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kSystem = {"system", COMPK_SYSTEM, 1, 1, kStr, kPartRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kFile = {"file", COMPK_FILE, 1, 1, kStr, kPartRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kZbeg = {"zone-begin", COMPK_ZONE_BEGIN, 1, 1, kStr, kZoneRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kZend = {"zone-end", COMPK_ZONE_END, 1, 1, kStr, kZoneRows, CDBF_REPEAT, -1};

// The format keywords stand beside the parts here, so they can be written at the root as defaults.
// Position, filter, charmap and zone are accepted only inside a part.
const CdbSchemaKeyword *const kBodyRows[] = {&kField, &kConst,   &kSystem,  &kFile,   &kZbeg, &kZend, &kLmargin,
                                             &kRmargin, &kTabsize, &kAlignK, &kFill, &kWrap, nullptr};

// Both roots share one id and one body, so the parsed tree is handled alike for either; only the
// root name given to parse_file separates them.
const CdbSchemaKeyword kCompound = {"compound", COMPK_ROOT, 0, 0, nullptr, kBodyRows, 0, -1};
const CdbSchemaKeyword kDft = {"dft", COMPK_ROOT, 0, 0, nullptr, kBodyRows, 0, -1};
const CdbSchemaKeyword *const kSchema[] = {&kCompound, &kDft, nullptr};

// Shared by all parses and null until COMP_set_charmap_lookup is called. While it is null, any
// "charmap" keyword makes COMP_parse_kw fail.
CompCharmapLookup g_charmap_lookup = nullptr;

// Returns a new[] copy that the caller must release with delete[]. Null is copied as an empty
// string, so the result is never null.
char *dupstr(const char *s) {
  if (!s) s = "";
  size_t n = std::strlen(s);
  char *d = new char[n + 1];
  std::memcpy(d, s, n + 1);
  return d;
}

long ival(_GsvRec *gsv, CdbKw *kw) { return (long)CDB_get_argval(gsv, kw, 1); }
const char *sval(_GsvRec *gsv, CdbKw *kw) {
  const char *s = CDB_get_argval_raw(gsv, kw, 1);
  return s ? s : "";
}

// Overlays the format keywords among the children of `node` onto `fmt`.
void read_format(_GsvRec *gsv, CdbKw *node, CompFormat *fmt) {
  // Only keywords that are present change a field, so values already in `fmt` survive as defaults.
  for (CdbKw *c = node->child; c; c = c->next) {
    if (!(c->flags & CDBKW_PARSED)) continue;
    switch (c->id) {
      case COMPK_LMARGIN: fmt->lmargin = (int)ival(gsv, c); break;
      case COMPK_RMARGIN: fmt->rmargin = (int)ival(gsv, c); break;
      case COMPK_TABSIZE: fmt->tabsize = (int)ival(gsv, c); break;
      case COMPK_ALIGN: fmt->align = (int)ival(gsv, c); break;
      case COMPK_FILL: fmt->fill = (int)ival(gsv, c); break;
      // The sense is inverted: "wrap: NO" reads as 0 and stores nowrap = 1.
      case COMPK_WRAP: fmt->nowrap = ival(gsv, c) ? 0 : 1; break;
      // This continues the loop, not just the switch, so a keyword that is not a format keyword
      // leaves `set` untouched.
      default: continue;
    }
    fmt->set = 1;
  }
}

int parse_file(_GsvRec *gsv, const char *path, CompPart **list, const char *root) {
  *list = nullptr;
  CDB *cdb = nullptr;
  CdbKw *first = nullptr;
  // A result without any root node counts as failure too. The tree may exist even then, so it is
  // destroyed before returning.
  if (CDB_readparse(gsv, &cdb, path, MN_COMP_DESC, kSchema, &first, root) < 0 || !first) {
    if (cdb) CDB_destroy(gsv, cdb);
    return MSG_FAIL;
  }
  // The list must be built while the tree still exists. Texts, filters and zone names are copied
  // into the parts, which is why the list can outlive the tree.
  int rc = COMP_parse_kw(gsv, first, list, path);
  CDB_destroy(gsv, cdb);
  return rc;
}

}  // namespace

CdbSchema *const COMP_body_schema = kBodyRows;

// Must be called before parsing a description that uses "charmap", because names are looked up
// during the parse.
void COMP_set_charmap_lookup(CompCharmapLookup fn) { g_charmap_lookup = fn; }

char *compComposeIoFlt(_GsvRec *gsv, const char *path, const char *filter) {
  if (!filter) return nullptr;
  // Only the first four characters are compared. If style.zon is not found, control falls through
  // to the plain copy at the end.
  if (STR_strnicmp(gsv, filter, "zone", 4) == 0) {
    char found[IO_PATH_SIZE];
    if (IO_findfile(gsv, path ? path : "", "style.zon", found, 1) == 0) {
      // the path is one word of the spec, also when it holds blanks
      std::string spec = "zone -config ";
      // Blanks would split the path into several words, and quotes or backslashes would be
      // misread, so such a path is quoted and its quotes and backslashes are escaped. For example,
      // /my dir/style.zon becomes "/my dir/style.zon" with the quotes included.
      if (std::strpbrk(found, " \t\n\r\f\v\"'\\")) {
        spec += '"';
        for (const char *c = found; *c; ++c) {
          if (*c == '"' || *c == '\\') spec += '\\';
          spec += *c;
        }
        spec += '"';
      } else {
        spec += found;
      }
      // Skips the word "zone" but keeps the blank after it: "zone -x" with /a/style.zon found
      // gives "zone -config /a/style.zon -x".
      spec += filter + 4;
      return dupstr(spec.c_str());
    }
  }
  return dupstr(filter);
}

int COMP_parse_kw(_GsvRec *gsv, CdbKw *root, CompPart **list, const char *path) {
  *list = nullptr;
  if (!root) return MSG_FAIL;
  CompFormat deflt;
  // The root's format keywords are gathered before any part is built, so they apply to every part
  // wherever they stand in the body.
  read_format(gsv, root, &deflt);
  CompPart *head = nullptr, **tail = &head;
  std::string prevzone;
  bool haveprev = false;
  for (CdbKw *c = root->child; c; c = c->next) {
    // Relies on the part ids being contiguous, from COMPK_FIELD (2) to COMPK_ZONE_END (7); format
    // keywords start at 10 and are skipped here.
    if (!(c->flags & CDBKW_PARSED) || c->id < COMPK_FIELD || c->id > COMPK_ZONE_END) continue;
    CompPart *p = new CompPart;
    *tail = p;
    // The part is linked in before it is filled, so the error returns below free it together with
    // the earlier ones through `head`.
    tail = &p->next;
    // CompKind must keep the order of the part ids: COMPK_SYSTEM is 4, and 4 - 2 gives
    // COMP_SYSTEM.
    p->kind = c->id - COMPK_FIELD;
    p->text = dupstr(sval(gsv, c));
    p->fmt = deflt;
    // The inherited values stay, but `set` is cleared so that it reports only format keywords
    // written in the part itself.
    p->fmt.set = 0;
    read_format(gsv, c, &p->fmt);
    bool zone_seen = false;
    for (CdbKw *k = c->child; k; k = k->next) {
      if (!(k->flags & CDBKW_PARSED)) continue;
      switch (k->id) {
        case COMPK_ROW:
        case COMPK_COL: {
          long v = ival(gsv, k);
          // Positions count from 1, so 0 is an error that discards the whole list; 1 is stored as
          // 0 and 5 as 4.
          if (v == 0) {
            MSG_message(gsv, MC_ERROR, MN_COMP_POS_ZERO, path ? path : "");
            COMP_parse_free(gsv, &head);
            return MSG_FAIL;
          }
          (k->id == COMPK_ROW ? p->pos.row : p->pos.col) = (int)(v - 1);
          p->pos.set = 1;
          break;
        }
        // Deltas are stored as written, without subtracting 1, and 0 is allowed.
        case COMPK_DROW: p->pos.drow = (int)ival(gsv, k); p->pos.set = 1; break;
        case COMPK_DCOL: p->pos.dcol = (int)ival(gsv, k); p->pos.set = 1; break;
        case COMPK_FILTER: p->filter = compComposeIoFlt(gsv, path, sval(gsv, k)); break;
        case COMPK_CHARMAP: {
          const char *name = sval(gsv, k);
          // The part only borrows this table: COMP_parse_free does not release it, so it must stay
          // valid as long as the list is used.
          p->charmap = g_charmap_lookup ? g_charmap_lookup(gsv, name) : nullptr;
          if (!p->charmap) {
            MSG_message(gsv, MC_ERROR, MN_COMP_CHARMAP, name, path ? path : "");
            COMP_parse_free(gsv, &head);
            return MSG_FAIL;
          }
          break;
        }
        case COMPK_ZONE: {
          const char *z = sval(gsv, k);
          zone_seen = true;
          // A part continuing a zone keeps `zone` null and sets only the flag. With zones title,
          // title, body, the first and third parts get a name and the second gets zone_continues =
          // 1.
          if (haveprev && STR_stricmp(gsv, z, prevzone.c_str()) == 0) {
            p->zone_continues = 1;
          } else {
            p->zone = dupstr(z);
            prevzone = z;
            haveprev = true;
          }
          break;
        }
        default: break;
      }
    }
    // A part without a "zone" keyword ends the run: with title, no zone, title, the third part
    // starts the zone anew instead of continuing it.
    if (!zone_seen) {
      haveprev = false;
      prevzone.clear();
    }
  }
  *list = head;
  return 0;
}

int COMP_parse(_GsvRec *gsv, const char *path, CompPart **list) { return parse_file(gsv, path, list, "compound"); }

int DFT_parse(_GsvRec *gsv, const char *path, CompPart **list) { return parse_file(gsv, path, list, "dft"); }

// Releases the strings each part owns; null ones are harmless to delete[]. Because *list becomes
// null, a second call does nothing.
void COMP_parse_free(_GsvRec *, CompPart **list) {
  if (!list) return;
  CompPart *p = *list;
  while (p) {
    // The link must be read before the part is deleted.
    CompPart *n = p->next;
    delete[] p->text;
    delete[] p->filter;
    delete[] p->zone;
    delete p;
    p = n;
  }
  *list = nullptr;
}
