// qsearch_host: a small web server that loads the search plug-in and hands
// it the requests under its script path.
//
//   qsearch_host --listen 127.0.0.1:PORT --plugin FILE [--script /qsearch]
//                [--param name=value]... [--max-body BYTES]
//                [--per-address N] [--first-byte-timeout SECONDS]
//                [--request-timeout SECONDS] [--charset NAME]
//
// With --charset, a text answer (Content-Type text/...) that names no
// character set is sent as being in that one, as a web server's default
// character set does: a page without a head of its own (the plug-in's
// error blocks) is otherwise read in whatever the browser guesses.
//
// One thread per connection (libmicrohttpd, poll). Before the plug-in is
// called the host refuses: a raw NUL in the request target or "%00" in its
// path (400), two differing Content-Length headers (400), a
// Transfer-Encoding beside a Content-Length or given twice (400) or naming
// a coding other than "chunked" (501), a method it does
// not know (501) or one the plug-in does not serve (405 with Allow; GET,
// HEAD and POST are served, HEAD as GET without the body), paths outside
// the script path (404), request targets over 64 KiB (414), request
// headers over 64 KiB (431), and bodies over the cap, by their stated
// length or as they arrive, chunked or not (413).
//
// Hostile clients: at most --per-address connections (default 128) from one
// client address at a time; a connection that has sent nothing, or whose
// previous answer went out, is closed after --first-byte-timeout seconds of
// silence (default 10); and a request (its request line, header and body)
// must have arrived --request-timeout seconds (default 30) after the
// connection opened or its previous answer went out, however slowly its
// bytes trickle in, or the connection is closed. An answer being sent
// waits for a silent client 60 seconds.
//
// Memory of a connection: libmicrohttpd keeps the request line, the header
// and a record of 64 bytes for every query field in 192 KiB per
// connection. That leaves room for about 2,700 short query fields; the
// plug-in's adapter refuses more than 2,000 fields with a clear status, so
// a request the host can read gets an answer. A query of tens of thousands
// of fields under 64 KiB still fills the connection's memory while the
// server reads it, and the server closes it without an answer
// (libmicrohttpd 0.9.75 reads the query before any call of the host).
//
// How a request runs: everything happens on its connection's thread. The
// access handler switches to the connection's fiber (a stack of its own,
// made with the first request and kept for the next) and runs the plug-in
// there until it returns or has filled the output buffer (256 KiB) and its
// overflow file. A plug-in that returned within the buffer is answered
// from it with its length, in one piece; otherwise the response's content
// reader hands out the buffer, then the overflow file, and once both are
// empty switches back into the fiber for more.
//
// The overflow file is why a client that reads slowly does not hold the
// plug-in: the plug-in keeps an engine session (of the few the
// configuration gives) until its page is written, so a page that waited
// for its reader would let a handful of clients that never read stop
// every search. What does not fit the buffer goes to a file of the
// request's own, unlinked from the start (in $TMPDIR, else /tmp), up to
// kSpoolAnswer bytes an answer and kSpoolTotal for the whole host; past
// either, or when the file cannot be made or written, the plug-in waits
// while the client reads (back-pressure), as it always did. Memory stays
// flat either way. When the client goes away the fiber is resumed once
// more with the request closed: the plug-in's writes fail and it returns
// before the request is freed.
//
// The first line on standard output is
// "qsearch_host: listening on 127.0.0.1:<port>"; SIGTERM or SIGINT stops
// the server and the program exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

// The sanitizers are told of every switch between a thread and a fiber
// (AddressSanitizer still warns once, on the first swapcontext, that it
// does not follow such switches by itself).
#if defined(__SANITIZE_ADDRESS__)
#define QSHOST_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define QSHOST_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/nsapi/nsapi_host.h"
#include "server/host/plugin_load.h"

