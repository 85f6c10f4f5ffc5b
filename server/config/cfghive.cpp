// The configuration hive (cfghive.h).
#include "server/config/cfghive.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "server/config/cfgpath.h"

namespace {

// Loads the keys and values of a configuration store into a tree of hives, serves lookups and
// edits from memory, and writes the changes back. Construction works out the address, takes the
// lock file if asked, and then populates; a failure stays in status_, which path lookups and tree
// changes report. Edits leave dirty and deleted marks that Flush later turns into back-end calls,
// going down the tree with one shared INI file. The destructor of a writable hive flushes before
// it gives up the lock. Array methods build an ordinary name and hand it to the plain methods.
enum { kLockRetries = 5 };

bool IEq(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The last component of a key path after one trailing "\" is removed.
std::string LastComponent(std::string key) {
  if (!key.empty() && key.back() == '\\') key.pop_back();
  size_t bs = key.rfind('\\');
  return bs == key.npos ? key : key.substr(bs + 1);
}

// The components of a key path; empty ones (doubled "\\") are skipped.
std::vector<std::string> KeyComponents(const char* path) {
  std::vector<std::string> out;
  std::string p = path ? path : "";
  size_t at = 0;
  // A separator at the current position gives an empty run, which is not stored. For the last
  // component bs becomes the size, and at = size + 1 ends the loop. A null or empty path gives no
  // components, which WalkKey takes as the hive itself.
  while (at < p.size()) {
    size_t bs = p.find('\\', at);
    if (bs == std::string::npos) bs = p.size();
    if (bs > at) out.push_back(p.substr(at, bs - at));
    at = bs + 1;
  }
  return out;
}

std::string ArrayName(const char* name, int n) { return std::string(name) + "(" + std::to_string(n) + ")"; }

// n when `entry` is "name(n)" for this name (ignoring case), else -1.
int ArrayIndexOf(const char* entry, const char* name) {
  // The parser gets a writable copy, because the comparison below is made with what it leaves in
  // that buffer; the stored name must stay whole.
  std::string e = entry;
  int n = ParseIndexFromName(e.data());
  return n > 0 && ::strcasecmp(e.c_str(), name) == 0 ? n : -1;
}

template <class F>
int Guarded(F&& f) {
  // Only std::bad_alloc becomes a code; another exception passes through. Steps done before the
  // throw are not undone.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

}  // namespace

// ---- CConfigValue ----------------------------------------------------------

CConfigValue::CConfigValue(const char* name, const char* value) {
  SetName(name);
  SetValue(value);
}

int CConfigValue::SetName(const char* name) {
  try {
    // A null name is kept apart from an empty one: GetName gives null again, and PutValue refuses
    // such a value with CFG_BADARG.
    has_name_ = name != nullptr;
    name_ = name ? name : "";
    return 0;
  } catch (const std::bad_alloc&) {
    return CFG_VALUE_NOMEM;
  }
}

// Null is stored as an empty string. The dirty mark is not touched here, so whoever changes a
// value in the tree must set it, as PutValue does, or Flush(0) passes the value by.
int CConfigValue::SetValue(const char* value) {
  try {
    value_ = value ? value : "";
    return 0;
  } catch (const std::bad_alloc&) {
    return CFG_VALUE_NOMEM;
  }
}

// ---- construction ----------------------------------------------------------

CConfigHive::CConfigHive(_GsvRec* gsv, const char* path, const char* rootKey, int depth, int access,
                         int type, int useLock)
    : gsv_(gsv), access_(access), type_(type), use_lock_(useLock != 0) {
  status_ = ParsePath(path, rootKey);
  if (status_) return;
  // The lock comes before Populate, so that the file is read while the lock is held. A lock that
  // cannot be taken does not fail the construction; IsLocked tells the outcome.
  if (use_lock_ && CfgCanWrite(access_)) SetLock(1);
  status_ = Populate(depth, nullptr);
}

CConfigHive::CConfigHive(const char* path, const char* rootKey, int depth, int access, int type)
    : CConfigHive(nullptr, path, rootKey, depth, access, type, 0) {}

CConfigHive::CConfigHive(CConfigHive* parent, const char* keyName, int depth, CConfigInterface* iface)
    : gsv_(parent->gsv_), access_(parent->access_), type_(parent->type_), parent_(parent),
      use_lock_(parent->use_lock_) {
  // The child keeps the file of its parent and gets a longer root key: "n" under "a\b" gives the
  // root key "a\b\n" and the name "n".
  status_ = Guarded([&]() -> int {
    path_ = parent->path_;
    root_key_ = AppendSectionToPath(parent->root_key_, keyName);
    name_ = LastComponent(root_key_);
    return 0;
  });
  // With depth 0 Populate returns at once, so PutKey can make an empty child without reading the
  // file.
  if (!status_) status_ = Populate(depth, iface);
}

CConfigHive::~CConfigHive() {
  // Runs while the lock is still held. The result is lost here, so a caller that must know whether
  // the write worked calls Flush itself beforehand.
  if (CfgCanWrite(access_) && !no_flush_) Flush(0, nullptr);
  if (locked_) SetLock(0);
  // The children are destroyed after this body, and their destructors would flush again through
  // interfaces of their own. The Flush above has already gone down to them, and a hive marked
  // no_flush_ must not have its subtree written either.
  for (auto& k : keys_) k->no_flush_ = true;
}

int CConfigHive::ParsePath(const char* path, const char* rootKey) {
  return Guarded([&]() -> int {
    path_.clear(), root_key_.clear(), name_.clear();
    // A missing path is no failure at this point: the address stays empty and the type stays as
    // given.
    if (!path) return 0;
    bool hkey = ::strncasecmp(path, "HKEY", 4) == 0;
    if (type_ == CFG_TYPE_UNDECIDED) type_ = hkey ? CFG_TYPE_REGISTRY : CFG_TYPE_INI;
    if (type_ == CFG_TYPE_INI) {
      path_ = path;
      root_key_ = rootKey ? rootKey : "";
    } else if (type_ == CFG_TYPE_REGISTRY) {
      // Without the prefix the whole path is a key below HKEY_LOCAL_MACHINE. With it, "HKEY_X\a\b"
      // is split at the first backslash into path "HKEY_X" and key "a\b"; when there is no
      // backslash the key is empty.
      if (!hkey) {
        path_ = "HKEY_LOCAL_MACHINE";
        root_key_ = path;
      } else {
        const char* bs = std::strchr(path, '\\');
        path_.assign(path, bs ? size_t(bs - path) : std::strlen(path));
        root_key_ = bs ? bs + 1 : "";
      }
      if (rootKey) root_key_ = AppendSectionToPath(root_key_, rootKey);
    } else {
      return int(CFG_UNSUPPORTED);
    }
    name_ = LastComponent(root_key_);
    return 0;
  });
}

int CConfigHive::CreateInterface(CConfigInterface* parentInterface,
                                 std::unique_ptr<CConfigInterface>* out) {
  return Guarded([&]() -> int {
    if (type_ == CFG_TYPE_REGISTRY) {
      if (path_.empty()) return int(CFG_UNSUPPORTED);
      *out = std::make_unique<CConfigInterface>();
      return 0;
    }
    if (type_ != CFG_TYPE_INI) return int(CFG_UNSUPPORTED);
    // A null or non-INI parent casts to null, and the file is then opened by its path. With an INI
    // parent the new interface shares the file already loaded and adds name_ to the parent's
    // section, so a whole tree is read or written through one copy.
    auto* parent_ini = dynamic_cast<CIniFileInterface*>(parentInterface);
    auto ini = parent_ini ? std::make_unique<CIniFileInterface>(parent_ini, name_.c_str(), access_)
                          : std::make_unique<CIniFileInterface>(path_.c_str(), root_key_.c_str(), access_);
    int rc = ini->Status();
    if (rc == 0) *out = std::move(ini);
    return rc;
  });
}

int CConfigHive::Populate(int depth, CConfigInterface* parentInterface) {
  // No interface is created in these cases, so the file is not opened.
  if (depth == 0 || !CfgCanRead(access_)) return 0;
  std::unique_ptr<CConfigInterface> iface;
  if (int rc = CreateInterface(parentInterface, &iface)) return rc;
  return Guarded([&]() -> int {
    const char *name, *value;
    int rc;
    // restart is 1 for the first call alone, then 0 to go on from the position kept in iface. The
    // two pointers lead into buffers of iface that the next call overwrites, so CConfigValue takes
    // copies.
    for (int restart = 1; (rc = iface->EnumVal(nullptr, &name, &value, restart)) == 0; restart = 0) {
      if (!*name) continue;  // comments and nameless entries
      // The first of several entries with one name wins. Values made here are not dirty, so
      // Flush(0) does not write them back.
      if (FindValue(name, true)) continue;
      values_.push_back(std::make_unique<CConfigValue>(name, value));
    }
    // CFG_NOTFOUND is the normal end of the list; another code is a failed read.
    if (rc != CFG_NOTFOUND) return rc;
    // The back end lists every section of the file: keep the first
    // component below this hive's key.
    int child_depth = depth < 0 ? -1 : depth - 1;
    for (int restart = 1; (rc = iface->EnumKey(nullptr, &name, restart)) == 0; restart = 0) {
      std::string sect = name;
      if (!root_key_.empty()) {
        size_t n = root_key_.size();
        // With root key "a", section "A\b\c" passes (n = 1 and sect[1] is the separator) and is
        // cut to "b\c", then to "b". Section "a" itself is too short, and "ab\c" fails on the
        // separator test.
        if (sect.size() <= n + 1 || ::strncasecmp(sect.c_str(), root_key_.c_str(), n) != 0 ||
            sect[n] != '\\')
          continue;
        sect.erase(0, n + 1);
      }
      sect = sect.substr(0, sect.find('\\'));
      // "b\c" and "b\d" both come down to "b"; the child is made once and finds c and d in its own
      // Populate.
      if (sect.empty() || FindKey(sect.c_str(), true)) continue;
      // A depth of 2 gives the children 1 and the grandchildren 0, while -1 is handed down
      // unchanged. The child makes an interface of its own from iface, so its enumeration does not
      // move the position of this loop.
      auto child = std::make_unique<CConfigHive>(this, sect.c_str(), child_depth, iface.get());
      if (child->status_) {
        // The unfinished child is dropped without writing, and its code becomes the result for
        // this hive too.
        child->no_flush_ = true;
        return child->status_;
      }
      keys_.push_back(std::move(child));
    }
    return rc == CFG_NOTFOUND ? 0 : rc;
  });
}

// ---- lookup ---------------------------------------------------------------

CConfigValue* CConfigHive::FindValue(const char* name, bool withDeleted) {
  // Nameless values cannot be found, and the name asked for must not be null.
  for (auto& v : values_)
    if ((withDeleted || !v->IsDeleted()) && v->GetName() && ::strcasecmp(v->GetName(), name) == 0)
      return v.get();
  return nullptr;
}

CConfigHive* CConfigHive::FindKey(const char* name, bool withDeleted) {
  for (auto& k : keys_)
    if ((withDeleted || !k->deleted_) && IEq(k->name_, name)) return k.get();
  return nullptr;
}

int CConfigHive::WalkKey(const char* path, bool withDeleted, CConfigHive** out) {
  *out = nullptr;
  return Guarded([&]() -> int {
    CConfigHive* h = this;
    for (const std::string& comp : KeyComponents(path)) {
      // Deleted keys are included in the search and tested afterwards, so the walk stops at the
      // first deleted component. After the removal of "a", the path "a\b" is not found although b
      // has no mark of its own.
      h = h->FindKey(comp.c_str(), true);
      if (!h || (h->deleted_ && !withDeleted)) return int(CFG_NOTFOUND);
    }
    *out = h;
    return 0;
  });
}

int CConfigHive::SplitValuePath(const char* path, bool withDeleted, CConfigValue** out) {
  *out = nullptr;
  if (status_) return status_;
  if (!path || !*path) return CFG_BADARG;
  size_t len = std::strlen(path);
  // A path that ends in a separator names a key and not a value.
  if (path[len - 1] == '\\') return CFG_BADARG;
  return Guarded([&]() -> int {
    const char* bs = std::strrchr(path, '\\');
    CConfigHive* h = this;
    // "a\b\port" is looked up as value "port" in key "a\b". Plain "port" is a value of this hive,
    // and so is "\port", whose key part is empty.
    if (bs) {
      std::string key(path, size_t(bs - path));
      if (int rc = WalkKey(key.c_str(), withDeleted, &h)) return rc;
    }
    CConfigValue* v = h->FindValue(bs ? bs + 1 : path, true);
    if (!v || (v->IsDeleted() && !withDeleted)) return int(CFG_NOTFOUND);
    *out = v;
    return 0;
  });
}

int CConfigHive::GetValue(const char* path, const char** out) {
  // The pointer given out leads into the stored value. It must not be used after that value is set
  // again or erased by a Flush.
  CConfigValue* v;
  int rc = SplitValuePath(path, false, &v);
  *out = rc ? nullptr : v->GetValue();
  return rc;
}

int CConfigHive::GetValue(const char* path, char* buf, unsigned long* size) {
  CConfigValue* v;
  int rc = SplitValuePath(path, false, &v);
  // A buffer that is too small gives CFG_SMALL, with the needed size, terminator included, in
  // *size.
  return rc ? rc : CfgCopyOut(v->GetValue(), buf, size);
}

int CConfigHive::GetValue(const char* path, CConfigValue** out) { return SplitValuePath(path, false, out); }
int CConfigHive::GetValueObject(const char* path, CConfigValue** out) {
  return SplitValuePath(path, true, out);
}

int CConfigHive::GetKey(const char* path, CConfigHive** out) {
  // The hive found stays owned by the tree, so the caller must not delete it. When status_ is set,
  // *out is not written.
  return status_ ? status_ : WalkKey(path, false, out);
}
int CConfigHive::GetKeyObject(const char* path, CConfigHive** out) {
  return status_ ? status_ : WalkKey(path, true, out);
}

// ---- changes ---------------------------------------------------------------

int CConfigHive::PutValue(const char* keyPath, const char* name, const char* value) {
  // The other form copies the name and the text out of v, so v may end with this call.
  CConfigValue v;
  if (int rc = v.SetName(name)) return rc;
  if (int rc = v.SetValue(value)) return rc;
  return PutValue(keyPath, &v);
}

int CConfigHive::PutValue(const char* keyPath, CConfigValue* value) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  if (!value || !value->GetName()) return CFG_BADARG;
  CConfigHive* h = this;
  if (keyPath && *keyPath) {
    int rc = GetKey(keyPath, &h);
    // A missing key and one marked deleted both give CFG_NOTFOUND; PutKey creates the one and
    // restores the other. The key is then fetched again, as the failed lookup left h null.
    if (rc == CFG_NOTFOUND) rc = PutKey(keyPath);
    if (rc == 0) rc = GetKey(keyPath, &h);
    if (rc) return rc;
  }
  return Guarded([&]() -> int {
    // Deleted values are searched too, so that putting a removed name back revives the old entry
    // instead of adding a second one. The entry keeps the spelling of its first name.
    CConfigValue* v = h->FindValue(value->GetName(), true);
    if (v) {
      if (int rc = v->SetValue(value->GetValue())) return rc;
      v->SetDeleted(false);
    } else {
      h->values_.push_back(std::make_unique<CConfigValue>(value->GetName(), value->GetValue()));
      v = h->values_.back().get();
    }
    // Marked even when the text is the same as before, so the next Flush writes it.
    v->SetDirty(true);
    return 0;
  });
}

int CConfigHive::RemoveValue(const char* path) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  CConfigValue* v;
  int rc = SplitValuePath(path, false, &v);
  // Only a mark, because the entry has to stay until Flush has removed it from the file. A second
  // removal gives CFG_NOTFOUND.
  if (rc == 0) v->SetDeleted(true);
  return rc;
}

