// The engine session pool. See sessmgr.h for the waiting and threading
// rules.
#include "server/wso/sessmgr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "engine/api/zelsearch.h"
#include "server/config/cfgload.h"
#include "server/namesp/namespace.h"
#include "server/namesp/settings.h"

namespace {

// Keeps a fixed set of slots, each with its own engine session, and lends them to requests. A
// semaphore counts free slots and the list's lock guards their fields, so a take first wins a
// permit and then searches for the slot behind it. CreateSession hands out a session built on a
// slot: the slot's own in remote mode, otherwise a child spawned over the request's collections.
// DestroySession ends that loan and returns the slot. Init must succeed before any loan; Cleanup
// frees what the slots hold.
constexpr int kOutMask = 3;  // fatal errors and errors reach the holder

// The pool's settings, in the order of kSessionSettings.
enum SessionSetting {
  SS_USE_RZEL, SS_KEEP_ALIVE, SS_SESSIONS, SS_WAIT, SS_ZEL_HOME, SS_CARDA_HOME, SS_CARDASET,
  SS_PREFERENCE, SS_MAX_FILES, SS_NUM_PAGES, SS_IMP_DATE, SS_EXP_DATE, SS_LANGUAGE,
  SS_REMOTE_HOST, SS_SERVER_KB, SS_USER_NAME, SS_USER_PASSWORD, SS_SECURITY, SS_CHARMAP,
  SS_PROG_NAME, SS_PROXY, SS_PROXY_PORT, SS_NO_PROXY, SS_ACCESS_TEXT, SS_ACCESS_MODE, SS_ROWS
};

// The array is sized by SS_ROWS, so a row too many does not compile, but a missing or swapped row
// does. Each lookup indexes by the enum, so the rows after such a slip would answer for their
// neighbours.
constexpr SvcSetting kSessionSettings[SS_ROWS] = {
    {"UseRZEL", SETTING_SWITCH, SET_BY_CONFIG, "NO", CHECK_NONE, "remote mode: the slot's own session serves the request"},
    {"rzelSessionkeepAlive", SETTING_SWITCH, SET_BY_CONFIG, "YES", CHECK_NONE, "remote mode keeps a slot's session"},
    {"Sessions", SETTING_NUMBER, SET_BY_CONFIG, nullptr, CHECK_NONE, "slots of the pool, 1 to 32767"},
    {"SessionWaitTime", SETTING_NUMBER, SET_BY_CONFIG, "30000", CHECK_NONE, "ms a request waits for a free slot (a negative wait: the fallback)"},
    {"ZelHome", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the engine's home folder"},
    {"cardaHome", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the home folder when ZelHome is unset"},
    {"Cardaset", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the carda set's path"},
    {"Preference", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the preferences file"},
    {"MaxFiles", SETTING_NUMBER, SET_BY_CONFIG, "0", CHECK_NONE, "the engine's file limit"},
    {"NumPages", SETTING_NUMBER, SET_BY_CONFIG, "0", CHECK_NONE, "the engine's cache pages"},
    {"impDateFmt", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the import date format"},
    {"expDateFmt", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the export date format"},
    {"language", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the engine's language"},
    {"serverRemoteHost", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "a remote engine's host; remote mode"},
    {"serverKB", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the knowledge base's path"},
    {"UserName", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the sessions' user"},
    {"UserPassword", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the user's password"},
    {"Security", SETTING_NUMBER, SET_BY_CONFIG, "0", CHECK_NONE, "the sessions' security level"},
    {"charmap", SETTING_TEXT, SET_BY_CONFIG, "8859", CHECK_NONE, "the character map"},
    {"ProgName", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the engine's program name"},
    {"Proxy", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the HTTP proxy of remote collections"},
    {"ProxyPort", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the proxy's port"},
    {"NoProxy", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "hosts reached without the proxy"},
    {"AccessQueryText", SETTING_TEXT, SET_NARROWED, nullptr, CHECK_NONE,
     "the security query of every search and document; a request's own only narrows it"},
    {"AccessQueryMode", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the security query's parser"},
};

}  // namespace

const SvcSettingTable kSessionPoolSettings = {"session pool", kSessionSettings, SS_ROWS};

namespace {

// A text setting, or null when unset or empty.
const char* Text(_NsRepos* repos, SessionSetting s) {
  // Without a name space only the row's built-in fallback can answer, for example "8859" for the
  // character map.
  return repos ? SettingText(repos, kSessionSettings[s]) : kSessionSettings[s].fallback;
}

long Number(_NsRepos* repos, SessionSetting s) { return SettingNumber(repos, kSessionSettings[s]); }

// Characters that group, quote or escape in the query language: a
// request's narrowing query holding one could close the configured part.
bool GroupsOrQuotes(const char* q) { return std::strpbrk(q, "()[]{}\"'`\\") != nullptr; }

// Only the digit matters; the type letter is skipped and does not format. "%$1d ms" with {"30000"}
// gives "30000 ms". A number beyond the arguments prints nothing, and a "%" that does not start a
// full placeholder is copied as it stands.
std::string Fill(const char* fmt, std::initializer_list<std::string> args) {
  // "%$N" + a type letter: the Nth argument.
  std::string out;
  std::vector<std::string> a(args);
  for (const char* p = fmt; *p; ++p) {
    // The test of p[3] keeps a placeholder cut off at the end of the text from moving p past the
    // terminator.
    if (p[0] == '%' && p[1] == '$' && p[2] >= '1' && p[2] <= '9' && p[3]) {
      size_t i = size_t(p[2] - '1');
      if (i < a.size()) out += a[i];
      // This stops on the type letter; the loop's own step then leaves it behind.
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

// Tells the requester why it got no slot: through its callback when it
// has one (request threads share the pool's error stack, so they do not
// write it), else on the stack.
void Tell(ZelSessionMgr* pool, ZelSessionMgrCB cb, void* userData, const std::string& text) {
  if (!cb) {
    pool->PushErrorMsg(text.c_str());
    return;
  }
  // The record and its text belong to this call, so the callback must copy whatever it wants to
  // keep.
  _ZelMessageCBArg arg{};
  ZelRecInit(&arg);
  arg.code = -2;
  arg.text = text.c_str();
  arg.level = 2;
  cb(userData, &arg);
}

}  // namespace

// A slot's open collections: few, so a walk finds them.
struct _VSlotColls {
  // The handle is only borrowed from the slot's session; dropping an entry does not close the
  // collection.
  struct Open {
    std::string path;
    ZelCollectionRec* coll;
  };
  std::vector<Open> open;
};

ZelSessionMgr::ZelSessionMgr(_GsvRec* gsv, Heap* heap) : VErrorStack(gsv, heap), m_list(nullptr, 1) {
  // Starts without permits, so a take finds nothing to win until Init has built the slots and
  // raised the count.
  SemaInit(gsv, &m_sema, SEMA_COUNTING, 0);
}

ZelSessionMgr::~ZelSessionMgr() {
  Cleanup();
  SemaDestroy(m_gsv, &m_sema);
}

// Builds the one argument record that InitSession copies for every slot. The record holds bare
// pointers into m_texts and m_argv, so both must stay untouched for as long as a slot may still
// need a new session.
void ZelSessionMgr::SetSessionArg(_NsRepos* repos) {
  m_texts.clear();
  m_argv.clear();
  m_arg = _ZelSessionNewArg{};
  ZelRecInit(&m_arg);
  // Copies a setting into m_texts and returns the copy's address. Null stays null, which leaves
  // the field unset.
  auto keep = [this](const char* v) -> const char* {
    if (!v) return nullptr;
    m_texts.emplace_back(v);
    return m_texts.back().c_str();
  };
  const char* home = Text(repos, SS_ZEL_HOME);
  m_arg.home = keep(home ? home : Text(repos, SS_CARDA_HOME));
  m_arg.carda_set = keep(Text(repos, SS_CARDASET));
  m_arg.prefs = keep(Text(repos, SS_PREFERENCE));
  m_arg.multitask = ZEL_NO;  // each slot's instance serves one request
  m_arg.max_files = uint16_t(Number(repos, SS_MAX_FILES));
  m_arg.num_pages = uint16_t(Number(repos, SS_NUM_PAGES));
  m_arg.import_datefmt = keep(Text(repos, SS_IMP_DATE));
  m_arg.export_datefmt = keep(Text(repos, SS_EXP_DATE));
  m_arg.msg_cb = reinterpret_cast<ZelAnyFn>(&ZelSessionMgr::zelMsgCB);
  m_arg.language = keep(Text(repos, SS_LANGUAGE));
  m_arg.out_mask = kOutMask;
  // The remote host travels in the record's collection field.
  m_arg.collection = keep(Text(repos, SS_REMOTE_HOST));
  m_arg.kb = keep(Text(repos, SS_SERVER_KB));
  m_arg.user_name = keep(Text(repos, SS_USER_NAME));
  m_arg.user_password = keep(Text(repos, SS_USER_PASSWORD));
  m_arg.security_level = Number(repos, SS_SECURITY);
  m_arg.charmap = keep(Text(repos, SS_CHARMAP));
  // The date format is passed on the command line only when a program name is set. With both, the
  // vector holds the name, "-datefmt", the format and a closing null: four entries, argc 3.
  if (const char* prog = Text(repos, SS_PROG_NAME)) {
    m_argv.push_back(const_cast<char*>(keep(prog)));
    if (m_arg.import_datefmt) {
      m_argv.push_back(const_cast<char*>(keep("-datefmt")));
      m_argv.push_back(const_cast<char*>(m_arg.import_datefmt));
    }
    m_argv.push_back(nullptr);
    m_arg.argc = int16_t(m_argv.size() - 1);
    // Taken only after the last push_back, since growth may move the array.
    m_arg.argv = m_argv.data();
  }
  // The proxy text handed to every collection opened.
  const char* proxy = Text(repos, SS_PROXY);
  const char* port = Text(repos, SS_PROXY_PORT);
  const char* noProxy = Text(repos, SS_NO_PROXY);
  m_proxy.clear();
  // Host "proxy" and port "8080" give "HTTP_Proxy=proxy:8080&". A port without a host is ignored,
  // while the NoProxy part is added either way.
  if (proxy) m_proxy = std::string("HTTP_Proxy=") + proxy + (port ? std::string(":") + port : "") + "&";
  if (noProxy) m_proxy += std::string("NoProxy=") + noProxy + "&";
}

// Reads the settings, makes the slots, builds the shared argument, opens the first session and
// only then issues permits. A second call on a ready pool returns -2 and changes nothing. With
// readCount 1 a "Sessions" setting replaces the caller's count; when it is unset, the caller's
// count stands.
int ZelSessionMgr::Init(_NsRepos* repos, short count, int readCount) {
  if (m_ready) return -2;
  m_remote = SettingSwitch(repos, kSessionSettings[SS_USE_RZEL]);
  m_keepAlive = SettingSwitch(repos, kSessionSettings[SS_KEEP_ALIVE]);
  bool tooMany = false;
  if (readCount == 1) {
    if (const char* v = Text(repos, SS_SESSIONS)) {
      // Read whole before it is narrowed: 70000 is too many, not 4464.
      errno = 0;
      long n = strtol(v, nullptr, 10);
      // On overflow strtol returns the nearest limit, so the sign tells a number too large from
      // one too small. Only the first is reported as too many; a negative, zero or unreadable
      // value ends as "no session count specified".
      tooMany = errno == ERANGE ? n > 0 : n > kMaxSessions;
      count = tooMany || n < 1 ? 0 : short(n);
    }
  }
  // A wait below 0 would never end and one beyond an int would wrap: both
  // take the default.
  long wait = SettingNumber(repos, kSessionSettings[SS_WAIT], kSessionWaitDefault);
  m_waitMs = wait < 0 || wait > INT_MAX ? kSessionWaitDefault : int(wait);
  if (count < 1) {
    PushErrorMsg(tooMany ? ("Failure in initializing sessions, at most " + std::to_string(kMaxSessions) +
                            " sessions can be specified").c_str()
                         : "Failure in initializing sessions, no session count specified");
    SetErrorCode(-2);
    return -2;
  }
  for (int i = 0; i < count; ++i) {
    // Zeroed memory is the slot's starting state: not in use, no session, no collections, no
    // callback. Cleanup releases it with free, so the struct must stay free of members that need a
    // constructor or destructor.
    auto* s = static_cast<_VSession*>(calloc(1, sizeof(_VSession)));
    if (!s || m_list.InsertElement(s, 0) != 0) {
      free(s);
      PushErrorMsg("Out of memory, cannot initialize sessions. Please increase system memory ");
      SetErrorCode(-2);
      // Releases the slots already in m_slots; the one that failed was freed above and is not
      // among them.
      Cleanup();
      PushErrorMsg("Failure in initializing session manager");
      return -2;
    }
    s->pool = this;
    m_slots.push_back(s);
  }
  SetSessionArg(repos);
  // A configured remote host switches remote mode on even when "UseRZEL" says no.
  if (Text(repos, SS_REMOTE_HOST)) m_remote = 1;
  // Only the first slot gets its session here, so a bad configuration fails at start. VSessionTake
  // makes the others when it first reaches them.
  int rc = InitSession(m_slots[0]);
  if (rc != 0) {
    PushErrorMsg(("Error in initializing session, " + std::to_string(rc)).c_str());
    SetErrorCode(short(rc));
    Cleanup();
    PushErrorMsg("Failure in initializing session manager");
    return rc;
  }
  m_version.clear();
  _ZelSessionGetInfoArg arg{};
  ZelRecInit(&arg);
  _ZelSessionGetInfoOut* out = nullptr;
  // The version packs two numbers: 612 would read as Version 6, Patch 12. A failed query leaves
  // m_version empty and does not fail Init.
  if (ZelSessionGetInfo(m_slots[0]->session, &arg, &out) == 0 && out)
    m_version = Fill("Zel Session Manager: ZEL Version %$1d, Patch %$2d",
                     {std::to_string(out->version / 100), std::to_string(out->version % 100)});
  if (out) ZelSessionGetInfoFree(out);
  // One permit per slot: every slot is free, made or not.
  SemaBumpCount(m_gsv, &m_sema, count);
  // Set last: until now MessageCB put engine messages on the pool's stack, and from here they go
  // to the slot's holder.
  m_ready = true;
  return 0;
}

int ZelSessionMgr::InitSession(_VSession* slot) {
  // Each session needs its own slot as callback argument, so the change is made on a copy. The
  // copy still shares the texts of m_arg.
  _ZelSessionNewArg copy = m_arg;
  copy.msg_cb_arg = slot;
  return ZelSessionNew(&slot->session, &copy);
}

const char* ZelSessionMgr::GetVersion() {
  return m_ready && !m_version.empty() ? m_version.c_str() : nullptr;
}

// Claims a free slot and makes its session if it has none. The permit comes first because the wait
// may be long and must not hold the list's lock. Every failure after the permit is won gives it
// back, otherwise the pool would shrink by one slot each time.
int ZelSessionMgr::VSessionTake(_VSession** out, ZelSessionMgrCB cb, void* userData) {
  *out = nullptr;
  int rc = SemaTakeTimed(m_gsv, &m_sema, m_waitMs);
  if (rc == SEMA_TIMEDOUT) {
    Tell(this, cb, userData,
         Fill("No engine session became free within %$1d ms", {std::to_string(m_waitMs)}));
    return -2;
  }
  if (rc != 0) return -2;
  if (m_list.SetListLock(1) != 0) {
    SemaGive(m_gsv, &m_sema);
    return -2;
  }
  _VSession* found = nullptr;
  int made = 0;
  for (_VSession* s : m_slots) {
    if (s->inUse) continue;
    if (!s->session) {
      made = InitSession(s);
      // A slot whose session cannot be made stays free, and the search goes on to the next. The
      // code kept in made is reported only if no slot works out.
      if (made != 0) continue;
    }
    found = s;
    break;
  }
  if (found) {
    found->inUse++;
    found->cb = cb;
    found->userData = userData;
  }
  // Unlocked before Tell, so the requester's callback does not run under the list's lock.
  m_list.SetListLock(0);
  if (!found) {
    // No session could be made: the permit goes back, so nothing hangs.
    SemaGive(m_gsv, &m_sema);
    Tell(this, cb, userData, "Error in initializing session, " + std::to_string(made));
    return -2;
  }
  *out = found;
  return 0;
}

// Marks the slot free before giving the permit; the other way round, a woken thread could search
// and find every slot still in use. The slot's session stays in place for the next holder.
int ZelSessionMgr::VSessionGive(_VSession* slot) {
  if (!slot) return -2;
  m_list.SetListLock(1);
  slot->inUse--;
  slot->cb = nullptr;
  slot->userData = nullptr;
  slot->child = nullptr;
  m_list.SetListLock(0);
  SemaGive(m_gsv, &m_sema);
  return 0;
}

// Lends the slot's own session without a child. It must go back through SessionGive:
// DestroySession finds the owner by child, which is not set here, and would free a session the
// slot still points to.
int ZelSessionMgr::SessionTake(ZelSessionRec** out, ZelSessionMgrCB cb, void* userData) {
  *out = nullptr;
  if (!m_ready) return -2;
  _VSession* s = nullptr;
  if (VSessionTake(&s, cb, userData) != 0) return -2;
  *out = s->session;
  return 0;
}

int ZelSessionMgr::SessionGive(ZelSessionRec* session) {
  for (_VSession* s : m_slots)
    if (s->session == session && s->inUse) return VSessionGive(s);
  return -2;
}

// Takes a slot, then gets the session by the pool's mode. On failure the slot goes straight back
// and out is null; on success the slot stays taken until DestroySession is called with the session
// returned.
int ZelSessionMgr::CreateSession(ZelSessionRec** out, _NsRepos* repos, ZelSessionMgrCB cb,
                                 void* userData, int stop) {
  *out = nullptr;
  if (!m_ready) return -2;
  _VSession* slot = nullptr;
  if (VSessionTake(&slot, cb, userData) != 0) return -2;
  int rc = m_remote ? GetRemoteSession(repos, slot, out, stop)
                    : GetLocalSession(repos, slot, out, stop);
  if (rc != 0) {
    VSessionGive(slot);
    *out = nullptr;
    return rc;
  }
  // Other requests read the slots under the list's lock (DestroySession).
  m_list.SetListLock(1);
  slot->child = *out;
  m_list.SetListLock(0);
  return 0;
}

// Child and slot session are the same pointer here, which is how DestroySession recognises a
// session it may keep.
int ZelSessionMgr::GetRemoteSession(_NsRepos*, _VSession* slot, ZelSessionRec** out, int) {
  *out = slot->session;
  return *out ? 0 : -2;
}

// Opens the request's collections on the slot's session and spawns a child over them. With stop 1
// the first path that fails ends the request; otherwise failing paths are reported and skipped, so
// two good paths of three still give a session.
int ZelSessionMgr::GetLocalSession(_NsRepos* repos, _VSession* slot, ZelSessionRec** out,
                                   int stop) {
  char** paths = GetCollPathArray(repos);
  std::vector<void*> handles;
  bool lastFailed = false;
  for (char** p = paths; p && *p; ++p) {
    ZelCollectionRec* coll = nullptr;
    int rc = SlotCollection(slot, *p, &coll);
    if (rc < 0) {
      ReportFmt(slot, "ZelCollectionOpen failed for %$1s, error %$2d", {*p, std::to_string(rc)});
      lastFailed = true;
      if (stop == 1) {
        // Emptying the list while lastFailed is set makes the check below refuse the request, even
        // if earlier paths opened.
        handles.clear();
        break;
      }
      continue;
    }
    lastFailed = false;
    handles.push_back(coll);
  }
  FreeCollPathArray(paths);
  // Refuses when there is no path list or when no path could be opened. A list that exists but is
  // empty passes, and the child is spawned with zero collections.
  if (handles.empty() && (lastFailed || !paths)) {
    ReportUserMsg(slot, "No collections specified");
    return -2;
  }
  _ZelSessionSpawnArg spawn{};
  ZelRecInit(&spawn);
  // Who the child is and what it may see come from the configuration
  // alone; a request's own security query can only add a restriction.
  std::string user, password, query, charmap;
  // Copies the value into a string of the enclosing method, because p ends with the lambda while
  // the spawn call still needs the text. An empty value counts as unset.
  auto str = [&](SessionSetting s, std::string& keep) -> const char* {
    _NsProp p{};
    const char* v = SettingGet(repos, kSessionSettings[s], &p) == 0 ? NsPropStr(&p) : nullptr;
    if (!v || !*v) return nullptr;
    keep = v;
    return keep.c_str();
  };
  spawn.user_name = str(SS_USER_NAME, user);
  spawn.user_password = str(SS_USER_PASSWORD, password);
  const char* mode = Text(repos, SS_ACCESS_MODE);
  // Stays true for a missing or unrecognised mode, which also leaves the parser field as
  // initialised. The joining below uses the engine's operators, so it depends on this flag.
  bool engineLanguage = true;
  if (mode && strcasecmp(mode, "FreeText") == 0) {
    spawn.security_qparser = ZEL_QP_FREETEXT;
    engineLanguage = false;
  } else if (mode && strcasecmp(mode, "BoolPlus") == 0) {
    spawn.security_qparser = ZEL_QP_ENGINE;
    engineLanguage = false;
  }
  str(SS_ACCESS_TEXT, query);
  // With "a" configured, a request's "b" gives "(a) <And> (b)", while "b) <Or> (c" holds brackets
  // and leaves "a" alone. With nothing configured, the request's query is used as it is.
  if (const char* narrow = SettingNarrowing(repos, kSessionSettings[SS_ACCESS_TEXT])) {
    // Both must hold. Joined as text only in the engine's own language and
    // only when the request's part cannot leave its brackets; otherwise the
    // configured query stands alone (a request never widens it).
    if (query.empty()) query = narrow;
    else if (engineLanguage && !GroupsOrQuotes(narrow)) query = "(" + query + ") <And> (" + narrow + ")";
  }
  spawn.security_query = query.empty() ? nullptr : query.c_str();
  spawn.security_level = Number(repos, SS_SECURITY);
  spawn.charmap = str(SS_CHARMAP, charmap);
  spawn.coll_count = uint16_t(handles.size());
  spawn.colls = handles.data();
  int rc = ZelSessionSpawn(slot->session, out, &spawn);
  if (rc != 0) {
    ReportFmt(slot, "ZelSessionSpawn failed, error %$1d", {std::to_string(rc)});
    *out = nullptr;
    return -2;
  }
  return 0;
}

// Returns the handle the slot already has for this exact path, or opens it and remembers it. A
// negative result is a failure; a positive one still comes with a usable handle, so callers test
// for below zero.
int ZelSessionMgr::SlotCollection(_VSession* slot, const char* path, ZelCollectionRec** out) {
  *out = nullptr;
  if (slot->colls)
    for (const _VSlotColls::Open& o : slot->colls->open)
      if (o.path == path) {
        *out = o.coll;
        return 0;
      }
  _ZelCollectionOpenArg arg{};
  ZelRecInit(&arg);
  arg.appdata = m_proxy.empty() ? nullptr : const_cast<char*>(m_proxy.c_str());
  arg.path = path;
  arg.create = ZEL_NO;
  arg.reserved = ZEL_NO;
  arg.svc_level = ZEL_SVC_SEARCH;
  arg.join = ZEL_NO;
  ZelCollectionRec* coll = nullptr;
  int rc = ZelCollectionOpen(slot->session, &coll, &arg);
  if (rc < 0) return rc;
  // The open call used appdata to carry the proxy text; afterwards the field is set to the
  // collection's own handle.
  if (rc > 0 || !m_proxy.empty()) {
    _ZelCollectionSetInfoArg info{};
    ZelRecInit(&info);
    info.appdata = coll;
    ZelCollectionSetInfo(coll, &info);
  }
  // Without memory the handle is simply not kept: the next request opens
  // the path again and gets the same handle.
  try {
    if (!slot->colls) slot->colls = new _VSlotColls;
    slot->colls->open.push_back({path, coll});
  } catch (const std::bad_alloc&) {
  }
  *out = coll;
  return rc;
}

// Must accompany every freeing of the slot's session: entries left behind would hand the next
// session handles opened on the old one.
void ZelSessionMgr::ForgetCollections(_VSession* slot) {
  delete slot->colls;
  slot->colls = nullptr;
}

// Ends a loan made by CreateSession. A local child is freed and the slot keeps its own session. In
// remote mode the session is kept when keep-alive is on; otherwise it is detached from the slot
// and freed. A session no slot claims is freed too, with no slot to give back.
int ZelSessionMgr::DestroySession(ZelSessionRec* session) {
  if (!session) return -2;
  bool keep = false;
  _VSession* owner = nullptr;
  if (m_list.SetListLock(1) == 0) {
    for (_VSession* s : m_slots) {
      if (s->inUse && s->child == session) {
        owner = s;
        break;
      }
    }
    if (owner && m_remote && owner->session == session) {
      if (m_keepAlive) keep = true;
      else owner->session = nullptr;  // the next take makes a new one
      if (!owner->session) ForgetCollections(owner);
    }
    m_list.SetListLock(0);
  }
  // The session is freed on the slot's instance, which serves one request
  // at a time: freed first, the slot given back after.
  if (!keep) ZelSessionFree(session);
  if (owner) VSessionGive(owner);
  return 0;
}

void ZelSessionMgr::ReportFmt(_VSession* slot, const char* fmt,
                              std::initializer_list<std::string> args) {
  // The filled text lasts only until this call returns, so a callback must not keep the pointer.
  ReportUserMsg(slot, Fill(fmt, args).c_str());
}

void ZelSessionMgr::ReportUserMsg(_VSession* slot, const char* text) {
  if (!slot || !slot->cb) {
    PushErrorMsg(text);
    return;
  }
  _ZelMessageCBArg arg{};
  ZelRecInit(&arg);
  // While CreateSession is still at work the child is not yet recorded, so its messages name the
  // slot's own session.
  arg.session = slot->child ? slot->child : slot->session;
  arg.code = -2;
  arg.text = text;
  arg.level = 2;
  slot->cb(slot->userData, &arg);
}

// Routes by the pool's state: during Init to the error stack, where the caller of Init finds it,
// later to the callback of the slot's holder. A message for a slot without a callback is dropped.
int ZelSessionMgr::MessageCB(_VSession* slot, const _ZelMessageCBArg* arg) {
  if (!arg) return 0;
  if (!m_ready) {
    SetErrorCode(short(arg->code));
    if (arg->text) PushErrorMsg(arg->text);
    return 0;
  }
  if (slot && slot->cb) slot->cb(slot->userData, arg);
  return 0;
}

// The engine passes back the slot that InitSession stored as callback argument. Init sets each
// slot's pool before any session is made, so messages sent while a session is being created
// already find their way.
int ZelSessionMgr::zelMsgCB(intptr_t slot, intptr_t arg) {
  auto* s = reinterpret_cast<_VSession*>(slot);
  if (!s || !s->pool) return 0;
  return s->pool->MessageCB(s, reinterpret_cast<const _ZelMessageCBArg*>(arg));
}

// Frees each session before its slot, and takes the slot off the list before its memory goes. No
// request may still hold a slot, since nothing here waits for one to be returned.
int ZelSessionMgr::Cleanup() {
  for (_VSession* s : m_slots) {
    if (s->session) ZelSessionFree(s->session);
    ForgetCollections(s);
    m_list.DeleteElement(s);
    free(s);
  }
  m_slots.clear();
  m_texts.clear();
  m_argv.clear();
  m_proxy.clear();
  m_ready = false;
  return 0;
}
