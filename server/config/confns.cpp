// The configuration name space (confns.h).
#include "server/config/confns.h"

#include <cstring>
#include <new>
#include <string>

#include "server/config/cfghive.h"
#include "server/config/cfgpath.h"
#include "server/namesp/propstore.h"
#include "server/utility/vos.h"

namespace {

// Loads a configuration key into two property lists, one for values and one for sections, and
// answers lookups from them. A load reads a hive's values, then its sub-keys; each sub-key becomes
// a nested object of the same class, stored as a name-space record. Lookups try the object's own
// lists before they go down into the sections, where an answer other than NS_NOTFOUND ends the
// search. Constructors report failure through Status, so it has to be checked after construction.
const char kDefaultName[] = "Config";

// The element index a configuration name gives ("Alias(2)": 2, the name cut
// to "Alias"), or NS_INDEX_NONE with the name whole.
int IndexOf(std::string* name) {
  int n = ParseIndexFromName(name->data());
  // ParseIndexFromName cuts the name inside the string's own buffer, which leaves the
  // std::string's length as it was. The resize brings the two in line: "Alias(2)" goes from length
  // 8 to 5.
  if (n > 0) name->resize(std::strlen(name->c_str()));
  return n > 0 ? n : NS_INDEX_NONE;
}

// Gives back every section record of a section list.
void FreeSectionRecords(VPropList* list) {
  for (int n = 1; n <= list->GetNumOfProp(); ++n) {
    const char* name;
    _NsProp p{};
    if (list->GetPropNth(n, &name, &p, NS_INDEX_NONE) != 0) continue;
    if (p.type == NSPROP_NAMESPACE) {
      if (p.value.ns) p.value.ns->_free(p.value.ns);
      continue;
    }
    // An array comes back as one list entry, so its elements are fetched singly, from 1 to
    // p.count. A number that has no element fails and is passed over.
    for (int i = 1; p.type == NSPROP_LIST && i <= p.count; ++i) {
      _NsProp e{};
      if (list->GetPropNth(n, &name, &e, i) == 0 && e.type == NSPROP_NAMESPACE && e.value.ns)
        e.value.ns->_free(e.value.ns);
    }
  }
}

}  // namespace

VConfigNS::VConfigNS(const char* name, const char* path, const char* rootKey, int depth, int access)
    : m_access(access), m_depth(depth) {
  try {
    m_name = name ? name : kDefaultName;
  } catch (const std::bad_alloc&) {
    m_status = NS_NOMEM;
    return;
  }
  m_status = Load(path, rootKey);
}

VConfigNS::VConfigNS(const char* name, CConfigHive* hive, int depth, int access)
    : m_access(access), m_depth(depth) {
  try {
    // Without a name m_name stays empty, which makes LoadConfiguration take the hive's own name.
    if (name) m_name = name;
  } catch (const std::bad_alloc&) {
    m_status = NS_NOMEM;
    return;
  }
  m_status = LoadConfiguration(hive);
}

VConfigNS::~VConfigNS() { FreeLists(); }

void VConfigNS::FreeLists() {
  delete m_values;
  m_values = nullptr;
  // The records are reached through the list, so they are given back before it is deleted. Null
  // pointers afterwards let SetProp make new lists during a Refresh.
  if (m_sections) FreeSectionRecords(m_sections);
  delete m_sections;
  m_sections = nullptr;
}

int VConfigNS::Load(const char* path, const char* rootKey) {
  try {
    CConfigHive hive(path, rootKey, m_depth, m_access, CFG_TYPE_UNDECIDED);
    // m_path and m_rootKey are assigned only after the hive has opened, so a Refresh that fails
    // here keeps the location for another try.
    if (hive.Status()) return hive.Status();
    return LoadConfiguration(&hive);
  } catch (const std::bad_alloc&) {
    return NS_NOMEM;
  }
}

int VConfigNS::Refresh() {
  FreeLists();
  // LoadConfiguration assigns to m_path and m_rootKey while Load is still running, so Load must
  // not be given pointers into them.
  std::string path = m_path, key = m_rootKey;
  m_status = Load(path.c_str(), key.c_str());
  return m_status;
}

