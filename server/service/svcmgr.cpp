// Application start-up and the service manager (svcmgr.h).
#include "server/service/svcmgr.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "engine/api/api_pkgs.h"
#include "engine/base/drivers/drv.h"
#include "server/adapter/http_adapter.h"
#include "server/config/cfgload.h"
#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"
#include "server/namesp/webns.h"
#include "server/service/components.h"
#include "server/service/delivery.h"

namespace {

// Message texts are at most this long, as the formatter's buffer was.
enum { kMessageMax = 255 };

// Titles of the error blocks, one per layer. A component that fails in processing is reported
// under all four, from the innermost outwards: Component, Action, Service Manager, KVAPP.
const char kTitleApp[] = "KVAPP";
const char kTitleMgr[] = "Service Manager";
const char kTitleAction[] = "Action";
const char kTitleComponent[] = "Component";

// Process globals: the plug-in's kernel record, the manager and the
// start-up delivery record.
struct QsGlobals {
  // Made by UtilPkgInit. It must outlive the manager, whose components disconnect from their
  // drivers through it.
  _GsvRec* gsv = nullptr;
  VSMgr* mgr = nullptr;
  // Atomic because the message callback reads it while start-up or clean-up may be swapping it.
  // Null means that kernel messages are dropped.
  std::atomic<_VDelivery*> dlv{nullptr};
};
QsGlobals g_app;

const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }

// Replaces "%$Ns" and "%$Nd" by argument N. Request text only ever comes in
// as an argument, never as the format.
std::string Fmt(const char* format, std::initializer_list<std::string> args) {
  // Example: "Component (%$1s) failed in processing request, %$2d" with {"vsearch", "-2"} gives
  // "Component (vsearch) failed in processing request, -2". "s" and "d" are treated alike, because
  // numbers arrive as text made by N.
  std::string out;
  for (const char* p = format; *p; ++p) {
    // The tests run left to right and stop at the first mismatch, so a "%" near the end of the
    // format never reads past its terminator.
    if (p[0] == '%' && p[1] == '$' && p[2] >= '1' && p[2] <= '9' && (p[3] == 's' || p[3] == 'd')) {
      size_t n = size_t(p[2] - '1');
      // A placeholder without an argument leaves nothing in the text.
      if (n < args.size()) out += *(args.begin() + n);
      // Skips three characters of the placeholder; the loop's own step skips the fourth.
      p += 3;
      continue;
    }
    out += *p;
  }
  // Cut after the arguments are in, so a long argument costs the end of the message.
  if (out.size() > kMessageMax) out.resize(kMessageMax);
  return out;
}

// Without a delivery record or a writer the text is dropped silently, so callers need not test dlv
// first.
void Error(_VDelivery* dlv, const char* title, const std::string& text) {
  if (dlv && dlv->WriteErrorStr) dlv->WriteErrorStr(dlv, VDLV_ERROR, U(title), U(text.c_str()), 1);
}

std::string N(long n) { return std::to_string(n); }

// Compares without regard to letter case; a null b matches nothing.
bool IEq(const std::string& a, const char* b) { return b && ::strcasecmp(a.c_str(), b) == 0; }

// A string property of a name space: 0 and the text, else the code
// (-2001 missing or not a string).
int StrProp(_NameSpace* ns, const char* name, std::string* out) {
  _NsProp p{};
  int rc = ns->_getProp ? ns->_getProp(ns, name, &p, NS_INDEX_NONE) : NS_NOTSETTABLE;
  if (rc) return rc;
  // A property of another type counts as missing. *out is untouched on every failure, and a null
  // string is returned as an empty one with code 0.
  if (!NsPropIsString(p.type)) return NS_NOTFOUND;
  *out = p.value.str ? p.value.str : "";
  return 0;
}

// Takes an unsigned char so that bytes from 128 up count as text; as negative chars they would be
// trimmed as controls.
bool IsBlankOrControl(unsigned char c) { return c <= ' ' || c == 127; }

