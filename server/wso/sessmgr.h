// The engine session pool of a component (search, document view).
//
// Opening an engine session is expensive, so each component keeps a pool
// of engine instances, one per slot, made on first need and kept for the
// life of the application. A request takes a slot, opens the configured
// collections on the slot's session and spawns a child session for its
// own work (local mode), or uses the slot's session itself (remote mode),
// and gives the slot back at the end. Engine messages of a slot's session
// go to the request that holds the slot.
//
// A collection stays open on a slot's session once a request opened it,
// and the slot keeps its handle by the configured path: a later request
// naming the same path takes the handle without opening it again (no
// file-system work for an unchanged configuration). What a collection's
// searches see is still fresh: every search re-reads a partition list that
// changed on disk. A path whose open failed is tried again by the next
// request that names it.
//
// Security: a request's child session is spawned with the configured
// "UserName", "Security" level and security query ("AccessQueryText",
// parsed as "AccessQueryMode" says), read from the configuration alone
// (kSessionPoolSettings); the query restricts every search of the child
// and refuses the documents it fails when they are named by id or key,
// whatever the level (a level equal to the slot session's, the default,
// means no level restriction). A request's own "AccessQueryText" can only
// narrow the configured one: both must hold. It is joined as
// "(configured) <And> (request's)" when the configured query is in the
// engine's own language and the request's holds no bracket, quote or
// escape; otherwise the configured query holds alone. Without a
// configured query the request's own is the restriction.
//
// Waiting: the pool's counting semaphore holds one permit per slot that is
// free or not yet made, so a request waits for a slot instead of failing
// when all are busy; the wait is bounded ("SessionWaitTime", in
// milliseconds, default 30000) and a request that runs out of it fails
// with "No engine session became free within %$1d ms". A slot whose
// session cannot be made gives its permit back, so a pool that can make
// no session fails every request at once instead of hanging.
//
// Threads: the semaphore is taken before the slot list's lock. Each slot's
// instance serves one request at a time.
#ifndef ZEL_SERVER_WSO_SESSMGR_H
#define ZEL_SERVER_WSO_SESSMGR_H

#include <string>
#include <deque>
#include <vector>

#include "engine/api/zel.h"
#include "engine/base/locks/locks.h"
#include "server/tutil/tlist.h"
#include "server/namesp/settings.h"
#include "server/tutil/verrorstack.h"

struct _NsRepos;
class ZelSessionMgr;

// The holder's message callback: its user data and the message.
typedef int (*ZelSessionMgrCB)(void* userData, const _ZelMessageCBArg* msg);

struct _VSlotColls;

struct _VSession {
  ZelSessionRec* session;  // the slot's engine session (made lazily)
  int inUse;
  ZelSessionMgr* pool;
  ZelSessionMgrCB cb;      // the current holder's
  void* userData;
  ZelSessionRec* child;    // the current holder's session
  _VSlotColls* colls;      // the collections open on `session`, by path
};

inline constexpr int kSessionWaitDefault = 30000;  // ms
inline constexpr int kMaxSessions = 32767;  // slots of one pool at most

// The settings every session pool reads.
extern const SvcSettingTable kSessionPoolSettings;

class ZelSessionMgr : public VErrorStack {
 public:
  ZelSessionMgr(_GsvRec* gsv, Heap* heap = nullptr);
  ~ZelSessionMgr() override;

  // Reads the configuration and makes the first slot's session. 0 / -2 or
  // the engine's code; the texts go to the error stack.
  virtual int Init(_NsRepos* repos, short count, int readCount);
  // "Zel Session Manager: ZEL Version %$1d, Patch %$2d", or null. Read
  // once, when Init makes the first slot's session: the text stays as it is
  // while requests on other threads use (and, remote, free) the slots.
  virtual const char* GetVersion();
  virtual int SessionTake(ZelSessionRec** out, ZelSessionMgrCB cb, void* userData);
  virtual int SessionGive(ZelSessionRec* session);
  // A session for one request (a child, or the slot's own in remote mode).
  virtual int CreateSession(ZelSessionRec** out, _NsRepos* repos, ZelSessionMgrCB cb,
                            void* userData, int stopOnCollectionError);
  virtual int DestroySession(ZelSessionRec* session);
  virtual int VSessionTake(_VSession** out, ZelSessionMgrCB cb, void* userData);
  virtual int VSessionGive(_VSession* slot);
  virtual int GetLocalSession(_NsRepos* repos, _VSession* slot, ZelSessionRec** out, int stop);
  virtual int GetRemoteSession(_NsRepos* repos, _VSession* slot, ZelSessionRec** out, int stop);
  virtual int InitSession(_VSession* slot);
  virtual void ReportUserMsg(_VSession* slot, const char* text);
  virtual int MessageCB(_VSession* slot, const _ZelMessageCBArg* arg);
  static int zelMsgCB(intptr_t slot, intptr_t arg);

  int Cleanup() override;
  bool Ready() const { return m_ready; }
  int SlotCount() const { return int(m_slots.size()); }
  int RemoteMode() const { return m_remote; }
  // How long a request waits for a free slot (ms).
  int WaitMs() const { return m_waitMs; }

 private:
  void SetSessionArg(_NsRepos* repos);
  void ReportFmt(_VSession* slot, const char* fmt, std::initializer_list<std::string> args);
  // The handle of `path` on the slot's session: the one opened for an
  // earlier request, else a new open (kept when it succeeds). The engine's
  // code of the open (0 when the handle was kept).
  int SlotCollection(_VSession* slot, const char* path, ZelCollectionRec** out);
  static void ForgetCollections(_VSession* slot);

  _ZelSessionNewArg m_arg{};
  std::deque<std::string> m_texts;  // the argument's strings (stable addresses)
  std::vector<char*> m_argv;
  TList m_list;
  std::vector<_VSession*> m_slots;
  Semaphore m_sema{};
  bool m_ready = false;  // Init succeeded (the error stack is usable before)
  int m_remote = 0;
  int m_keepAlive = 1;
  int m_waitMs = kSessionWaitDefault;
  std::string m_proxy;
  std::string m_version;  // set by Init, then only read
};

#endif