int CConfigHive::AddChild(std::unique_ptr<CConfigHive> child) {
  return Guarded([&]() -> int {
    keys_.push_back(std::move(child));
    return 0;
  });
}

int CConfigHive::PutKey(const char* path) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  return Guarded([&]() -> int {
    CConfigHive* h = this;
    // For "a\b\c" each level is found or made in turn. An error part way keeps the levels already
    // made, and a path without components changes nothing.
    for (const std::string& comp : KeyComponents(path)) {
      CConfigHive* k = h->FindKey(comp.c_str(), true);
      if (!k) {
        // Depth 0 means that the new key starts empty and nothing is read for it from the file.
        auto made = std::make_unique<CConfigHive>(h, comp.c_str(), 0);
        if (made->status_) {
          made->no_flush_ = true;
          return int(CFG_NOMEM);
        }
        k = made.get();
        h->keys_.push_back(std::move(made));
      }
      // Reviving a key brings back its values and children as they were, since RemoveKey marked
      // the key alone.
      k->deleted_ = false;
      h = k;
    }
    return 0;
  });
}

int CConfigHive::PutKey(const char* path, CConfigHive* hive) {
  // Ownership is taken before the first check, so that the hive is freed on the early returns as
  // well. The caller must not use the pointer after a failure.
  std::unique_ptr<CConfigHive> owned(hive);
  if (!hive) return CFG_BADARG;
  hive->no_flush_ = true;  // until it is in the tree
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  CConfigHive* h = this;
  if (path && *path) {
    if (int rc = PutKey(path)) return rc;
    if (int rc = GetKey(path, &h)) return rc;
  }
  if (CConfigHive* k = h->FindKey(hive->name_.c_str(), true)) {
    // A live key of the same name is refused, not merged or replaced.
    if (!k->deleted_) return CFG_EXISTS;
    k->deleted_ = false;
    return 0;
  }
  int rc = Guarded([&]() -> int {
    hive->parent_ = h;
    // The whole subtree takes the path of h and a key below it: "x" with a child "y", put into
    // "a\b", becomes "a\b\x" and "a\b\x\y".
    hive->SetPathInfoTree(h->path_, AppendSectionToPath(h->root_key_, hive->name_.c_str()));
    return 0;
  });
  if (rc) return rc;
  // From here on a Flush of the parent has to reach the hive, so the mark is cleared once the
  // address is right.
  hive->no_flush_ = false;
  return h->AddChild(std::move(owned));
}