namespace {

constexpr size_t kQueueBytes = 256 * 1024;   // plug-in output not yet sent
constexpr uint64_t kSpoolAnswer = uint64_t(64) << 20;  // overflow file of one answer
constexpr uint64_t kSpoolTotal = uint64_t(1) << 30;    // overflow files of the host
constexpr size_t kReadBlock = 32 * 1024;     // what the server asks at a time
constexpr size_t kStackBytes = 8 << 20;      // a fiber's stack, like a thread's
constexpr size_t kConnectionMemory = 192 * 1024;  // request line, header, query records
constexpr size_t kMaxTarget = 64 * 1024;          // longer request targets get 414
constexpr size_t kMaxHeader = 64 * 1024;          // longer request headers get 431
constexpr unsigned kConnectionLimit = 1000;
constexpr unsigned kSendTimeout = 60;  // seconds an answer waits for a silent client
constexpr const char* kAllow = "GET, HEAD, POST";
// Allocation arenas of the process. The allocator would give each of up to
// 8 per core to the connection threads; the memory they free stays with
// them, and the live set wanders over more and more of their pages run
// after run (measured: a resident size that kept rising for twenty runs of
// 500 clients while the bytes in use stayed the same). Two arenas, and
// the free pages handed back when the last connection has gone, keep the
// resident size flat after the first run.
constexpr int kMallocArenas = 2;

struct Options {
  std::string address = "127.0.0.1";
  unsigned port = 0;
  std::string plugin;
  std::string script = "/qsearch";
  std::vector<std::pair<std::string, std::string>> params;
  uint64_t max_body = 1024 * 1024;
  unsigned per_address = 128;        // connections from one address; 0: no limit
  unsigned first_byte_timeout = 10;  // seconds of silence before a request
  unsigned request_timeout = 30;     // seconds to receive a whole request
  std::string charset;               // of text answers that name none
};

Options g_opt;
ServiceFunction g_service = nullptr;

std::string Lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A stack to run one function at a time on, switched to and from on the
// thread that started it. The stack is reserved once (its pages are taken
// as they are touched) with a guard page below it.
class Fiber {
 public:
  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  ~Fiber() {
    if (!map_) return;
#ifdef QSHOST_ASAN
    // The frames of a function that yielded and was never resumed keep
    // their red zones in the shadow past the unmap, where a thread's stack
    // mapped later at these addresses would meet them.
    __asan_unpoison_memory_region(map_, map_bytes_);
#endif
    munmap(map_, map_bytes_);
  }

  // The stack exists (made now if not yet).
  bool Ready() {
    if (map_) return true;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t bytes = kStackBytes + page;
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    if (mprotect(m, page, PROT_NONE) != 0) {
      munmap(m, bytes);
      return false;
    }
    map_ = static_cast<char*>(m);
    map_bytes_ = bytes;
    stack_ = map_ + page;
    return true;
  }

  // Between Start and the end of its function.
  bool busy() const { return busy_; }
  // Resuming from this thread is sound (the one that started the function).
  bool OnItsThread() const { return pthread_equal(thread_, pthread_self()) != 0; }

  // Runs fn(arg) on the fiber until it yields or returns. The fiber must
  // be Ready and not busy.
  void Start(void (*fn)(void*), void* arg) {
    fn_ = fn;
    arg_ = arg;
    busy_ = true;
    thread_ = pthread_self();
    getcontext(&fiber_);
    fiber_.uc_stack.ss_sp = stack_;
    fiber_.uc_stack.ss_size = kStackBytes;
    fiber_.uc_link = nullptr;
    uintptr_t self = reinterpret_cast<uintptr_t>(this);
    makecontext(&fiber_, reinterpret_cast<void (*)()>(&Entry), 2, unsigned(self >> 32),
                unsigned(self & 0xffffffffu));
#ifdef QSHOST_TSAN
    tsan_fiber_ = __tsan_create_fiber(0);
#endif
    Resume();
  }

  // From the thread: back into the fiber until it yields or its function
  // returns.
  void Resume() {
#ifdef QSHOST_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_, kStackBytes);
#endif
#ifdef QSHOST_TSAN
    tsan_thread_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
    swapcontext(&thread_ctx_, &fiber_);
#ifdef QSHOST_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
#ifdef QSHOST_TSAN
    if (!busy_) __tsan_destroy_fiber(tsan_fiber_);
#endif
  }

  // From the fiber: back to the thread's Resume.
  void Yield() { SwitchOut(false); }

 private:
  static void Entry(unsigned hi, unsigned lo) {
    Fiber* f = reinterpret_cast<Fiber*>((uintptr_t(hi) << 32) | uintptr_t(lo));
#ifdef QSHOST_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->thread_bottom_, &f->thread_size_);
#endif
    f->fn_(f->arg_);
    f->busy_ = false;
    f->SwitchOut(true);  // not resumed again: the next Start makes a new context
  }

  void SwitchOut(bool last) {
#ifdef QSHOST_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(last ? nullptr : &fake, thread_bottom_, thread_size_);
#endif
#ifdef QSHOST_TSAN
    __tsan_switch_to_fiber(tsan_thread_, 0);
#endif
    swapcontext(&fiber_, &thread_ctx_);
#ifdef QSHOST_ASAN
    __sanitizer_finish_switch_fiber(fake, &thread_bottom_, &thread_size_);
#endif
    (void)last;
  }

