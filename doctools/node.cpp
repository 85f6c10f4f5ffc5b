/*
** node.cpp: nodes (a name and an ordered list of keyword/value pairs),
** version comparison, and reading and writing node files.
**
** Node file format (text, lines of any length, numbered from 1):
**   - an empty line, a line beginning with "#", or a line of blanks only
**     (space, tab, newline, return) is ignored;
**   - a line beginning with a non-blank names a new node: trailing blanks are
**     cut, then one trailing ":" is removed (an empty name is an error);
**   - a line beginning with a blank holds "keyword = value" for the current
**     node: the first "=" separates, the keyword loses trailing blanks (and
**     must not be empty), the value loses leading and trailing blanks.
** Written form: "name:\n" then "  keyword = value\n" for each pair.
**
** Keyword lookups ignore case; values and names are kept as given.
*/
#include "doctools/doclib.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Builds nodes as a copied name plus a singly linked list of copied keyword/value strings, and
// moves them between text files and a tAssocArray. Lookups turn a keyword into a position counted
// from 1, and the position into a pair, so repeated keywords stay reachable. ReadNodeFile collects
// pairs in one current node and passes it through FinishNode into the array when the next name or
// the end of input arrives; WriteNodeFile prints the array in its present order. The comparison
// functions order nodes by version or name, or test them for equality.
tNode *newNode(const char *name) {
  tNode *n = (tNode *)calloc(1, sizeof(tNode));
  if (!n) return nullptr;
  n->Name = newString(name);
  if (!n->Name) {
    free(n);
    return nullptr;
  }
  return n;
}

// Null is accepted, so error paths can call this without checking whether a node was made. Next is
// saved before the pair that holds it is freed.
void delNode(tNode *node) {
  if (!node) return;
  tKeyVal *kv = node->Pairs;
  while (kv) {
    tKeyVal *next = kv->Next;
    free(kv->Keyword);
    free(kv->Value);
    free(kv);
    kv = next;
  }
  free(node->Name);
  free(node);
}

int nameNode(tNode *node, const char *name) {
  DT_ASSERT(node != nullptr);
  // The copy is made before the old name is freed, so on failure the node keeps its name.
  char *copy = newString(name);
  if (!copy) return -1;
  free(node->Name);
  node->Name = copy;
  return 0;
}

const char *NodeIndex(const void *node) { return ((const tNode *)node)->Name; }

void NodeFree(void *node) { delNode((tNode *)node); }

// Appends without looking for an existing pair, so a keyword can occur several times, as "SubName"
// does for manual pages. Returns the new pair's position: with two pairs present the result is 3.
// On failure it returns -1 and the list is unchanged.
int SetKeyValue(tNode *node, const char *keyword, const char *value) {
  DT_ASSERT(node != nullptr);
  tKeyVal *kv = (tKeyVal *)calloc(1, sizeof(tKeyVal));
  if (!kv) return -1;
  kv->Keyword = newString(keyword);
  kv->Value = newString(value);
  if (!kv->Keyword || !kv->Value) {
    free(kv->Keyword);
    free(kv->Value);
    free(kv);
    return -1;
  }
  int pos = 1;
  // pp points at the link to fill, so an empty list needs no special case: the new pair then lands
  // in node->Pairs itself.
  tKeyVal **pp = &node->Pairs;
  while (*pp) {
    pp = &(*pp)->Next;
    pos++;
  }
  *pp = kv;
  return pos;
}

// The search starts behind position "after", so passing the previous result back in walks through
// repeated keywords. With matches at 2 and 5, after = 0 gives 2, after = 2 gives 5, and after = 5
// gives -1.
int GetNextKeyIndex(const tNode *node, const char *keyword, int after) {
  DT_ASSERT(node != nullptr);
  int pos = 1;
  for (const tKeyVal *kv = node->Pairs; kv; kv = kv->Next, pos++)
    if (pos > after && stricmp(kv->Keyword, keyword) == 0) return pos;
  return -1;
}