// The spec split at ",", each entry trimmed of blanks and control
// characters; empty entries dropped.
std::vector<std::string> SplitSpec(const std::string& spec) {
  // Example: " vsearch, ,redirect " gives "vsearch" and "redirect". Order and repeated entries are
  // kept, because the result becomes the chain.
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= spec.size()) {
    size_t comma = spec.find(',', at);
    if (comma == std::string::npos) comma = spec.size();
    size_t b = at, e = comma;
    while (b < e && IsBlankOrControl(static_cast<unsigned char>(spec[b]))) ++b;
    while (e > b && IsBlankOrControl(static_cast<unsigned char>(spec[e - 1]))) --e;
    if (e > b) out.push_back(spec.substr(b, e - b));
    // After the last entry this is size + 1, which ends the loop; an entry that is empty at the
    // very end is still visited and dropped.
    at = comma + 1;
  }
  return out;
}

// One request's stacks: a copy of the start-up stack with the action's
// configuration, "Config" (a second such copy seen as one name space),
// then "Web" and, when asked, "Request".
class RequestStack {
 public:
  ~RequestStack() {
    if (m_stack) {
      _NameSpace* rec;
      // Frees Web, Request and whatever the components pushed, and stops at Config. That record
      // belongs to the wrapper, and the name spaces below it belong to the action or the manager,
      // so freeing them here would pull them from under other requests.
      while (m_stack->Top() && m_stack->Top()->ns != m_configRec && m_stack->Pop(&rec) == 0)
        if (rec) rec->_free(rec);
      m_stack->Destroy();
    }
    // The stack goes before the wrapper, because it still refers to the wrapper's Config record.
    delete m_stack;
    delete m_wrapper;  // gives back its record; its stack goes with it
  }
  int Build(VNameSpaceStack* base, _NameSpace* actionConfig, CHttpAdapter* adapter, bool request) {
    // Two separate copies of the start-up stack: this one takes the request's name spaces, the
    // inner one is what Config looks through.
    m_stack = new (std::nothrow) VNameSpaceStack(base);
    auto* inner = new (std::nothrow) VNameSpaceStack(base);
    if (!m_stack || !inner) {
      // Until the wrapper exists nobody else owns inner, so it is freed here; m_stack is a member
      // and is left to the destructor.
      delete inner;
      return -2;
    }
    m_wrapper = new (std::nothrow) VNSStackWrapper(nullptr, inner, 1);
    if (!m_wrapper) {
      delete inner;
      return -2;
    }
    // The action's configuration goes on both copies, so it is found through the request stack
    // itself and through Config alike.
    if (actionConfig && (m_stack->Push(actionConfig, nullptr) || inner->Push(actionConfig, nullptr)))
      return -2;
    // "Config" answers for everything below it, in the same order.
    m_stack->AnswerOnlyByName();
    // Config has to be pushed before Web and Request, since the destructor frees everything above
    // it.
    if (m_wrapper->SetName("Config", 0) || m_wrapper->CreateNSStruct(&m_configRec) ||
        m_stack->Push(m_configRec, "Config"))
      return -2;
    if (PushNew(HttpEnvCreateNS, adapter)) return -2;
    // Left out during set-up: the instances made then serve later requests too, so they are not
    // opened on one request's parameters.
    if (request && PushNew(HttpReqCreateNS, adapter)) return -2;
    return 0;
  }
  _NsRepos* Repos() { return m_stack ? m_stack->GetNsRepos() : nullptr; }

 private:
  // A successful push hands the record to the stack; if the push fails, the record is still ours
  // and is freed here.
  int PushNew(int (*create)(_NameSpace**, CHttpAdapter*), CHttpAdapter* adapter) {
    _NameSpace* rec;
    if (create(&rec, adapter) != 0) return -2;
    if (m_stack->Push(rec, nullptr) != 0) {
      rec->_free(rec);
      return -2;
    }
    return 0;
  }
  VNameSpaceStack* m_stack = nullptr;
  VNSStackWrapper* m_wrapper = nullptr;
  _NameSpace* m_configRec = nullptr;
};

}  // namespace

