// Name spaces, their records and the request's stack: see namespace.h.
#include "server/namesp/namespace.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "server/utility/vos.h"

const char* NsPropStr(const _NsProp* p) {
  if (!p || !NsPropIsString(p->type)) return nullptr;
  return p->value.str ? p->value.str : "";
}

// ---- VNSInterface ---------------------------------------------------------

VNSInterface::~VNSInterface() {
  // The record goes back to the null heap, the one AllocNSStruct takes it from. An override of
  // AllocNSStruct has to use the same heap.
  if (_NameSpace* rec = m_rec.exchange(nullptr)) {
    rec->owner = nullptr;
    VosHeapFree(nullptr, rec);
  }
}

// These defaults describe a name space with no name, no children and no properties, so a derived
// class overrides just the parts it offers.
const char* VNSInterface::GetName() { return nullptr; }
int VNSInterface::GetNumOfChilren() { return 0; }

int VNSInterface::GetChild(int n, VNSInterface** out) {
  if (out) *out = nullptr;
  return NS_NOTFOUND;
}

int VNSInterface::GetNumOfProp() { return 0; }
int VNSInterface::GetPropByName(const char*, _NsProp*, int) { return NS_NOTFOUND; }
int VNSInterface::GetPropNth(int, const char**, _NsProp*, int) { return NS_NOTFOUND; }
int VNSInterface::SetProp(const char*, _NsProp*, _SetNsPropArg*) { return NS_NOTSETTABLE; }
void VNSInterface::PropFree(_NsProp*) {}
// _free asks this after giving a reference back. An override that returns false keeps the object
// alive even at a count of zero.
bool VNSInterface::CanDelete() { return m_refs.load() == 0; }

int VNSInterface::AllocNSStruct(_NameSpace** out) {
  *out = static_cast<_NameSpace*>(VosHeapAlloc(nullptr, sizeof(_NameSpace)));
  // The fields are not set here. CreateNSStruct calls ConfigNSStruct next, before another thread
  // can see the record.
  return *out ? 0 : NS_NOMEM;
}

// Sets all ten fields of the record. A field added to _NameSpace must be set here too, since
// readers use the record as soon as it is installed.
int VNSInterface::ConfigNSStruct(_NameSpace* rec) {
  rec->owner = this;
  rec->_free = &VNSInterface::_free;
  rec->_getName = &VNSInterface::_getName;
  rec->_getChildNum = &VNSInterface::_getChildNum;
  rec->_getChild = &VNSInterface::_getChild;
  rec->_getProp = &VNSInterface::_getProp;
  rec->_setProp = &VNSInterface::_setProp;
  rec->_propFree = &VNSInterface::_propFree;
  rec->_getPropNum = &VNSInterface::_getPropNum;
  rec->_getPropNth = &VNSInterface::_getPropNth;
  return 0;
}

// Request threads may ask a long-lived name space for its record at the
// same time: the first record installed wins, a loser frees its own.
int VNSInterface::CreateNSStruct(_NameSpace** out) {
  if (!out) return NS_BADARG;
  *out = nullptr;
  _NameSpace* rec = m_rec.load();
  if (!rec) {
    _NameSpace* made = nullptr;
    // Failures return before the count is raised and with *out null, so the caller has nothing to
    // give back.
    if (AllocNSStruct(&made) != 0 || !made) return NS_NOMEM;
    if (ConfigNSStruct(made) != 0) {
      VosHeapFree(nullptr, made);
      return NS_NOMEM;
    }
    // The strong form is needed: a weak exchange may fail with m_rec still null, and the losing
    // branch would then free the new record and go on with a null rec.
    if (m_rec.compare_exchange_strong(rec, made)) {
      rec = made;
    } else {
      VosHeapFree(nullptr, made);  // rec now holds the winner's record
    }
  }
  // Winner and loser both count here, once for each record handed out. Two threads racing on a
  // fresh name space get the same record and leave the count at 2.
  m_refs.fetch_add(1);
  *out = rec;
  return 0;
}