int GetKeyIndex(const tNode *node, const char *keyword) {
  return GetNextKeyIndex(node, keyword, 0);
}

static tKeyVal *PairAt(const tNode *node, int pos) {
  // Catches the -1 of a failed keyword search, which is how GetValue comes to return null for a
  // keyword the node lacks.
  if (pos < 1) return nullptr;
  tKeyVal *kv = node->Pairs;
  for (int i = 1; kv && i < pos; i++) kv = kv->Next;
  return kv;
}

const char *GetValueAtIndex(const tNode *node, int pos) {
  DT_ASSERT(node != nullptr);
  tKeyVal *kv = PairAt(node, pos);
  return kv ? kv->Value : nullptr;
}

const char *GetValue(const tNode *node, const char *keyword) {
  return GetValueAtIndex(node, GetKeyIndex(node, keyword));
}

// Changes the first pair with this keyword and leaves later duplicates alone; if there is none,
// the pair is appended. A non-null result is the caller's own pointer, not the stored copy, and
// serves as a success sign.
const char *ReplaceKeyValue(tNode *node, const char *keyword, const char *value) {
  DT_ASSERT(node != nullptr);
  tKeyVal *kv = PairAt(node, GetKeyIndex(node, keyword));
  if (!kv) return SetKeyValue(node, keyword, value) < 0 ? nullptr : value;
  char *copy = newString(value);
  if (!copy) return nullptr;
  free(kv->Value);
  kv->Value = copy;
  return value;
}

int NumKeywords(const tNode *node) {
  DT_ASSERT(node != nullptr);
  int n = 0;
  for (const tKeyVal *kv = node->Pairs; kv; kv = kv->Next) n++;
  return n;
}

/* ------------------------------------------------------------ comparisons */

static bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool IsDigit(int c) { return c >= '0' && c <= '9'; }
static bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }

/* Compares two digit runs by value, without limit on their length. */
static int CompareNumbers(const char *a, size_t alen, const char *b, size_t blen) {
  while (alen > 0 && *a == '0') a++, alen--;
  while (blen > 0 && *b == '0') b++, blen--;
  // With leading zeros gone, the longer run is the larger number: "010" against "9" compares
  // lengths 2 and 1. Two runs of zeros both shrink to length 0 and are equal.
  if (alen != blen) return alen < blen ? -1 : 1;
  int c = memcmp(a, b, alen);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Splits both components into alternating letter and digit runs and compares them pairwise; the
// first difference decides. For "10rc2" and "10rc10", 10 and rc are equal, then 2 < 10 gives -1.
// The input must be letters and digits only, since any non-letter is handled as a digit.
int CompareVersionComponents(const char *a, size_t alen, const char *b, size_t blen) {
  size_t i = 0, j = 0;
  while (i < alen && j < blen) {
    bool aAlpha = IsAlpha((unsigned char)a[i]), bAlpha = IsAlpha((unsigned char)b[j]);
    size_t ie = i, je = j;
    while (ie < alen && IsAlpha((unsigned char)a[ie]) == aAlpha) ie++;
    while (je < blen && IsAlpha((unsigned char)b[je]) == bAlpha) je++;
    int c;
    if (!aAlpha && !bAlpha) {
      c = CompareNumbers(a + i, ie - i, b + j, je - j);
    } else if (aAlpha != bAlpha) {
      c = aAlpha ? 1 : -1; /* a digit run is lower than a letter run */
    } else {
      size_t la = ie - i, lb = je - j;
      // Byte order decides over the common length, so case counts; if that part is equal, the
      // shorter run is lower.
      c = memcmp(a + i, b + j, la < lb ? la : lb);
      c = c < 0 ? -1 : c > 0 ? 1 : (la < lb ? -1 : la > lb ? 1 : 0);
    }
    if (c) return c;
    i = ie;
    j = je;
  }
  // All shared runs were equal, so whichever side has something left is higher: "0rc1" ranks above
  // "0".
  if (i < alen) return 1;
  if (j < blen) return -1;
  return 0;
}

// Separators only divide components and are never compared, so "1.2" equals "1-2". Null counts as
// an empty version.
int CompareVersions(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;;) {
    while (*a && !IsAlnum((unsigned char)*a)) a++;
    while (*b && !IsAlnum((unsigned char)*b)) b++;
    // The side with a component left is higher, so "1.0" ranks above "1".
    if (!*a || !*b) return *a ? 1 : *b ? -1 : 0;
    const char *ae = a, *be = b;
    while (*ae && IsAlnum((unsigned char)*ae)) ae++;
    while (*be && IsAlnum((unsigned char)*be)) be++;
    int c = CompareVersionComponents(a, ae - a, b, be - b);
    if (c) return c;
    a = ae;
    b = be;
  }
}