int CConfigHive::RemoveKey(const char* path) {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  CConfigHive* h;
  int rc = WalkKey(path, false, &h);
  // Values and children need no marks of their own, as WalkKey stops at this key and the Flush of
  // its parent removes the sections below it.
  if (rc == 0) h->deleted_ = true;
  return rc;
}

int CConfigHive::RemoveAll() {
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  for (auto& v : values_) v->SetDeleted(true);
  for (auto& k : keys_) k->deleted_ = true;
  return 0;
}

// ---- arrays ----------------------------------------------------------------

int CConfigHive::GetArrayValueCount(const char* name) {
  // The result is the highest index in use, not the number of elements: "port(1)" and "port(4)"
  // give 4. Names that do not match yield -1 and leave top alone, so an array without elements
  // gives 0.
  int top = 0;
  if (!name) return 0;
  for (auto& v : values_)
    if (!v->IsDeleted() && v->GetName()) top = std::max(top, ArrayIndexOf(v->GetName(), name));
  return top;
}

int CConfigHive::GetArrayKeyCount(const char* name) {
  int top = 0;
  if (!name) return 0;
  for (auto& k : keys_)
    if (!k->deleted_) top = std::max(top, ArrayIndexOf(k->name_.c_str(), name));
  return top;
}

int CConfigHive::GetArrayValue(const char* name, const char** out, int n) {
  *out = nullptr;
  if (!name || n < 1) return CFG_BADARG;
  // The name may carry a key path: "a\port" with n = 2 gives "a\port(2)", which GetValue splits at
  // the last separator.
  return Guarded([&]() -> int { return GetValue(ArrayName(name, n).c_str(), out); });
}

