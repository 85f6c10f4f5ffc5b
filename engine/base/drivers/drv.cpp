/*
** Drivers and dynamic libraries: the registry of linked entries, library
** loading and sharing, driver connection with wanted-attribute slots and
** constructor calls, and the callbacks handed to drivers.  See drv.h.
**
** State (gsv->drivers, default heap): the registered entries, the open
** libraries and the connected drivers, each a singly linked list.  Use
** counts keep libraries and drivers alive; the last disconnect frees.
*/
#include "engine/base/files/sys.h"
#include "engine/base/drivers/drv.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/memory/heap.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"

// The directory level between the install directory and "dll", "lib" or "bin" in the candidates
// DLL_resolve builds.
const char DLL_PLATFORM_DIR[] = "_unixware21";

namespace {

// Names are copied into the default heap, but attribute values stay the registrant's own pointers,
// so whatever they point to must outlive the entry.
struct RegEntry {
  RegEntry* next;
  char* name;
  DriverAttr* attrs; /* kind element, pairs, null name (copied names) */
};

// New records go in at the head of each list, so a list reads newest first; DRVR_destroy depends
// on that order for drivers.
struct DrvRegistry {
  RegEntry* entries;
  DrvLibrary* libs;
  Driver* drivers;
};

/* Interface calls handed to constructors (process-wide). */
void* g_coll_get_info = nullptr;
void* g_coll_get_info_free = nullptr;
void* g_vgw_doc_read = nullptr;

Heap* heap(_GsvRec* gsv) { return gsv->heap0; }

// Null gives null, so callers that passed a real text can read a null result as "out of memory".
char* dupText(_GsvRec* gsv, const char* s) {
  return s ? HEAP_strcpy(gsv, heap(gsv), s, HEAP_NOCOLOUR) : nullptr;
}
void freeText(_GsvRec* gsv, char* s) {
  if (s) HEAP_free(gsv, heap(gsv), s);
}

// Without `create` a missing registry stays missing and null comes back, so lookups and closings
// allocate nothing.
DrvRegistry* registry(_GsvRec* gsv, bool create) {
  auto* r = static_cast<DrvRegistry*>(gsv->drivers);
  if (!r && create) {
    // The list heads are not set afterwards, so the code relies on HEAP_alloc returning zeroed
    // memory. The entry, library and driver records count on the same.
    r = static_cast<DrvRegistry*>(
        HEAP_alloc(gsv, heap(gsv), sizeof(DrvRegistry), HEAP_NOCOLOUR));
    if (!r) {
      MSG_message(gsv, MC_ERROR, MN_DRV_NOMEM);
      return nullptr;
    }
    gsv->drivers = r;
  }
  return r;
}

RegEntry* findEntry(_GsvRec* gsv, const char* name) {
  DrvRegistry* r = registry(gsv, false);
  if (!r || !name) return nullptr;
  for (RegEntry* e = r->entries; e; e = e->next)
    if (STR_stricmp(gsv, e->name, name) == 0) return e;
  return nullptr;
}

void freeEntry(_GsvRec* gsv, RegEntry* e) {
  if (e->attrs) {
    // Element 0 is the kind and may have a null name, so the test lets the loop pass it
    // regardless; from element 1 on a null name is the end. On an entry that DriverRegister filled
    // halfway, the first name not yet copied is null and stops the loop.
    for (DriverAttr* a = e->attrs; a == e->attrs || a->name; a++)
      freeText(gsv, const_cast<char*>(a->name));
    HEAP_free_huge(gsv, heap(gsv), e->attrs);
  }
  freeText(gsv, e->name);
  HEAP_free(gsv, heap(gsv), e);
}

// Two nulls are equal, but null and "" are not: a connection made without a kind is not shared
// with one that asked for an empty kind.
bool sameText(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

/* Splits `spec` into at most DRV_MAX_WORDS words in one heap block:
** the word pointers followed by the texts.  Null when there is no word,
** too many words or no memory (*count tells: 0 no word, -1 no memory, -2
** too many words). */
char** splitWords(_GsvRec* gsv, const char* spec, int* count) {
  *count = 0;
  if (!spec) return nullptr;
  size_t len = strlen(spec);
  // The pointer array has its full size whatever the word count, with one more place for the
  // closing null. One HEAP_free_huge therefore releases pointers and texts together.
  size_t size = sizeof(char*) * (DRV_MAX_WORDS + 1) + len + 1;
  auto** words = static_cast<char**>(
      HEAP_alloc_huge(gsv, heap(gsv), size, HEAP_NOCOLOUR));
  if (!words) {
    *count = -1;
    return nullptr;
  }
  char* text = reinterpret_cast<char*>(words + DRV_MAX_WORDS + 1);
  memcpy(text, spec, len + 1);
  int n = 0;
  char* p = text;
  // Blanks are overwritten with zeros, which also ends the word before them. With "drv  a b" the
  // pointers go to "drv", "a" and "b" inside the copy, and n becomes 3.
  while (*p && n < DRV_MAX_WORDS) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') *p++ = '\0';
    if (!*p) break;
    words[n++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') *p++ = '\0';
  words[n] = nullptr;
  // Trailing blanks are already skipped, so a character left at p starts a word beyond
  // DRV_MAX_WORDS. A text of exactly that many words followed by blanks is accepted.
  if (n == 0 || *p) { /* no word, or more than the constructor can take */
    HEAP_free_huge(gsv, heap(gsv), words);
    *count = n == 0 ? 0 : -2;
    return nullptr;
  }
  *count = n;
  return words;
}

/* Reports why splitWords gave no words (its *count).  -2. */
int wordsFailed(_GsvRec* gsv, const char* spec, int count) {
  if (count == -1)
    MSG_message(gsv, MC_ERROR, MN_DRV_NOMEM);
  else if (count == -2)
    MSG_message(gsv, MC_ERROR, MN_DRV_TOOMANY, spec, (int)DRV_MAX_WORDS);
  else
    MSG_message(gsv, MC_ERROR, MN_DRV_NOWORDS, spec ? spec : "");
  return MSG_FAIL;
}

/* The wanted names joined by newlines (the sharing key). */
std::string wantKey(const char* const* wanted) {
  std::string k;
  for (int i = 0; wanted && wanted[i]; i++) {
    k += wanted[i];
    // The newline after each name keeps lists apart that would join alike: "ab","c" gives
    // "ab\nc\n" and "a","bc" gives "a\nbc\n". Order counts as well, because the slots are filled
    // by position.
    k += '\n';
  }
  return k;
}

// Directories and other non-regular files do not count, so DLL_resolve passes over a directory
// that happens to bear the library's name.
bool isFile(const char* path) {
  struct stat st;
  return IO_sys()->stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* Frees a driver record and releases its library and texts.  The
** destructor runs when `destruct` is set.  0 / -2. */
int freeDriver(_GsvRec* gsv, Driver* d, bool destruct) {
  int rc = 0;
  // The destructor comes first: its code may lie in the library released below, and it may still
  // use the texts, words and slots. If it fails, the record is freed all the same and only the
  // result becomes -2.
  if (destruct && d->dtor) {
    int r = ZelMakeCallBackX(gsv, ZEL_CB_8, reinterpret_cast<ZelAnyFn>(d->dtor),
                             reinterpret_cast<intptr_t>(d->appdata), 0, 0, 0,
                             0);
    if (r != 0) rc = MSG_FAIL;
  }
  // From here on every field may be null, which lets DRVR_connect drop a record at whatever stage
  // its construction stopped.
  if (d->lib && DRVRLIB_close(gsv, d->lib) != 0) rc = MSG_FAIL;
  freeText(gsv, d->kind);
  freeText(gsv, d->entry);
  freeText(gsv, d->spec);
  freeText(gsv, d->want_kind);
  freeText(gsv, d->want_key);
  if (d->words) HEAP_free_huge(gsv, heap(gsv), d->words);
  if (d->slots) HEAP_free_huge(gsv, heap(gsv), d->slots);
  HEAP_free(gsv, heap(gsv), d);
  return rc;
}

// Walks the links rather than the records, so the head needs no case of its own. A driver that is
// not in the list changes nothing.
void unlinkDriver(DrvRegistry* r, Driver* d) {
  for (Driver** pp = &r->drivers; *pp; pp = &(*pp)->next) {
    if (*pp == d) {
      *pp = d->next;
      return;
    }
  }
}

/* Fills the constructor's attribute list, kept in the driver record so a
** constructor may hold on to it. */
struct CtorAttrs {
  // Room for the nine pairs and the null-named end that fillCtorAttrs writes. DRVR_connect sizes
  // its allocation from this struct, so a new pair needs a larger array here.
  DriverAttr a[10];
};

// The constructor gets the address of appdata, not its value, and can replace it; the destructor
// later receives whatever is stored there. Callers take any nonzero result as failure.
int runCtor(_GsvRec* gsv, Driver* d, int nwords, char** words,
            const DriverAttr* attrs) {
  int r = ZelMakeCallBackX(gsv, ZEL_CB_16, reinterpret_cast<ZelAnyFn>(d->ctor),
                           reinterpret_cast<intptr_t>(&d->appdata), nwords,
                           reinterpret_cast<intptr_t>(words),
                           reinterpret_cast<intptr_t>(attrs), 0);
  return r;
}

const DriverAttr* ctorAttrs(Driver* d) {
  /* The attribute block follows the slot array in the same allocation. */
  return reinterpret_cast<const DriverAttr*>(d->slots + d->nslots);
}

// Needs d->slots and d->nslots to be set. With two wanted names the list begins at slots + 2,
// right behind the two slot pointers.
void fillCtorAttrs(_GsvRec* gsv, Driver* d) {
  auto* a = const_cast<DriverAttr*>(ctorAttrs(d));
  a[0] = {"ERRFUNC", reinterpret_cast<void*>(&DriverMessageCB)};
  // The record itself is the argument DriverMessageCB takes first, from which it reads gsv, kind
  // and entry.
  a[1] = {"ERRARG", d};
  a[2] = {"YieldFunc", reinterpret_cast<void*>(&DriverYieldCB)};
  a[3] = {"YieldArg", d};
  a[4] = {"DriverInfo", &d->info};
  // The interface pointers are copied when the driver is connected, so a later DRVR_set_api_calls
  // does not reach drivers that already exist.
  a[5] = {"CollGetInfo", g_coll_get_info};
  a[6] = {"CollGetInfoFree", g_coll_get_info_free};
  a[7] = {"VgwDocRead", g_vgw_doc_read};
  a[8] = {"GSV", gsv};
  a[9] = {nullptr, nullptr};
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Registry                                                            */

int DriverRegister(_GsvRec* gsv, const DriverRegistryEntry* entry) {
  if (!entry || !entry->name || !*entry->name || !entry->attrs) return MSG_FAIL;
  DrvRegistry* r = registry(gsv, true);
  if (!r) return MSG_FAIL;
  // A name already registered, compared without regard to case, keeps its first entry; the caller
  // gets a warning and 1, which is not a failure.
  if (RegEntry* old = findEntry(gsv, entry->name)) {
    const char* kind = old->attrs[0].name ? old->attrs[0].name : "";
    MSG_message(gsv, MC_WARNING, MN_DRV_DUP, kind, entry->name);
    return 1;
  }
  // Counting starts at 1 because the kind element may have a null name, which must not be taken
  // for the end. A kind, "CREATE" and the null end give n = 2 and an array of three.
  int n = 1;
  while (entry->attrs[n].name) n++;
  auto* e = static_cast<RegEntry*>(
      HEAP_alloc(gsv, heap(gsv), sizeof(RegEntry), HEAP_NOCOLOUR));
  DriverAttr* attrs = static_cast<DriverAttr*>(HEAP_alloc_huge(
      gsv, heap(gsv), sizeof(DriverAttr) * (n + 1), HEAP_NOCOLOUR));
  bool ok = e && attrs;
  // Attached before anything is copied, so that freeEntry can release the array and the names made
  // so far if a later copy fails.
  if (e) e->attrs = attrs;
  if (ok) {
    e->name = dupText(gsv, entry->name);
    ok = e->name != nullptr;
    for (int i = 0; ok && i < n; i++) {
      const char* nm = entry->attrs[i].name;
      // The value beside the kind is dropped; only the name of element 0 carries meaning.
      attrs[i].value = i == 0 ? nullptr : entry->attrs[i].value;
      if (nm) {
        attrs[i].name = dupText(gsv, nm);
        ok = attrs[i].name != nullptr;
      }
    }
  }
  if (!ok) {
    if (e) {
      freeEntry(gsv, e);
    } else if (attrs) {
      HEAP_free_huge(gsv, heap(gsv), attrs);
    }
    MSG_message(gsv, MC_ERROR, MN_DRV_NOMEM);
    return MSG_FAIL;
  }
  e->next = r->entries;
  r->entries = e;
  return 0;
}

int DriverRegisterArray(_GsvRec* gsv, const DriverRegistryEntry* entries,
                        int count) {
  for (int i = 0; i < count; i++) {
    // Duplicates return 1 and do not stop the loop. After a real failure the entries registered
    // before it stay registered.
    if (DriverRegister(gsv, &entries[i]) < 0) return MSG_FAIL;
  }
  return 0;
}

int DriverRegistryGetEntry(_GsvRec* gsv, const char* name,
                           const DriverAttr** out) {
  RegEntry* e = findEntry(gsv, name);
  // Hands out the registry's own array, not a copy; it is valid until DRVR_destroy. A null `out`
  // merely tests for the name.
  if (out) *out = e ? e->attrs : nullptr;
  return e ? 0 : MSG_FAIL;
}

/* ------------------------------------------------------------------ */
/* Libraries                                                           */

int DLL_resolve(_GsvRec* gsv, const char* name, char* out) {
  // `out` must hold IO_PATH_SIZE bytes, and is left empty when the name is refused.
  out[0] = '\0';
  char path[IO_PATH_SIZE];
  /* A name too long for a path is refused (reported by the file layer):
  ** a cut name could load another library. */
  if (!name || IO_fname_import(gsv, name, path) != 1) return MSG_FAIL;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  // Only the last path component is searched for a dot, so "/opt/v1.2/drv" still gets the
  // extension while "drv.1" is left alone.
  if (!strchr(base, '.') && IO_add_extension(gsv, path, "so", 0) != 0)
    return MSG_FAIL;
  // The imported name is the answer unless a candidate below replaces it. Absolute paths, and a
  // missing install directory, end the search at once.
  memcpy(out, path, strlen(path) + 1);
  const char* install = IO_get_install_dir(gsv);
  if (path[0] == '/' || !install || !*install) return 0;
  static const char* const kDirs[] = {"dll", "lib", "bin"};
  for (const char* dir : kDirs) {
    char cand[IO_PATH_SIZE];
    int n = snprintf(cand, sizeof cand, "%s/%s/%s/%s", install,
                     DLL_PLATFORM_DIR, dir, path);
    // A candidate that snprintf had to cut is skipped, since the shortened path could name another
    // file. The first regular file wins, in the order dll, lib, bin.
    if (n > 0 && n < (int)sizeof cand && isFile(cand)) {
      memcpy(out, cand, (size_t)n + 1);
      return 0;
    }
  }
  // Finding no candidate is not an error: the plain name goes to dlopen, which looks along the
  // system's library path when the name has no slash.
  return 0;
}

int DRVRLIB_open(_GsvRec* gsv, const char* text, DrvLibrary** out) {
  *out = nullptr;
  DrvRegistry* r = registry(gsv, true);
  if (!r) return MSG_FAIL;
  // The split is at the first colon, so the library name after it may contain further colons.
  const char* colon = text ? strchr(text, ':') : nullptr;
  if (!colon) {
    MSG_message(gsv, MC_ERROR, MN_DRV_BADLIB, text ? text : "");
    return MSG_FAIL;
  }
  // Sharing goes by the text as given, before the path is resolved. Each successful open adds a
  // use and needs its own DRVRLIB_close.
  for (DrvLibrary* l = r->libs; l; l = l->next) {
    if (STR_stricmp(gsv, l->text, text) == 0) {
      l->uses++;
      *out = l;
      return 0;
    }
  }
  std::string prefix(text, colon - text);
  const char* rest = colon + 1;
  int kind;
  if (STR_stricmp(gsv, prefix.c_str(), "LINK") == 0) {
    kind = DL_LINK;
  } else if (STR_stricmp(gsv, prefix.c_str(), "DLL") == 0) {
    kind = DL_DLL;
  } else {
    MSG_message(gsv, MC_ERROR, MN_DRV_BADKIND, text);
    return MSG_FAIL;
  }
  void* handle = nullptr;
  // Entries linked into the program form a single library, "0". Its handle stays null, which tells
  // the closing code that there is nothing to unload.
  if (kind == DL_LINK) {
    if (strcmp(rest, "0") != 0) {
      MSG_message(gsv, MC_ERROR, MN_DRV_BADLINK, rest);
      return MSG_FAIL;
    }
  } else {
    char file[IO_PATH_SIZE];
    if (DLL_resolve(gsv, rest, file) != 0) {
      MSG_message(gsv, MC_ERROR, MN_DLL_OPEN, rest);
      return MSG_FAIL;
    }
    if (DLL_open(gsv, file, nullptr, &handle, nullptr) != 0) return MSG_FAIL;
  }
  auto* l = static_cast<DrvLibrary*>(
      HEAP_alloc(gsv, heap(gsv), sizeof(DrvLibrary), HEAP_NOCOLOUR));
  char* copy = dupText(gsv, text);
  // Both allocations are tested together and undone together, including the loaded library, so a
  // failure leaves the list as it was.
  if (!l || !copy) {
    if (l) HEAP_free(gsv, heap(gsv), l);
    freeText(gsv, copy);
    if (handle) DLL_close(gsv, handle);
    MSG_message(gsv, MC_ERROR, MN_DRV_NOMEM);
    return MSG_FAIL;
  }
  l->kind = kind;
  l->text = copy;
  l->uses = 1;
  l->handle = handle;
  l->next = r->libs;
  r->libs = l;
  *out = l;
  return 0;
}

int DRVRLIB_get_attrs(_GsvRec* gsv, DrvLibrary* lib, const char* entry,
                      const DriverAttr** out) {
  *out = nullptr;
  int rc = MSG_FAIL;
  if (lib && entry && *entry) {
    if (lib->kind == DL_LINK) {
      rc = DriverRegistryGetEntry(gsv, entry, out);
    } else {
      void* sym = nullptr;
      // Asked not to report, because the one message at the end covers a missing symbol, a failing
      // entry function and an unregistered name alike.
      if (DLL_symbol(gsv, lib->handle, entry, &sym, 0) == 0) {
        auto fn = reinterpret_cast<DriverEntryFn>(sym);
        const DriverAttr* list = nullptr;
        // The entry function must return 0 and also set the list. The list belongs to the library
        // and may be used only while that is open.
        if (fn(&list) == 0 && list) {
          *out = list;
          rc = 0;
        }
      }
    }
  }
  if (rc != 0) {
    *out = nullptr;
    MSG_message(gsv, MC_ERROR, MN_DRV_NOENTRY, entry ? entry : "");
  }
  return rc;
}

int DRVRLIB_close(_GsvRec* gsv, DrvLibrary* lib) {
  DrvRegistry* r = registry(gsv, false);
  if (!lib || !r) return MSG_FAIL;
  // Only the last user goes on to unload. From there the record is freed even if unloading fails,
  // so the caller's pointer is dead whatever the result.
  if (--lib->uses > 0) return 0;
  for (DrvLibrary** pp = &r->libs; *pp; pp = &(*pp)->next) {
    if (*pp == lib) {
      *pp = lib->next;
      break;
    }
  }
  int rc = 0;
  if (lib->handle && DLL_close(gsv, lib->handle) != 0) rc = MSG_FAIL;
  freeText(gsv, lib->text);
  HEAP_free(gsv, heap(gsv), lib);
  return rc;
}

/* ------------------------------------------------------------------ */
/* Connections                                                         */

int DRVR_connect(_GsvRec* gsv, const char* spec, const char* kind,
                 const char* const* wanted, Driver** out) {
  *out = nullptr;
  DrvRegistry* r = registry(gsv, true);
  if (!r) return MSG_FAIL;
  std::string key = wantKey(wanted);

  /* Share a connection of the same specification, kind and wanted names. */
  for (Driver* d = r->drivers; d; d = d->next) {
    // Here the comparison is exact, case and order of wanted names included, because both callers
    // will read the same slot array by position.
    if (!sameText(d->spec, spec) || !sameText(d->want_kind, kind) ||
        key != (d->want_key ? d->want_key : ""))
      continue;
    // A shared driver has its constructor run again, on the same appdata, for every further
    // connection. The words of such a repeat call are freed as soon as it returns, whereas those
    // of the first call live as long as the driver.
    if (d->ctor) {
      int n = 0;
      char** words = splitWords(gsv, spec, &n);
      if (!words) return wordsFailed(gsv, spec, n);
      int rc = runCtor(gsv, d, n, words, ctorAttrs(d));
      HEAP_free_huge(gsv, heap(gsv), words);
      // The use count has not been raised yet, so a refused repeat leaves the existing connection
      // untouched.
      if (rc != 0) return MSG_FAIL;
    }
    d->uses++;
    *out = d;
    return 0;
  }

  int nslots = 0;
  while (wanted && wanted[nslots]) nslots++;
  auto* d = static_cast<Driver*>(
      HEAP_alloc(gsv, heap(gsv), sizeof(Driver), HEAP_NOCOLOUR));
  if (d) {
    d->nslots = nslots;
    // One block holds the slots and, behind them, the constructor's attributes, so it has a size
    // even when no names are wanted. A slot that stays null means the driver did not supply that
    // name.
    d->slots = static_cast<void**>(HEAP_alloc_huge(
        gsv, heap(gsv), sizeof(void*) * nslots + sizeof(CtorAttrs),
        HEAP_NOCOLOUR));
    d->spec = dupText(gsv, spec ? spec : "");
    d->want_kind = dupText(gsv, kind);
    d->want_key = dupText(gsv, key.c_str());
  }
  if (!d || !d->slots || !d->spec || (kind && !d->want_kind) ||
      !d->want_key) {
    MSG_message(gsv, MC_ERROR, MN_DRV_NOMEM);
    // No constructor has run in any of the failures up to the list insertion, so the destructor
    // must not run either.
    if (d) freeDriver(gsv, d, false);
    return MSG_FAIL;
  }
  d->gsv = gsv;
  d->uses = 1;

  int n = 0;
  d->words = splitWords(gsv, spec, &n);
  d->nwords = n;
  if (!d->words) {
    wordsFailed(gsv, spec, n);
    freeDriver(gsv, d, false);
    return MSG_FAIL;
  }

  /* The first word: "kind:library:entry" or a bare entry name. */
  const char* first = d->words[0];
  std::string libtext, entry;
  // The last colon separates the entry: "DLL:mylib:Start" gives library "DLL:mylib" and entry
  // "Start". With one colon, as in "DLL:mylib", the library text is just "DLL", which DRVRLIB_open
  // refuses for want of a colon.
  if (const char* last = strrchr(first, ':')) {
    libtext.assign(first, last - first);
    entry = last + 1;
  } else if (findEntry(gsv, first)) {
    libtext = "LINK:0";
    entry = first;
  } else {
    // A bare name that is not registered serves twice: "foo" opens library "DLL:foo" and looks for
    // the entry "foo" in it.
    libtext = std::string("DLL:") + first;
    entry = first;
  }
  d->entry = dupText(gsv, entry.c_str());
  if (!d->entry) {
    MSG_message(gsv, MC_ERROR, MN_DRV_NOMEM);
    freeDriver(gsv, d, false);
    return MSG_FAIL;
  }
  if (DRVRLIB_open(gsv, libtext.c_str(), &d->lib) != 0) {
    freeDriver(gsv, d, false);
    return MSG_FAIL;
  }
  const DriverAttr* attrs = nullptr;
  if (DRVRLIB_get_attrs(gsv, d->lib, d->entry, &attrs) != 0) {
    freeDriver(gsv, d, false);
    return MSG_FAIL;
  }
  const char* dkind = attrs[0].name;
  // Kinds are compared only if both sides state one; a driver without a kind, or a caller that
  // asks for none, passes.
  if (dkind && kind && strcmp(dkind, kind) != 0) {
    MSG_message(gsv, MC_ERROR, MN_DRV_KIND, kind, dkind);
    freeDriver(gsv, d, false);
    return MSG_FAIL;
  }
  if (dkind && !(d->kind = dupText(gsv, dkind))) {
    MSG_message(gsv, MC_ERROR, MN_DRV_NOMEM);
    freeDriver(gsv, d, false);
    return MSG_FAIL;
  }
  // Constructor, destructor and application data are taken out by name and do not reach the slots,
  // even if the caller lists those names as wanted.
  for (const DriverAttr* a = attrs + 1; a->name; a++) {
    if (!strcmp(a->name, "DriverNew") || !strcmp(a->name, "CREATE")) {
      d->ctor = reinterpret_cast<DriverNewFn>(a->value);
    } else if (!strcmp(a->name, "DriverFree") || !strcmp(a->name, "DESTROY")) {
      d->dtor = reinterpret_cast<DriverFreeFn>(a->value);
    } else if (!strcmp(a->name, "AppData")) {
      d->appdata = a->value;
    } else {
      for (int i = 0; i < nslots; i++) {
        // The first non-null value for a name stays; later attributes of the same name are
        // ignored. A name wanted twice fills both slots.
        if (!strcmp(wanted[i], a->name) && !d->slots[i]) d->slots[i] = a->value;
      }
    }
  }
  // Points to the record's own texts and must be complete before the constructor runs, which
  // receives its address as "DriverInfo".
  d->info = {gsv, d, d->kind, d->entry, d->spec};
  fillCtorAttrs(gsv, d);

  // Linked before the constructor runs, so that drivers it connects itself land in front of this
  // one, the order DRVR_destroy expects, and DRVR_disconnect can undo a failure.
  d->next = r->drivers;
  r->drivers = d;
  if (d->ctor && runCtor(gsv, d, d->nwords, d->words, ctorAttrs(d)) != 0) {
    // This runs the destructor as well, so a driver's destructor has to cope with whatever its
    // failed constructor left in appdata.
    DRVR_disconnect(gsv, d);
    return MSG_FAIL;
  }
  *out = d;
  return 0;
}

int DRVR_disconnect(_GsvRec* gsv, Driver* driver) {
  DrvRegistry* r = registry(gsv, false);
  if (!driver || !r) return MSG_FAIL;
  if (--driver->uses > 0) return 0;
  // Out of the list before the destructor runs, so a connection made from within it cannot share
  // the dying record.
  unlinkDriver(r, driver);
  return freeDriver(gsv, driver, true);
}

void DRVR_destroy(_GsvRec* gsv) {
  DrvRegistry* r = registry(gsv, false);
  if (!r) return;
  /* Drivers still connected go one at a time, the least used first and,
  ** among those, the oldest (the list is newest first). A driver that
  ** another one's constructor connected is newer than its holder and
  ** counts the holder's use, so the holder's destructor, which may still
  ** use it and then disconnect it, runs while it lives. Each pass reads
  ** the list afresh: a destructor may disconnect, and so free, others. */
  while (r->drivers) {
    Driver* pick = nullptr;
    // The "<=" moves the choice on to later, older records of equal count. With uses 1, 2, 1 from
    // the newest on, the first is picked, the second passed over, and the third replaces the
    // first.
    for (Driver* d = r->drivers; d; d = d->next)
      if (!pick || d->uses <= pick->uses) pick = d;
    // Unlinking first makes each pass shorten the list, so the loop ends even when destructors
    // fail; remaining use counts are disregarded.
    unlinkDriver(r, pick);
    freeDriver(gsv, pick, true);
  }
  while (r->libs) { /* libraries no driver holds any more */
    DrvLibrary* l = r->libs;
    r->libs = l->next;
    if (l->handle) DLL_close(gsv, l->handle);
    freeText(gsv, l->text);
    HEAP_free(gsv, heap(gsv), l);
  }
  while (r->entries) {
    RegEntry* e = r->entries;
    r->entries = e->next;
    freeEntry(gsv, e);
  }
  // The registry must last until here: the driver loop releases libraries through DRVRLIB_close,
  // which finds their list by way of gsv->drivers.
  HEAP_free(gsv, heap(gsv), r);
  gsv->drivers = nullptr;
}

/* The registry goes with the kernel record; the dynamic-library entries
** of the callback table forward here. */
void DRVR_register_package() {
  UTL_register_package(UTL_PKG_DRIVERS, "drivers", nullptr, DRVR_destroy);
  UTL_set_default_fnc(22, reinterpret_cast<UtlAnyFn>(&DLL_open));
  UTL_set_default_fnc(23, reinterpret_cast<UtlAnyFn>(&DLL_close));
  UTL_set_default_fnc(24, reinterpret_cast<UtlAnyFn>(&DLL_symbol));
}

void DRVR_set_api_calls(void* coll_get_info, void* coll_get_info_free,
                        void* vgw_doc_read) {
  g_coll_get_info = coll_get_info;
  g_coll_get_info_free = coll_get_info_free;
  g_vgw_doc_read = vgw_doc_read;
}

/* ------------------------------------------------------------------ */
/* Dynamic libraries                                                   */

int DLL_support() { return 1; }
const char* DLL_extension() { return ".so"; }

int DLL_open(_GsvRec* gsv, const char* file, const DllSymbol* symbols,
             void** handle, void* base) {
  *handle = nullptr;
  dlerror();
  // Functions are bound at their first call, and the library's symbols become visible to libraries
  // loaded after it.
  void* h = dlopen(file, RTLD_LAZY | RTLD_GLOBAL);
  if (!h) {
    const char* err = dlerror();
    MSG_message(gsv, MC_ERROR, MN_DLL_SYSERR, "dlopen", "", err ? err : "");
    MSG_message(gsv, MC_ERROR, MN_DLL_OPEN, file);
    return MSG_FAIL;
  }
  // With a `base`, each address is stored at its row's offset; without one the table only checks
  // that the symbols exist. After a failure the slots filled earlier still point into the closed
  // library, so the caller must not use them.
  for (const DllSymbol* s = symbols; s && s->name; s++) {
    void* addr = dlsym(h, s->name);
    if (!addr) {
      dlclose(h);
      MSG_message(gsv, MC_ERROR, MN_DLL_OPEN, file);
      return MSG_FAIL;
    }
    if (base) {
      void** slot = reinterpret_cast<void**>(static_cast<char*>(base) +
                                             s->offset);
      *slot = addr;
    }
  }
  *handle = h;
  return 0;
}

int DLL_symbol(_GsvRec* gsv, void* handle, const char* name, void** address,
               int report) {
  *address = nullptr;
  if (!handle || !name) return MSG_FAIL;
  // Clears any older error, so that the text read below belongs to this lookup. A symbol whose
  // address is null counts as missing.
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) {
    if (report) {
      const char* err = dlerror();
      MSG_message(gsv, MC_ERROR, MN_DLL_SYMERR, "dlsym", err ? err : "");
      MSG_message(gsv, MC_ERROR, MN_DLL_SYMBOL, name);
    }
    return MSG_FAIL;
  }
  *address = p;
  return 0;
}

int DLL_close(_GsvRec* gsv, void* handle) {
  // A null handle is an error here, which is why callers test theirs before closing: linked
  // libraries have none.
  if (!handle) return MSG_FAIL;
  return dlclose(handle) == 0 ? 0 : MSG_FAIL;
}

/* ------------------------------------------------------------------ */
/* Callbacks handed to drivers                                         */

int DriverMessageCB(Driver* driver, intptr_t flags, const char* text) {
  if (!driver || !driver->gsv) return 0;
  int cls, number;
  // The flags are matched as whole values, not bit by bit: 4 gives class 3 and 8 gives class 4,
  // but 12 matches no case and falls to class 2.
  switch (flags) {
    case 1: cls = 1; number = MN_DRV_MSG; break;
    case 4: cls = 3; number = MN_DRV_MSG; break;
    case 8: cls = 4; number = MN_DRV_INFO; break;
    case 16: cls = 5; number = MN_DRV_INFO; break;
    case 32: cls = 6; number = MN_DRV_INFO; break;
    case 64: cls = 7; number = MN_DRV_MSG; break;
    case 4096:
    case 8192:
    case 32768: cls = 8; number = MN_DRV_INFO; break;
    case 16384: cls = 9; number = MN_DRV_INFO; break;
    default: cls = 2; number = MN_DRV_MSG; break;
  }
  // The kind is null for a driver whose attribute list names none, hence the empty text in its
  // place.
  MSG_message(driver->gsv, static_cast<MessageClass>(cls), number,
              text ? text : "", driver->kind ? driver->kind : "",
              driver->entry ? driver->entry : "");
  return 0;
}

// A driver's yield point: the engine runs its work on the caller's thread
// and has nothing to hand the time to, so the driver goes on (0).
int DriverYieldCB(Driver*) { return 0; }
