// The redirect component: forwards a request to a backend server over
// HTTP and copies the backend's answer into the response, and on demand
// starts, stops or asks after that backend ("ServerStart", "ServerStop",
// "ServerInfo" as the request's Action). Its process step always ends the
// request: the component's output is the whole response.
//
// Properties (read from the whole stack unless a name space is named):
//   Request.Action          the command; else "ServerForward"
//   redirHost, redirPort    the backend (default port 80)
//   redirServiceControl     "NO" keeps the Server* commands and the start
//                           on a failed forward away (default on)
//   redirFwdServerInfo      "NO" forwards none of the request's headers
//   redirScript             the backend's script (else Web.ScriptName,
//                           else "/cgi-bin/qsearch")
//   redirIdleTimeout        ms a receive may stay silent (default 10000)
//   redirServiceStopNeeded, redirServiceTmpDir, redirServiceName,
//   redirServiceProg, redirServiceWaitTime, redirServiceArgs
//                           how the backend is started and stopped
// Any web client may send the Server* commands while service control is
// on: turn it off where clients are not trusted.
//
// A request that came as a POST is forwarded with a query text rebuilt
// from the Request fields, each name and value URL-escaped, so a value
// holding "&", "=", "%", blanks or line breaks arrives as it was sent.
#ifndef ZEL_SERVER_VREDIR_VREDIR_H
#define ZEL_SERVER_VREDIR_VREDIR_H

struct _GsvRec;
struct _NsRepos;
struct _VDelivery;
struct _VServiceInfo;
struct _VSvcHelperExecArg;

short VRedirNew(void *data, void **node, _NsRepos *repos, _VDelivery *dlv);
short VRedirFree(void *data, void *node);
short VRedirProcess(void *data, void *node, _NsRepos *repos, _VDelivery *dlv,
                    _VServiceInfo *info);
int VRedirExecute(_NsRepos *repos, _VDelivery *dlv);
// 0 success, -2 failure; for "ServerInfo" 1 when the backend answers.
int vredirCmd(_NsRepos *repos, const char *host, int port, const char *command,
              _VDelivery *dlv, int quiet);
// The query text of a forward: Web.QueryString as it stands, else the
// Request fields rebuilt ("name=value&" each, escaped) into a new text
// (*owned set; free it with free()).
void vredirSetQueryString(_NsRepos *repos, _VSvcHelperExecArg *call, int *owned);
void vredirSetServerHeaders(_NsRepos *repos, _VSvcHelperExecArg *call);
// Registers the component under "RedirectService" and "vredir".
int VRedirRegister(_GsvRec *gsv);

#endif