void VNSInterface::_free(_NameSpace* rec) {
  if (!rec || !rec->owner) return;
  VNSInterface* o = rec->owner;
  int32_t cur = o->m_refs.load();
  // A failed exchange reloads cur, and the loop stops at zero, so the count never goes negative.
  // Afterwards cur is the count before this call: 2 means another holder remains, 1 means this was
  // the last reference, 0 means there was none.
  while (cur > 0 && !o->m_refs.compare_exchange_weak(cur, cur - 1)) {
  }
  // Only the call that gave back the last reference (or found none) may
  // destroy the owner.
  if (cur > 1) return;
  // Deleting the owner also frees rec through the destructor, so the caller must not touch the
  // record after its last _free.
  if (o->CanDelete()) delete o;
}

const char* VNSInterface::_getName(_NameSpace* rec) {
  // The forwarders call the owner's virtual methods, so code that holds just a record still
  // reaches the derived class. A null record or owner gives the same answer as an empty name
  // space.
  return rec && rec->owner ? rec->owner->GetName() : nullptr;
}

int VNSInterface::_getChildNum(_NameSpace* rec) {
  return rec && rec->owner ? rec->owner->GetNumOfChilren() : 0;
}

int VNSInterface::_getChild(_NameSpace* rec, int n, _NameSpace** out) {
  if (out) *out = nullptr;
  if (!rec || !rec->owner) return NS_NOTFOUND;
  VNSInterface* child = nullptr;
  // The return code is not used: child was set to null beforehand, and a child left null means not
  // found.
  rec->owner->GetChild(n, &child);
  if (!child) return NS_NOTFOUND;
  // The child's record comes back with a reference counted, which the caller returns through
  // _free.
  return child->CreateNSStruct(out);
}

int VNSInterface::_getProp(_NameSpace* rec, const char* name, _NsProp* out, int index) {
  if (!rec || !rec->owner) return NS_NOTFOUND;
  return rec->owner->GetPropByName(name, out, index);
}

int VNSInterface::_setProp(_NameSpace* rec, const char* name, _NsProp* value,
                           _SetNsPropArg* arg) {
  // A null name or value is turned away before the owner sees it. A null arg is passed on, so the
  // owner's SetProp has to cope with it.
  if (!rec || !rec->owner || !name || !value) return NS_BADARG;
  return rec->owner->SetProp(name, value, arg);
}

void VNSInterface::_propFree(_NameSpace* rec, _NsProp* value) {
  if (rec && rec->owner) rec->owner->PropFree(value);
}

int VNSInterface::_getPropNum(_NameSpace* rec) {
  return rec && rec->owner ? rec->owner->GetNumOfProp() : 0;
}

int VNSInterface::_getPropNth(_NameSpace* rec, int n, const char** name, _NsProp* out,
                              int index) {
  if (!rec || !rec->owner) return NS_NOTFOUND;
  return rec->owner->GetPropNth(n, name, out, index);
}

// ---- the stack ----------------------------------------------------------

VNSStackElm::~VNSStackElm() {
  // The name can be null here, because Push deletes an element whose name copy failed.
  VosHeapFree(nullptr, name);
  name = nullptr;
  up = down = nullptr;
  ns = nullptr;
}

VNameSpaceStack::VNameSpaceStack(VNameSpaceStack* other) {
  if (!other) return;
  // The walk goes down to the bottom element and then back along the up links, because pushing
  // from the top would reverse the order. With C over B over A, the pushes are A, B, C. The new
  // elements start with namedOnly false, whatever the other stack had marked.
  VNSStackElm* e = other->m_top;
  while (e && e->down) e = e->down;
  for (; e; e = e->up) Push(e->ns, e->name);
}

VNameSpaceStack::~VNameSpaceStack() { Destroy(); }

