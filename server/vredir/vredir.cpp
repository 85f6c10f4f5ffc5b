// The redirect component. See vredir.h for its properties and commands.
#include "server/vredir/vredir.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "engine/base/drivers/drv.h"
#include "server/namesp/namespace.h"
#include "server/service/delivery.h"
#include "server/service/servicenode.h"
#include "server/utility/vos.h"
#include "server/vredir/vsvc.h"

namespace {

constexpr char kModule[] = "vredir";
constexpr int kDefaultPort = 80;
constexpr int kDefaultWait = 10000;

// The forwarded headers: the Web property and the name sent for it.
constexpr const char *kHeaders[][2] = {
    {"AcceptedFormats", "HTTP_ACCEPT"},  {"ClientAddress", "REMOTE_ADDR"},
    {"ClientHost", "REMOTE_HOST"},       {"RefererPage", "HTTP_REFERER"},
    {"User", "REMOTE_USER"},             {"ClientSoftware", "HTTP_USER_AGENT"},
    {"ServerSoftware", "SERVER_SOFTWARE"}, {"RequestMethod", "REQUEST_METHOD"},
    {"QueryString", "QUERY_STRING"},     {"ScriptName", "SCRIPT_NAME"},
    {"ServerHost", "SERVER_NAME"},       {"ServerPort", "SERVER_PORT"},
};
constexpr int kHeaderCount = sizeof kHeaders / sizeof kHeaders[0];

// A string property that is set and not empty, else null.
const char *Prop(_NsRepos *repos, const char *ns, const char *name) {
  const char *v = GetNsReposPropStr(repos, ns, name, NS_INDEX_NONE);
  return v && *v ? v : nullptr;
}

// A YES/NO switch: `dflt` unless the property says otherwise.
bool Switch(_NsRepos *repos, const char *name, bool dflt) {
  const char *v = Prop(repos, nullptr, name);
  if (v && strcasecmp(v, "NO") == 0) return false;
  if (v && strcasecmp(v, "YES") == 0) return true;
  return dflt;
}

void Message(_VDelivery *dlv, const char *text) {
  if (dlv && dlv->WriteErrorStr)
    dlv->WriteErrorStr(dlv, VDLV_ERROR, reinterpret_cast<const uchar *>(kModule),
                       reinterpret_cast<const uchar *>(text), 0);
}

// Appends TEXT escaped for a query string: letters, digits and "-_.~"
// stand; a blank is "+"; every other byte is "%XX".
void AppendEscaped(std::string &out, const char *text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

void AppendPair(std::string &out, const char *name, const _NsProp &value) {
  AppendEscaped(out, name);
  out += '=';
  if (const char *s = NsPropStr(&value)) AppendEscaped(out, s);
  out += '&';
}

int ToInt(const char *text, int dflt) { return text ? int(VosStrToInt(text)) : dflt; }

}  // namespace

void vredirSetServerHeaders(_NsRepos *repos, _VSvcHelperExecArg *call) {
  auto **names = static_cast<const char **>(calloc(kHeaderCount, sizeof(char *)));
  auto **values = static_cast<const char **>(calloc(kHeaderCount, sizeof(char *)));
  if (!names || !values) {
    free(names);
    free(values);
    return;
  }
  int n = 0;
  for (const auto &row : kHeaders) {
    if (const char *v = Prop(repos, "Web", row[0])) {
      names[n] = row[1];
      values[n] = v;
      ++n;
    }
  }
  call->hdrNames = names;
  call->hdrValues = values;
  call->hdrCount = n;
}

void vredirSetQueryString(_NsRepos *repos, _VSvcHelperExecArg *call, int *owned) {
  *owned = 0;
  if (const char *q = Prop(repos, "Web", "QueryString")) {
    call->query = q;
    return;
  }
  _NameSpace *req = repos->nsGet(repos, "Request");
  if (!req) return;
  std::string text;
  int count = req->_getPropNum(req);
  for (int n = 1; n <= count; ++n) {
    const char *name = nullptr;
    _NsProp p{};
    if (req->_getPropNth(req, n, &name, &p, NS_INDEX_NONE) != 0 || !name) continue;
    if (p.type == NSPROP_LIST) {
      for (int i = 1; i <= p.count; ++i) {
        _NsProp e{};
        const char *en = nullptr;
        if (req->_getPropNth(req, n, &en, &e, i) == 0) AppendPair(text, name, e);
      }
    } else {
      AppendPair(text, name, p);
    }
  }
  char *copy = strdup(text.c_str());
  if (!copy) return;
  call->query = copy;
  *owned = 1;
}

int vredirCmd(_NsRepos *repos, const char *host, int port, const char *command,
              _VDelivery *dlv, int quiet) {
  bool stopNotNeeded = !Switch(repos, "redirServiceStopNeeded", true);
  const char *tmpDir = Prop(repos, nullptr, "redirServiceTmpDir");
  const char *name = Prop(repos, nullptr, "redirServiceName");
  const char *prog = Prop(repos, nullptr, "redirServiceProg");
  int wait = ToInt(Prop(repos, nullptr, "redirServiceWaitTime"), kDefaultWait);
  // The arguments: every non-empty element of a list, or one word.
  std::vector<std::string> args;
  _NsProp p{};
  if (repos->propGet(repos, nullptr, "redirServiceArgs", &p, NS_INDEX_NONE) == 0) {
    if (p.type == NSPROP_LIST) {
      for (int i = 1; i <= p.count; ++i) {
        _NsProp e{};
        if (repos->propGet(repos, nullptr, "redirServiceArgs", &e, i) == 0) {
          const char *s = NsPropStr(&e);
          if (s && *s) args.push_back(s);
        }
      }
    } else if (const char *s = NsPropStr(&p); s && *s) {
      args.push_back(s);
    }
  }
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());