// A node without "Version" ranks below one that has it, and two without it are equal.
int CompareNodes(const void *first, const void *second) {
  const char *v1 = GetValue((const tNode *)first, "Version");
  const char *v2 = GetValue((const tNode *)second, "Version");
  if (!v1 && !v2) return 0;
  if (!v2) return 1;
  if (!v1) return -1;
  return CompareVersions(v1, v2);
}

// Takes pointers to array slots, hence the extra dereference; CompareNodes takes the nodes
// themselves.
int OrderNodes(const void *a, const void *b) {
  const tNode *na = *(const tNode *const *)a;
  const tNode *nb = *(const tNode *const *)b;
  return strcmp(na->Name, nb->Name);
}

// Only 0 has a meaning as a comparison: nonzero says "different", not which is lower. Pairs must
// match in order and in exact case, although lookups ignore keyword case.
int EqualNodes(const tNode *a, const tNode *b) {
  DT_ASSERT(a != nullptr && b != nullptr);
  if (strcmp(a->Name, b->Name) != 0) return -1;
  if (NumKeywords(a) != NumKeywords(b)) return -1;
  for (const tKeyVal *x = a->Pairs, *y = b->Pairs; x && y; x = x->Next, y = y->Next)
    if (strcmp(x->Keyword, y->Keyword) != 0 || strcmp(x->Value, y->Value) != 0) return 1;
  return 0;
}

/* ------------------------------------------------------------ node files */