// A function-local static is built on first use, thread-safely, so the lock is ready whatever the
// order in which other globals are initialised.
std::mutex& QsDriverRegistryLock() {
  static std::mutex lock;
  return lock;
}

// Frees every record it pops, so it suits only a stack that owns all its name spaces. A request
// stack does not: Config and the action's configuration have other owners.
void QsFreeStack(VNameSpaceStack* stack) {
  if (!stack) return;
  _NameSpace* rec;
  while (stack->Pop(&rec) == 0)
    if (rec) rec->_free(rec);
  delete stack;
}

// ---- VServiceNode ----------------------------------------------------------

int VServiceNode::Init(const char* name, const char* spec, _NsRepos* repos, _VDelivery* dlv) {
  // A node is set up once; a second call is refused until Cleanup has run.
  if (IsInitialized() || !name || !spec) return -2;
  m_name = name;
  m_spec = spec;
  static const char* const kWanted[] = {kServiceNodeNew, kServiceNodeFree, kServiceNodeProcess,
                                        kServiceNodeVersion, nullptr};
  int rc;
  {
    // Held for the connect alone. The failure paths below call Cleanup, which takes the same
    // non-recursive mutex and would deadlock if it were still held.
    std::lock_guard<std::mutex> hold(QsDriverRegistryLock());
    rc = DRVR_connect(m_gsv, spec, kServiceNodeKind, kWanted, &m_driver);
  }
  if (rc != 0) {
    // Keeps Cleanup from disconnecting a driver that was never connected.
    m_driver = nullptr;
    Error(dlv, kTitleComponent, Fmt("Failed in loading driver (%$1s)", {m_spec}));
    Cleanup();
    return -2;
  }
  m_component = SvcComponentOfDriver(m_driver);
  // Names the first missing entry in the order Process, New, Free. A missing version entry is
  // accepted.
  const char* missing = !m_component.process ? "Process" : !m_component.open ? "New"
                        : !m_component.close ? "Free" : nullptr;
  if (missing) {
    Error(dlv, kTitleComponent,
          Fmt("Component (%$1s) does not provide a \"%$2s\" method", {m_name, missing}));
    Cleanup();
    return SVC_NO_ENTRY;
  }
  // If New fails, m_haveInstance is still false, so Cleanup disconnects the driver without calling
  // Free.
  rc = m_component.open(m_driver->appdata, &m_instance, repos, dlv);
  if (rc != 0) {
    Error(dlv, kTitleComponent, Fmt("Component (%$1s) failed in initialization, %$2d", {m_name, N(rc)}));
    Cleanup();
    return rc;
  }
  m_haveInstance = true;
  SetInitialized();
  return 0;
}

int VServiceNode::Process(_NsRepos* repos, _VDelivery* dlv, _VServiceInfo* info) {
  if (!IsInitialized()) return -2;
  // Positive codes, 4001 and 4002 among them, go back unreported; only negative ones are written
  // as errors.
  int rc = m_component.process(m_driver->appdata, m_instance, repos, dlv, info);
  if (rc < 0)
    Error(dlv, kTitleComponent, Fmt("Component (%$1s) failed in processing request, %$2d", {m_name, N(rc)}));
  return rc;
}

const char* VServiceNode::Version() {
  if (!IsInitialized() || !m_component.version) return nullptr;
  return m_component.version(m_driver->appdata, m_instance);
}

int VServiceNode::Cleanup() {
  if (m_driver) {
    // Free comes before the disconnect, because it still needs the driver's code and its appdata.
    if (m_haveInstance && m_component.close) m_component.close(m_driver->appdata, m_instance);
    std::lock_guard<std::mutex> hold(QsDriverRegistryLock());
    DRVR_disconnect(m_gsv, m_driver);
  }
  // With everything reset a second Cleanup does nothing, which matters because Init calls it on
  // failure and the destructor calls it again.
  m_driver = nullptr;
  m_component = SvcComponent{};
  m_instance = nullptr;
  m_haveInstance = false;
  return VUtilObject::Cleanup();
}