  VSvcControl ctl;
  _VSvcControlInfo info{tmpDir, host, name ? name : "Quarry Information Server",
                        prog ? prog : "rezuv", port, stopNotNeeded ? 1 : 0};
  if (ctl.Init(&info) != 0) {
    Message(dlv, "Failed to execute request");
    return -2;
  }
  if (strcasecmp(command, "ServerStart") == 0) {
    bool ok = !ctl.IsRunning(0) && ctl.Start(int(argv.size()), argv.data(), wait) == 0;
    if (!ok) {
      Message(dlv, "Failed in Starting Server. Please try to start the backend server manually");
      return -2;
    }
    if (!quiet) Message(dlv, "Successfully Started Server");
    return 0;
  }
  if (strcasecmp(command, "ServerStop") == 0) {
    bool ok = ctl.IsRunning(0) && ctl.Stop(wait) == 0;
    if (!ok) {
      Message(dlv, "Failed in Stopping Server. Please try to stop the backend server manually");
      return -2;
    }
    if (!quiet) Message(dlv, "Successfully Stopped Server");
    return 0;
  }
  if (ctl.IsRunning(0)) {
    if (!quiet) Message(dlv, "Server is currently Started");
    return 1;
  }
  Message(dlv, "Server is currently Stopped");
  return 0;
}

int VRedirExecute(_NsRepos *repos, _VDelivery *dlv) {
  const char *command = Prop(repos, "Request", "Action");
  if (!command) command = "ServerForward";
  const char *host = Prop(repos, nullptr, "redirHost");
  int port = ToInt(Prop(repos, nullptr, "redirPort"), kDefaultPort);
  bool control = Switch(repos, "redirServiceControl", true);
  if (control && (strcasecmp(command, "ServerStart") == 0 ||
                  strcasecmp(command, "ServerStop") == 0 ||
                  strcasecmp(command, "ServerInfo") == 0)) {
    vredirCmd(repos, host, port, command, dlv, 0);
    return 0;
  }
  _VSvcHelperExecArg call;
  call.host = host;
  call.port = port;
  if (Switch(repos, "redirFwdServerInfo", true)) vredirSetServerHeaders(repos, &call);
  int owned = 0;
  vredirSetQueryString(repos, &call, &owned);
  if (const char *m = Prop(repos, "Web", "RequestMethod")) call.method = m;
  if (const char *s = Prop(repos, nullptr, "redirScript")) call.script = s;
  else if (const char *w = Prop(repos, "Web", "ScriptName")) call.script = w;
  call.idleTimeout = ToInt(Prop(repos, nullptr, "redirIdleTimeout"), call.idleTimeout);
  if (VSvcHelperExec(&call, dlv) != 0) {
    // The backend may be down: start it and try once more.
    if (!control || vredirCmd(repos, host, port, "ServerStart", dlv, 1) != 0 ||
        VSvcHelperExec(&call, dlv) != 0)
      Message(dlv, "Failed to forward request");
  }
  if (owned) free(const_cast<char *>(call.query));
  free(call.hdrNames);
  free(call.hdrValues);
  return 0;
}

short VRedirNew(void *, void **node, _NsRepos *, _VDelivery *) {
  if (node) *node = nullptr;
  return VSvcHelperInit() == 0 ? 0 : -2;
}

short VRedirFree(void *, void *) { return VSvcHelperCleanup() == 0 ? 0 : -2; }

short VRedirProcess(void *, void *, _NsRepos *repos, _VDelivery *dlv, _VServiceInfo *) {
  VRedirExecute(repos, dlv);
  return SVC_DONE;
}

namespace {

// The component keeps no data of its own per driver.
int Create(void **appdata, intptr_t, char **, const DriverAttr *) {
  static char none;
  *appdata = &none;
  return 0;
}
int Destroy(void *, intptr_t) { return 0; }

const DriverAttr kRedirAttrs[] = {
    {kServiceNodeKind, nullptr},
    {"DriverNew", reinterpret_cast<void *>(&Create)},
    {"DriverFree", reinterpret_cast<void *>(&Destroy)},
    {kServiceNodeNew, reinterpret_cast<void *>(&VRedirNew)},
    {kServiceNodeFree, reinterpret_cast<void *>(&VRedirFree)},
    {kServiceNodeProcess, reinterpret_cast<void *>(&VRedirProcess)},
    {nullptr, nullptr},
};

}  // namespace

int VRedirRegister(_GsvRec *gsv) {
  for (const char *name : {"RedirectService", "vredir"}) {
    DriverRegistryEntry e{name, kRedirAttrs};
    if (int rc = DriverRegister(gsv, &e); rc != 0) return rc;
  }
  return 0;
}
