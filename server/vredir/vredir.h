// The redirect component: forwards a request to a backend server over
// HTTP and copies the backend's answer into the response, and on demand
// starts, stops or asks after that backend ("ServerStart", "ServerStop",
// "ServerInfo" as the request's Action). Its process step always ends the
// request: the component's output is the whole response.
//
// Settings (kRedirSettings; the README lists them): the command is the
// request's "Action"; everything else -- the backend's host and port, its
// program, arguments and folders, the waits, service control -- is the
// configuration's alone, whatever a request's fields say.
// Service control ("redirServiceControl"): "YES" answers the Server*
// commands of every client; unset, no client's (they are forwarded as any
// request), but a failed forward starts the backend; "NO", none, and a
// failed forward starts nothing. Every send to and
// receive from the backend ends within "redirIdleTimeout".
//
// A request that came as a POST is forwarded with a body rebuilt from the
// Request fields (the posted ones), each name and value URL-escaped, so a
// value holding "&", "=", "%", blanks or line breaks arrives as it was
// sent; a query of the address it was posted to stays on the script.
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
// The component's settings.
struct SvcSettingTable;
extern const SvcSettingTable kRedirSettings;

#endif