int VConfigNS::LoadConfiguration(CConfigHive* hive) {
  if (!hive) return NS_BADARG;
  try {
    m_path = hive->GetPath() ? hive->GetPath() : "";
    m_rootKey = hive->GetRootKey() ? hive->GetRootKey() : "";
    if (m_name.empty()) m_name = hive->GetNameRaw();
    // At depth 0 the object has its name and location but no properties.
    if (m_depth == 0) return 0;
    const char *vname, *vtext;
    int rc;
    for (int restart = 1; (rc = hive->EnumVal(&vname, &vtext, restart)) == 0; restart = 0) {
      std::string name = vname;
      _SetNsPropArg arg = {IndexOf(&name), 1, 0, 1};
      if ((rc = SetProp(name.c_str(), vtext, &arg)) != 0) return rc;
    }
    // CFG_NOTFOUND is the normal end of the enumeration; any other code ends the load.
    if (rc != CFG_NOTFOUND) return rc;
    // A load at depth 2 gives its sections depth 1 and theirs depth 0. A negative depth is passed
    // down as -1, so it never reaches 0.
    int child_depth = m_depth < 0 ? -1 : m_depth - 1;
    CConfigHive* key;
    for (int restart = 1; (rc = hive->EnumKey(&key, restart)) == 0; restart = 0) {
      auto* section = new VConfigNS(nullptr, key, child_depth, m_access);
      if (section->Status()) {
        rc = section->Status();
        delete section;
        return rc;
      }
      _NameSpace* rec;
      // Until the record exists a failed section is deleted directly; from then on it is released
      // through the record's _free, as in FreeSectionRecords.
      if (section->CreateNSStruct(&rec) != 0) {
        delete section;
        return NS_NOMEM;
      }
      std::string name = key->GetNameRaw();
      _SetNsPropArg arg = {IndexOf(&name), 1, 0, 0};
      if ((rc = SetProp(name.c_str(), rec, &arg)) != 0) {
        rec->_free(rec);
        return rc;
      }
    }
    return rc == CFG_NOTFOUND ? 0 : rc;
  } catch (const std::bad_alloc&) {
    return NS_NOMEM;
  }
}

int VConfigNS::SetName(const char* name) {
  try {
    m_name = name ? name : "";
    return 0;
  } catch (const std::bad_alloc&) {
    return NS_NOMEM;
  }
}

int VConfigNS::SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) {
  if (!name || !value) return NS_BADARG;
  // An array belongs with the sections when its elements are name spaces. FreeSectionRecords walks
  // m_sections alone, so a record put in m_values would not be given back.
  bool section = value->type == NSPROP_NAMESPACE ||
                 (value->type == NSPROP_LIST && value->value.elemType == NSPROP_NAMESPACE);
  // This is a reference to the member itself, so a list made on first use is stored in the object.
  VPropList*& list = section ? m_sections : m_values;
  if (!list) list = new (std::nothrow) VPropList(nullptr);
  if (!list) return NS_NOMEM;
  return list->SetProp(name, value, arg);
}

int VConfigNS::SetProp(const char* name, const char* text, _SetNsPropArg* arg) {
  if (!name) return NS_BADARG;
  _NsProp v{};
  v.type = NSPROP_STRING3;
  v.value.str = text;
  return SetProp(name, &v, arg);
}

int VConfigNS::SetProp(const char* name, _NameSpace* ns, _SetNsPropArg* arg) {
  if (!name) return NS_BADARG;
  _NsProp v{};
  v.type = NSPROP_NAMESPACE;
  v.value.ns = ns;
  return SetProp(name, &v, arg);
}

int VConfigNS::GetNumOfProp() {
  return (m_values ? m_values->GetNumOfProp() : 0) + (m_sections ? m_sections->GetNumOfProp() : 0);
}

int VConfigNS::GetPropNth(int n, const char** name, _NsProp* out, int index) {
  if (!name || !out || n < 1 || n > GetNumOfProp()) return NS_BADARG;
  *name = nullptr;
  *out = _NsProp{};
  int nvalues = m_values ? m_values->GetNumOfProp() : 0;
  if (n <= nvalues) return m_values->GetPropNth(n, name, out, index);
  // Numbers run on from the values: with 3 values and 2 sections, n = 4 asks for section 1.
  // m_sections is not null here, because n is above nvalues but within the total.
  return m_sections->GetPropNth(n - nvalues, name, out, index);
}

