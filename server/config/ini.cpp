// The INI file object (format and rules in ini.h).
//
// The model is a list of sections, each a list of entries; the first
// section is the unnamed one. Files are read whole and written whole
// through the engine's platform seam (engine/base/files/sys.h), so tests
// can fail or cut short any call of a rewrite.
#include "server/config/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"

namespace {

// Reads INI text into sections of entries, lets callers look up and change them, and writes the
// whole model back. Text passes line by line through Parse and ParseLine; IniText turns the model
// into text again, which IniFlush hands to ReplaceFile when the dirty flag is set. IniSetString
// and IniAddSect check their input against what the reader accepts before they touch the model, so
// reader, checks and writer have to change together. Sections and entries sit in vectors, so a
// pointer from a lookup may not outlive the next change.
enum { kSepMax = 8 };

// Comments and key entries share one list, which keeps their order in the file.
struct IniEntry {
  bool comment = false;
  std::string key;    // empty for a comment
  std::string value;  // a comment's whole line
  std::string sep = "=";
};

struct IniSection {
  // False for the first section alone: it is written without a header, and FindSection skips it
  // when comparing names.
  bool named = false;
  std::string name;
  std::vector<IniEntry> entries;
};

}  // namespace

struct _IniFile {
  std::string path;  // empty: made from a text
  // Not empty once Parse has run. FindSection takes front() and IniSectCount subtracts one without
  // a check.
  std::vector<IniSection> sections;
  // Set by changes to the model and cleared only by a successful flush.
  bool dirty = false;
};

namespace {

bool IEq(const std::string& a, const char* b) {
  return ::strcasecmp(a.c_str(), b) == 0;
}

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

// The empty name is the unnamed first section: the file's root.
IniSection* FindSection(_IniFile* ini, const char* name) {
  if (!*name) return &ini->sections.front();
  // The first section of a name wins; a later one with the same name is kept and written but not
  // reached by name.
  for (IniSection& s : ini->sections)
    if (s.named && IEq(s.name, name)) return &s;
  return nullptr;
}

IniEntry* FindEntry(IniSection* s, const char* key) {
  for (IniEntry& e : s->entries)
    if (!e.comment && IEq(e.key, key)) return &e;
  return nullptr;
}

// One line of the file (line end already removed).
int ParseLine(_IniFile* ini, std::string_view line) {
  // The length is taken before trimming, so blanks at the ends count too.
  if (line.size() > INI_LINE_MAX || line.find('\0') != line.npos) return INI_SYNTAX;
  line = Trim(line);
  if (line.empty()) return INI_OK;
  IniSection& cur = ini->sections.back();
  switch (line.front()) {
    case ';':
    case '#': {
      IniEntry e;
      e.comment = true;
      e.value = line;
      cur.entries.push_back(std::move(e));
      return INI_OK;
    }
    case '[': {
      if (line.size() < 2 || line.back() != ']') return INI_SYNTAX;
      IniSection s;
      s.named = true;
      // Only the outer brackets come off. Blanks and a "]" inside them stay part of the name: "[
      // a]b ]" is named " a]b ".
      s.name = line.substr(1, line.size() - 2);
      ini->sections.push_back(std::move(s));
      return INI_OK;
    }
    case '.':
      // A continuation belongs to a key=value entry just above it; after
      // anything else it is dropped.
      if (!cur.entries.empty() && !cur.entries.back().comment) {
        IniEntry& e = cur.entries.back();
        e.value += "\r\n";
        e.value += Trim(line.substr(1));
      }
      return INI_OK;
    default:
      break;
  }
  // The first "=" ends the key, so "a=b=c" is key "a" with value "b=c".
  size_t eq = line.find('=');
  if (eq == line.npos) return INI_SYNTAX;
  std::string_view key = Trim(line.substr(0, eq));
  std::string_view value = Trim(line.substr(eq + 1));
  IniEntry e;
  e.key = key;
  e.value = value;
  // The line is already trimmed, so the key starts at offset 0 and its length is where the
  // separator begins. In "key = value" the separator runs from 3 to 6, which is " = ". With an
  // empty value, the rest of the line is the separator.
  size_t sep_from = key.size();
  size_t sep_to = value.empty() ? line.size() : size_t(value.data() - line.data());
  if (sep_to - sep_from <= kSepMax) e.sep = line.substr(sep_from, sep_to - sep_from);
  cur.entries.push_back(std::move(e));
  return INI_OK;
}

int Parse(_IniFile* ini, std::string_view text) {
  ini->sections.assign(1, IniSection());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a further "\n" the whole rest is taken, so a last line with no line end is read too.
    text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
    // This comes off before ParseLine measures the line; otherwise a line of exactly INI_LINE_MAX
    // bytes would fail in a file with "\r\n" ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (int rc = ParseLine(ini, line)) return rc;
  }
  return INI_OK;
}

