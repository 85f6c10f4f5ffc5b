// The server file map and document paths.
//
// Search results name documents by their file paths; pages link to them by
// URL. The file map replaces a configured directory prefix of a path
// ("FileMapDir") with a server prefix ("ServerMapDir"). It is the property
// "FileMap" of the request's stack: one section, or an array of sections
// FileMap(1), FileMap(2) ...; the first section that maps a path wins.
//
// A prefix matches ignoring case (the rest of the path keeps its case) and
// only at a component boundary: "/docs" maps "/docs/a" and "/docs", never
// "/docs2/a". The result is an address: the rest of the path after the
// prefix is escaped where it holds bytes an address's path cannot carry as
// they are ("a b#1.html" becomes "a%20b%231.html"); the server prefix is
// taken as configured.
#ifndef ZEL_SERVER_WSO_FILEMAP_H
#define ZEL_SERVER_WSO_FILEMAP_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;
struct _NsRepos;
struct _NsProp;
struct ZelSessionRec;

// The mapped path in OUT (returned), or null when no section applies.
// The map's settings.
struct SvcSettingTable;
extern const SvcSettingTable kFileMapSettings;

char* GetServerFileMap(_GsvRec* gsv, _NsRepos* repos, const char* path, char* out, size_t size);
// Applies one map section (a name-space value), or null; the rest of the
// path is escaped as above.
char* GetFileMapFropProp(_GsvRec* gsv, const _NsProp* section, const char* path, char* out,
                         size_t size);
// NEW + the rest of PATH after OLD in OUT (returned), with one separator
// between them when NEW ends in one; null when PATH does not begin with
// OLD at a component boundary or the result does not fit. OLD "/" maps
// every absolute path.
char* IO_fname_reroot(_GsvRec* gsv, const char* path, const char* old_prefix,
                      const char* new_prefix, char* out, size_t size);
// Normalises PATH in place ("/" and "\\" are separators): "./" steps go,
// runs of separators become one, a trailing separator goes, "dir/../"
// pairs go; a leading separator and leading "../" stay. Returns PATH.
char* ConvertToAbsolutePath(char* path);
// The file of a document handed to an outside reader: its collection's
// folder + "/.." + the parts of NAME split at "(" and ")". 1 and the path
// in OUT (IO_PATH_SIZE bytes) when that file (or its lower-cased path)
// exists, else 0.
int GetAdobePath(ZelSessionRec* session, uint32_t id, const char* name, char* out);

#endif
