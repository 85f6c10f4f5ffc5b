// Language files, character maps and conversions.
//
// Language file (root "language"): "decimal" c; "stemmer" name (a built-in
// stemmer, else a driver of kind "STEMMER"); "stemtable" {...} (rules, used
// when no "stemmer" is given); "table" kind {"text" start bytes ...} with
// kind CTYPE 1, TOUPPER 2, TOLOWER 3, SORTMAP 4, SORTORDER 5 (names or
// numbers). Each "text" copies its bytes into the 256-byte table from
// `start` (0: after the previous text); passing byte 256 is an error.
//
// Character-map file (root "charmap"): "table" name {"text" start bytes}
// per map: its import table (outside byte -> internal byte; entries the
// file leaves out keep their own value). The export table is derived: "~"
// for internal bytes no outside byte maps to; the smallest outside byte
// wins where several map to the same one. Every map is registered as a
// driver of kind "CMap" (methods ImportTable, ExportTable; outside drivers
// may offer Import, Export, ImportHuge, ExportHuge callbacks instead).
//
// An outside map whose characters take more than one byte may also offer
// ImportTail (shape 12: AppData, text, length in bytes) -> the number of
// bytes at the end of the text that begin a character the text does not
// complete (0 when it ends on a character boundary), or a negative error.
// Readers that convert text arriving in chunks (gateway streams) hold
// those bytes back and convert them with the next chunk, so a character
// cut by a chunk end imports whole. The method is optional: a map without
// it has every chunk converted as it comes, as before.
//
// The shipped map "8859" (ISO 8859-1 -> code page 850) is built in and
// registered at start-up; the same table ships as the file "8859.chm".
#ifndef ZEL_ENGINE_INDEX_CHR_H
#define ZEL_ENGINE_INDEX_CHR_H

#include <cstdint>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/text/str.h"

struct Heap;

struct _GsvRec;
struct Heap;
struct Driver;

// ---- language files ----

// Reads the language file into `cs` (tables, stemmer, decimal point). 0 /
// -2 (-31741 reported on any failure). Stem tables belong to the kernel
// record and are freed when it ends.
int CHR_parse(_GsvRec* gsv, const char* path, StrCharset* cs);
// Generates a sort map from a sort order of `len` bytes. 0, or -2
// (-31742 with the byte listed twice).
int chrGenSortMap(_GsvRec* gsv, const unsigned char* order, int len, unsigned char map[256]);
// Stemming through a stemmer driver (StrCharset::ext[0] the connection,
// ext[2] its STEMCPY method).
int STR_stemcpy_drvr(_GsvRec* gsv, char* dest, const char* word, int size);

// A stemmer of its own from a language file: null and 1 when the file is
// not found, null and -2 on failure.
struct LngStem;
int LngStemNew(_GsvRec* gsv, const char* file, LngStem** out);
void LngStemFree(_GsvRec* gsv, LngStem* stem);
// Stems through `stem`; a null stem uses the kernel record's language.
int LngStemCpy(_GsvRec* gsv, LngStem* stem, char* dest, const char* word, int size);

// ---- character maps ----

struct CMapRec {
  CMapRec* next;
  char name[64];
  unsigned char import_table[256];
  unsigned char export_table[256];
};

// Reads a character-map file and registers its maps. *out (may be null)
// receives the first map read (the list belongs to the kernel record).
int CMAP_parse(_GsvRec* gsv, const char* path, CMapRec** out);
// Derives the export table of an import table.
void CMAP_derive_export(const unsigned char imp[256], unsigned char exp[256]);
// The 256-byte tables of map `name`, or null after -31738.
const unsigned char* CMAP_get_import(_GsvRec* gsv, const char* name);
const unsigned char* CMAP_get_export(_GsvRec* gsv, const char* name);
// The built-in "8859" import table.
extern const unsigned char kCMap8859[256];

// A bound map: a connected "CMap" driver and its methods.
struct VduCharMap {
  Driver* driver;
  const unsigned char* tables[2];  // import, export (or null)
  ZelAnyFn conv[2];                // Import, Export callbacks (shape 14)
  ZelAnyFn huge[2];                // ImportHuge, ExportHuge (shape 16)
  ZelAnyFn tail;                   // ImportTail (shape 12), or null
};
enum : int { VDU_IMPORT = 0, VDU_EXPORT = 1, VDU_SCRATCH_MAX = 32752 };

// Binds map `name` (an empty or null name gives no map and 0). 0 / -2.
int VduCharMapBind(_GsvRec* gsv, const char* name, VduCharMap** out);
void VduCharMapUnbind(_GsvRec* gsv, VduCharMap* map);
// The table of map `name` for a direction (0 import, 1 export). 0 / -2.
int VduCharMapTable(_GsvRec* gsv, const char* name, int direction, const unsigned char** out);
// Converted copies (allocated with new[]; at most 32752 bytes with the
// terminator), or null.
char* VduStrImport(_GsvRec* gsv, VduCharMap* map, const char* text);
char* VduStrExport(_GsvRec* gsv, VduCharMap* map, const char* text);
// The same into `heap` in colour `tag` (freed with HEAP_free or with the
// heap's colour); a null heap gives the copies above (freed with
// VduStrFree). Null on failure (-31732 import / -31731 export reported
// when memory is short).
char* VduStrImportX(_GsvRec* gsv, Heap* heap, int tag, VduCharMap* map, const char* text);
char* VduStrExportX(_GsvRec* gsv, Heap* heap, int tag, VduCharMap* map, const char* text);
// Into the caller's buffer (`size` bytes): the size the whole result
// needs; an empty string when it does not fit.
int VduStrNImport(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, int size);
int VduStrNExport(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, int size);
long VduStrNImportHuge(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, long size,
                       long* outlen);
long VduStrNExportHuge(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, long size,
                       long* outlen);
// The bytes at the end of src[0..len) that begin a character the text
// does not complete, by the map's ImportTail: 0 for no map, a map that
// converts by table or one without the method, and for an answer beyond
// len; -2 when the map fails.
long VduStrImportTail(_GsvRec* gsv, VduCharMap* map, const char* src, long len);
// A copy ("" for null), freed with VduStrFree.
char* VduStrCpy(_GsvRec* gsv, const char* text);
void VduStrFree(_GsvRec* gsv, char* text);
// Converts every non-empty text of `in` (count texts) into *out (an array
// of copies; empty texts stay empty). 0 / -2 (nothing left allocated).
int VduCharMapArray(_GsvRec* gsv, VduCharMap* map, int direction, const char* const* in, int count,
                    char*** out);
void VduCharMapArrayFree(_GsvRec* gsv, char** array, int count);
// The same with the array and every copy in `heap` (uncoloured): freed
// with the heap, or block by block with HEAP_free. On failure nothing is
// left allocated in it. 0 / -2.
int VduCharMapArrayX(_GsvRec* gsv, VduCharMap* map, int direction, const char* const* in,
                     int count, char*** out, Heap* heap);

// The character-set and character-map package (start-up phase of
// character maps; registered by the index layer's list).
void CHR_register_package();

#endif  // ZEL_ENGINE_INDEX_CHR_H