// ---- VService -------------------------------------------------------------

int VService::Init(const char* name, const std::vector<_ServiceDef>& defs, _NsRepos* repos,
                   _VDelivery* dlv) {
  // Sets up the nodes in chain order and stops at the first one that fails, whose code is
  // returned.
  if (IsInitialized() || !name) return -2;
  m_name = name;
  for (const _ServiceDef& def : defs) {
    VServiceNode* node = nullptr;
    // A component named twice shares one node and one instance: the chain "a,b,a" makes two nodes
    // and three chain entries.
    for (auto& n : m_nodes)
      if (IEq(n->Name(), def.name.c_str())) node = n.get();
    if (!node) {
      auto made = std::make_unique<VServiceNode>(m_gsv);
      int rc = made->Init(def.name.c_str(), def.spec.c_str(), repos, dlv);
      if (rc != 0) {
        Error(dlv, kTitleAction, Fmt("Action (%$1s) failed while initializing component (%$2s), %$3d",
                                     {m_name, def.name, N(rc)}));
        Error(dlv, kTitleAction, Fmt("Action (%$1s) failed in initialization", {m_name}));
        // Frees the nodes made so far; the one that failed goes with its unique_ptr on return.
        Cleanup();
        return rc;
      }
      node = made.get();
      m_nodes.push_back(std::move(made));
    }
    // The plain pointer stays valid while m_nodes grows, because the vector moves the unique_ptrs
    // and not the nodes.
    m_chain.push_back(node);
  }
  SetInitialized();
  return 0;
}

int VService::Process(_NsRepos* repos, _VDelivery* dlv) {
  if (!IsInitialized()) return -2;
  // The result of an empty chain.
  int rc = -2;
  for (size_t i = 0; i < m_chain.size(); ++i) {
    VServiceNode* node = m_chain[i];
    // Built anew for each step on this function's stack, so a component must not keep the pointer
    // after its call.
    _VServiceInfo info = {node->Name().c_str(), m_name.c_str(), nullptr, uint16_t(i),
                          uint16_t(m_chain.size()), {1, 0, 1, 0}};
    rc = node->Process(repos, dlv, &info);
    // Both codes end the chain and go up to ServiceExecute. Otherwise the last component decides
    // the result: 0, 7, 0 gives 0, and 0, 7 gives 7.
    if (rc == SVC_DONE || rc == SVC_REDIRECT) break;
    if (rc < 0) {
      Error(dlv, kTitleAction, Fmt("Action (%$1s) failed while processing request in component (%$2s), %$3d",
                                   {m_name, node->Name(), N(rc)}));
      break;
    }
  }
  return rc;
}

int VService::Version(_VDelivery* dlv) {
  // Writes one block per distinct component, however often it stands in the chain; one that gives
  // no version gets an empty text.
  for (auto& n : m_nodes) {
    const char* v = n->Version();
    if (dlv && dlv->WriteErrorStr)
      dlv->WriteErrorStr(dlv, VDLV_INFO, U(m_name.c_str()),
                         U(Fmt("Component [%$1s]: %$2s", {n->Name(), v ? v : ""}).c_str()), 1);
  }
  return 0;
}

int VService::Cleanup() {
  // The chain is emptied first, as it points into the nodes.
  m_chain.clear();
  m_nodes.clear();
  return VUtilObject::Cleanup();
}

// ---- VSMgr ----------------------------------------------------------------

int VSMgr::Init(VNameSpaceStack* stack, _VDelivery* dlv) {
  // Ownership passed with the call, so even a refused stack is freed here.
  if (!m_gsv || IsInitialized() || m_stack) {
    QsFreeStack(stack);
    return -2;
  }
  // Kept also when ActionsInit fails; Cleanup or the destructor frees it then.
  m_stack = stack;
  int rc = ActionsInit(dlv);
  if (rc == 0) SetInitialized();
  return rc;
}

