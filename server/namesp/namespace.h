// Name spaces: the named sets of typed properties through which the
// components of one request share data (configuration, server variables,
// request fields, search results, template variables), and the request's
// stack of them.
//
// A value (_NsProp) has a type: 1 name space, 2 and 3 string (read alike;
// a null string of either type reads as ""), 4 32-bit integer, 5 double,
// 8 array (the value then gives the element type and the element count,
// the highest index). A value handed out points into the answering name
// space's storage and stays valid while the property is not replaced.
//
// Every name space derives from VNSInterface, whose plain-function face is
// the _NameSpace record: the owner and nine forwarders, used by code that
// sees only records (drivers, the template evaluator). CreateNSStruct hands
// out the record and counts it; _free gives one back, and the name space is
// destroyed when the last one returns and CanDelete agrees. The count is an
// atomic 32-bit value: long-lived name spaces get records from request
// threads. Such a shared name space is kept alive by a record its owner
// holds, so that no request's _free can be the last.
//
// VNameSpaceStack keeps records by name (compared by VosStrHash, then
// ignoring case); lookups run from the top, so the newest name space of a
// name hides older ones, and a lookup without a name-space name asks every
// name space from the top down (but those marked as answering only by
// name). The stack never frees name spaces.
// _NsRepos is the stack's plain-function face.
//
// Element indexes run 1..NS_INDEX_MAX; NS_INDEX_NONE (-1) means the
// property itself.
#ifndef QSEARCH_SERVER_NAMESP_NAMESPACE_H
#define QSEARCH_SERVER_NAMESP_NAMESPACE_H

#include <atomic>
#include <cstdint>

// Codes of name spaces and properties.
inline constexpr int NS_NOTFOUND = -2001;
inline constexpr int NS_TYPEMISMATCH = -2002;
inline constexpr int NS_BADSHAPE = -2003;
inline constexpr int NS_NOMEM = -2004;
inline constexpr int NS_BADARG = -2005;
inline constexpr int NS_NOTSETTABLE = -2006;

inline constexpr int NS_INDEX_NONE = -1;
inline constexpr int NS_INDEX_MAX = 32767;

enum NsPropType : int32_t {
  NSPROP_NONE = 0,
  NSPROP_NAMESPACE = 1,
  NSPROP_STRING = 2,
  NSPROP_STRING3 = 3,
  NSPROP_INT = 4,
  NSPROP_DOUBLE = 5,
  NSPROP_LIST = 8,
};

struct _NameSpace;
class VPropList;

struct _NsProp {
  int32_t type;         // NsPropType
  _NameSpace* answer;   // the record that produced the value (set by the stack)
  union {
    _NameSpace* ns;     // type 1
    const char* str;    // types 2, 3
    int32_t i;          // type 4
    double d;           // type 5
    int32_t elemType;   // type 8
  } value;
  int32_t count;        // type 8: the element count (highest index)
  VPropList* list;      // type 8 inside a property list; null when handed out
};

// The text of a string value ("" for a null one), null for other types.
const char* NsPropStr(const _NsProp* p);
inline bool NsPropIsString(int32_t type) {
  return type == NSPROP_STRING || type == NSPROP_STRING3;
}

struct _SetNsPropArg {
  int32_t index;      // NS_INDEX_NONE: the property itself; 1 and up: element
  int32_t copyName;   // the store keeps its own copy of the name
  int32_t replace;    // replace an existing property (a type change allowed)
  int32_t copyValue;  // the store keeps its own copy of a string value
};
inline constexpr _SetNsPropArg kNsDefaultArg = {NS_INDEX_NONE, 0, 0, 0};

class VNSInterface;

struct _NameSpace {
  VNSInterface* owner;
  void (*_free)(_NameSpace* rec);
  const char* (*_getName)(_NameSpace* rec);
  int (*_getChildNum)(_NameSpace* rec);
  int (*_getChild)(_NameSpace* rec, int n, _NameSpace** out);
  int (*_getProp)(_NameSpace* rec, const char* name, _NsProp* out, int index);
  int (*_setProp)(_NameSpace* rec, const char* name, _NsProp* value, _SetNsPropArg* arg);
  void (*_propFree)(_NameSpace* rec, _NsProp* value);
  int (*_getPropNum)(_NameSpace* rec);
  int (*_getPropNth)(_NameSpace* rec, int n, const char** name, _NsProp* out, int index);
};

