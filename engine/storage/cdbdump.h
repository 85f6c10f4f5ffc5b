// cdbdump.h - writing configuration trees back as text, and the allocator
// object handed to components that allocate on their own.
//
// CDB_dump writes a parsed tree in the configuration language:
//   $control: 1
//   name: value value          (values in their external form)
//   name: value
//   {
//     child: value             (children indented by two more blanks)
//   }
//   $$
// Keywords appear in schema order; every occurrence of a keyword in the
// tree is written, in tree order.
#ifndef ZEL_ENGINE_STORAGE_CDBDUMP_H
#define ZEL_ENGINE_STORAGE_CDBDUMP_H

#include "engine/base/config/cdb.h"
#include "engine/base/locks/locks.h"

struct _GsvRec;
struct OSTR;

// Writes "$control: 1", the keywords below `root` and "$$", each on a line
// of its own. 0, or -2 when a value cannot be written.
int CDB_dump(_GsvRec *gsv, CdbSchema *schema, CdbKw *root, OSTR *out);
// Writes one keyword instance `node` of schema row `row` at indentation
// `depth`, with its children; with `stamp` the line ends in
// "\t# <date> (<program>)". 0 / -2.
int CDB_dump_kw(_GsvRec *gsv, CdbSchema *schema, const CdbSchemaKeyword *row, CdbKw *node, OSTR *out, int depth,
                int stamp);

// Allocator object: the four operations on the process heap (allocate
// zero-filled, reallocate, free, delete the object) and a copy of its name.
struct VOSAllocator {
  VAllocator ops;
  char *name;
};
// A new allocator object named `name`, or null.
VOSAllocator *VOSAllocatorNew(const char *name);

#endif
