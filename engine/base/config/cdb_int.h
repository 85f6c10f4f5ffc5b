// Private parts of the configuration package (cdb*.cpp only).
#ifndef ZEL_ENGINE_BASE_CDB_INT_H
#define ZEL_ENGINE_BASE_CDB_INT_H

#include <string>
#include <vector>

#include "engine/base/config/cdb.h"

struct Heap;
struct OSTR;

struct CDB {
  Heap* heap = nullptr;
  std::string name;          // the file the tree was created for
  CdbKw* root = nullptr;
  std::string usage_file;    // requested by $USAGE / $_USAGE
  bool show_hidden = false;  // $_USAGE: hidden keywords too
  OSTR* usage = nullptr;     // the usage stream once written
  std::vector<const void*> footnotes;  // enum tables numbered for usage
};

// One type slot of the table in gsv->cdb_types.
struct CdbTypeSlot {
  CdbCookFn cook;
  CdbUncookFn uncook;
  CdbUsageFn usage;
  CdbFootnoteFn footnote;
};
struct CdbTypes {
  CdbTypeSlot slot[CDB_TYPE_SLOTS];
};

// A new node (not linked) with a copy of `name`.
CdbKw* cdb_new_node(_GsvRec* gsv, CDB* cdb, const char* name, uint8_t source,
                    const char* file, int line);
// Appends `node` to `parent`'s children (modifiers after the last
// modifier, other nodes at the end).
void cdb_link_child(CdbKw* parent, CdbKw* node);
// Sets the values of a node (copies of the texts).
int cdb_set_values(_GsvRec* gsv, CDB* cdb, CdbKw* node,
                   const std::vector<std::string>& vals,
                   const std::vector<char>* quotes);
// The raw text of a cooked value (str: the text; int: decimal; enum: the
// name; pstr: the bytes).
bool cdb_raw_from_cooked(_GsvRec* gsv, const CdbValueDesc* desc, CdbVal v,
                         std::string* out);
// The length of value i (0-based) of `n`: its recorded length, which
// counts NUL bytes that escapes put into the text, or the text's length
// when the node recorded quote characters instead.
int cdb_value_len(const CdbKw* n, int i);
// A value in listing form: bare, or in single quotes with escapes.
std::string cdb_list_value(_GsvRec* gsv, const char* text, int len);
// An integer value as the configuration language reads one (switches too):
// decimal with an optional "-", or hexadecimal after "0x", in 32 bits
// (hexadecimal up to 0xFFFFFFFF, kept as its 32-bit pattern). A leading
// zero is no octal prefix; a number 32 bits cannot hold is refused.
bool cdb_parse_int(const char* s, long* out);

#endif  // ZEL_ENGINE_BASE_CDB_INT_H
