// Vos paths: "/"-separated names, their parts, status and the MIME table.
// Trailing separators are ignored. See vos.h.
#include <strings.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/files/sys.h"
#include "server/utility/vos.h"

namespace {

// The path without trailing separators (a lone "/" stays).
std::string_view Trimmed(const char* path) {
  // The view borrows the caller's text, so it must not outlive `path`. The loop keeps at least one
  // character, so "///" shrinks to "/".
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Copies `s` into out; null when empty or too long for `size` bytes.
char* Give(std::string_view s, char* out, size_t size) {
  // The extra byte is for the terminator: a name of 8 characters needs `size` 9. A refusal leaves
  // `out` untouched.
  if (s.empty() || !out || s.size() + 1 > size) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

std::string_view LastComponent(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Empty pieces are skipped, so "/a//b/" gives "a" and "b", and "/" gives an empty list. The pieces
// point into the text behind `p`.
std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool StatOf(const char* path, struct stat* st) {
  return path && IO_sys()->stat(path, st) == 0;
}

struct MimeRow {
  const char* ext;
  const char* type;
};
// Extensions are stored without the dot, the form VosPathGetExtension hands out.
constexpr MimeRow kMime[] = {
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"exe", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"ai", "application/postscript"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"doc", "application/msword"},
    {"xls", "application/excel"},
    {"ppt", "application/power-point"},
};

}  // namespace

char* VosPathGetName(const char* path, char* out, size_t size) {
  if (!path) return nullptr;
  std::string_view p = Trimmed(path);
  if (p == "/") return nullptr;
  return Give(LastComponent(p), out, size);
}

char* VosPathGetParent(const char* path, char* out, size_t size) {
  if (!path) return nullptr;
  std::string_view p = Trimmed(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return nullptr;
  // "/a/b/" gives "/a". For "/a" the slash is at 0, the part before it is empty, and Give answers
  // null.
  return Give(p.substr(0, slash), out, size);
}

char* VosPathAddChild(char* path, size_t size, const char* child) {
  if (!path || !child) return nullptr;
  size_t len = std::strlen(path);
  while (*child == '/') ++child;
  // An empty path also gets a separator, so adding "a" to "" makes "/a".
  bool sep = !(len > 0 && path[len - 1] == '/');
  size_t clen = std::strlen(child);
  // Checked before the first write, so a refused child leaves `path` as it was. "/a" plus "b"
  // needs 2 + 1 + 1 + 1 = 5 bytes.
  if (len + (sep ? 1 : 0) + clen + 1 > size) return nullptr;
  if (sep) path[len++] = '/';
  std::memcpy(path + len, child, clen + 1);
  return path;
}

char* VosPathGetExtension(const char* path, char* out, size_t size) {
  if (!path) return nullptr;
  // Only the last component is searched, so the dot in "/a.b/c" does not count.
  std::string_view name = LastComponent(Trimmed(path));
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  return Give(name.substr(dot + 1), out, size);
}

int VosPathIsAbsolute(const char* path) { return path && path[0] == '/'; }

int VosPathIsEqual(const char* a, const char* b) {
  if (!a || !b) return 0;
  // Components drops the leading separator, so without this test "/a" and "a" would compare equal.
  if (VosPathIsAbsolute(a) != VosPathIsAbsolute(b)) return 0;
  return Components(a) == Components(b) ? 1 : 0;
}

int VosPathExists(const char* path) {
  struct stat st;
  return StatOf(path, &st) ? 1 : 0;
}

int VosPathIsDir(const char* path) {
  struct stat st;
  return StatOf(path, &st) && S_ISDIR(st.st_mode) ? 1 : 0;
}

int VosPathIsFile(const char* path) { return !VosPathIsDir(path); }

int64_t VosPathGetSize(const char* path) {
  struct stat st;
  // Zero stands for an empty file, a directory and a failed stat alike.
  if (!StatOf(path, &st) || S_ISDIR(st.st_mode)) return 0;
  return st.st_size;
}

int64_t VosPathGetCreationDate(const char* path) {
  struct stat st;
  return StatOf(path, &st) ? int64_t(st.st_ctime) : 0;
}

int64_t VosPathGetModDate(const char* path) {
  struct stat st;
  return StatOf(path, &st) ? int64_t(st.st_mtime) : 0;
}

int VosPathDelete(const char* path) {
  if (!path) return VOS_BADARG;
  IO_sys()->unlink(path);
  return 0;
}

const char* VosPathGetMimeType(const char* path, char* out, size_t size) {
  // An extension over 31 characters does not fit, which ends the lookup with null; the table's are
  // far shorter.
  char ext[32];
  if (!VosPathGetExtension(path, ext, sizeof ext)) return nullptr;
  for (const MimeRow& r : kMime)
    if (strcasecmp(r.ext, ext) == 0) return Give(r.type, out, size);
  return nullptr;
}

char* VosPathGetUnique(const char* directory, const char* prefix,
                       const char* extension, char* out, size_t size) {
  if (!directory || !out) return nullptr;
  // Each thread seeds its own generator once and keeps its state between calls, so no lock is
  // needed.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::string ext = extension ? extension : "";
  if (!ext.empty() && ext[0] != '.') ext.insert(0, ".");
  for (int tries = 0; tries < 1000; ++tries) {
    std::string p = directory;
    p += '/';
    if (prefix) p += prefix;
    for (int i = 0; i < 5; ++i) p += char('a' + rng() % 26);
    p += ext;
    // Nothing is created here; making the file is left to the caller. A free name too long for
    // `out` ends the search with null.
    if (!VosPathExists(p.c_str())) return Give(p, out, size);
  }
  return nullptr;
}

// `from` counts as a directory: from "/a/b/c" to "/a/d/e" one component is shared, "b" and "c"
// each become "../", and the result is "../../d/e".
char* VosPathMakeRelative(const char* from, const char* to, char* out, size_t size) {
  if (!VosPathIsAbsolute(from) || !VosPathIsAbsolute(to)) return nullptr;
  std::vector<std::string_view> f = Components(from), t = Components(to);
  size_t common = 0;
  // Sizes are compared first because the pieces are not terminated and "ab" must not match "abc".
  // Case is ignored here, unlike in VosPathIsEqual.
  while (common < f.size() && common < t.size() && f[common].size() == t[common].size() &&
         strncasecmp(f[common].data(), t[common].data(), f[common].size()) == 0)
    ++common;
  if (common == 0) return Give(to, out, size);
  std::string r;
  for (size_t i = common; i < f.size(); ++i) r += "../";
  for (size_t i = common; i < t.size(); ++i) {
    r += t[i];
    if (i + 1 < t.size()) r += '/';
  }
  // Equal paths leave `r` empty, which Give turns into null.
  return Give(r, out, size);
}

int64_t VosPathGetFreeSpace(const char* path) { return path ? 2048000 : 0; }
