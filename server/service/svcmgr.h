// Application start-up and the service manager.
//
// Start-up (HttpAppInit, on the first request, under the adapter's
// start-up lock) loads the configuration onto a name-space stack, starts
// the plug-in's kernel record, registers the linked components and makes
// the service manager, which reads the configured "actions" and
// "components". A failed start-up undoes itself; the next request tries
// again.
//
// An action is a chain of components (servicenode.h), set up on its first
// request under the action's own lock and kept until clean-up. Each
// request runs on copies of the start-up stack with, from the bottom,
// "Config" (the whole start-up stack and the action's own configuration
// seen as one name space), "Web" and "Request" pushed, and whatever the
// components push above them; all of that is popped and freed at the end.
//
// Locks: every call into the engine's driver registry (registration,
// connect, disconnect) holds one plug-in-wide lock, because the registry
// of the plug-in's kernel record is not guarded; an action's set-up holds
// the action's lock (then, inside it, the registry lock). Processing takes
// no lock of the manager's.
//
// Component results: 4001 runs the action named by the property "action"
// on the same stack (at most kMaxRedirects times in a row; more ends the
// request with an error block), 4002 ends the request, any other positive
// value counts as success, negative values are errors.
#ifndef QSEARCH_SERVER_SERVICE_SVCMGR_H
#define QSEARCH_SERVER_SERVICE_SVCMGR_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/kernel/utl.h"
#include "server/service/servicenode.h"
#include "server/tutil/vobject.h"

class CHttpAdapter;
class VNameSpaceStack;
struct _NameSpace;
struct Driver;

inline constexpr int kMaxRedirects = 16;

// The lock around every call into the driver registry of the plug-in's
// kernel record.
std::mutex& QsDriverRegistryLock();

class VServiceNode : public VUtilObject {
 public:
  explicit VServiceNode(_GsvRec* gsv) : VUtilObject(gsv) {}
  ~VServiceNode() override { VServiceNode::Cleanup(); }
  virtual int Init(const char* name, const char* spec, _NsRepos* repos, _VDelivery* dlv);
  virtual int Process(_NsRepos* repos, _VDelivery* dlv, _VServiceInfo* info);
  virtual const char* Version();
  int Cleanup() override;
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name, m_spec;
  Driver* m_driver = nullptr;
  SvcComponent m_component{};  // what the driver's entries are
  void* m_instance = nullptr;
  bool m_haveInstance = false;
};

// A name and a driver spec: one entry of an action's chain.
struct _ServiceDef {
  std::string name, spec;
};

class VService : public VUtilObject {
 public:
  explicit VService(_GsvRec* gsv) : VUtilObject(gsv) {}
  ~VService() override { VService::Cleanup(); }
  virtual int Init(const char* name, const std::vector<_ServiceDef>& defs, _NsRepos* repos,
                   _VDelivery* dlv);
  virtual int Process(_NsRepos* repos, _VDelivery* dlv);
  virtual int Version(_VDelivery* dlv);
  int Cleanup() override;

 private:
  std::string m_name;
  std::vector<std::unique_ptr<VServiceNode>> m_nodes;  // distinct
  std::vector<VServiceNode*> m_chain;
};

struct _ActionDef {
  std::string name, spec, configSection, configPath, configKey;
  bool hasConfig = false;
  std::atomic<VService*> service{nullptr};
  _NameSpace* configNS = nullptr;
  int ownsConfigNS = 0;
  std::mutex mutex;  // the first set-up
};

class VSMgr : public VUtilObject {
 public:
  explicit VSMgr(_GsvRec* gsv) : VUtilObject(gsv) {}
  ~VSMgr() override { VSMgr::Cleanup(); }
  // Takes the stack (owned from now on, also on failure).
  virtual int Init(VNameSpaceStack* stack, _VDelivery* dlv);
  virtual int DoRequest(CHttpAdapter* adapter, _VDelivery* dlv);
  int Cleanup() override;

 private:
  int ActionsInit(_VDelivery* dlv);
  template <class Add>
  int ReadDefinitions(const char* property, bool required, Add add);
  int AddActionDefn(_NameSpace* ns, _VDelivery* dlv);
  int AddComponentDefn(_NameSpace* ns, _VDelivery* dlv);
  _ActionDef* FindAction(const char* name);
  int ServiceInit(_ActionDef* action, CHttpAdapter* adapter, _VDelivery* dlv);
  int ServiceExecute(_ActionDef* action, CHttpAdapter* adapter, _VDelivery* dlv);
  int DoRedirect(_NsRepos* repos, CHttpAdapter* adapter, _VDelivery* dlv);
  void ServiceCleanup(_ActionDef* action);

  VNameSpaceStack* m_stack = nullptr;
  std::vector<std::unique_ptr<_ActionDef>> m_actions;
  std::vector<_ServiceDef> m_components;
};

// ---- the application ----------------------------------------------------

int HttpAppInit(CHttpAdapter* adapter, int argc, char** argv, char* arg, int freeDelivery);
int HttpAppCleanup();
// 1 processed, 4 failed.
int HttpRequest(CHttpAdapter* adapter);
void qsearchMessageCB(_GsvRec* gsv, void* globals, MessageClass cls, int number, const char* name,
                      const char* text);
// Registers the linked components (redirect, search, formatter, request
// filter, document view); 0 or the first failing code.
int qsearchInitDrivers(_GsvRec* gsv, _VDelivery* dlv);

// Pops every name space of a stack, gives each record back and deletes
// the stack.
void QsFreeStack(VNameSpaceStack* stack);

#endif
