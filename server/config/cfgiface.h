// Configuration back ends addressed by key paths ("a\b\c"), and the codes
// every configuration function of the plug-in returns.
//
// CRegistryInterface is the abstract back end; by default it reads and
// writes nothing (CFG_UNSUPPORTED) and lists nothing. There is no registry
// on this platform, so a plain CConfigInterface serves paths that name one
// ("HKEY..."). CIniFileInterface maps a key to an INI section: the
// interface's root key + "\" + the key (the root key alone without a key;
// the key alone without a root key; the empty name without either), and
// rewrites the file after every change (ini.h).
//
// Strings handed out through caller buffers follow one protocol: `*size`
// is the buffer's size; when the text does not fit, *size becomes the
// size needed (length + 1) and the result is CFG_SMALL.
#ifndef QSEARCH_SERVER_CONFIG_CFGIFACE_H
#define QSEARCH_SERVER_CONFIG_CFGIFACE_H

#include <string>

struct _IniFile;

enum CfgResult {
  CFG_OK = 0,
  CFG_BACKEND = -2201,      // other back-end failure
  CFG_NOMEM = -2202,
  CFG_UNSUPPORTED = -2203,  // type or back end not supported
  CFG_NOTFOUND = -2204,
  CFG_NOACCESS = -2205,     // no access, or the file cannot be opened
  CFG_BADARG = -2206,
  CFG_SMALL = -2207,        // buffer too small (the needed size returned)
  CFG_SYNTAX = -2208,       // syntax error in the INI file
  CFG_EXISTS = -2209,       // key exists
  CFG_VALUE_NOMEM = -2102,  // CConfigValue could not copy a text
};

enum _ConfigAccess { CFG_ACCESS_NONE = 0, CFG_READ = 1, CFG_WRITE = 2, CFG_READWRITE = 3 };
enum ConfigType { CFG_TYPE_UNDECIDED = 0, CFG_TYPE_REGISTRY = 1, CFG_TYPE_INI = 2 };

inline bool CfgCanRead(int access) { return access == CFG_READ || access == CFG_READWRITE; }
inline bool CfgCanWrite(int access) { return access == CFG_WRITE || access == CFG_READWRITE; }

// Copies `text` into a caller buffer under the size protocol above.
int CfgCopyOut(const char* text, char* buf, unsigned long* size);

class CRegistryInterface {
 public:
  virtual ~CRegistryInterface() = default;
  virtual int ReadValue(const char* key, const char* name, char* buf, unsigned long* size);
  virtual int WriteValue(const char* key, const char* name, const char* value);
  virtual int DeleteValue(const char* key, const char* name);
  virtual int DeleteKey(const char* key, const char* name);
  virtual int GetNumOfValues(const char* key);
  virtual int GetNumOfKeys(const char* key);
  virtual int GetNthValue(const char* key, int n, char* name, unsigned long* nameSize, char* value,
                          unsigned long* valueSize);
  virtual int GetNthKey(const char* key, int n, char* buf, unsigned long* size);
};

// Typed access over a back end. The pointer forms answer from buffers of
// the interface, valid until its next call; those grow when the back end
// asks for more room.
class CConfigInterface : public CRegistryInterface {
 public:
  int GetValue(const char* key, const char* name, const char** out);
  int GetValue(const char* key, const char* name, char* buf, unsigned long* size);
  int PutValue(const char* key, const char* name, const char* value);
  int RemoveValue(const char* key, const char* name);
  int RemoveKey(const char* key, const char* name);
  // Walk values or keys of `key` in order; CFG_NOTFOUND after the last.
  int EnumVal(const char* key, const char** name, const char** value, int restart);
  int EnumVal(const char* key, char* name, unsigned long* nameSize, char* value,
              unsigned long* valueSize, int restart);
  int EnumKey(const char* key, const char** name, int restart);
  int EnumKey(const char* key, char* name, unsigned long* size, int restart);

 private:
  std::string key_buf_, name_buf_, value_buf_;
  int val_pos_ = 0, key_pos_ = 0;
  int val_pos_buf_ = 0, key_pos_buf_ = 0;
};

class CIniFileInterface : public CConfigInterface {
 public:
  // Opens the file (writable when `access` allows writing).
  CIniFileInterface(const char* path, const char* rootKey, int access);
  // Shares the parent's file; root key = parent's root key + "\" + name.
  CIniFileInterface(CIniFileInterface* parent, const char* name, int access);
  ~CIniFileInterface() override;
  int Status() const { return status_; }
  const std::string& RootKey() const { return root_key_; }

  int ReadValue(const char* key, const char* name, char* buf, unsigned long* size) override;
  int WriteValue(const char* key, const char* name, const char* value) override;
  int DeleteValue(const char* key, const char* name) override;
  int DeleteKey(const char* key, const char* name) override;
  int GetNumOfValues(const char* key) override;
  int GetNumOfKeys(const char* key) override;
  int GetNthValue(const char* key, int n, char* name, unsigned long* nameSize, char* value,
                  unsigned long* valueSize) override;
  int GetNthKey(const char* key, int n, char* buf, unsigned long* size) override;
  // Makes the key's section (empty) when the file has none; entries of an
  // existing section are left alone.
  int MakeKey(const char* key);

 private:
  std::string Section(const char* key) const;
  int Save();
  std::string path_, root_key_;
  int access_ = 0;
  _IniFile* ini_ = nullptr;
  int status_ = 0;
  bool shared_ = false;
};

// An INI object's result as a configuration code.
int CfgFromIni(int rc);

#endif