int CConfigHive::PutArrayValue(const char* keyPath, const char* name, const char* value, int n) {
  if (!name || (n < 1 && n != -1)) return CFG_BADARG;
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  CConfigHive* h = this;
  if (keyPath && *keyPath) {
    if (int rc = PutKey(keyPath)) return rc;
    if (int rc = GetKey(keyPath, &h)) return rc;
  }
  return Guarded([&]() -> int {
    // -1 asks for the first free place. With elements 1, 2 and 4 the count is 4, i = 3 is not
    // found and n becomes 3; with 1 and 2 no gap turns up and n stays at 2 + 1. A deleted element
    // counts as free.
    if (n == -1) {
      int count = h->GetArrayValueCount(name);
      n = count + 1;
      for (int i = 1; i <= count; ++i)
        if (!h->FindValue(ArrayName(name, i).c_str(), false)) {
          n = i;
          break;
        }
    }
    return h->PutValue(nullptr, ArrayName(name, n).c_str(), value);
  });
}

int CConfigHive::RemoveArrayValue(const char* name, int n) {
  if (!name || n < 1) return CFG_BADARG;
  return Guarded([&]() -> int { return RemoveValue(ArrayName(name, n).c_str()); });
}

int CConfigHive::GetArrayKey(const char* name, CConfigHive** out, int n) {
  *out = nullptr;
  if (!name || n < 1) return CFG_BADARG;
  return Guarded([&]() -> int { return GetKey(ArrayName(name, n).c_str(), out); });
}

