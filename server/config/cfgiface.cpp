// Configuration back ends (cfgiface.h).
#include "server/config/cfgiface.h"

#include <cstring>
#include <new>

#include "server/config/ini.h"

namespace {

// Gives the hive one set of calls to read and change stored settings, whatever holds them.
// CConfigInterface does the enumeration and buffering and leaves the access itself to ReadValue,
// WriteValue and their like; the registry forms of these refuse, while the INI forms work on a
// loaded file and save after each change. Pointer forms read into buffers of the interface, so a
// result lasts only until a later call reuses its buffer. An INI interface made from a parent
// borrows the parent's loaded file and must not outlive it.
enum { kFirstBuffer = 256 };

// The buffer form of a read, repeated once with room for what the back
// end asked for.
template <class Read>
int ReadGrowing(std::string* buf, Read read) {
  // The buffer is kept between calls and only grows here, so later reads seldom need the second
  // attempt.
  if (buf->size() < kFirstBuffer) buf->resize(kFirstBuffer);
  unsigned long size = buf->size();
  int rc = read(buf->data(), &size);
  // On CFG_SMALL size holds the room needed. A text of 299 characters needs 300, so the 256 bytes
  // become 301 and the read is repeated. If that is still too small, CFG_SMALL goes to the caller.
  if (rc == CFG_SMALL) {
    buf->resize(size + 1);
    size = buf->size();
    rc = read(buf->data(), &size);
  }
  return rc;
}

}  // namespace

int CfgCopyOut(const char* text, char* buf, unsigned long* size) {
  if (!buf || !size) return CFG_BADARG;
  // Sizes include the terminator: "abc" needs 4, so a *size of 3 gives CFG_SMALL with *size set to
  // 4 and buf untouched. The text must not be null.
  unsigned long need = std::strlen(text) + 1;
  if (need > *size) {
    *size = need;
    return CFG_SMALL;
  }
  std::memcpy(buf, text, need);
  *size = need;
  return CFG_OK;
}

int CfgFromIni(int rc) {
  // A missing section and a missing entry become the same code, so the hive can treat both as
  // nothing there when it flushes removals.
  switch (rc) {
    case INI_OK: return CFG_OK;
    case INI_NO_SECTION:
    case INI_NO_ENTRY: return CFG_NOTFOUND;
    case INI_SYNTAX: return CFG_SYNTAX;
    case INI_WRITE:
    case INI_OPEN_READ: return CFG_NOACCESS;
    case INI_NOMEM: return CFG_NOMEM;
    case INI_BADARG: return CFG_BADARG;
    default: return CFG_BACKEND;
  }
}

// ---- CRegistryInterface: no back end ---------------------------------------

int CRegistryInterface::ReadValue(const char*, const char*, char*, unsigned long*) {
  return CFG_UNSUPPORTED;
}
int CRegistryInterface::WriteValue(const char*, const char*, const char*) { return CFG_UNSUPPORTED; }
int CRegistryInterface::DeleteValue(const char*, const char*) { return CFG_UNSUPPORTED; }
int CRegistryInterface::DeleteKey(const char*, const char*) { return CFG_UNSUPPORTED; }
// Zero instead of an error code: an enumeration that tests the count first ends with CFG_NOTFOUND
// and does not ask for an element.
int CRegistryInterface::GetNumOfValues(const char*) { return 0; }
int CRegistryInterface::GetNumOfKeys(const char*) { return 0; }
int CRegistryInterface::GetNthValue(const char*, int, char*, unsigned long*, char*, unsigned long*) {
  return CFG_UNSUPPORTED;
}
int CRegistryInterface::GetNthKey(const char*, int, char*, unsigned long*) { return CFG_UNSUPPORTED; }

// ---- CConfigInterface --------------------------------------------------------

