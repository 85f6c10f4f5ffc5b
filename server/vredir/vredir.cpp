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
#include "server/namesp/settings.h"
#include "server/service/components.h"
#include "server/service/delivery.h"
#include "server/service/servicenode.h"
#include "server/utility/vos.h"
#include "server/vredir/vsvc.h"

namespace {

constexpr char kModule[] = "vredir";
constexpr long kMaxWait = 3600L * 1000;  // an hour, in ms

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

// The component's settings, in the order of kRedirRows. Everything that
// names a host, a port, a program, its arguments or a folder is the
// configuration's alone.
enum RedirSetting {
  RD_ACTION, RD_HOST, RD_PORT, RD_CONTROL, RD_FWD_INFO, RD_SCRIPT, RD_IDLE, RD_STOP_NEEDED,
  RD_TMP_DIR, RD_NAME, RD_PROG, RD_WAIT, RD_ARGS, RD_ROWS
};

constexpr SvcSetting kRedirRows[RD_ROWS] = {
    {"Action", SETTING_TEXT, SET_BY_REQUEST, "ServerForward", CHECK_NONE,
     "the command (Request.Action): ServerForward, ServerStart, ServerStop, ServerInfo"},
    {"redirHost", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the backend's host (none: 127.0.0.1)"},
    {"redirPort", SETTING_NUMBER, SET_BY_CONFIG, "80", CHECK_NONE, "the backend's port"},
    {"redirServiceControl", SETTING_SWITCH, SET_BY_CONFIG, nullptr, CHECK_NONE,
     "YES: a client may start and stop the backend; unset: no client may (a failed forward starts it); "
     "NO: none, and no start on a failed forward"},
    {"redirFwdServerInfo", SETTING_SWITCH, SET_BY_CONFIG, "YES", CHECK_NONE, "forward the request's headers"},
    {"redirScript", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the backend's script (else Web.ScriptName)"},
    {"redirIdleTimeout", SETTING_NUMBER, SET_BY_CONFIG, "10000", CHECK_NONE,
     "ms a send or receive to the backend may wait"},
    {"redirServiceStopNeeded", SETTING_SWITCH, SET_BY_CONFIG, "YES", CHECK_NONE, "keep pid and lock files"},
    {"redirServiceTmpDir", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the folder of the pid and lock files"},
    {"redirServiceName", SETTING_TEXT, SET_BY_CONFIG, "Quarry Information Server", CHECK_NONE, "the backend's name"},
    {"redirServiceProg", SETTING_TEXT, SET_BY_CONFIG, "rezuv", CHECK_NONE, "the backend's program"},
    {"redirServiceWaitTime", SETTING_NUMBER, SET_BY_CONFIG, "10000", CHECK_NONE, "ms a start or stop waits"},
    {"redirServiceArgs", SETTING_LIST, SET_BY_CONFIG, nullptr, CHECK_NONE, "the backend's arguments"},
};

const char *Text(_NsRepos *repos, RedirSetting s) { return SettingText(repos, kRedirRows[s]); }
long Number(_NsRepos *repos, RedirSetting s) { return SettingNumber(repos, kRedirRows[s]); }
bool Switch(_NsRepos *repos, RedirSetting s) { return SettingSwitch(repos, kRedirRows[s]); }

// A fact of the request or the server (a name space named), else null.
const char *Prop(_NsRepos *repos, const char *ns, const char *name) {
  const char *v = GetNsReposPropStr(repos, ns, name, NS_INDEX_NONE);
  return v && *v ? v : nullptr;
}

// A wait of the backend link: the configured one when positive, else the
// row's fallback.
int Wait(_NsRepos *repos, RedirSetting s) {
  long v = Number(repos, s);
  long dflt = SettingNumber(nullptr, kRedirRows[s]);
  return v > 0 && v <= kMaxWait ? int(v) : int(dflt);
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

// The query of a GET; the body of a POST. A POST's fields are its body's,
// so its body is rebuilt from them: the address's query (forwarded on the
// script by the caller) would stand in for the form and lose it.
void vredirSetQueryString(_NsRepos *repos, _VSvcHelperExecArg *call, int *owned) {
  *owned = 0;
  bool post = call->method && strcasecmp(call->method, "POST") == 0;
  if (const char *q = Prop(repos, "Web", "QueryString"); q && !post) {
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
  bool stopNotNeeded = !Switch(repos, RD_STOP_NEEDED);
  const char *tmpDir = Text(repos, RD_TMP_DIR);
  const char *name = Text(repos, RD_NAME);
  const char *prog = Text(repos, RD_PROG);
  int wait = Wait(repos, RD_WAIT);
  // The arguments: every non-empty element of a list, or one word.
  std::vector<std::string> args;
  _NsProp p{};
  if (SettingGet(repos, kRedirRows[RD_ARGS], &p) == 0) {
    if (p.type == NSPROP_LIST) {
      for (int i = 1; i <= p.count; ++i) {
        _NsProp e{};
        if (SettingGet(repos, kRedirRows[RD_ARGS], &e, i) == 0) {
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
  _VSvcControlInfo info{tmpDir, host, name, prog, port, stopNotNeeded ? 1 : 0};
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
  const char *command = Prop(repos, "Request", kRedirRows[RD_ACTION].name);
  if (!command) command = kRedirRows[RD_ACTION].fallback;
  const char *host = Text(repos, RD_HOST);
  int port = int(Number(repos, RD_PORT));
  // Service control: "YES" lets a client start and stop the backend;
  // unset, no client (behind a proxy every client comes from the loopback
  // address), but a failed forward starts it; "NO", neither.
  _NsProp cp{};
  bool named = SettingGet(repos, kRedirRows[RD_CONTROL], &cp) == 0;
  bool control = !named || Switch(repos, RD_CONTROL);
  bool commands = named && control;
  if (commands && (strcasecmp(command, "ServerStart") == 0 ||
                   strcasecmp(command, "ServerStop") == 0 ||
                   strcasecmp(command, "ServerInfo") == 0)) {
    vredirCmd(repos, host, port, command, dlv, 0);
    return 0;
  }
  _VSvcHelperExecArg call;
  call.host = host;
  call.port = port;
  if (Switch(repos, RD_FWD_INFO)) vredirSetServerHeaders(repos, &call);
  if (const char *m = Prop(repos, "Web", "RequestMethod")) call.method = m;
  int owned = 0;
  vredirSetQueryString(repos, &call, &owned);
  if (const char *s = Text(repos, RD_SCRIPT)) call.script = s;
  else if (const char *w = Prop(repos, "Web", "ScriptName")) call.script = w;
  // A form posted to an address with a query: the address keeps it.
  std::string target;
  const char *q = Prop(repos, "Web", "QueryString");
  if (q && strcasecmp(call.method, "POST") == 0) {
    target = std::string(call.script ? call.script : "") + "?" + q;
    call.script = target.c_str();
  }
  call.idleTimeout = Wait(repos, RD_IDLE);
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

}  // namespace

const SvcSettingTable kRedirSettings = {"redirect", kRedirRows, RD_ROWS};

const SvcComponent kRedirComponent = {
    "RedirectService", "vredir", Create, Destroy, VRedirNew, VRedirFree, VRedirProcess, nullptr,
    &kRedirSettings,
};