namespace {
// The first free element of an array of keys.
template <class Hive>
int FreeKeyIndex(Hive* h, const char* name) {
  // The count is the highest index, so when there is no gap below it the next index is free.
  int count = h->GetArrayKeyCount(name);
  for (int i = 1; i <= count; ++i) {
    CConfigHive* k;
    if (h->GetKey(ArrayName(name, i).c_str(), &k) != 0) return i;
  }
  return count + 1;
}
}  // namespace

int CConfigHive::PutArrayKey(const char* name, int n) {
  if (!name || (n < 1 && n != -1)) return CFG_BADARG;
  return Guarded([&]() -> int {
    if (n == -1) n = FreeKeyIndex(this, name);
    // An index already in use is no error here, as PutKey leaves the key in place. The form that
    // takes a hive gives CFG_EXISTS instead.
    return PutKey(ArrayName(name, n).c_str());
  });
}

int CConfigHive::PutArrayKey(const char* name, CConfigHive* hive, int n) {
  if (!hive) return CFG_BADARG;
  if (!name || (n < 1 && n != -1)) {
    // The hive has to be freed even for a bad argument, and the mark keeps its destructor from
    // writing it out first.
    hive->no_flush_ = true;
    delete hive;
    return CFG_BADARG;
  }
  int rc = Guarded([&]() -> int {
    if (n == -1) n = FreeKeyIndex(this, name);
    // PutKey files the hive under name_, so the name it came with is replaced: "srv" with n = 2 is
    // filed as "srv(2)".
    hive->name_ = ArrayName(name, n);
    return 0;
  });
  if (rc) {
    hive->no_flush_ = true;
    delete hive;
    return rc;
  }
  return PutKey(nullptr, hive);
}

