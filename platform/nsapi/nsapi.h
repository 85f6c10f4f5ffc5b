// The web server's plug-in interface as the plug-in uses it: parameter
// blocks of name/value pairs, the session and request records a service
// function receives, the calls that read the request and send the response,
// the error log, and critical sections with condition variables.
//
// Types and prototypes only. The calls are implemented by the program that
// loads the plug-in (nsapi_host.cpp, linked into qsearch_host and
// qsearch_run); the plug-in leaves them undefined and they are bound when it
// is loaded.
#ifndef ZEL_PLATFORM_NSAPI_NSAPI_H
#define ZEL_PLATFORM_NSAPI_NSAPI_H

#ifdef __cplusplus
extern "C" {
#endif

// Results of a service function and of the calls that may refuse.
#define REQ_PROCEED 0
#define REQ_ABORTED (-1)
#define REQ_NOACTION (-2)
#define REQ_EXIT (-3)

// Results of the network calls: net_write gives the count written or
// IO_ERROR; netbuf_next gives the next byte (0..255), IO_EOF at the end of
// the input or IO_ERROR.
#define IO_OKAY 1
#define IO_ERROR (-1)
#define IO_EOF (-2)

// Degrees of log_error.
#define LOG_WARN 0
#define LOG_MISCONFIG 1
#define LOG_SECURITY 2
#define LOG_FAILURE 3
#define LOG_CATASTROPHE 4
#define LOG_INFORM 5
#define LOG_VERBOSE 6

// One name/value pair; both strings belong to the pair.
typedef struct pb_param {
  char* name;
  char* value;
} pb_param;

// An ordered list of pairs; names are compared as given.
typedef struct pb_entry {
  pb_param* param;
  struct pb_entry* next;
} pb_entry;

typedef struct pblock {
  pb_entry* head;
} pblock;

// The connection a response is written to.
typedef void* SYS_NETFD;

// The request body as the server buffered it: bytes inbuf[pos..cursize-1]
// come first, then what netbuf_next delivers.
typedef struct netbuf {
  SYS_NETFD sd;
  int pos;
  int cursize;
  int maxsize;
  int rdtimeout;
  unsigned char* inbuf;
  void* host;  // the server's own state
} netbuf;

typedef struct Session {
  pblock* client;  // "ip" (and "host" / "hostname" when known)
  SYS_NETFD csd;   // the connection, for net_write
  netbuf* inbuf;   // the request body
  void* host;      // the server's own state of this request
} Session;

typedef struct Request {
  pblock* vars;     // server variables: "path-info", "path", "auth-user"
  pblock* reqpb;    // the request line: "method", "uri", "protocol", "query"
  int loadhdrs;
  pblock* headers;  // request headers, names in lower case
  int senthdrs;     // the response header has been sent
  pblock* srvhdrs;  // response headers, names in lower case
  int status_num;   // the response status given to http_status
  char* statpb_reason;
} Request;

typedef void* CRITICAL;
typedef void* CONDVAR;

// The service function a plug-in exports.
typedef int (*ServiceFunction)(pblock* pb, Session* sn, Request* rq);

// ---- parameter blocks ------------------------------------------------------
char* pblock_findval(const char* name, const pblock* pb);
pb_param* pblock_nvinsert(const char* name, const char* value, pblock* pb);
// Finds the pair `name`; with `remove` set it is also taken out of the block
// (the caller then frees it with param_free).
pb_param* _pblock_fr(const char* name, pblock* pb, int remove);
#define pblock_find(name, pb) _pblock_fr((name), (pb), 0)
#define pblock_remove(name, pb) _pblock_fr((name), (pb), 1)
int param_free(pb_param* pp);

// ---- request and response ----------------------------------------------------
// The value of request header `name` in *value (null when the request has
// no such header): REQ_PROCEED, or REQ_ABORTED when the server refuses it.
int request_header(const char* name, char** value, Session* sn, Request* rq);
// Sets the response status; a null `reason` takes the usual text of `n`.
void http_status(Session* sn, Request* rq, int n, const char* reason);
// Sends the response header: REQ_PROCEED, REQ_NOACTION when the request
// wants no body (the caller then writes none), REQ_ABORTED on failure.
int http_start_response(Session* sn, Request* rq);
// "http://<this server>" + prefix + suffix, from malloc (the caller frees
// it with free); null without memory.
char* http_uri2url(const char* prefix, const char* suffix);
int net_write(SYS_NETFD sd, const void* buf, int sz);
int netbuf_next(netbuf* buf, int timeout);
// One line in the server's error log.
int log_error(int degree, const char* func, Session* sn, Request* rq, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// ---- critical sections (re-entrant) and condition variables -----------------
CRITICAL crit_init(void);
void crit_enter(CRITICAL id);
void crit_exit(CRITICAL id);
void crit_terminate(CRITICAL id);
CONDVAR condvar_init(CRITICAL id);
// Called inside the critical section; leaves it while waiting.
void condvar_wait(CONDVAR cv);
void condvar_notify(CONDVAR cv);
void condvar_terminate(CONDVAR cv);

#ifdef __cplusplus
}
#endif

#endif  // ZEL_PLATFORM_NSAPI_NSAPI_H
