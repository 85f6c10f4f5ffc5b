// The configuration name space: a configuration key and everything below
// it published as properties, read once from a hive (cfghive.h) and never
// written back.
//
// The key's values become string properties and its sub-keys nested
// configuration name spaces; a value or key named "name(n)" becomes
// element n of the array "name" (sections Collection(1), Collection(2)
// make an array Collection of name spaces).
//
// Lookup of a name:
//   "section.name"  the property `name` of the section `section`;
//   "name"          a value of that name, else a section of that name,
//                   else the first section (in file order, each searching
//                   its own sections the same way) that has it.
// Enumeration lists the values, then the sections.
//
// Read-only once loaded: requests read it through their own stack copies.
// Refresh rebuilds it and must not run while requests read it.
#ifndef QSEARCH_SERVER_CONFIG_CONFNS_H
#define QSEARCH_SERVER_CONFIG_CONFNS_H

#include <cstdint>
#include <string>

#include "server/namesp/namespace.h"

class CConfigHive;
class VPropList;

class VConfigNS : public VNSInterface {
 public:
  // Loads (path, rootKey) to `depth` levels (-1 all); name null: "Config".
  VConfigNS(const char* name, const char* path, const char* rootKey, int depth, int access);
  // Loads from an existing hive (a section of a larger load).
  VConfigNS(const char* name, CConfigHive* hive, int depth, int access);
  ~VConfigNS() override;

  // The result of the last load: 0, or a hive or name-space code.
  int Status() const { return m_status; }
  int LoadConfiguration(CConfigHive* hive);
  int Refresh();

  virtual const char* GetPath() { return m_path.c_str(); }
  virtual const char* GetRootKey() { return m_rootKey.c_str(); }
  virtual int SetName(const char* name);
  virtual int GetAccess() { return m_access; }
  virtual int IsDirty() { return 0; }
  virtual int SetProp(const char* name, const char* text, _SetNsPropArg* arg);
  virtual int SetProp(const char* name, _NameSpace* ns, _SetNsPropArg* arg);

  const char* GetName() override { return m_name.c_str(); }
  int GetNumOfProp() override;
  int GetPropByName(const char* name, _NsProp* out, int index) override;
  int GetPropNth(int n, const char** name, _NsProp* out, int index) override;
  int SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) override;

 private:
  int Load(const char* path, const char* rootKey);
  static int Get(VPropList* list, const char* name, int32_t key, _NsProp* out, int index);
  int Find(const char* name, int32_t key, _NsProp* out, int index);
  int GetPropInTree(const char* section, const char* name, _NsProp* out, int index);
  int GetPropInBranch(const char* section, const _NsProp& entry, const char* name, _NsProp* out,
                      int index);
  void FreeLists();

  std::string m_name, m_path, m_rootKey;
  int m_access;
  VPropList* m_values = nullptr;
  VPropList* m_sections = nullptr;
  int m_depth;
  int m_status = 0;
};

#endif