int CConfigHive::RemoveArrayKey(const char* name, int n) {
  if (!name || n < 1) return CFG_BADARG;
  return Guarded([&]() -> int { return RemoveKey(ArrayName(name, n).c_str()); });
}

// ---- enumeration -----------------------------------------------------------

int CConfigHive::GetNumOfValues() {
  int n = 0;
  for (auto& v : values_) n += !v->IsDeleted();
  return n;
}

int CConfigHive::GetNumOfKeys() {
  int n = 0;
  for (auto& k : keys_) n += !k->deleted_;
  return n;
}

int CConfigHive::EnumVal(CConfigValue** out, int restart) {
  *out = nullptr;
  if (status_) return status_;
  if (!CfgCanRead(access_)) return CFG_NOACCESS;
  // The position is an index into values_ shared by all forms of EnumVal. Flush erases deleted
  // values and moves later ones down, so an enumeration has to start over after it.
  if (restart) val_enum_ = 0;
  while (val_enum_ < values_.size() && values_[val_enum_]->IsDeleted()) ++val_enum_;
  if (val_enum_ >= values_.size()) return CFG_NOTFOUND;
  *out = values_[val_enum_++].get();
  return 0;
}

int CConfigHive::EnumVal(const char** name, const char** value, int restart) {
  CConfigValue* v;
  int rc = EnumVal(&v, restart);
  *name = rc ? nullptr : v->GetName();
  *value = rc ? nullptr : v->GetValue();
  return rc;
}

int CConfigHive::EnumVal(char* name, unsigned long* nameSize, char* value, unsigned long* valueSize,
                         int restart) {
  CConfigValue* v;
  int rc = EnumVal(&v, restart);
  if (rc) return rc;
  // Both copies are tried even when the first one fails, so that a single call reports both sizes.
  int a = CfgCopyOut(v->GetName(), name, nameSize);
  int b = CfgCopyOut(v->GetValue(), value, valueSize);
  // val_enum_ stands one past the value just read, so one step back lands on it even when deleted
  // ones were skipped. The repeated call must pass restart as 0.
  if (a || b) --val_enum_;  // the caller asks again with more room
  return a ? a : b;
}

int CConfigHive::EnumKey(CConfigHive** out, int restart) {
  *out = nullptr;
  if (status_) return status_;
  if (!CfgCanRead(access_)) return CFG_NOACCESS;
  // Keys have a position of their own, so values and keys can be enumerated side by side.
  if (restart) key_enum_ = 0;
  while (key_enum_ < keys_.size() && keys_[key_enum_]->deleted_) ++key_enum_;
  if (key_enum_ >= keys_.size()) return CFG_NOTFOUND;
  *out = keys_[key_enum_++].get();
  return 0;
}

