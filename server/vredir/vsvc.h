// Backend server control and the backend client.
//
// VSvcControl starts a backend server (a separate program answering HTTP
// on a TCP port) as a detached process, records its process id in a pid
// file guarded by a lock file, tests whether it answers and stops it with
// SIGINT. The client (VSvcHelper*) sends one HTTP/1.0 request to the
// backend and copies the body of its answer into the plug-in's response.
//
// Files, in the temporary folder (or beside the program without one):
//   "<base><port>.pid"  the backend's process id in decimal; written to a
//                       temporary file and renamed, so a reader sees the
//                       old or the new id whole
//   "<base><port>.lck"  exists only while a start runs; it holds the id
//                       of the process that runs the start (a temporary
//                       file linked to the name, which fails when it
//                       exists). One whose process has ended, or older
//                       than the start wait plus a margin, was left by a
//                       start that died and is removed
// All file work goes through the engine's platform seam, so tests can end
// the process or lose power at each step (crash points "vsvc.start.*",
// FaultFs); a start removes the temporary files that a start which died
// left behind.
//
// Processes: the backend is started with posix_spawn in a session of its
// own, with /dev/null for its standard streams and no other descriptor of
// the host (the host has many threads: no fork). Children this process
// started are reaped, so none is left a zombie.
//
// Waits: connects end within their wait, and every send and receive wait
// of the client ends after the idle timeout (the client's socket does not
// block), so a backend that accepts and never reads or never answers
// cannot hold a request thread.
#ifndef ZEL_SERVER_VREDIR_VSVC_H
#define ZEL_SERVER_VREDIR_VSVC_H

#include <string>

#include "server/tutil/vobject.h"
#include "server/vredir/vtcp.h"

struct _VDelivery;

struct _VSvcControlInfo {
  const char *tmpDir;    // folder of the pid and lock files, or null
  const char *host;      // null or "": 127.0.0.1
  const char *name;      // service name
  const char *prog;      // program path
  int port;              // 16-bit
  int stopNotNeeded;     // no pid or lock files
};

// The description of one forwarded call.
struct _VSvcHelperExecArg {
  int idleTimeout = 10000;  // ms
  int port = 80;
  const char *host = nullptr;
  const char *method = "GET";
  const char *script = "/cgi-bin/qsearch";
  const char *query = nullptr;  // the body for "POST"
  const char **hdrNames = nullptr;
  const char **hdrValues = nullptr;
  int hdrCount = 0;
};

class VSvcControl : public VVosObject {
 public:
  VSvcControl();
  ~VSvcControl() override;

  // 0, or -2 when already initialised.
  int Init(const _VSvcControlInfo *info);
  // 1 when a connection to host and port succeeds within `wait` ms (tried
  // every 500 ms), else 0.
  virtual int IsRunning(int wait);
  // Starts the program with `args`: 0 when it answers within `wait`, else
  // -2 (the process it started is stopped again, with or without pid files).
  virtual int Start(int argc, const char *const *args, int wait);
  // Sends SIGINT to the recorded process: 0 when sent, else -2. Waits up to
  // `wait` ms for it to end.
  virtual int Stop(int wait);
  int Cleanup() override;

  const std::string &PidFile() const { return m_pidFile; }
  const std::string &LockFile() const { return m_lockFile; }

 private:
  int StartLocked(int argc, const char *const *args, int wait);
  std::string m_pidFile, m_lockFile, m_name, m_host, m_prog;
  int m_port = 0;
  VTcpAllocator *m_alloc = nullptr;
};

// Starts PROG with ARGV (null-ended) detached: the child's id, or -1.
int SvcCreateProcess(const char *prog, const char *const *argv);

// The end of an answer's header: the fourth CR or LF character in a row.
// The count carries from one chunk of the answer to the next.
struct VSvcHeaderScan {
  int crlf = 0;
  bool done = false;
};
// Scans LEN bytes of BUF: the number of them that belong to the header
// (all of them until the end is seen; none once it was).
size_t VSvcScanHeader(VSvcHeaderScan *scan, const char *buf, size_t len);

// Each VSvcHelperInit that succeeded is matched by one VSvcHelperCleanup;
// the shared allocator goes with the last of them.
int VSvcHelperInit();
int VSvcHelperCleanup();
// -2 for a null description, else VSvcHelperCall's result.
int VSvcHelperExec(const _VSvcHelperExecArg *arg, _VDelivery *dlv);
// Sends the request and relays the answer's body: 0; -2 when no connection
// could be made, the request could not be sent, or no complete header came
// within the idle timeout. Script and query stay inside the request
// line's target (blanks and control bytes there are sent as "%XX"); a
// header whose name or value holds a CR or LF is not sent.
int VSvcHelperCall(const char *host, int port, const char *method, const char *script,
                   const char **hdrNames, const char **hdrValues, int hdrCount, const char *query,
                   int idleTimeout, _VDelivery *dlv);

#endif
