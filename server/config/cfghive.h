// The configuration hive: a cached tree of keys and values read from a back
// end (cfgiface.h), changed in memory and written back by Flush or by the
// destructor of a writable hive.
//
// A hive is populated at construction to a depth (-1 all levels, 0 none, n
// levels). Changes are kept as dirty values and deleted marks; Flush
// writes dirty (or all) values, removes deleted values and keys, and
// recurses into the children. Back-end interfaces exist only during a
// population or a flush.
//
// Paths use "\" between components; names compare ignoring case. Arrays
// are values or keys named "name(n)" (n from 1).
//
// Lock file: a root hive of an INI file with a kernel record and write
// access may hold "<file without extension>.lck" (an exclusive record
// lock, 5 tries 250 ms apart). Record locks are those of the kernel
// record: a second writable hive of the same file on the same kernel
// record fails to take the lock at once and stays unlocked (SetLock
// returns 0), as the hive never waits for itself.
//
// A hive is used by one thread at a time.
#ifndef QSEARCH_SERVER_CONFIG_CFGHIVE_H
#define QSEARCH_SERVER_CONFIG_CFGHIVE_H

#include <memory>
#include <string>
#include <vector>

#include "server/config/cfgiface.h"

struct _GsvRec;

class CConfigHive;

class CConfigValue {
 public:
  CConfigValue() = default;
  CConfigValue(const char* name, const char* value);
  int SetName(const char* name);
  int SetValue(const char* value);
  const char* GetName() const { return has_name_ ? name_.c_str() : nullptr; }
  const char* GetValue() const { return value_.c_str(); }
  bool IsDirty() const { return dirty_; }
  void SetDirty(bool d) { dirty_ = d; }
  bool IsDeleted() const { return deleted_; }
  void SetDeleted(bool d) { deleted_ = d; }

 private:
  std::string name_, value_;
  bool has_name_ = false, dirty_ = false, deleted_ = false;
};

class CConfigHive {
 public:
  CConfigHive(_GsvRec* gsv, const char* path, const char* rootKey, int depth, int access, int type,
              int useLock);
  CConfigHive(const char* path, const char* rootKey, int depth, int access, int type);
  // A child of `parent` at its key + "\" + keyName, populated through the
  // parent's interface `iface` (none: one of its own).
  CConfigHive(CConfigHive* parent, const char* keyName, int depth, CConfigInterface* iface = nullptr);
  ~CConfigHive();
  CConfigHive(const CConfigHive&) = delete;
  CConfigHive& operator=(const CConfigHive&) = delete;

  int Status() const { return status_; }

  // Values by path "key\...\name".
  int GetValue(const char* path, const char** out);
  int GetValue(const char* path, char* buf, unsigned long* size);
  int GetValue(const char* path, CConfigValue** out);
  int GetValueObject(const char* path, CConfigValue** out);  // deleted ones too
  int PutValue(const char* keyPath, const char* name, const char* value);
  int PutValue(const char* keyPath, CConfigValue* value);
  int RemoveValue(const char* path);

  // Keys by path.
  int GetKey(const char* path, CConfigHive** out);
  int GetKeyObject(const char* path, CConfigHive** out);  // deleted ones too
  int PutKey(const char* path);
  int PutKey(const char* path, CConfigHive* hive);  // takes the hive
  int RemoveKey(const char* path);

  // Arrays: element n is "name(n)".
  int GetArrayValue(const char* name, const char** out, int n);
  int PutArrayValue(const char* keyPath, const char* name, const char* value, int n);
  int RemoveArrayValue(const char* name, int n);
  int GetArrayKey(const char* name, CConfigHive** out, int n);
  int PutArrayKey(const char* name, int n);
  int PutArrayKey(const char* name, CConfigHive* hive, int n);  // takes the hive
  int RemoveArrayKey(const char* name, int n);
  int GetArrayValueCount(const char* name);
  int GetArrayKeyCount(const char* name);

  int GetNumOfValues();
  int GetNumOfKeys();
  int EnumVal(const char** name, const char** value, int restart);
  int EnumVal(char* name, unsigned long* nameSize, char* value, unsigned long* valueSize, int restart);
  int EnumVal(CConfigValue** out, int restart);
  int EnumKey(const char** name, int restart);
  int EnumKey(char* name, unsigned long* size, int restart);
  int EnumKey(CConfigHive** out, int restart);
  int RemoveAll();

  int SetPathInfo(const char* path, const char* key, int recurse);
  int SetAccess(int access, int recurse);
  int SetType(int type, int recurse);
  int SetName(const char* name);
  const char* GetPath() const;
  const char* GetRootKey() const;
  const char* GetName() const;
  int GetAccess() const { return access_; }
  int GetType() const { return type_; }
  bool IsDeleted() const { return deleted_; }
  // The name whatever the access; the children, deleted ones too.
  const std::string& GetNameRaw() const { return name_; }
  std::vector<CConfigHive*> Children() const;

  int Flush(int all, CConfigInterface* parentInterface = nullptr);
  // Takes (on) or releases the lock file; 1 on success, 0 on failure.
  int SetLock(int on);
  bool IsLocked() const { return locked_; }

 private:
  int ParsePath(const char* path, const char* rootKey);
  int Populate(int depth, CConfigInterface* parentInterface);
  int CreateInterface(CConfigInterface* parentInterface, std::unique_ptr<CConfigInterface>* out);
  CConfigValue* FindValue(const char* name, bool withDeleted);
  CConfigHive* FindKey(const char* name, bool withDeleted);
  int WalkKey(const char* path, bool withDeleted, CConfigHive** out);
  int SplitValuePath(const char* path, bool withDeleted, CConfigValue** out);
  int AddChild(std::unique_ptr<CConfigHive> child);
  std::string LockName() const;
  void SetPathInfoTree(const std::string& path, const std::string& key);

  _GsvRec* gsv_ = nullptr;
  std::string path_, root_key_, name_;
  int access_ = CFG_READ;
  int type_ = CFG_TYPE_UNDECIDED;
  std::vector<std::unique_ptr<CConfigValue>> values_;
  std::vector<std::unique_ptr<CConfigHive>> keys_;
  size_t val_enum_ = 0, key_enum_ = 0;
  int status_ = 0;
  bool deleted_ = false;
  CConfigHive* parent_ = nullptr;
  bool no_flush_ = false, use_lock_ = false, locked_ = false;
};

#endif