  char* map_ = nullptr;
  size_t map_bytes_ = 0;
  char* stack_ = nullptr;
  ucontext_t fiber_{};
  ucontext_t thread_ctx_{};
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool busy_ = false;
  pthread_t thread_{};
#ifdef QSHOST_ASAN
  const void* thread_bottom_ = nullptr;
  size_t thread_size_ = 0;
#endif
#ifdef QSHOST_TSAN
  void* tsan_fiber_ = nullptr;
  void* tsan_thread_ = nullptr;
#endif
};

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// What the host keeps of a connection: made when it opens, freed when it
// has closed (and its thread has ended). While it is open it is in the
// watch list, whose guard closes it when a request takes too long to
// arrive.
struct Connection {
  Fiber fiber;
  int fd = -1;
  // Since when the connection waits for its current request (it opened,
  // or its previous answer went out), and whether it still does.
  std::atomic<int64_t> waiting_since{0};
  std::atomic<bool> receiving{true};
  bool cut = false;  // the guard shut it (under g_watch_mutex)
};

// The request guard: every open connection, checked a few times a second.
std::mutex g_watch_mutex;
std::condition_variable g_watch_wake;
std::unordered_set<Connection*> g_watched;
bool g_watch_stop = false;

// Shuts the socket of every connection whose request has not arrived in
// time: its thread sees the end of the input and closes it. The socket is
// open while the connection is in the list (the close notice takes it out
// before the server closes the socket).
//
// When the last connection has gone, the guard also hands the pages the
// allocator keeps free back to the system (see kMallocArenas).
void WatchRequests() {
  const int64_t limit_ms = int64_t(g_opt.request_timeout) * 1000;
  const auto tick = std::chrono::milliseconds(std::clamp<int64_t>(limit_ms / 4, 50, 500));
  bool busy = false;  // connections were open at the last look
  std::unique_lock<std::mutex> lock(g_watch_mutex);
  while (!g_watch_stop) {
    g_watch_wake.wait_for(lock, tick);
    if (busy && g_watched.empty()) {
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
    busy = !g_watched.empty();
    int64_t now = NowMs();
    for (Connection* c : g_watched) {
      if (c->cut || !c->receiving.load() || now - c->waiting_since.load() <= limit_ms) continue;
      c->cut = true;
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }
}

// Bytes in the overflow files of all answers, against kSpoolTotal.
std::atomic<uint64_t> g_spooled{0};

bool TakeSpool(uint64_t n) {
  uint64_t had = g_spooled.load();
  do {
    if (had + n > kSpoolTotal) return false;
  } while (!g_spooled.compare_exchange_weak(had, had + n));
  return true;
}

void GiveSpool(uint64_t n) { g_spooled.fetch_sub(n); }

// A file of the caller's own with no name (or whose name is gone): -1
// when none can be made.
int OpenSpool() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
#ifdef O_TMPFILE
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = dir + "/qsearch_host.XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// One request, from its request line to the end of its response. Held by
// the connection (until the request is completed) and by the response
// (until it is freed); both let go on the connection's thread.
struct Exchange : nsapi::ResponseSink {
  std::atomic<int> refs{1};
  std::string target;  // the request target as received (up to a raw NUL)
  // Where the server holds the target, and its length up to a NUL: the
  // version text follows the target's last byte and a blank unless a raw
  // NUL cut the target short.
  const char* raw_target = nullptr;
  size_t raw_length = 0;
  bool seen = false;
  bool answered = false;  // the host answered it (refused) without the plug-in
  bool too_big = false;   // the body outgrew the cap
  bool is_head = false;   // a HEAD: the plug-in's bytes are counted only
  uint64_t written = 0;   // the bytes a HEAD's plug-in wrote
  std::string body;

  Connection* conn = nullptr;  // whose fiber runs the plug-in
  bool started = false;   // the plug-in sent its header
  bool returned = false;  // the plug-in returned
  bool closed = false;    // nobody reads the output any more
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t size = MHD_SIZE_UNKNOWN;
  std::unique_ptr<char[]> queue;  // kQueueBytes, made with the first write
  size_t head = 0, count = 0;     // queue[head, count) is not sent yet
  // The overflow file: its bytes [spool_head, spool_end) come after the
  // queue's and are not sent yet; both are 0 when it holds none.
  int spool = -1;
  uint64_t spool_head = 0, spool_end = 0;
  bool spool_off = false;  // it could not be made or written: no more tries
  int rc = REQ_PROCEED;
  std::unique_ptr<nsapi::HostRequest> request;

  ~Exchange() override {
    if (spool >= 0) close(spool);
    GiveSpool(spool_end);
  }

  void Release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }

  // Output not yet sent is in the overflow file.
  bool Spooled() const { return spool_end > spool_head; }

  static void Run(void* p) {
    Exchange* x = static_cast<Exchange*>(p);
    try {
      x->rc = x->request->Call(g_service);
    } catch (...) {
      x->rc = REQ_ABORTED;
    }
    x->returned = true;
  }

  // The plug-in runs on the fiber until it returns or the queue is full.
  void More() {
    Fiber& f = conn->fiber;
    if (!f.busy()) return;
    if (!f.OnItsThread()) {
      // Never seen: a plug-in's stack moved to another thread could find
      // its thread's own data gone. It stays where it is.
      std::fprintf(stderr, "qsearch_host: a request ends on another thread; its plug-in call is left\n");
      return;
    }
    f.Resume();
  }

  // Nobody reads the output any more: a plug-in still running sees its
  // writes fail and returns.
  void Close() {
    closed = true;
    if (conn && !returned) More();
  }

  int Start(int code, const char*, const pblock* hdrs) override {
    status = code;
    for (pb_entry* e = hdrs ? hdrs->head : nullptr; e; e = e->next) {
      if (std::strcmp(e->param->name, "content-length") == 0) {
        const char* v = e->param->value;
        if (*v && std::strspn(v, "0123456789") == std::strlen(v) && std::strlen(v) < 19)
          size = std::strtoull(v, nullptr, 10);
        continue;  // the server sets the header from the size
      }
      headers.emplace_back(nsapi::WireName(e->param->name), e->param->value);
    }
    started = true;
    return closed ? REQ_ABORTED : REQ_PROCEED;
  }

  bool Write(const char* data, size_t len) override {
    if (is_head) {  // counted, not kept
      written += len;
      return !closed;
    }
    while (len > 0) {
      if (closed) return false;
      if (count < kQueueBytes && !Spooled()) {
        if (!queue) queue.reset(new char[kQueueBytes]);
        size_t n = std::min(len, kQueueBytes - count);
        std::memcpy(&queue[count], data, n);
        count += n;
        data += n;
        len -= n;
        continue;
      }
      if (Spool(&data, &len)) continue;
      conn->fiber.Yield();  // until the queue and the file have been sent
    }
    return !closed;
  }

  // Some of data[0, *len) appended to the overflow file (data and len
  // moved past it): false when there is no room or the file fails.
  bool Spool(const char** data, size_t* len) {
    if (spool_off || spool_end >= kSpoolAnswer) return false;
    size_t n = size_t(std::min<uint64_t>(*len, kSpoolAnswer - spool_end));
    if (!TakeSpool(n)) return false;
    if (spool < 0 && (spool = OpenSpool()) < 0) {
      GiveSpool(n);
      spool_off = true;
      return false;
    }
    ssize_t w;
    do {
      w = pwrite(spool, *data, n, off_t(spool_end));
    } while (w < 0 && errno == EINTR);
    if (w <= 0) {
      GiveSpool(n);
      spool_off = true;  // a full disk: the rest waits for the client
      return false;
    }
    GiveSpool(n - size_t(w));
    spool_end += uint64_t(w);
    *data += w;
    *len -= size_t(w);
    return true;
  }

  // The response's content, as the server asks for it: the queue, then
  // the overflow file, then more from the plug-in.
  ssize_t Read(char* buf, size_t max) {
    if (head == count && !Spooled() && !returned && !closed) {
      head = count = 0;
      More();
    }
    if (head < count) {
      size_t n = std::min(max, count - head);
      std::memcpy(buf, &queue[head], n);
      head += n;
      return ssize_t(n);
    }
    if (Spooled()) {
      size_t n = size_t(std::min<uint64_t>(max, spool_end - spool_head));
      ssize_t r;
      do {
        r = pread(spool, buf, n, off_t(spool_head));
      } while (r < 0 && errno == EINTR);
      if (r <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
      spool_head += uint64_t(r);
      if (spool_head == spool_end) {  // all sent: the file starts again, empty
        if (ftruncate(spool, 0) != 0) spool_off = true;
        GiveSpool(spool_end);
        spool_head = spool_end = 0;
      }
      return r;
    }
    return returned ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
  }
};

ssize_t ReadContent(void* cls, uint64_t, char* buf, size_t max) {
  return static_cast<Exchange*>(cls)->Read(buf, max);
}

void FreeContent(void* cls) {
  Exchange* x = static_cast<Exchange*>(cls);
  x->Close();
  x->Release();
}

// The body of a HEAD's answer, never sent.
ssize_t ReadNothing(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

// The free of a response sent from the queue (the plug-in has returned).
void ReleaseContent(void* cls) { static_cast<Exchange*>(cls)->Release(); }

enum MHD_Result Answer(MHD_Connection* con, unsigned code, const std::string& text, const char* allow = nullptr) {
  MHD_Response* r =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", "text/plain");
  if (allow) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
  enum MHD_Result rc = MHD_queue_response(con, code, r);
  MHD_destroy_response(r);
  return rc;
}

// True when `path` (decoded) is the script path or below it, without "."
// or ".." segments.
bool Routed(const char* path) {
  const std::string& s = g_opt.script;
  if (std::strncmp(path, s.c_str(), s.size()) != 0) return false;
  if (path[s.size()] != 0 && path[s.size()] != '/') return false;
  for (const char* p = path; (p = std::strchr(p, '/')) != nullptr;) {
    ++p;
    size_t n = std::strcspn(p, "/");
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
  }
  return true;
}

enum MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* rq = static_cast<nsapi::HostRequest*>(cls);
  pblock_nvinsert(Lower(key).c_str(), value ? value : "", rq->rq.headers);
  return MHD_YES;
}

// Runs the plug-in on the connection's fiber and answers with what it
// sends.
enum MHD_Result RunPlugin(Exchange* x, MHD_Connection* con, const char* url, const char* method,
                          const char* version) {
  x->request = std::make_unique<nsapi::HostRequest>(x);
  nsapi::HostRequest& r = *x->request;
  std::string path = x->target.substr(0, x->target.find('?'));
  pblock_nvinsert("method", method, r.rq.reqpb);
  pblock_nvinsert("uri", path.c_str(), r.rq.reqpb);
  pblock_nvinsert("protocol", version, r.rq.reqpb);
  size_t q = x->target.find('?');
  if (q != std::string::npos) pblock_nvinsert("query", x->target.c_str() + q + 1, r.rq.reqpb);
  MHD_get_connection_values(con, MHD_HEADER_KIND, CollectHeader, &r);
  bool post = std::strcmp(method, "POST") == 0;
  if (post || !x->body.empty()) nsapi::SetValue(r.rq.headers, "content-length", std::to_string(x->body.size()).c_str());
  pblock_nvinsert("path-info", url + g_opt.script.size(), r.rq.vars);
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char ip[INET6_ADDRSTRLEN] = "";
  if (ci && ci->client_addr) {
    const sockaddr* sa = ci->client_addr;
    if (sa->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, ip, sizeof ip);
    else if (sa->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, ip, sizeof ip);
  }
  pblock_nvinsert("ip", ip, r.sn.client);
  for (const auto& [name, value] : g_opt.params) pblock_nvinsert(name.c_str(), value.c_str(), r.pb);
  r.SetBody(x->body);
  x->body.clear();
  // A HEAD runs as the GET would: the server sends the answer's header,
  // its length included, without the body.
  x->is_head = std::strcmp(method, "HEAD") == 0;

  const MHD_ConnectionInfo* sc = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  Connection* c = sc ? static_cast<Connection*>(sc->socket_context) : nullptr;
  if (!c || !c->fiber.Ready()) return Answer(con, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable\n");
  x->conn = c;
  c->fiber.Start(&Exchange::Run, x);
  if (!x->started) {
    // A refusal the plug-in set without sending a header.
    if (x->rc == REQ_ABORTED && x->request->status() >= 400 && x->request->status() <= 599) {
      const char* reason = x->request->rq.statpb_reason;
      return Answer(con, unsigned(x->request->status()), std::string(reason ? reason : "") + "\n");
    }
    return Answer(con, MHD_HTTP_INTERNAL_SERVER_ERROR, "qsearch wrote no response\n");
  }
  MHD_Response* resp;
  if (x->is_head) {
    // The header of the GET's answer, its length the bytes the plug-in
    // wrote (or the length it gave); the server sends no body.
    uint64_t n = x->size != MHD_SIZE_UNKNOWN && x->size < x->written ? x->size : x->written;
    resp = MHD_create_response_from_callback(n, kReadBlock, ReadNothing, x, ReleaseContent);
  } else if (x->returned && !x->Spooled()) {
    // The whole answer is in the queue: sent from there with its length. A
    // length the plug-in gave stands; one it did not reach would leave the
    // client waiting.
    size_t n = x->size < x->count ? size_t(x->size) : x->count;
    resp = MHD_create_response_from_buffer_with_free_callback_cls(n, x->queue.get(), ReleaseContent, x);
  } else {
    // Streamed as the plug-in writes.
    resp = MHD_create_response_from_callback(x->size, kReadBlock, ReadContent, x, FreeContent);
  }
  if (!resp) {
    x->Close();
    return MHD_NO;
  }
  x->refs.fetch_add(1);  // the response's reference, dropped when it is freed
  for (const auto& [name, value] : x->headers) {
    if (!g_opt.charset.empty() && strcasecmp(name.c_str(), "Content-Type") == 0 &&
        strncasecmp(value.c_str(), "text/", 5) == 0 && !strcasestr(value.c_str(), "charset=")) {
      MHD_add_response_header(resp, name.c_str(), (value + "; charset=" + g_opt.charset).c_str());
      continue;
    }
    MHD_add_response_header(resp, name.c_str(), value.c_str());
  }
  enum MHD_Result rc = MHD_queue_response(con, unsigned(x->status), resp);
  MHD_destroy_response(resp);
  return rc;
}

// The methods the plug-in serves; the other methods of HTTP get 405, any
// other name 501.
bool Served(const char* m) {
  return std::strcmp(m, "GET") == 0 || std::strcmp(m, "HEAD") == 0 || std::strcmp(m, "POST") == 0;
}

bool KnownMethod(const char* m) {
  for (const char* k : {"PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (std::strcmp(m, k) == 0) return true;
  return false;
}

// The Content-Length headers of a request: whether two of them differ.
struct Lengths {
  int count = 0;
  std::string first;
  bool differ = false;
};

std::string Trimmed(const char* s) {
  std::string v(s ? s : "");
  size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

enum MHD_Result CountLength(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  if (!key || strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0) return MHD_YES;
  auto* l = static_cast<Lengths*>(cls);
  std::string v = Trimmed(value);
  if (l->count++ == 0)
    l->first = v;
  else if (v != l->first)
    l->differ = true;
  return MHD_YES;
}

// The Transfer-Encoding headers of a request: how many, and whether each
// names "chunked" alone (the one coding the server decodes).
struct Codings {
  int count = 0;
  bool other = false;
};

enum MHD_Result CountCoding(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  if (!key || strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) != 0) return MHD_YES;
  auto* c = static_cast<Codings*>(cls);
  ++c->count;
  if (strcasecmp(Trimmed(value).c_str(), "chunked") != 0) c->other = true;
  return MHD_YES;
}

// "%00" in the path of the raw target: decoded, it would cut the path.
bool EncodedNul(const std::string& target) {
  size_t end = target.find('?');
  for (size_t at = target.find('%'); at != std::string::npos && at < end; at = target.find('%', at + 1))
    if (target.compare(at, 3, "%00") == 0) return true;
  return false;
}

// A raw NUL in the request target. The server hands the host the target
// as a C string and keeps it in its request buffer just before the
// version text, with one blank between: when the version starts further
// on than that, a NUL ended the string early.
bool RawNul(const Exchange* x, const char* version) {
  if (!x->raw_target || !version) return false;
  uintptr_t t = reinterpret_cast<uintptr_t>(x->raw_target), v = reinterpret_cast<uintptr_t>(version);
  return v > t && v - t <= kConnectionMemory && v - t != x->raw_length + 1;
}

// The refusals of a request before the plug-in sees it (see the top of
// the file); MHD_YES with nothing queued when there is none.
enum MHD_Result Refuse(Exchange* x, MHD_Connection* con, const char* url, const char* method,
                       const char* version, bool* refused) {
  *refused = true;
  if (RawNul(x, version) || EncodedNul(x->target))
    return Answer(con, MHD_HTTP_BAD_REQUEST, "Bad Request: a NUL in the request target\n");
  if (x->target.size() > kMaxTarget) return Answer(con, MHD_HTTP_URI_TOO_LONG, "URI Too Long\n");
  const MHD_ConnectionInfo* hs = MHD_get_connection_info(con, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (hs && hs->header_size > kMaxHeader)
    return Answer(con, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "Request Header Fields Too Large\n");
  Lengths lengths;
  MHD_get_connection_values(con, MHD_HEADER_KIND, CountLength, &lengths);
  if (lengths.differ) return Answer(con, MHD_HTTP_BAD_REQUEST, "Bad Request: differing Content-Length headers\n");
  // The server reads a body of any coding but "chunked" as running to the
  // connection's end, and with "chunked" it passes over a Content-Length:
  // such a request would hold its connection unanswered until the
  // request's deadline, or leave where the next request begins to the
  // server's choice. Both are refused; a body still coming closes the
  // connection after the answer.
  Codings codings;
  MHD_get_connection_values(con, MHD_HEADER_KIND, CountCoding, &codings);
  if (codings.count > 0 && lengths.count > 0)
    return Answer(con, MHD_HTTP_BAD_REQUEST, "Bad Request: Content-Length with Transfer-Encoding\n");
  if (codings.count > 1) return Answer(con, MHD_HTTP_BAD_REQUEST, "Bad Request: repeated Transfer-Encoding\n");
  if (codings.other) return Answer(con, MHD_HTTP_NOT_IMPLEMENTED, "Not Implemented: a transfer coding other than chunked\n");
  bool served = Served(method);
  if (!served && !KnownMethod(method)) return Answer(con, MHD_HTTP_NOT_IMPLEMENTED, "Not Implemented\n");
  if (!Routed(url)) return Answer(con, MHD_HTTP_NOT_FOUND, "Not Found\n");
  if (!served) return Answer(con, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n", kAllow);
  if (lengths.count > 0) {
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(lengths.first.c_str(), &end, 10);
    if (errno == ERANGE || n > g_opt.max_body)
      return Answer(con, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
  }
  *refused = false;
  return MHD_YES;
}

Connection* ConnectionOf(MHD_Connection* con) {
  const MHD_ConnectionInfo* sc = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return sc ? static_cast<Connection*>(sc->socket_context) : nullptr;
}

enum MHD_Result Access(void*, MHD_Connection* con, const char* url, const char* method,
                       const char* version, const char* upload, size_t* upload_size, void** con_cls) {
  Exchange* x = static_cast<Exchange*>(*con_cls);
  if (!x) return MHD_NO;
  if (!x->seen) {
    x->seen = true;
    bool refused = false;
    enum MHD_Result rc = Refuse(x, con, url, method, version, &refused);
    if (refused) x->answered = true;
    return rc;
  }
  if (x->answered) {  // refused: what is still sent is read and dropped
    *upload_size = 0;
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // A body without a stated length (chunked) that outgrows the cap is
    // read to its end and dropped (the server answers only between
    // requests), within the request's time, and refused then.
    if (!x->too_big && x->body.size() + *upload_size <= g_opt.max_body) {
      x->body.append(upload, *upload_size);
    } else if (!x->too_big) {
      x->too_big = true;
      x->body.clear();
      x->body.shrink_to_fit();
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (x->too_big) return Answer(con, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
  if (Connection* c = ConnectionOf(con)) c->receiving = false;
  return RunPlugin(x, con, url, method, version);
}

void* UriLog(void*, const char* uri, MHD_Connection* con) {
  // A request line came: an answer may take the usual time to go out.
  MHD_set_connection_option(con, MHD_CONNECTION_OPTION_TIMEOUT, kSendTimeout);
  Exchange* x = new (std::nothrow) Exchange;
  if (x) {
    x->target = uri ? uri : "";
    x->raw_target = uri;
    x->raw_length = x->target.size();
  }
  return x;
}

void Completed(void*, MHD_Connection* con, void** con_cls, enum MHD_RequestTerminationCode) {
  Exchange* x = static_cast<Exchange*>(*con_cls);
  *con_cls = nullptr;
  // The connection waits for its next request from now on.
  if (Connection* c = ConnectionOf(con)) {
    c->waiting_since = NowMs();
    c->receiving = true;
  }
  MHD_set_connection_option(con, MHD_CONNECTION_OPTION_TIMEOUT, g_opt.first_byte_timeout);
  if (!x) return;
  x->Close();
  x->Release();
}

// A connection gets its record (the fiber's stack comes with its first
// request), and every piece of its responses goes out as soon as it is
// written: a streamed response ends with a small piece after a wait, which
// Nagle's rule would hold back until the client's delayed acknowledgement.
// The close comes after the connection's thread has ended.
void ConnectionNotice(void*, MHD_Connection* con, void** context, enum MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    Connection* c = static_cast<Connection*>(*context);
    *context = nullptr;
    if (!c) return;
    {
      std::lock_guard<std::mutex> lock(g_watch_mutex);
      g_watched.erase(c);
    }
    // A fiber still in a call keeps its stack (see Exchange::More).
    if (!c->fiber.busy()) delete c;
    return;
  }
  Connection* c = new (std::nothrow) Connection;  // without it, its requests get 503
  *context = c;
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!ci) return;
  int one = 1;
  setsockopt(ci->connect_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!c) return;
  c->fd = ci->connect_fd;
  c->waiting_since = NowMs();
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  g_watched.insert(c);
}

int Usage(const char* why) {
  std::fprintf(stderr, "qsearch_host: %s\n", why);
  std::fprintf(stderr,
               "usage: qsearch_host --listen 127.0.0.1:PORT --plugin FILE [--script /qsearch]\n"
               "                    [--param name=value]... [--max-body BYTES]\n"
               "                    [--per-address N] [--first-byte-timeout SECONDS]\n"
               "                    [--request-timeout SECONDS] [--charset NAME]\n");
  return 2;
}

// The refused value, for the message: ', not "VALUE"'.
std::string Given(const std::string& v) { return ", not \"" + v + "\""; }

// A count of at most `max`.
bool ParseCount(const std::string& s, unsigned max, unsigned* out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = unsigned(v);
  return true;
}

bool ParsePort(const std::string& s, unsigned* port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
  if (v > 65535) return false;
  *port = unsigned(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value of " + a).c_str());
    std::string v = argv[++i];
    if (a == "--listen") {
      size_t colon = v.rfind(':');
      if (colon == std::string::npos || !ParsePort(v.substr(colon + 1), &g_opt.port))
        return Usage(("--listen wants ADDRESS:PORT" + Given(v)).c_str());
      g_opt.address = v.substr(0, colon);
    } else if (a == "--plugin") {
      g_opt.plugin = v;
    } else if (a == "--script") {
      if (v.empty() || v[0] != '/') return Usage("--script wants a path beginning with /");
      while (v.size() > 1 && v.back() == '/') v.pop_back();
      g_opt.script = v;
    } else if (a == "--param") {
      std::string n, val;
      if (!qshost::SplitPair(v, &n, &val)) return Usage("--param wants name=value");
      g_opt.params.emplace_back(n, val);
    } else if (a == "--max-body") {
      if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos)
        return Usage(("--max-body wants a byte count" + Given(v)).c_str());
      g_opt.max_body = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--per-address") {
      if (!ParseCount(v, kConnectionLimit, &g_opt.per_address)) return Usage(("--per-address wants 0 to 1000" + Given(v)).c_str());
    } else if (a == "--first-byte-timeout") {
      if (!ParseCount(v, 3600, &g_opt.first_byte_timeout) || g_opt.first_byte_timeout == 0)
        return Usage(("--first-byte-timeout wants 1 to 3600 seconds" + Given(v)).c_str());
    } else if (a == "--request-timeout") {
      if (!ParseCount(v, 3600, &g_opt.request_timeout) || g_opt.request_timeout == 0)
        return Usage(("--request-timeout wants 1 to 3600 seconds" + Given(v)).c_str());
    } else if (a == "--charset") {
      if (v.empty() || v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") !=
                           std::string::npos)
        return Usage("--charset wants the name of a character set");
      g_opt.charset = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (g_opt.plugin.empty()) return Usage("--plugin is required");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(g_opt.port));
  if (inet_pton(AF_INET, g_opt.address.c_str(), &addr.sin_addr) != 1)
    return Usage("--listen wants an IPv4 address");

  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  mallopt(M_ARENA_MAX, kMallocArenas);
  signal(SIGPIPE, SIG_IGN);
  // Every thread started from here on leaves SIGTERM and SIGINT to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qshost::Plugin plugin;
  if (!qshost::LoadPlugin("qsearch_host", g_opt.plugin, &plugin)) return 2;
  g_service = plugin.service;

  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, Access, nullptr,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, g_opt.per_address,
      // Until a request line comes; then kSendTimeout (UriLog).
      MHD_OPTION_CONNECTION_TIMEOUT, g_opt.first_byte_timeout,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_URI_LOG_CALLBACK, UriLog, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, Completed, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, ConnectionNotice, nullptr,
      MHD_OPTION_END);
  if (!d) {
    std::fprintf(stderr, "qsearch_host: cannot listen on %s:%u\n", g_opt.address.c_str(), g_opt.port);
    dlclose(plugin.handle);
    return 2;
  }
  std::thread guard(WatchRequests);
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  unsigned port = info ? info->port : g_opt.port;
  nsapi::SetServerUrl("http://" + g_opt.address + ":" + std::to_string(port));
  std::printf("qsearch_host: listening on %s:%u\n", g_opt.address.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  MHD_stop_daemon(d);
  {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    g_watch_stop = true;
  }
  g_watch_wake.notify_all();
  guard.join();
  dlclose(plugin.handle);
  return 0;
}