// Passes each definition found under the property to add, whether the configuration holds a single
// name space or a list, and stops at the first nonzero code.
template <class Add>
int VSMgr::ReadDefinitions(const char* property, bool required, Add add) {
  _NsProp p{};
  int rc = m_stack->GetPropertyByName(nullptr, property, &p, NS_INDEX_NONE);
  if (rc == NS_NOTFOUND && !required) return 0;
  if (rc) return rc;
  if (p.type == NSPROP_NAMESPACE) return add(p.value.ns);
  if (p.type != NSPROP_LIST || !p.answer) return NS_BADSHAPE;
  // List elements count from 1: a count of 3 asks for 1, 2 and 3. An element that is missing or no
  // name space is passed over.
  for (int i = 1; i <= p.count; ++i) {
    _NsProp e{};
    if (p.answer->_getProp(p.answer, property, &e, i) != 0 || e.type != NSPROP_NAMESPACE) continue;
    if ((rc = add(e.value.ns)) != 0) return rc;
  }
  return 0;
}

int VSMgr::ActionsInit(_VDelivery* dlv) {
  int rc = ReadDefinitions("actions", true, [&](_NameSpace* ns) { return AddActionDefn(ns, dlv); });
  // A list whose elements were all passed over succeeds without giving an action, and a manager
  // without actions could serve nothing.
  if (rc == 0 && m_actions.empty()) rc = NS_NOTFOUND;
  if (rc) {
    Error(dlv, kTitleMgr, "Failure in setting up the action definitions from the config");
  } else {
    rc = ReadDefinitions("components", false, [&](_NameSpace* ns) { return AddComponentDefn(ns, dlv); });
    if (rc) Error(dlv, kTitleMgr, "Failure in setting up the component definitions from the config");
  }
  // All or nothing: a failure among the components drops the actions already read.
  if (rc) {
    m_actions.clear();
    m_components.clear();
  }
  return rc;
}

int VSMgr::AddActionDefn(_NameSpace* ns, _VDelivery* dlv) {
  auto def = std::make_unique<_ActionDef>();
  if (StrProp(ns, "name", &def->name) != 0) {
    Error(dlv, kTitleMgr, "Action in the config has no name");
    return -2;
  }
  if (StrProp(ns, "spec", &def->spec) != 0) {
    Error(dlv, kTitleMgr, Fmt("Action (%$1s) has no \"spec\" in the config", {def->name}));
    return -2;
  }
  // One of the three settings is enough, even if its text is empty. StrProp leaves the absent ones
  // empty, and ServiceInit relies on that.
  def->hasConfig |= StrProp(ns, "configSection", &def->configSection) == 0;
  def->hasConfig |= StrProp(ns, "configPath", &def->configPath) == 0;
  def->hasConfig |= StrProp(ns, "configKey", &def->configKey) == 0;
  m_actions.push_back(std::move(def));
  return 0;
}

// Defines a name that action specs can use in place of a driver spec.
int VSMgr::AddComponentDefn(_NameSpace* ns, _VDelivery* dlv) {
  _ServiceDef def;
  if (StrProp(ns, "name", &def.name) != 0) {
    Error(dlv, kTitleMgr, "Component in the config has no name");
    return -2;
  }
  if (StrProp(ns, "spec", &def.spec) != 0) {
    Error(dlv, kTitleMgr, Fmt("Component (%$1s) has no \"spec\" in the config", {def.name}));
    return -2;
  }
  m_components.push_back(std::move(def));
  return 0;
}

_ActionDef* VSMgr::FindAction(const char* name) {
  // No name means the first configured action. An unknown name gives null and not this default; of
  // two equal names the first wins.
  if (!name) return m_actions.empty() ? nullptr : m_actions.front().get();
  for (auto& a : m_actions)
    if (IEq(a->name, name)) return a.get();
  return nullptr;
}