int VConfigNS::GetPropByName(const char* name, _NsProp* out, int index) {
  if (!name || !out) return NS_BADARG;
  *out = _NsProp{};
  // The split is at the first dot only: "a.b.c" asks section "a" for "b.c".
  if (const char* dot = std::strchr(name, '.')) {
    std::string section(name, size_t(dot - name));
    return GetPropInTree(section.c_str(), dot + 1, out, index);
  }
  return Find(name, VosStrHash(name), out, index);
}

int VConfigNS::Get(VPropList* list, const char* name, int32_t key, _NsProp* out, int index) {
  VPropLink* l = list ? list->FindPropLink(name, key) : nullptr;
  return l ? list->GetPropFromLink(out, l, index) : NS_NOTFOUND;
}

// A name without a dot, hashed once for the whole tree: the sections that
// are configuration name spaces too are asked with the same key.
int VConfigNS::Find(const char* name, int32_t key, _NsProp* out, int index) {
  // Any failure moves the search on, not only a missing name, so an index this value cannot give
  // may still be answered by a section.
  if (Get(m_values, name, key, out, index) == 0) return 0;
  if (Get(m_sections, name, key, out, index) == 0) return 0;
  *out = _NsProp{};
  if (!m_sections) return NS_NOTFOUND;
  auto ask = [&](_NameSpace* rec) {
    *out = _NsProp{};
    // Calling Find directly reuses the hash; an owner of another class is asked by name through
    // its record.
    if (auto* conf = dynamic_cast<VConfigNS*>(rec->owner)) return conf->Find(name, key, out, index);
    return rec->_getProp(rec, name, out, index);
  };
  for (VPropLink* l = m_sections->First(); l; l = l->Next()) {
    const _NsProp& entry = l->value;
    if (entry.type == NSPROP_NAMESPACE) {
      if (!entry.value.ns) continue;
      int rc = ask(entry.value.ns);
      if (rc != NS_NOTFOUND) return rc;
      continue;
    }
    if (entry.type != NSPROP_LIST || entry.value.elemType != NSPROP_NAMESPACE) return NS_BADSHAPE;
    VPropList* nested = l->GetPropList();
    int count = nested ? nested->Count() : 0;
    for (int i = 1; i <= count; ++i) {
      _NsProp e{};
      // The array of that name that a lookup finds (the first).
      if (Get(m_sections, l->name, l->key, &e, i) != 0) continue;  // a gap in the array
      if (e.type != NSPROP_NAMESPACE || !e.value.ns) return NS_BADSHAPE;
      int rc = ask(e.value.ns);
      if (rc != NS_NOTFOUND) return rc;
    }
  }
  *out = _NsProp{};
  return NS_NOTFOUND;
}

int VConfigNS::GetPropInTree(const char* section, const char* name, _NsProp* out, int index) {
  if (!m_sections) return NS_NOTFOUND;
  _NsProp entry{};
  if (section) {
    // A named section is looked for at this level only, not inside other sections.
    if (m_sections->GetPropByName(section, &entry, NS_INDEX_NONE) != 0) return NS_NOTFOUND;
    return GetPropInBranch(section, entry, name, out, index);
  }
  for (int n = 1; n <= m_sections->GetNumOfProp(); ++n) {
    const char* sname;
    if (m_sections->GetPropNth(n, &sname, &entry, NS_INDEX_NONE) != 0) continue;
    int rc = GetPropInBranch(sname, entry, name, out, index);
    if (rc != NS_NOTFOUND) return rc;
  }
  return NS_NOTFOUND;
}

int VConfigNS::GetPropInBranch(const char* section, const _NsProp& entry, const char* name,
                               _NsProp* out, int index) {
  if (entry.type == NSPROP_NAMESPACE)
    return entry.value.ns ? entry.value.ns->_getProp(entry.value.ns, name, out, index) : NS_NOTFOUND;
  if (entry.type != NSPROP_LIST || entry.value.elemType != NSPROP_NAMESPACE) return NS_BADSHAPE;
  // Elements are asked in order, so "Collection.x" comes from Collection(2) when Collection(1)
  // answers NS_NOTFOUND.
  for (int i = 1; i <= entry.count; ++i) {
    _NsProp e{};
    if (m_sections->GetPropByName(section, &e, i) != 0) continue;  // a gap in the array
    if (e.type != NSPROP_NAMESPACE || !e.value.ns) return NS_BADSHAPE;
    int rc = e.value.ns->_getProp(e.value.ns, name, out, index);
    if (rc != NS_NOTFOUND) return rc;
  }
  return NS_NOTFOUND;
}