/* Hands the node in hand to the fix-up function and the array. 0 or -1. */
static int FinishNode(tNode **node, tAssocArray *array, tFixupFunc fixup, void *user) {
  if (!*node) return 0;
  tNode *n = *node;
  *node = nullptr;
  // Runs before the insertion because a fix-up may rename the node, as ManFixupNode does, and the
  // array finds nodes by name.
  if (fixup && fixup(n, user) < 0) {
    delNode(n);
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  if (insertAssocArray(array, n) < 0) { /* the array freed the node */
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  return 0;
}

static void CutTrailingBlanks(char *s) {
  size_t n = strlen(s);
  while (n > 0 && IsBlank((unsigned char)s[n - 1])) s[--n] = '\0';
}

// Nodes finished before an error stay in the array, so -1 can leave it partly filled. A null path
// reads standard input, which is not closed.
int ReadNodeFile(const char *path, tAssocArray *array, tFixupFunc fixup, void *user) {
  DT_ASSERT(array != nullptr);
  bool notRegular = false;
  FILE *f = path ? OpenRegularFile(path, &notRegular) : stdin;
  if (!f) {
    // A file that simply cannot be opened gives -1 without a message; SaveTitleFile relies on this
    // when no titles file exists yet.
    if (notRegular) Error(ERR_READ, MSG_READ, path, 1L);
    return -1;
  }
  const char *shown = path ? path : "(standard input)";
  char *line = nullptr;
  size_t cap = 0;
  long lineno = 0;
  tNode *node = nullptr;
  int rc = 0;
  long len;
  while ((len = ReadLine(f, &line, &cap)) >= 0) {
    lineno++;
    // Only a "#" in the first column makes a comment; an indented one is parsed as a keyword line.
    if (len == 0 || line[0] == '#') continue;
    const char *p = line;
    while (*p && IsBlank((unsigned char)*p)) p++;
    if (!*p) continue;
    if (!IsBlank((unsigned char)line[0])) {
      if (FinishNode(&node, array, fixup, user) < 0) {
        rc = -1;
        break;
      }
      CutTrailingBlanks(line);
      size_t n = strlen(line);
      // Just one colon goes, so a name that itself ends in ":" is written as "name::" and reads
      // back intact.
      if (n > 0 && line[n - 1] == ':') line[--n] = '\0';
      if (n == 0) {
        Error(ERR_NONAME, MSG_NONAME, shown, lineno);
        rc = -1;
        break;
      }
      node = newNode(line);
      if (!node) {
        Error(ERR_NOMEM, MSG_NOMEM);
        rc = -1;
        break;
      }
      continue;
    }
    char *keyword = (char *)p;
    // The first "=" splits, so "a = b=c" gives the value "b=c".
    char *eq = strchr(keyword, '=');
    if (!eq) {
      Error(ERR_NOSEPARATOR, MSG_NOSEPARATOR, shown, lineno);
      rc = -1;
      break;
    }
    *eq = '\0';
    CutTrailingBlanks(keyword);
    if (!*keyword) {
      Error(ERR_NOKEYWORD, MSG_NOKEYWORD, shown, lineno);
      rc = -1;
      break;
    }
    char *value = eq + 1;
    StripWhitespace(value);
    if (!node) {
      Error(ERR_PAIRBEFORENAME, MSG_PAIRBEFORENAME, shown, lineno);
      rc = -1;
      break;
    }
    if (SetKeyValue(node, keyword, value) < 0) {
      Error(ERR_NOMEM, MSG_NOMEM);
      rc = -1;
      break;
    }
  }
  if (rc == 0 && ferror(f)) {
    Error(ERR_READ, MSG_READ, shown, lineno + 1);
    rc = -1;
  }
  // No name line follows the last node, so it is handed over here. After an error this is skipped
  // and delNode frees the unfinished node; FinishNode has cleared the pointer for any node it
  // took.
  if (rc == 0) rc = FinishNode(&node, array, fixup, user);
  delNode(node);
  free(line);
  if (path) fclose(f);
  return rc;
}

int WriteNodeFile(const char *path, tAssocArray *array) {
  DT_ASSERT(array != nullptr);
  tSafeFile sf;
  FILE *f = stdout;
  if (path) {
    if (SafeFileOpen(&sf, path, true) < 0) {
      Error(ERR_OPEN, MSG_OPEN, path);
      return -1;
    }
    f = sf.File;
  }
  const char *shown = path ? path : "(standard output)";
  // Counts the line being written, so after a failed fprintf the message names that line.
  long lineno = 0;
  bool ok = true;
  int n = lengthAssocArray(array);
  void **base = baseAssocArray(array);
  for (int i = 0; ok && i < n; i++) {
    const tNode *node = (const tNode *)base[i];
    lineno++;
    ok = fprintf(f, "%s:\n", node->Name) >= 0;
    for (const tKeyVal *kv = node->Pairs; ok && kv; kv = kv->Next) {
      lineno++;
      ok = fprintf(f, "  %s = %s\n", kv->Keyword, kv->Value) >= 0;
    }
  }
  if (path) {
    // Called after failed writes too, with ok passing on the outcome; a failure in closing also
    // makes the whole write fail.
    if (SafeFileClose(&sf, ok) < 0) ok = false;
  } else if (fflush(f) != 0) {
    // Buffered output may fail only when flushed, so the fprintf results alone do not prove
    // success.
    ok = false;
  }
  if (!ok) {
    Error(ERR_WRITE, MSG_WRITE, shown, lineno);
    return -1;
  }
  return 0;
}