int VSMgr::DoRequest(CHttpAdapter* adapter, _VDelivery* dlv) {
  if (!IsInitialized() || !adapter) return -2;
  char* wanted = nullptr;
  // A request without the attribute is not an error: it runs the default action.
  bool named = adapter->FindAttributeValue("action", &wanted) == 1 && wanted;
  _ActionDef* action = FindAction(named ? wanted : nullptr);
  if (!action) {
    Error(dlv, kTitleMgr,
          named ? Fmt("No action (%$1s) defined to process request, please set this in the config", {wanted})
                : std::string("No actions defined to process request, please set up actions in the config"));
    return -2;
  }
  int rc = ServiceInit(action, adapter, dlv);
  if (rc != 0) {
    Error(dlv, kTitleMgr, Fmt("Action (%$1s) failed in initialization, %$2d", {action->name, N(rc)}));
    return rc;
  }
  rc = ServiceExecute(action, adapter, dlv);
  if (rc != 0)
    Error(dlv, kTitleMgr, Fmt("Action (%$1s) failed in processing request, %$2d", {action->name, N(rc)}));
  return rc;
}

// Makes the action's service on first use. Later calls return at the first load without a lock;
// threads that arrive during the set-up wait and then find the service at the second load.
int VSMgr::ServiceInit(_ActionDef* action, CHttpAdapter* adapter, _VDelivery* dlv) {
  if (action->service.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> hold(action->mutex);
  if (action->service.load(std::memory_order_relaxed)) return 0;

  std::vector<_ServiceDef> defs;
  for (const std::string& entry : SplitSpec(action->spec)) {
    // An entry that matches no configured component is taken as a driver spec itself, so name and
    // spec start out equal.
    _ServiceDef def{entry, entry};
    for (const _ServiceDef& c : m_components)
      if (IEq(c.name, entry.c_str())) {
        def.spec = c.spec;
        break;
      }
    defs.push_back(std::move(def));
  }
  if (defs.empty()) {
    Error(dlv, kTitleMgr, Fmt("Could not find component definition for the action (%$1s) in config",
                              {action->name}));
    return -2;
  }
  auto service = std::make_unique<VService>(m_gsv);
  if (action->hasConfig && !action->configNS) {
    // ownsConfigNS records whether ServiceCleanup has to free the name space.
    action->configNS = GetActionCfgNS(m_stack->GetNsRepos(),
                                      action->configSection.empty() ? nullptr : action->configSection.c_str(),
                                      action->configPath.c_str(), action->configKey.c_str(),
                                      &action->ownsConfigNS);
    // An action that names a configuration of its own runs with it or not
    // at all: without it, it would run on the general settings (other
    // collections, other templates). The next request tries again.
    if (!action->configNS && (!action->configPath.empty() || !action->configSection.empty())) {
      Error(dlv, kTitleMgr, Fmt("Cannot load the configuration of the action (%$1s)", {action->name}));
      return -2;
    }
  }
  int rc;
  {
    // The inner block ends this stack before ServiceCleanup below frees the configuration that
    // lies on it.
    RequestStack setup;
    if (setup.Build(m_stack, action->configNS, adapter, false) != 0) {
      Error(dlv, kTitleMgr, Fmt("Failed in setup before calling init for action (%$1s)", {action->name}));
      rc = -2;
    } else {
      rc = service->Init(action->name.c_str(), defs, setup.Repos(), dlv);
    }
  }
  if (rc != 0) {
    ServiceCleanup(action);
    return rc;
  }
  // Pairs with the acquire loads: a thread that sees the pointer also sees the finished service
  // and configNS.
  action->service.store(service.release(), std::memory_order_release);
  return 0;
}

int VSMgr::ServiceExecute(_ActionDef* action, CHttpAdapter* adapter, _VDelivery* dlv) {
  // One stack serves the action and all its redirects, so what one component pushes stays visible
  // to the next action. The first action's configuration stays on it as well.
  RequestStack req;
  if (req.Build(m_stack, action->configNS, adapter, true) != 0) {
    Error(dlv, kTitleMgr, Fmt("Failed in setup before running the request for action (%$1s)", {action->name}));
    return -2;
  }
  int rc = action->service.load(std::memory_order_acquire)->Process(req.Repos(), dlv);
  for (int hops = 0; rc == SVC_REDIRECT; ++hops) {
    // Sixteen redirects run, with hops 0 to 15; a seventeenth is refused.
    if (hops == kMaxRedirects) {
      Error(dlv, kTitleMgr, Fmt("Action (%$1s) redirected more than %$2d times", {action->name, N(kMaxRedirects)}));
      return -2;
    }
    rc = DoRedirect(req.Repos(), adapter, dlv);
  }
  return rc > 0 ? 0 : rc;  // every positive result is success
}

int VSMgr::DoRedirect(_NsRepos* repos, CHttpAdapter* adapter, _VDelivery* dlv) {
  // The name is looked up on the request's stack, where the redirecting component must have made
  // it available.
  const char* name = GetNsReposPropStr(repos, nullptr, "action", NS_INDEX_NONE);
  if (!name) {
    Error(dlv, kTitleMgr, "Internal Error: no action specified for redirect");
    return -2;
  }
  _ActionDef* action = FindAction(name);
  if (!action) {
    Error(dlv, kTitleMgr, Fmt("No action (%$1s) defined to process redirect, please set this in the config", {name}));
    return -2;
  }
  int rc = ServiceInit(action, adapter, dlv);
  if (rc != 0) {
    Error(dlv, kTitleMgr, Fmt("Action (%$1s) failed in initialization, %$2d", {action->name, N(rc)}));
    return rc;
  }
  // The raw code goes back, so another 4001 is counted by the loop in ServiceExecute.
  return action->service.load(std::memory_order_acquire)->Process(repos, dlv);
}

// Takes no lock: ServiceInit already holds the action's mutex, and Cleanup must run only when no
// request is left.
void VSMgr::ServiceCleanup(_ActionDef* action) {
  // The service goes before the configuration its components were opened with. The exchange leaves
  // null, so a repeated call deletes nothing.
  delete action->service.exchange(nullptr);
  if (action->ownsConfigNS && action->configNS) action->configNS->_free(action->configNS);
  action->configNS = nullptr;
  action->ownsConfigNS = 0;
}

int VSMgr::Cleanup() {
  // Services are closed first, while the start-up stack they were set up from still exists.
  for (auto& a : m_actions) ServiceCleanup(a.get());
  m_actions.clear();
  m_components.clear();
  QsFreeStack(m_stack);
  m_stack = nullptr;
  return VUtilObject::Cleanup();
}

// ---- the application ------------------------------------------------------

void qsearchMessageCB(_GsvRec*, void* globals, MessageClass cls, int number, const char*,
                      const char* text) {
  auto* g = static_cast<QsGlobals*>(globals);
  _VDelivery* dlv = g ? g->dlv.load() : nullptr;
  if (!dlv || (cls != MC_FATAL && cls != MC_ERROR)) return;
  // The message's printable name, made here (the kernel's own scratch
  // field is shared by every thread).
  unsigned u = unsigned(number) & 0xFFFF;
  char name[16];
  // Example: number -30393 is 0x8947 in 16 bits. The top bit gives "E", the next four give 1, the
  // next five 5 and the last six 7, so the name is "E1-0507".
  std::snprintf(name, sizeof name, "%c%1X-%02u%02u", (u & 0x8000) ? 'E' : 'M', (u >> 11) & 0xF,
                (u >> 6) & 0x1F, u & 0x3F);
  dlv->WriteErrorStr(dlv, VDlvStatus(cls), U(name), U(text ? text : ""), 1);
}

int qsearchInitDrivers(_GsvRec* gsv, _VDelivery*) {
  // One hold covers the whole list, as each registration writes to the registry.
  std::lock_guard<std::mutex> hold(QsDriverRegistryLock());
  for (size_t i = 0; i < kLinkedComponentCount; ++i)
    if (int rc = SvcComponentRegister(gsv, *kLinkedComponents[i])) return rc;
  return 0;
}

int HttpAppCleanup() {
  // The manager goes first, because its components disconnect through the kernel record; the
  // record goes last. Each step copes with a start-up that stopped halfway.
  delete g_app.mgr;
  g_app.mgr = nullptr;
  VDlvAdapterDestroy(g_app.dlv.exchange(nullptr));
  if (g_app.gsv) {
    std::lock_guard<std::mutex> hold(QsDriverRegistryLock());
    UTL_destroy(g_app.gsv, 0);
  }
  g_app.gsv = nullptr;
  return 0;
}

int HttpAppInit(CHttpAdapter* adapter, int argc, char** argv, char* arg, int freeDelivery) {
  if (adapter) {
    _VDelivery* dlv = nullptr;
    // Failing to make the delivery record does not stop the start-up; its errors are then dropped.
    if (VDlvAdapterCreate(&dlv, adapter) == 0) g_app.dlv.store(dlv);
  }
  _VDelivery* dlv = g_app.dlv.load();
  int rc = 0;
  // From here each step runs only while rc is 0, so the first failure skips the rest and its code
  // is returned.
  auto* stack = new (std::nothrow) VNameSpaceStack();
  _NsRepos* repos = stack ? stack->GetNsRepos() : nullptr;
  if (!repos) {
    Error(dlv, kTitleApp, "Out of memory in initialization");
    rc = -2;
  }
  if (rc == 0 && (rc = LoadCommonCfg(repos, nullptr, adapter, &argc, &argv)) != 0)
    Error(dlv, kTitleApp, "Cannot load config information");
  if (rc == 0 && (rc = LoadAppCfg(repos, nullptr, nullptr, adapter, "KVAPP", "2.0.0", nullptr, 0)) != 0)
    Error(dlv, kTitleApp, "Cannot load config information");
  if (rc == 0 && !g_app.gsv) ZelApiPackages();  // the engine's packages (the message catalogue among them)
  // An existing kernel record is kept when start-up is called again, and so is an existing manager
  // below; the new stack is then freed.
  if (rc == 0 && !g_app.gsv &&
      (rc = UtilPkgInit(&g_app.gsv, repos, &argc, &argv, arg, qsearchMessageCB, &g_app, freeDelivery)) != 0)
    Error(dlv, kTitleApp, "Cannot initialize the utility");
  if (rc == 0 && (rc = qsearchInitDrivers(g_app.gsv, dlv)) != 0)
    Error(dlv, kTitleApp, Fmt("Initialization of linked drivers failed, %$1d", {N(rc)}));
  if (rc == 0 && !g_app.mgr) {
    g_app.mgr = new (std::nothrow) VSMgr(g_app.gsv);
    rc = g_app.mgr ? g_app.mgr->Init(stack, dlv) : -2;
    stack = nullptr;  // the manager's now
    if (rc != 0) Error(dlv, kTitleApp, Fmt("Service manager initialization failed, %$1d", {N(rc)}));
  }
  QsFreeStack(stack);  // a stack no manager took
  if (rc != 0) {
    // Runs after the errors are written, since it destroys the delivery record that carries them.
    HttpAppCleanup();
    return rc;
  }
  // The record was made for this call's adapter. Once it is gone, kernel messages find null and
  // are dropped.
  if (freeDelivery == 1) VDlvAdapterDestroy(g_app.dlv.exchange(nullptr));
  return 0;
}

int HttpRequest(CHttpAdapter* adapter) {
  _VDelivery* dlv = nullptr;
  if (!adapter || VDlvAdapterCreate(&dlv, adapter) != 0) return 4;
  // The page goes to the server in blocks, not in the many small writes
  // that make it.
  adapter->CollectWrites();
  int result = 1;
  if (g_app.mgr && g_app.mgr->DoRequest(adapter, dlv) != 0) {
    Error(dlv, kTitleApp, "Service manager failed to process request");
    result = 4;
  }
  // A chain that wrote nothing has still answered: the status and headers
  // it set go out with an empty body.
  if (!adapter->HeaderBegun()) adapter->WriteBegin();
  // Sends what CollectWrites held back; error blocks written above are part of it, so this comes
  // last.
  adapter->Flush();
  VDlvAdapterDestroy(dlv);
  return result;
}