int VNameSpaceStack::Push(_NameSpace* rec, const char* name) {
  if (!rec) return 0;
  // A record that has no name either is stored under "", so just a lookup for "" finds it by name.
  if (!name && rec->_getName) name = rec->_getName(rec);
  auto* e = new (std::nothrow) VNSStackElm;
  if (!e) return NS_NOMEM;
  // The element owns a copy, so the caller's name may go away after the call. It is linked in
  // after this has worked, so running out of memory leaves the stack as it was.
  e->name = VosHeapStrCpy(nullptr, name ? name : "");
  if (!e->name) {
    delete e;
    return NS_NOMEM;
  }
  e->hash = VosStrHash(e->name);
  e->ns = rec;
  e->down = m_top;
  if (m_top) m_top->up = e;
  m_top = e;
  return 0;
}

int VNameSpaceStack::Pop(_NameSpace** out) {
  if (out) *out = nullptr;
  if (!m_top) return NS_NOTFOUND;
  VNSStackElm* e = m_top;
  m_top = e->down;
  // The new top must not keep an up link to the element deleted below, since the copying
  // constructor follows those links.
  if (m_top) m_top->up = nullptr;
  if (out) *out = e->ns;
  delete e;
  return 0;
}

VNSStackElm* VNameSpaceStack::Find(const char* name) const {
  if (!name) return nullptr;
  // The hash spares most string comparisons. A match that ignores case depends on VosStrHash
  // giving the same value for "Form" and "FORM".
  int16_t h = VosStrHash(name);
  for (VNSStackElm* e = m_top; e; e = e->down)
    if (e->hash == h && strcasecmp(e->name, name) == 0) return e;
  return nullptr;
}

_NameSpace* VNameSpaceStack::GetNSInterfaceByName(const char* name) {
  VNSStackElm* e = Find(name);
  // No reference is added, so the caller must not call _free on this record unless it holds a
  // reference of its own.
  return e ? e->ns : nullptr;
}

namespace {
// Clearing the result first means that a name space which fails without writing to it leaves type
// 0, not a value from the one asked before.
int AskGet(_NameSpace* rec, const char* name, _NsProp* out, int index) {
  *out = _NsProp{};
  if (!rec->_getProp) return NS_NOTFOUND;
  return rec->_getProp(rec, name, out, index);
}
}  // namespace

int VNameSpaceStack::GetPropertyByName(const char* nsName, const char* name, _NsProp* out,
                                       int index) {
  if (!name) return NS_NOTFOUND;
  if (!out) return NS_BADARG;
  if (nsName) {
    VNSStackElm* e = Find(nsName);
    if (!e) {
      *out = _NsProp{};
      return NS_NOTFOUND;
    }
    int rc = AskGet(e->ns, name, out, index);
    // A named lookup sets the answering record even when the property is missing. The lookup
    // through the whole stack sets it on success alone.
    out->answer = e->ns;
    return rc;
  }
  // This code stays when the stack is empty or each element is marked namedOnly. Otherwise a
  // failed search returns the code of the last name space asked, the lowest unmarked one.
  int rc = NS_NOTFOUND;
  for (VNSStackElm* e = m_top; e; e = e->down) {
    if (e->namedOnly) continue;
    rc = AskGet(e->ns, name, out, index);
    // Any other code, a type mismatch included, sends the search on to the next name space down.
    if (rc == 0) {
      out->answer = e->ns;
      return 0;
    }
  }
  *out = _NsProp{};
  return rc;
}