// The parts of a value between "\r\n" breaks.
std::vector<std::string_view> ValueParts(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t br = v.find("\r\n");
    // An empty value still gives one empty part, so IniText writes a line for its key.
    parts.push_back(v.substr(0, br));
    if (br == v.npos) return parts;
    v.remove_prefix(br + 2);
  }
}

// True when `v` written as a value (first part after the separator, the
// others after ".") reads back as itself.
// A carriage return inside a line reads back as itself (only "\n" ends a
// line, and only ends are trimmed), so a name or value the reader made is
// always writable.
bool ValueWritable(std::string_view key, std::string_view sep, std::string_view v) {
  bool first = true;
  for (std::string_view p : ValueParts(v)) {
    if (p.find('\n') != p.npos || Trim(p) != p) return false;
    // The first line carries key and separator, the later ones a ".". With key "key" and separator
    // " = " the first part may have 2047 - 6 = 2041 bytes.
    size_t len = first ? key.size() + sep.size() + p.size() : 1 + p.size();
    if (len > INI_LINE_MAX) return false;
    first = false;
  }
  return true;
}

bool KeyWritable(std::string_view key) {
  if (key.find_first_of("\n=") != key.npos || Trim(key) != key) return false;
  // An empty key is allowed, since "=value" reads back as one.
  return key.empty() || std::strchr(";#[.", key.front()) == nullptr;
}

bool SectionWritable(std::string_view name) {
  // The 2 stands for the brackets of the header line.
  return name.find('\n') == name.npos && name.size() + 2 <= INI_LINE_MAX;
}

// A new file beside `path`, made exclusively. Its descriptor, or -1.
int CreateBeside(const std::string& path, std::string* name) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 100; ++tries) {
    *name = path + ".new" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // O_EXCL refuses a name that is already taken, and only that failure is worth another number.
    // The process id keeps processes apart, the atomic counter the threads of one process.
    int fd = IO_sys()->open(name->c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes `text` as the new content of `path`: a synced new file renamed
// over the old one (which keeps its permissions).
int ReplaceFile(const std::string& path, const std::string& text) {
  std::string tmp;
  int fd = CreateBeside(path, &tmp);
  if (fd < 0) return INI_WRITE;
  struct stat st;
  bool ok = IO_sys_write_all(fd, text.data(), text.size()) == 0;
  // When stat fails, as it does with no old file, the new file keeps the permissions it was
  // created with.
  if (ok && IO_sys()->stat(path.c_str(), &st) == 0) ok = IO_sys()->fchmod(fd, st.st_mode & 07777) == 0;
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && IO_sys()->fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is closed after an earlier failure
  // as well.
  ok = IO_sys()->close(fd) == 0 && ok;
  ok = ok && IO_rename(nullptr, tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    IO_sys()->unlink(tmp.c_str());
    return INI_WRITE;
  }
  return INI_OK;
}

// Turns std::bad_alloc thrown inside f into INI_NOMEM, as callers of these functions expect a
// result code.
template <class F>
int Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return INI_NOMEM;
  }
}

}  // namespace

int IniNewFromText(_IniFile** out, const char* text, size_t n) {
  *out = nullptr;
  return Guarded([&]() -> int {
    auto* ini = new _IniFile;
    int rc = Parse(ini, std::string_view(text, n));
    if (rc) delete ini;
    else *out = ini;
    return rc;
  });
}

int IniNew(_IniFile** out, const char* path, int writable) {
  *out = nullptr;
  if (!path || !*path) return INI_OPEN_READ;
  return Guarded([&]() -> int {
    std::string text;
    // Only a missing file may count as empty. One that exists but cannot be read is refused even
    // when writable, because a flush would replace its contents with the model.
    if (IO_sys_read_file(path, &text) != 0 && !(writable && errno == ENOENT)) return INI_OPEN_READ;
    int rc = IniNewFromText(out, text.data(), text.size());
    if (rc == INI_OK) (*out)->path = path;
    return rc;
  });
}

std::string IniText(const _IniFile* ini) {
  std::string t;
  for (const IniSection& s : ini->sections) {
    if (s.named) t += "[" + s.name + "]\n";
    for (const IniEntry& e : s.entries) {
      if (e.comment) {
        t += e.value + "\n";
        continue;
      }
      bool first = true;
      for (std::string_view p : ValueParts(e.value)) {
        // Key "k" with value "a\r\nb" goes out as the two lines "k=a" and ".b".
        t += first ? e.key + e.sep : std::string(".");
        t += p;
        t += "\n";
        first = false;
      }
    }
    t += "\n";
  }
  return t;
}

int IniFlush(_IniFile* ini) {
  if (!ini) return INI_BADARG;
  if (!ini->dirty) return INI_OK;
  if (ini->path.empty()) return INI_WRITE;
  return Guarded([&]() -> int {
    int rc = ReplaceFile(ini->path, IniText(ini));
    if (rc == INI_OK) ini->dirty = false;
    return rc;
  });
}