int CConfigHive::EnumKey(const char** name, int restart) {
  CConfigHive* k;
  int rc = EnumKey(&k, restart);
  *name = rc ? nullptr : k->name_.c_str();
  return rc;
}

int CConfigHive::EnumKey(char* name, unsigned long* size, int restart) {
  CConfigHive* k;
  int rc = EnumKey(&k, restart);
  if (rc) return rc;
  rc = CfgCopyOut(k->name_.c_str(), name, size);
  if (rc) --key_enum_;
  return rc;
}

// The pointers are borrowed from keys_; a Flush that erases a deleted child ends the use of its
// pointer.
std::vector<CConfigHive*> CConfigHive::Children() const {
  std::vector<CConfigHive*> out;
  for (auto& k : keys_) out.push_back(k.get());
  return out;
}

// ---- addressing ------------------------------------------------------------

void CConfigHive::SetPathInfoTree(const std::string& path, const std::string& key) {
  path_ = path;
  root_key_ = key;
  name_ = LastComponent(key);
  for (auto& k : keys_) k->SetPathInfoTree(path, AppendSectionToPath(key, k->name_.c_str()));
}

int CConfigHive::SetPathInfo(const char* path, const char* key, int recurse) {
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  return Guarded([&]() -> int {
    // Only the address changes. No value becomes dirty, so writing the whole tree to a new path
    // takes a Flush with all set. Without recurse the children keep their old path and key.
    if (recurse) {
      SetPathInfoTree(path ? path : "", key ? key : "");
    } else {
      path_ = path ? path : "";
      root_key_ = key ? key : "";
      name_ = LastComponent(root_key_);
    }
    return 0;
  });
}

int CConfigHive::SetAccess(int access, int recurse) {
  // Set first, because the lock test below reads it. A hive opened for reading can take its lock
  // here when it becomes writable.
  access_ = access;
  if (recurse)
    for (auto& k : keys_) k->SetAccess(access, 1);
  if (use_lock_ && CfgCanWrite(access_)) SetLock(1);
  return 0;
}

int CConfigHive::SetType(int type, int recurse) {
  type_ = type;
  if (recurse)
    for (auto& k : keys_) k->SetType(type, 1);
  return 0;
}

int CConfigHive::SetName(const char* name) {
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  return Guarded([&]() -> int {
    name_ = name ? name : "";
    return 0;
  });
}

const char* CConfigHive::GetPath() const { return CfgCanRead(access_) ? path_.c_str() : nullptr; }
const char* CConfigHive::GetRootKey() const { return CfgCanRead(access_) ? root_key_.c_str() : nullptr; }
const char* CConfigHive::GetName() const { return CfgCanRead(access_) ? name_.c_str() : nullptr; }

// ---- flush -------------------------------------------------------------------

namespace {
// Removes the sections of a removed key's subtree (the back end removes one
// section at a time). Sections missing from the file are no failure.
int RemoveSections(CConfigInterface* iface, const std::string& below, CConfigHive* h) {
  // For a removed "a" with a child "b" the calls are RemoveKey(null, "a") and then RemoveKey("a",
  // "b"); the paths are relative to the section of the hive being flushed.
  int rc = iface->RemoveKey(below.empty() ? nullptr : below.c_str(), h->GetNameRaw().c_str());
  if (rc && rc != CFG_NOTFOUND) return rc;
  std::string mine = AppendSectionToPath(below, h->GetNameRaw().c_str());
  for (CConfigHive* k : h->Children())
    if (int r = RemoveSections(iface, mine, k)) return r;
  return 0;
}
}  // namespace

