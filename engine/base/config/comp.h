// comp.h - document composition descriptions.
//
// A composition description says how one document text is built out of
// parts: database fields, constant texts, the output of system commands and
// files, with zone markers around them. Each part is placed at a row and
// column and formatted (margins, tab size, alignment, fill, wrap), and may
// be passed through a filter and a character map. The description is a
// configuration file whose root keyword is "compound" (COMP_parse) or "dft"
// (DFT_parse):
//
//   $control: 1
//   compound:
//   {
//     left-margin: 4            # root format keywords: defaults of parts
//     field: TITLE              # a part (field, constant, system, file,
//     {                         #   zone-begin, zone-end)
//       row: 1                  # position, counted from 1
//       col: 1
//       filter: "zone -x"       # "zone ..." uses style.zon next to the file
//       zone: title             # same zone as the part before: continues it
//     }
//   }
//   $$
//
// The result is a linked list of CompPart records in description order.
// Stored positions are one less than written (row 1 is row 0).
#ifndef ZEL_ENGINE_BASE_COMP_H
#define ZEL_ENGINE_BASE_COMP_H

#include "engine/base/config/cdb.h"

struct _GsvRec;

enum CompKind : int {
  COMP_FIELD = 0,
  COMP_CONSTANT = 1,
  COMP_SYSTEM = 2,
  COMP_FILE = 3,
  COMP_ZONE_BEGIN = 4,
  COMP_ZONE_END = 5,
};

enum { COMP_ALIGN_LEFT = 0, COMP_ALIGN_RIGHT = 1, COMP_ALIGN_CENTER = 2, COMP_ALIGN_EVEN = 3 };

// Schema keyword ids.
enum {
  COMPK_ROOT = 1, COMPK_FIELD = 2, COMPK_CONSTANT = 3, COMPK_SYSTEM = 4, COMPK_FILE = 5,
  COMPK_ZONE_BEGIN = 6, COMPK_ZONE_END = 7, COMPK_LMARGIN = 10, COMPK_RMARGIN = 11,
  COMPK_TABSIZE = 12, COMPK_ALIGN = 13, COMPK_FILL = 14, COMPK_WRAP = 15, COMPK_ROW = 20,
  COMPK_COL = 21, COMPK_DROW = 22, COMPK_DCOL = 23, COMPK_FILTER = 30, COMPK_CHARMAP = 31,
  COMPK_ZONE = 32,
};

struct CompPos {
  int row = 0, col = 0;    // written value - 1
  int drow = 0, dcol = 0;  // deltas
  int set = 0;             // any position keyword given
};

struct CompFormat {
  int lmargin = 0, rmargin = 0, tabsize = 0;
  int align = COMP_ALIGN_LEFT;
  int fill = 0;
  int nowrap = 0;  // 1 when "wrap" is false
  int set = 0;     // any format keyword given
};

struct CompPart {
  CompPart *next = nullptr;
  int kind = COMP_FIELD;
  char *text = nullptr;                   // copy of the value
  char *filter = nullptr;                 // filter specification, or null
  const unsigned char *charmap = nullptr; // import table, or null
  CompPos pos;
  CompFormat fmt;
  char *zone = nullptr;   // zone name, or null
  int zone_continues = 0; // 1: continues the previous part's zone
};

// The keyword rows of a composition below its root (parts and the format
// keywords), for descriptors that embed a composition ("_compound").
extern CdbSchema *const COMP_body_schema;

// Reads the file `path` (root "compound" / "dft") into *list. 0, or -2
// (reported; *list null). The configuration tree is destroyed either way.
int COMP_parse(_GsvRec *gsv, const char *path, CompPart **list);
int DFT_parse(_GsvRec *gsv, const char *path, CompPart **list);
// Builds the list from a parsed root node; `path` is the description's file
// (for "style.zon" and messages). 0 / -2.
int COMP_parse_kw(_GsvRec *gsv, CdbKw *root, CompPart **list, const char *path);
// Frees the list and stores null.
void COMP_parse_free(_GsvRec *gsv, CompPart **list);
// The filter specification of a part with filter text `filter` in a
// description at `path`: "zone -config <dir>/style.zon <rest>" when the text
// begins with "zone" and style.zon lies next to the description, else a
// copy. The result is allocated with new[] (COMP_parse_free frees it).
char *compComposeIoFlt(_GsvRec *gsv, const char *path, const char *filter);

// Character-map import tables come from the character-map package, which
// installs this lookup: the 256-byte import table of map `name`, or null
// when there is no such map. Without a lookup every charmap is unknown.
typedef const unsigned char *(*CompCharmapLookup)(_GsvRec *gsv, const char *name);
void COMP_set_charmap_lookup(CompCharmapLookup fn);

#endif