void IniFree(_IniFile* ini) { delete ini; }

int IniGetString(_IniFile* ini, const char* section, const char* key, const char** out) {
  *out = nullptr;
  if (!ini || !key) return INI_BADARG;
  IniEntry* e = nullptr;
  if (section) {
    IniSection* s = FindSection(ini, section);
    if (!s) return INI_NO_SECTION;
    e = FindEntry(s, key);
  } else {
    for (IniSection& s : ini->sections)
      if ((e = FindEntry(&s, key))) break;
  }
  if (!e) return INI_NO_ENTRY;
  *out = e->value.c_str();
  return INI_OK;
}

int IniSetString(_IniFile* ini, const char* section, const char* key, const char* value) {
  if (!ini || !section || !key) return INI_BADARG;
  if (!value) value = "";
  if (!SectionWritable(section) || !KeyWritable(key)) return INI_BADARG;
  return Guarded([&]() -> int {
    IniSection* s = FindSection(ini, section);
    IniEntry* e = s ? FindEntry(s, key) : nullptr;
    // An existing entry keeps its separator, so the length is checked with that one. The check
    // precedes every change, so a refused value leaves the model as it was.
    if (!ValueWritable(key, e ? e->sep : "=", value)) return INI_BADARG;
    if (e && e->value == value) return INI_OK;
    // Without a section there is no entry either, so growing the vector here invalidates no
    // pointer used below.
    if (!s) {
      IniSection n;
      n.named = true;
      n.name = section;
      ini->sections.push_back(std::move(n));
      s = &ini->sections.back();
    }
    if (e) {
      e->value = value;
    } else {
      IniEntry n;
      n.key = key;
      n.value = value;
      s->entries.push_back(std::move(n));
    }
    ini->dirty = true;
    return INI_OK;
  });
}

int IniAddSect(_IniFile* ini, const char* section) {
  if (!ini || !section) return INI_BADARG;
  if (!SectionWritable(section)) return INI_BADARG;
  // The empty name finds the unnamed section, so nothing is added for it.
  if (FindSection(ini, section)) return INI_OK;
  return Guarded([&]() -> int {
    IniSection n;
    n.named = true;
    n.name = section;
    ini->sections.push_back(std::move(n));
    ini->dirty = true;
    return INI_OK;
  });
}

int IniDeletePair(_IniFile* ini, const char* section, const char* key) {
  if (!ini || !section || !key) return INI_BADARG;
  IniSection* s = FindSection(ini, section);
  if (!s) return INI_NO_SECTION;
  IniEntry* e = FindEntry(s, key);
  if (!e) return INI_NO_ENTRY;
  // Only the first match goes; a later entry with the same key is then the one that lookups find.
  s->entries.erase(s->entries.begin() + (e - s->entries.data()));
  ini->dirty = true;
  return INI_OK;
}

int IniDeleteSect(_IniFile* ini, const char* section) {
  if (!ini || !section) return INI_BADARG;
  IniSection* s = FindSection(ini, section);
  if (!s) return INI_NO_SECTION;
  if (s == &ini->sections.front()) s->entries.clear();  // the unnamed one always exists
  else ini->sections.erase(ini->sections.begin() + (s - ini->sections.data()));
  ini->dirty = true;
  return INI_OK;
}

int IniSectCount(_IniFile* ini) {
  // The unnamed section is not counted, so n = 0 in IniSectNth means sections[1].
  return ini ? int(ini->sections.size()) - 1 : 0;
}

int IniSectNth(_IniFile* ini, int n, const char** name) {
  *name = nullptr;
  if (!ini || n < 0 || n >= IniSectCount(ini)) return INI_NO_SECTION;
  *name = ini->sections[size_t(n) + 1].name.c_str();
  return INI_OK;
}

int IniPairCount(_IniFile* ini, const char* section, int* count) {
  *count = 0;
  if (!ini || !section) return INI_BADARG;
  IniSection* s = FindSection(ini, section);
  if (!s) return INI_NO_SECTION;
  *count = int(s->entries.size());
  return INI_OK;
}

int IniPairNth(_IniFile* ini, const char* section, int n, const char** key, const char** value) {
  *key = *value = nullptr;
  if (!ini || !section) return INI_BADARG;
  IniSection* s = FindSection(ini, section);
  if (!s) return INI_NO_SECTION;
  if (n < 0 || size_t(n) >= s->entries.size()) return INI_NO_ENTRY;
  const IniEntry& e = s->entries[size_t(n)];
  // The null key tells a comment from an entry whose key is empty.
  if (!e.comment) *key = e.key.c_str();
  *value = e.value.c_str();
  return INI_OK;
}