int VNameSpaceStack::SetProp(const char* nsName, const char* name, _NsProp* value,
                             _SetNsPropArg* arg) {
  if (!name) return NS_NOTFOUND;
  if (nsName) {
    VNSStackElm* e = Find(nsName);
    if (!e) return NS_NOTFOUND;
    return e->ns->_setProp ? e->ns->_setProp(e->ns, name, value, arg) : NS_NOTSETTABLE;
  }
  int rc = NS_NOTFOUND;
  for (VNSStackElm* e = m_top; e; e = e->down) {
    // The first name space that accepts the value ends the walk. If the top two answer
    // NS_NOTSETTABLE and the third returns 0, the value is in the third and those below are not
    // asked.
    rc = e->ns->_setProp ? e->ns->_setProp(e->ns, name, value, arg) : NS_NOTSETTABLE;
    if (rc == 0) return 0;
  }
  return rc;
}

void VNameSpaceStack::AnswerOnlyByName() {
  // The mark is put on the elements present now. Name spaces pushed later start unmarked and
  // answer unnamed lookups.
  for (VNSStackElm* e = m_top; e; e = e->down) e->namedOnly = true;
}

void VNameSpaceStack::Destroy() {
  while (m_top) Pop(nullptr);
  VosHeapFree(nullptr, m_repos);
  // Setting this to null lets the destructor run Destroy again after an explicit call, and lets
  // GetNsRepos make a new repository. Pointers to the old one are invalid from here on.
  m_repos = nullptr;
}

_NsRepos* VNameSpaceStack::GetNsRepos() {
  // The repository is made once and shared by later callers. The stack owns it, so callers must
  // not free it.
  if (m_repos) return m_repos;
  auto* r = static_cast<_NsRepos*>(VosHeapAlloc(nullptr, sizeof(_NsRepos)));
  if (!r) return nullptr;
  r->stack = this;
  r->push = _NsReposPush;
  r->pop = _NsReposPop;
  r->nsGet = _NsReposNsGet;
  r->propGet = _NsReposPropGet;
  r->propSet = _NsReposPropSet;
  m_repos = r;
  return r;
}

_NameSpace* VNSStackIter::GetNextNameSpace() {
  if (!m_cur) return nullptr;
  _NameSpace* rec = m_cur->ns;
  // Moving on before returning lets the caller pop the element just visited. Push ignores null
  // records, so a null result can only mean the end.
  m_cur = m_cur->down;
  return rec;
}

// ---- the repository -------------------------------------------------------

int _NsReposPush(_NsRepos* repos, _NameSpace* rec, const char* name) {
  // A repository without a stack is reported in the form of each result: NS_BADARG from the
  // functions that return a code, null from those that return a record.
  if (!repos || !repos->stack) return NS_BADARG;
  return repos->stack->Push(rec, name);
}

_NameSpace* _NsReposPop(_NsRepos* repos) {
  if (!repos || !repos->stack) return nullptr;
  _NameSpace* rec = nullptr;
  // Pop sets rec to null on an empty stack, so its return code is not needed.
  repos->stack->Pop(&rec);
  return rec;
}

_NameSpace* _NsReposNsGet(_NsRepos* repos, const char* name) {
  if (!repos || !repos->stack) return nullptr;
  return repos->stack->GetNSInterfaceByName(name);
}

int _NsReposPropGet(_NsRepos* repos, const char* nsName, const char* name, _NsProp* out,
                    int index) {
  if (!repos || !repos->stack) return NS_BADARG;
  return repos->stack->GetPropertyByName(nsName, name, out, index);
}

int _NsReposPropSet(_NsRepos* repos, const char* nsName, const char* name, _NsProp* value,
                    _SetNsPropArg* arg) {
  if (!repos || !repos->stack) return NS_BADARG;
  return repos->stack->SetProp(nsName, name, value, arg);
}

const char* GetNsReposPropStr(_NsRepos* repos, const char* nsName, const char* name,
                              int index) {
  _NsProp p{};
  if (_NsReposPropGet(repos, nsName, name, &p, index) != 0) return nullptr;
  // p ends with this call, but the text does not live in it: the pointer leads to the name space's
  // storage or to a constant "".
  return NsPropStr(&p);
}