int CConfigHive::Flush(int all, CConfigInterface* parentInterface) {
  // Tested before status_ and access, so a hive that is being dropped reports success and writes
  // nothing.
  if (no_flush_) return 0;
  if (status_) return status_;
  if (!CfgCanWrite(access_)) return CFG_NOACCESS;
  std::unique_ptr<CConfigInterface> iface;
  if (int rc = CreateInterface(parentInterface, &iface)) return rc;
  return Guarded([&]() -> int {
    if (values_.empty()) {
      // Keeps the (empty) section of a key in the file. The section is
      // made as such: no entry of a name of the hive's choosing is put
      // there and taken away again (the key's own name may be no entry
      // name, "a=b" of "[a=b\c]"; a section read in part may hold one).
      auto* ini = dynamic_cast<CIniFileInterface*>(iface.get());
      if (ini && !deleted_ && !name_.empty())
        if (int rc = ini->MakeKey(nullptr)) return rc;
    }
    // erase moves the next value to index i, so i goes up only when the entry stays.
    for (size_t i = 0; i < values_.size();) {
      CConfigValue* v = values_[i].get();
      if (v->IsDeleted()) {
        int rc = iface->RemoveValue(nullptr, v->GetName());
        // A value put and removed again between two flushes was never in the file, so CFG_NOTFOUND
        // counts as done.
        if (rc && rc != CFG_NOTFOUND) return rc;
        values_.erase(values_.begin() + long(i));
        continue;
      }
      if (v->IsDirty() || all) {
        if (int rc = iface->PutValue(nullptr, v->GetName(), v->GetValue())) return rc;
        // Cleared only after the write succeeded, so a Flush that fails part way can be repeated
        // and goes on with what is still dirty.
        v->SetDirty(false);
      }
      ++i;
    }
    for (size_t i = 0; i < keys_.size();) {
      CConfigHive* k = keys_[i].get();
      if (k->deleted_) {
        // The sections go first and the hive after them. On an error the hive keeps its deleted
        // mark, and the next Flush tries again.
        if (int rc = RemoveSections(iface.get(), std::string(), k)) return rc;
        // Without the mark the destructor run by erase could write dirty values of the removed key
        // back into the file.
        k->no_flush_ = true;
        keys_.erase(keys_.begin() + long(i));
        continue;
      }
      if (int rc = k->Flush(all, iface.get())) return rc;
      ++i;
    }
    return 0;
  });
}

// ---- lock file -------------------------------------------------------------

std::string CConfigHive::LockName() const {
  // "/etc/app.d/site.v2.ini" gives "/etc/app.d/site.lck": the search for the dot starts after the
  // last separator and takes the first one. Files in one directory that differ only after that dot
  // share a lock file.
  size_t slash = path_.find_last_of("/\\");
  size_t start = slash == path_.npos ? 0 : slash + 1;
  size_t dot = path_.find('.', start);
  return path_.substr(0, dot == path_.npos ? path_.size() : dot) + ".lck";
}

namespace {
// Makes the lock file with its own name (and a NUL) when it is missing: a
// complete file is linked into place, so nobody sees it half written and an
// existing lock file (perhaps locked) is never replaced.
bool MakeLockFile(const std::string& name) {
  struct stat st;
  if (IO_sys()->stat(name.c_str(), &st) == 0) return true;
  // The process number keeps the temporary files of processes that start together apart.
  std::string tmp = name + ".new" + std::to_string(::getpid());
  int fd = IO_sys()->open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  // The text is forced to disk before the link gives it its final name.
  bool ok = IO_sys_write_all(fd, name.c_str(), name.size() + 1) == 0 && IO_sys()->fsync(fd) == 0;
  // close stands first in the expression so that fd is closed even when the write failed.
  ok = IO_sys()->close(fd) == 0 && ok;
  // EEXIST means that another process made the file in the meantime, and that one is used.
  ok = ok && (IO_sys()->link(tmp.c_str(), name.c_str()) == 0 || errno == EEXIST);
  IO_sys()->unlink(tmp.c_str());
  return ok && IO_sys_sync_parent(name.c_str()) == 0;
}
}  // namespace

int CConfigHive::SetLock(int on) {
  // There is no lock file to take for a child, without a kernel record or for another type. The
  // wish is noted and reported as success, but locked_ does not change.
  if (parent_ || !gsv_ || type_ != CFG_TYPE_INI) {
    use_lock_ = on != 0;
    return 1;
  }
  if (path_.empty()) return 0;
  try {
    std::string name = LockName();
    // Asking for the state already held makes no lock call. locked_ changes only after success, so
    // a failed release still counts as locked.
    if (on && !locked_) {
      if (!MakeLockFile(name)) return 0;
      if (IO_lock_set(gsv_, name.c_str(), -1, kLockRetries, 1) != 0) return 0;
    } else if (!on && locked_) {
      if (IO_lock_reset(gsv_, name.c_str(), -1, kLockRetries, 1) != 0) return 0;
    }
    locked_ = on != 0;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
