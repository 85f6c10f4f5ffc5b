// cdbdump.cpp - configuration trees written back as text (CDB_dump), and
// the process-heap allocator object (VOSAllocatorNew). See cdbdump.h.
#include "engine/base/kernel/msg.h"
#include "engine/storage/cdbdump.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/text/date.h"
#include "engine/base/files/io.h"
#include "engine/base/text/ostr.h"
#include "engine/base/text/str.h"

namespace {

// Rows of one schema level, with null-named rows replaced by their
// children's rows.
void flatten(const CdbSchemaKeyword *const *rows, std::vector<const CdbSchemaKeyword *> *out) {
  // A null list, such as a nameless row without children, ends the loop at once and adds nothing.
  for (; rows && *rows; rows++) {
    // The nested rows land where the nameless row stood, so schema order survives. Callers can
    // rely on each collected row having a name.
    if (!(*rows)->name) flatten((*rows)->children, out);
    else out->push_back(*rows);
  }
}

// Rescans all children of `parent` for each row, which gives schema order outside and tree order
// among repeats. Recurses through CDB_dump_kw. A child that matches no row is skipped without an
// error.
int dump_level(_GsvRec *gsv, CdbSchema *schema, CdbKw *parent, OSTR *out, int depth) {
  std::vector<const CdbSchemaKeyword *> rows;
  flatten(schema, &rows);
  for (const CdbSchemaKeyword *row : rows) {
    if (row->name[0] == '/') continue;  // modifiers are not written back
    for (CdbKw *c = parent->child; c; c = c->next) {
      if (c->flags & CDBKW_MODIFIER) continue;
      // The match ignores case, and CDB_dump_kw prints the row's name, so the output takes the
      // schema's spelling.
      if (!(c->flags & CDBKW_PARSED) || STR_stricmp(gsv, c->name, row->name) != 0) continue;
      if (CDB_dump_kw(gsv, schema, row, c, out, depth, 0) < 0) return MSG_FAIL;
    }
  }
  return 0;
}

}  // namespace

int CDB_dump_kw(_GsvRec *gsv, CdbSchema *schema, const CdbSchemaKeyword *row, CdbKw *node, OSTR *out, int depth,
                int stamp) {
  (void)schema;
  std::string line;
  CDB_OSTR_indent(gsv, &line, depth);
  if (row->name) {
    line += row->name;
    line += ":";
  }
  // Values start at index 1, so the count drops by one; a node with argct 3 writes values 1 and 2.
  int n = CDB_get_argct(gsv, node) - 1;
  for (int i = 1; i <= n; i++) {
    line += " ";
    static const CdbValueDesc plain = {CDBT_STR, 0, nullptr};
    // Value i is described by vals[i - 1]. Values past maxct, or of a row without descriptors, are
    // written as plain strings.
    const CdbValueDesc *d = (row->vals && i <= row->maxct) ? &row->vals[i - 1] : &plain;
    // The line is still only in memory here, so a value that fails leaves no partial line in
    // `out`.
    if (CDB_uncook(gsv, d, CDB_get_argval(gsv, node, i), &line) != 0) return MSG_FAIL;
  }
  if (stamp) {
    const char *date = VDATE_asctime(gsv);
    const char *prog = IO_get_progname(gsv);
    line += "\t# ";
    line += date ? date : "";
    line += " (";
    line += prog ? prog : "";
    line += ")";
  }
  if (OSTR_putline(gsv, out, line.c_str()) < 0) return MSG_FAIL;
  if (!row->children || !node->child) return 0;
  bool any = false;
  // A node whose children are all modifiers or unparsed gets no braces.
  for (CdbKw *c = node->child; c; c = c->next)
    if ((c->flags & CDBKW_PARSED) && !(c->flags & CDBKW_MODIFIER)) any = true;
  if (!any) return 0;
  std::string open, close;
  CDB_OSTR_indent(gsv, &open, depth);
  close = open;
  open += "{";
  close += "}";
  if (OSTR_putline(gsv, out, open.c_str()) < 0) return MSG_FAIL;
  // Braces sit at the keyword's own depth and children two deeper: a keyword at 2 has its children
  // at 4.
  if (dump_level(gsv, row->children, node, out, depth + 2) < 0) return MSG_FAIL;
  return OSTR_putline(gsv, out, close.c_str()) < 0 ? MSG_FAIL : 0;
}

int CDB_dump(_GsvRec *gsv, CdbSchema *schema, CdbKw *root, OSTR *out) {
  if (!out) return MSG_FAIL;
  if (OSTR_putline(gsv, out, "$control: 1") < 0) return MSG_FAIL;
  // A null root still yields the first and last lines. On failure, lines already put stay in
  // `out`.
  if (root && dump_level(gsv, schema, root, out, 0) < 0) return MSG_FAIL;
  return OSTR_putline(gsv, out, "$$") < 0 ? MSG_FAIL : 0;
}

// -------------------------------------------------------------- allocator

namespace {

// Size 0 becomes one byte, so null can only mean failure.
void *va_alloc(void *, size_t size) { return std::calloc(1, size ? size : 1); }
// Size 0 must not reach realloc, which may free the block. Bytes gained by growing are not zeroed,
// unlike those from va_alloc.
void *va_realloc(void *, void *p, size_t size) { return std::realloc(p, size ? size : 1); }
void va_free(void *, void *p) { std::free(p); }
// `self` must be the VOSAllocator itself; blocks allocated through it are not tracked or freed
// here.
void va_delete(void *self) {
  VOSAllocator *a = static_cast<VOSAllocator *>(self);
  if (!a) return;
  std::free(a->name);
  std::free(a);
}

}  // namespace

VOSAllocator *VOSAllocatorNew(const char *name) {
  VOSAllocator *a = static_cast<VOSAllocator *>(std::calloc(1, sizeof(VOSAllocator)));
  if (!a) return nullptr;
  a->ops = VAllocator{va_alloc, va_realloc, va_free, va_delete};
  const char *n = name ? name : "";
  a->name = static_cast<char *>(std::malloc(std::strlen(n) + 1));
  if (!a->name) {
    std::free(a);
    return nullptr;
  }
  // The object owns this copy, which va_delete frees, so the caller's string need not outlive the
  // call.
  std::memcpy(a->name, n, std::strlen(n) + 1);
  return a;
}