int CConfigInterface::GetValue(const char* key, const char* name, const char** out) {
  *out = nullptr;
  try {
    int rc = ReadGrowing(&value_buf_, [&](char* b, unsigned long* n) {
      return ReadValue(key, name, b, n);
    });
    // value_buf_ also serves the pointer form of EnumVal, so a call of either one overwrites this
    // result.
    if (rc == CFG_OK) *out = value_buf_.c_str();
    return rc;
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

int CConfigInterface::GetValue(const char* key, const char* name, char* buf, unsigned long* size) {
  return ReadValue(key, name, buf, size);
}
int CConfigInterface::PutValue(const char* key, const char* name, const char* value) {
  return WriteValue(key, name, value);
}
int CConfigInterface::RemoveValue(const char* key, const char* name) { return DeleteValue(key, name); }
int CConfigInterface::RemoveKey(const char* key, const char* name) { return DeleteKey(key, name); }

int CConfigInterface::EnumVal(const char* key, const char** name, const char** value, int restart) {
  *name = *value = nullptr;
  if (restart) val_pos_ = 0;
  // The count is asked for anew on each call, so the end follows changes made during an
  // enumeration.
  if (val_pos_ >= GetNumOfValues(key)) return CFG_NOTFOUND;
  try {
    if (name_buf_.size() < kFirstBuffer) name_buf_.resize(kFirstBuffer);
    if (value_buf_.size() < kFirstBuffer) value_buf_.resize(kFirstBuffer);
    unsigned long ns = name_buf_.size(), vs = value_buf_.size();
    int rc = GetNthValue(key, val_pos_, name_buf_.data(), &ns, value_buf_.data(), &vs);
    if (rc == CFG_SMALL) {
      // Either buffer may have been the small one. The size of the one that fitted comes back as
      // the length used, so max keeps it from shrinking: 5 used of 256 gives 257, while 300 needed
      // gives 301.
      name_buf_.resize(std::max<unsigned long>(ns, name_buf_.size()) + 1);
      value_buf_.resize(std::max<unsigned long>(vs, value_buf_.size()) + 1);
      ns = name_buf_.size(), vs = value_buf_.size();
      rc = GetNthValue(key, val_pos_, name_buf_.data(), &ns, value_buf_.data(), &vs);
    }
    if (rc != CFG_OK) return rc;
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
  // Moved on only after a successful read, so a failed call can be repeated for the same entry.
  ++val_pos_;
  *name = name_buf_.c_str();
  *value = value_buf_.c_str();
  return CFG_OK;
}

int CConfigInterface::EnumVal(const char* key, char* name, unsigned long* nameSize, char* value,
                              unsigned long* valueSize, int restart) {
  // This form has a position apart from that of the pointer form, so the two can run side by side.
  // On CFG_SMALL it stays, and the caller repeats with larger buffers and restart 0.
  if (restart) val_pos_buf_ = 0;
  if (val_pos_buf_ >= GetNumOfValues(key)) return CFG_NOTFOUND;
  int rc = GetNthValue(key, val_pos_buf_, name, nameSize, value, valueSize);
  if (rc == CFG_OK) ++val_pos_buf_;
  return rc;
}

int CConfigInterface::EnumKey(const char* key, const char** name, int restart) {
  *name = nullptr;
  if (restart) key_pos_ = 0;
  if (key_pos_ >= GetNumOfKeys(key)) return CFG_NOTFOUND;
  try {
    int rc = ReadGrowing(&key_buf_, [&](char* b, unsigned long* n) {
      return GetNthKey(key, key_pos_, b, n);
    });
    if (rc != CFG_OK) return rc;
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
  ++key_pos_;
  *name = key_buf_.c_str();
  return CFG_OK;
}

int CConfigInterface::EnumKey(const char* key, char* name, unsigned long* size, int restart) {
  if (restart) key_pos_buf_ = 0;
  if (key_pos_buf_ >= GetNumOfKeys(key)) return CFG_NOTFOUND;
  int rc = GetNthKey(key, key_pos_buf_, name, size);
  if (rc == CFG_OK) ++key_pos_buf_;
  return rc;
}

// ---- CIniFileInterface -------------------------------------------------------

CIniFileInterface::CIniFileInterface(const char* path, const char* rootKey, int access)
    : access_(access) {
  try {
    if (path) path_ = path;
    if (rootKey) root_key_ = rootKey;
  } catch (const std::bad_alloc&) {
    status_ = CFG_NOMEM;
    return;
  }
  status_ = CfgFromIni(IniNew(&ini_, path, CfgCanWrite(access)));
}

CIniFileInterface::CIniFileInterface(CIniFileInterface* parent, const char* name, int access)
    : access_(access), shared_(true) {
  if (!parent) {
    status_ = CFG_BADARG;
    return;
  }
  try {
    path_ = parent->path_;
    root_key_ = parent->root_key_;
    // Parent section "a" and name "b" give "a\b"; with an empty parent section the name stands
    // alone, without a leading separator.
    if (name && *name) root_key_ = root_key_.empty() ? std::string(name) : root_key_ + "\\" + name;
  } catch (const std::bad_alloc&) {
    status_ = CFG_NOMEM;
    return;
  }
  // Borrowed, not copied: changes made through either interface are seen by both. The parent's
  // status comes along, so a child of a failed parent refuses work too.
  ini_ = parent->ini_;
  status_ = parent->status_;
}

CIniFileInterface::~CIniFileInterface() {
  // Only the interface that loaded the file frees it; a sharing one would free it under its
  // parent.
  if (!shared_) IniFree(ini_);
}

std::string CIniFileInterface::Section(const char* key) const {
  bool has_key = key && *key;
  // With root key "a", key "b" gives "a\b" and no key gives "a". With an empty root key the result
  // is the key itself, or an empty name when there is none.
  if (!root_key_.empty()) return has_key ? root_key_ + "\\" + key : root_key_;
  return has_key ? std::string(key) : std::string();
}

int CIniFileInterface::Save() { return CfgFromIni(IniFlush(ini_)); }

int CIniFileInterface::ReadValue(const char* key, const char* name, char* buf, unsigned long* size) {
  if (status_) return status_;
  if (!CfgCanRead(access_)) return CFG_NOACCESS;
  if (!buf || !size || !name) return CFG_BADARG;
  try {
    const char* v;
    // v leads into the loaded file's data, so the text is copied into the caller's buffer before
    // anything can change it.
    int rc = CfgFromIni(IniGetString(ini_, Section(key).c_str(), name, &v));
    return rc ? rc : CfgCopyOut(v, buf, size);
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

int CIniFileInterface::WriteValue(const char* key, const char* name, const char* value) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  if (!name) return CFG_BADARG;
  try {
    int rc = CfgFromIni(IniSetString(ini_, Section(key).c_str(), name, value ? value : ""));
    // A failed save returns its code, but the change has already been made in ini_.
    return rc ? rc : Save();
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

int CIniFileInterface::MakeKey(const char* key) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  try {
    // Flush uses this for a key without values, which would otherwise leave no trace in the file.
    int rc = CfgFromIni(IniAddSect(ini_, Section(key).c_str()));
    return rc ? rc : Save();
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

int CIniFileInterface::DeleteValue(const char* key, const char* name) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  if (!name) return CFG_BADARG;
  try {
    int rc = CfgFromIni(IniDeletePair(ini_, Section(key).c_str(), name));
    // When the entry is not there, CFG_NOTFOUND is returned and the file is not saved.
    return rc ? rc : Save();
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

int CIniFileInterface::DeleteKey(const char* key, const char* name) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  try {
    std::string sect = Section(key);
    // Root key "a", key "b" and name "c" give "a\b\c". Without a name the section of the key
    // itself is removed.
    if (name && *name) sect = sect.empty() ? std::string(name) : sect + "\\" + name;
    int rc = CfgFromIni(IniDeleteSect(ini_, sect.c_str()));
    return rc ? rc : Save();
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

int CIniFileInterface::GetNumOfValues(const char* key) {
  if (status_) return 0;
  try {
    int n = 0;
    // The return code is not needed: n starts at 0, and EnumVal then reports the end of the list.
    IniPairCount(ini_, Section(key).c_str(), &n);
    return n;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The key is ignored and the sections of the whole file are counted. Populate picks out those
// below its own root key.
int CIniFileInterface::GetNumOfKeys(const char*) { return status_ ? 0 : IniSectCount(ini_); }

int CIniFileInterface::GetNthValue(const char* key, int n, char* name, unsigned long* nameSize,
                                   char* value, unsigned long* valueSize) {
  if (status_) return status_;
  if (!CfgCanRead(access_)) return CFG_NOACCESS;
  try {
    const char *k, *v;
    // An entry without a name comes with a null k and is handed out under an empty name, which
    // Populate passes over.
    int rc = CfgFromIni(IniPairNth(ini_, Section(key).c_str(), n, &k, &v));
    if (rc) return rc;
    // Both sizes are reported when either buffer is too small.
    int a = CfgCopyOut(k ? k : "", name, nameSize);
    int b = CfgCopyOut(v, value, valueSize);
    return a ? a : b;
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

int CIniFileInterface::GetNthKey(const char*, int n, char* buf, unsigned long* size) {
  if (status_) return status_;
  if (!CfgCanRead(access_)) return CFG_NOACCESS;
  const char* s;
  // n counts through the whole file, in step with GetNumOfKeys, and the name returned is the full
  // section name, such as "a\b\c".
  int rc = CfgFromIni(IniSectNth(ini_, n, &s));
  return rc ? rc : CfgCopyOut(s, buf, size);
}