class VNSInterface {
 public:
  VNSInterface() = default;
  VNSInterface(const VNSInterface&) = delete;
  VNSInterface& operator=(const VNSInterface&) = delete;
  // Frees the record.
  virtual ~VNSInterface();
  virtual const char* GetName();
  virtual int GetNumOfChilren();
  virtual int GetChild(int n, VNSInterface** out);
  virtual int GetNumOfProp();
  virtual int GetPropByName(const char* name, _NsProp* out, int index);
  virtual int GetPropNth(int n, const char** name, _NsProp* out, int index);
  virtual int SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg);
  virtual void PropFree(_NsProp* value);
  // True when no record handed out is outstanding.
  virtual bool CanDelete();
  // The record (made on the first call) with one more reference. 0 /
  // NS_NOMEM.
  virtual int CreateNSStruct(_NameSpace** out);
  virtual int AllocNSStruct(_NameSpace** out);
  virtual int ConfigNSStruct(_NameSpace* rec);

  int32_t RefCount() const { return m_refs.load(); }

  // The nine forwarders of every record.
  static void _free(_NameSpace* rec);
  static const char* _getName(_NameSpace* rec);
  static int _getChildNum(_NameSpace* rec);
  static int _getChild(_NameSpace* rec, int n, _NameSpace** out);
  static int _getProp(_NameSpace* rec, const char* name, _NsProp* out, int index);
  static int _setProp(_NameSpace* rec, const char* name, _NsProp* value, _SetNsPropArg* arg);
  static void _propFree(_NameSpace* rec, _NsProp* value);
  static int _getPropNum(_NameSpace* rec);
  static int _getPropNth(_NameSpace* rec, int n, const char** name, _NsProp* out, int index);

 protected:
  std::atomic<_NameSpace*> m_rec{nullptr};
  std::atomic<int32_t> m_refs{0};
};

class VNameSpaceStack;

struct _NsRepos {
  VNameSpaceStack* stack;
  int (*push)(_NsRepos* repos, _NameSpace* rec, const char* name);
  _NameSpace* (*pop)(_NsRepos* repos);
  _NameSpace* (*nsGet)(_NsRepos* repos, const char* name);
  int (*propGet)(_NsRepos* repos, const char* nsName, const char* name, _NsProp* out, int index);
  int (*propSet)(_NsRepos* repos, const char* nsName, const char* name, _NsProp* value,
                 _SetNsPropArg* arg);
};

int _NsReposPush(_NsRepos* repos, _NameSpace* rec, const char* name);
_NameSpace* _NsReposPop(_NsRepos* repos);
_NameSpace* _NsReposNsGet(_NsRepos* repos, const char* name);
int _NsReposPropGet(_NsRepos* repos, const char* nsName, const char* name, _NsProp* out,
                    int index);
int _NsReposPropSet(_NsRepos* repos, const char* nsName, const char* name, _NsProp* value,
                    _SetNsPropArg* arg);
// The string of a property found through the repository (no name-space
// name: the whole stack from the top); "" for a null string; null when the
// lookup fails or the value is not a string.
const char* GetNsReposPropStr(_NsRepos* repos, const char* nsName, const char* name, int index);

class VNSStackElm {
 public:
  VNSStackElm() = default;
  VNSStackElm(const VNSStackElm&) = delete;
  VNSStackElm& operator=(const VNSStackElm&) = delete;
  virtual ~VNSStackElm();
  VNSStackElm* up = nullptr;
  VNSStackElm* down = nullptr;
  int16_t hash = 0;
  bool namedOnly = false;      // skipped by lookups that name no name space
  char* name = nullptr;        // owned
  _NameSpace* ns = nullptr;    // not owned
};

class VNameSpaceStack {
 public:
  VNameSpaceStack() = default;
  // A stack holding the other stack's records and names in the same order;
  // it has no repository until GetNsRepos.
  explicit VNameSpaceStack(VNameSpaceStack* other);
  VNameSpaceStack(const VNameSpaceStack&) = delete;
  VNameSpaceStack& operator=(const VNameSpaceStack&) = delete;
  virtual ~VNameSpaceStack();

  // Pushes `rec` under `name` (null: the record's own name); a null record
  // is ignored (0). NS_NOMEM.
  virtual int Push(_NameSpace* rec, const char* name);
  // The top record (the caller owns it again); NS_NOTFOUND when empty.
  virtual int Pop(_NameSpace** out);
  virtual _NameSpace* GetNSInterfaceByName(const char* name);
  virtual int GetPropertyByName(const char* nsName, const char* name, _NsProp* out, int index);
  virtual int SetProp(const char* nsName, const char* name, _NsProp* value, _SetNsPropArg* arg);
  // Pops everything (the name spaces are not freed) and frees the
  // repository.
  virtual void Destroy();
  // From now on the name spaces on the stack answer only lookups that name
  // them: for a stack whose name spaces a wrapper pushed above them
  // answers already (the same records in the same order), so that a
  // property missing everywhere is not looked for twice.
  void AnswerOnlyByName();
  virtual _NsRepos* GetNsRepos();

  VNSStackElm* Top() const { return m_top; }

 private:
  VNSStackElm* Find(const char* name) const;
  VNSStackElm* m_top = nullptr;
  _NsRepos* m_repos = nullptr;
};

// Walks a stack from the top.
class VNSStackIter {
 public:
  explicit VNSStackIter(VNameSpaceStack* stack) : m_cur(stack ? stack->Top() : nullptr) {}
  virtual ~VNSStackIter() = default;
  // The current element's record, then one down; null at the end.
  _NameSpace* GetNextNameSpace();

 private:
  VNSStackElm* m_cur;
};

#endif  // QSEARCH_SERVER_NAMESP_NAMESPACE_H

