// Where the plug-in's configuration lives: the file and key found at
// start-up, the server map that picks a section by host and port, and a
// redirect from one file to another.
//
// A location is a path (the INI file) and a key (sections joined by "\"),
// each held in a buffer of CFG_PATH_SIZE bytes; a value that does not fit
// is refused, never cut.
//
// Search order of GetConfigPath (the first rule that gives a path wins;
// the key is looked for the same way, on its own):
//   1. the command line: "-configPath" PATH, "-configKey" KEY (any case);
//   2. the server variables "configPath" and "configKey", or
//      "TARNLOW_CONFIGPATH" and "TARNLOW_CONFIGKEY" (the web server's
//      parameters of the service directive among them);
//   3. the environment: TARNLOW_CONFIGPATH, TARNLOW_CONFIGKEY;
//   4. "tarnlow.ini" in the working directory;
//   5. "tarnlow.ini" beside the program (its first command-line word).
// Then GetRedirectedPath. Nothing a client sends (the request's path info
// among it) chooses the file: the configuration configures the whole
// process.
#ifndef QSEARCH_SERVER_CONFIG_CFGPATH_H
#define QSEARCH_SERVER_CONFIG_CFGPATH_H

#include <cstddef>
#include <functional>
#include <string>

enum { CFG_PATH_SIZE = 256 };

// A server-variable lookup with the adapter's protocol: true and the value
// when found and it fits (*size = length + 1), else false (*size = the
// size needed when it was too small).
using CfgVarLookup = std::function<bool(const char* name, char* buf, unsigned long* size)>;

// Joins a key path and a section with exactly one "\" between them (a
// doubled separator loses one, a missing one is added); an empty path just
// takes the section; nothing happens without a section.
std::string AppendSectionToPath(const std::string& path, const char* section);
// The same in a buffer of `size` bytes: CFG_BADARG (buffer unchanged) when
// the result would not fit.
int AppendSectionToPath(char* path, size_t size, const char* section);

// "name(n)" with n >= 1: the name is cut at "(" and n returned; -1 (name
// unchanged) for any other form, a name shorter than 4 characters and n 0.
int ParseIndexFromName(char* name);

// 0 and the location (CFG_BADARG when a given value is too long); a missing
// file is no error: the path stays empty.
int GetConfigPathFrom(int argc, char** argv, const CfgVarLookup& vars, char* path, char* key);
// When the section at (path, key) has "UseCfgPath" "True" (any case), its
// "ConfigPath" replaces the path (the key is emptied) and its "ConfigKey"
// the key.
int GetRedirectedPath(char* path, char* key);
// Looks up the section to use in the "ServerMap" section below `key`:
// values "host:port", "host:*", "*:port", "*:*" in that order (host from
// HTTP_HOST, else SERVER_NAME, else "*"; port from SERVER_PORT, else "*").
// 0 and the new key, CFG_NOTFOUND, or CFG_BADARG (no path).
int FindServerInitPathFrom(const CfgVarLookup& vars, char* path, char* key);

#endif
