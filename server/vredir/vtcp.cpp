// TCP sockets for the plug-in. See vtcp.h for the status codes and the
// rules of waits, signals and look-ups.
#include "server/vredir/vtcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps BSD sockets in records taken from a caller-supplied allocator and folds each outcome into
// one 16-bit status. Connecting and accepting both produce a VSock, which the send, receive and
// peek calls then use; they share one poll-based wait. A half-built record is released by the same
// routine as a finished one, which is why descriptors start at -1. Listed servers chain their
// accepted sockets, and destroying either side edits that chain under the server's mutex. The
// allocator must outlive every record made from it.
const char *const vtcpErrMsg[4] = {
    "VTcp Pkg: Genric Error",
    "VTcp Pkg: Out of memory",
    "VTcp Pkg: Connection closed by remote host",
    "VTcp Pkg: Will block on this call",
};

struct VSockServer {
  VTcpAllocator *alloc;
  int fd;
  int flags;
  // Null without VTCP_LISTED; the other functions test this pointer, not the flag, to decide
  // whether accepted sockets are tracked.
  std::mutex *mutex;  // with VTCP_LISTED
  VSock *list;        // accepted sockets, newest first
};

namespace {

// Packs the failure kind into the high byte and the error number into the low one: a refused
// connect (111 on Linux, 0x6F) gives 0xCF00 | 0x6F = 0xCF6F.
VTcpStatus with_errno(VTcpStatus kind, int err) {
  return VTcpStatus(kind | (err & 0xFF));
}

// The zero fill matters: new records rely on null server, next, list and mutex pointers without
// setting them.
void *heap_alloc(VTcpAllocator *, size_t size) { return calloc(1, size); }
void heap_free(VTcpAllocator *, void *block) { free(block); }
void heap_destroy(VTcpAllocator *a) {
  free(a->name);
  free(a);
}

// Waits until FD is readable (or writable): VTCP_OK, VTCP_TIMEOUT,
// VTCP_INTR, or VTCP_SELECT with the error number. A negative timeout
// waits without limit.
VTcpStatus wait_for_event(int fd, int timeout, bool for_writing) {
  pollfd p{fd, short(for_writing ? POLLOUT : POLLIN), 0};
  int n = poll(&p, 1, timeout < 0 ? -1 : timeout);
  // Poll also returns a positive count for a hang-up or socket error, so VTCP_OK means the next
  // call on the descriptor will report something, not that it will succeed.
  if (n > 0) return VTCP_OK;
  if (n == 0) return VTCP_TIMEOUT;
  if (errno == EINTR) return VTCP_INTR;
  return with_errno(VTCP_SELECT, errno);
}

void set_options(int fd, bool reuse, bool nonblock) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Only switches non-blocking mode on; a false argument leaves the descriptor's mode as it was.
  if (nonblock) ioctl(fd, FIONBIO, &on);
}

void set_blocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// The IPv4 address of HOST: a dotted address, else a name looked up.
VTcpStatus resolve(const char *host, in_addr *addr) {
  if (!host || !*host) host = "127.0.0.1";
  if (inet_pton(AF_INET, host, addr) == 1) return VTCP_OK;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  // The look-up error codes are negative in glibc, so they are negated to fit the low byte;
  // EAI_SYSTEM means the real cause is in errno.
  if (rc != 0) return with_errno(VTCP_LOOKUP, rc == EAI_SYSTEM ? errno : -rc);
  // Stays VTCP_FAIL when the name resolves only to IPv6 addresses, since the sockets here are
  // AF_INET; otherwise the first IPv4 entry wins.
  VTcpStatus st = VTCP_FAIL;  // only Internet addresses are taken
  for (addrinfo *a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      *addr = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr;
      st = VTCP_OK;
      break;
    }
  }
  freeaddrinfo(res);
  return st;
}

VSock *new_sock(VTcpAllocator *alloc) {
  auto *s = static_cast<VSock *>(alloc->alloc(alloc, sizeof(VSock)));
  if (!s) return nullptr;
  s->alloc = alloc;
  // The zero-filled record would otherwise name descriptor 0, and destroying it after an early
  // failure would close standard input.
  s->fd = -1;
  return s;
}

// Errors that leave the connection usable, so the transfer can be tried again.
bool retry_errno(int e) { return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

}  // namespace

VTcpAllocator *VTcpAllocatorNew(const char *name) {
  auto *a = static_cast<VTcpAllocator *>(calloc(1, sizeof(VTcpAllocator)));
  if (!a) return nullptr;
  a->alloc = heap_alloc;
  a->free = heap_free;
  a->destroy = heap_destroy;
  a->name = strdup(name ? name : "");
  if (!a->name) {
    free(a);
    return nullptr;
  }
  return a;
}

void VTcpAllocatorDelete(VTcpAllocator *a) {
  if (a) a->destroy(a);
}

int VTcpStartup() { return 0; }
int VTcpCleanup() { return 0; }

VTcpStatus VSockConnect(VSock **out, VTcpAllocator *alloc, const char *host, int port, int flags,
                        int wait) {
  if (!out || !alloc) return VTCP_FAIL;
  *out = nullptr;
  if (port == 0) port = VTCP_DEFAULT_PORT;
  if (port < 0 || port > 65535) return VTCP_FAIL;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  VTcpStatus st = resolve(host, &sa.sin_addr);
  if (st != VTCP_OK) return st;
  VSock *s = new_sock(alloc);
  if (!s) return VTCP_NOMEM;
  s->flags = flags;
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) {
    // The status is built before the record is destroyed, because shutdown and close may overwrite
    // errno. The other failure paths keep this order too.
    st = with_errno(VTCP_SOCKET, errno);
    VSockDestroy(s);
    return st;
  }
  set_options(s->fd, false, false);
  // A non-blocking connect waited for, so that it ends within WAIT.
  set_blocking(s->fd, false);
  int rc;
  do rc = connect(s->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno == EINPROGRESS) {
    do st = wait_for_event(s->fd, wait, true);
    while (st == VTCP_INTR);
    // A writable socket only shows that the connect has finished, not how; SO_ERROR holds the
    // outcome. A wait that runs out becomes ETIMEDOUT, so the caller sees a VTCP_CONNECT status
    // and not VTCP_TIMEOUT.
    int err = 0;
    socklen_t len = sizeof err;
    if (st == VTCP_TIMEOUT) err = ETIMEDOUT;
    else if (st != VTCP_OK) err = VTcpErrno(st);
    else if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err) {
      // Puts the late error back into errno so that immediate and delayed failures share the exit
      // below.
      errno = err;
      rc = -1;
    } else {
      rc = 0;
    }
  }
  if (rc < 0) {
    st = with_errno(VTCP_CONNECT, errno);
    VSockDestroy(s);
    return st;
  }
  // Non-blocking mode was needed only for the timed connect; the caller gets a blocking socket
  // unless it asked otherwise.
  set_blocking(s->fd, !(flags & VTCP_NONBLOCK));
  *out = s;
  return VTCP_OK;
}

// Returns VTCP_OK only once all LEN bytes have been handed to the kernel. The timeout applies to
// each wait separately, not to the whole transfer, and after a failure the caller isn't told how
// many bytes went out.
VTcpStatus VSockSend(VSock *s, const void *buf, size_t len, int timeout) {
  if (!s || !buf || len == 0 || s->fd < 0) return VTCP_FAIL;
  VTcpStatus st;
  do st = wait_for_event(s->fd, timeout, true);
  while (st == VTCP_INTR);
  if (st != VTCP_OK) return st;
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = send(s->fd, p, len, MSG_NOSIGNAL);
    if (n >= 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking socket whose buffer is full: wait until it drains.
      st = wait_for_event(s->fd, timeout, true);
      // An interrupted wait just leads to another send attempt; a timeout or poll failure ends the
      // transfer.
      if (st == VTCP_TIMEOUT || (st != VTCP_OK && st != VTCP_INTR)) return st;
      continue;
    }
    if (retry_errno(errno)) continue;
    if (errno == EPIPE || errno == ECONNRESET) return VTCP_CLOSED;
    return with_errno(VTCP_SEND, errno);
  }
  return VTCP_OK;
}

VTcpStatus VSockRecv(VSock *s, void *buf, size_t *len, int timeout) {
  if (!s || !buf || !len || *len == 0 || s->fd < 0) return VTCP_FAIL;
  size_t room = *len;
  *len = 0;
  int avail = 0;
  // Bytes already queued are read without waiting. Unlike the send path, an interrupted wait is
  // returned to the caller, with *LEN at 0.
  if (ioctl(s->fd, FIONREAD, &avail) < 0 || avail == 0) {
    VTcpStatus st = wait_for_event(s->fd, timeout, false);
    if (st != VTCP_OK) return st;
    if (ioctl(s->fd, FIONREAD, &avail) < 0) return with_errno(VTCP_AVAIL, errno);
  }
  // Readable with nothing queued means the peer closed or an error is pending, so one byte is
  // still requested to make recv report it. With room for 4096, 100 queued bytes give a want of
  // 100, and 9000 give 4096.
  size_t want = avail < 1 ? 1 : size_t(avail);
  if (want > room) want = room;
  char *p = static_cast<char *>(buf);
  while (*len < want) {
    ssize_t n = recv(s->fd, p + *len, want - *len, 0);
    if (n > 0) {
      *len += size_t(n);
      continue;
    }
    // Data that arrived before the close is delivered first; VTCP_CLOSED then comes from the next
    // call.
    if (n == 0) return *len ? VTCP_OK : VTCP_CLOSED;
    if (retry_errno(errno)) {
      if (*len) break;  // keep what came; the caller asks again
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return VTCP_CLOSED;
    return with_errno(VTCP_RECV, errno);
  }
  return VTCP_OK;
}

// Consumes nothing. VTCP_OK can also mean that the peer has closed, which only a receive tells
// apart from data.
VTcpStatus VSockPeek(VSock *s, int timeout) {
  if (!s || s->fd < 0) return VTCP_FAIL;
  return wait_for_event(s->fd, timeout, false);
}

VTcpStatus VSockDestroy(VSock *s) {
  if (!s) return VTCP_OK;
  // Set only for sockets accepted by a listed server. The socket is unlinked before it is freed,
  // so the server's list never points at a released record.
  if (VSockServer *srv = s->server) {
    if (srv->mutex) {
      std::lock_guard<std::mutex> g(*srv->mutex);
      // Walks the links themselves rather than the nodes, so removing the head needs no special
      // case.
      for (VSock **pp = &srv->list; *pp; pp = &(*pp)->next) {
        if (*pp == s) {
          *pp = s->next;
          break;
        }
      }
    }
  }
  if (s->fd >= 0) {
    shutdown(s->fd, SHUT_RDWR);
    close(s->fd);
  }
  s->alloc->free(s->alloc, s);
  return VTCP_OK;
}

namespace {

// Descriptor FD is a listening stream socket (a program started with its
// listening socket as standard input). Any other socket there, for example
// one a process with a closed standard input opened first, is not taken.
bool is_listening_socket(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

// Also used on partly built servers: a descriptor of -1 is skipped and deleting a null mutex does
// nothing.
void free_server(VSockServer *srv) {
  if (srv->fd >= 0) {
    shutdown(srv->fd, SHUT_RDWR);
    close(srv->fd);
  }
  delete srv->mutex;
  srv->alloc->free(srv->alloc, srv);
}

}  // namespace

VTcpStatus VSockServerCreate(VSockServer **out, VTcpAllocator *alloc, void *, int port,
                             int flags) {
  if (!out || !alloc) return VTCP_FAIL;
  *out = nullptr;
  auto *srv = static_cast<VSockServer *>(alloc->alloc(alloc, sizeof(VSockServer)));
  if (!srv) return VTCP_NOMEM;
  srv->alloc = alloc;
  srv->flags = flags;
  srv->fd = -1;
  if (flags & VTCP_LISTED) {
    srv->mutex = new (std::nothrow) std::mutex;
    if (!srv->mutex) {
      free_server(srv);
      return VTCP_FAIL;
    }
  }
  // PORT is ignored in this case; VSockServerPort tells which port is really bound.
  if (is_listening_socket(0)) {
    // Started with a listening socket on standard input: serve that one.
    srv->fd = 0;
    set_options(srv->fd, true, flags & VTCP_NONBLOCK);
    *out = srv;
    return VTCP_OK;
  }
  srv->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (srv->fd < 0) {
    VTcpStatus st = with_errno(VTCP_SOCKET, errno);
    free_server(srv);
    return st;
  }
  // SO_REUSEADDR has to be set before bind, so that a restarted server can take its port while old
  // connections linger in TIME_WAIT.
  set_options(srv->fd, true, flags & VTCP_NONBLOCK);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // An out-of-range port falls back to the default instead of failing. Port 0 does too, so it
  // doesn't ask the system for a free port.
  sa.sin_port = htons(uint16_t(port < 1 || port > 65535 ? VTCP_DEFAULT_PORT : port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(srv->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    VTcpStatus st = with_errno(VTCP_BIND, errno);
    free_server(srv);
    return st;
  }
  if (listen(srv->fd, 5) < 0) {
    VTcpStatus st = with_errno(VTCP_LISTEN, errno);
    free_server(srv);
    return st;
  }
  *out = srv;
  return VTCP_OK;
}

VTcpStatus VSockServerAccept(VSockServer *srv, VSock **out, int timeout) {
  if (!srv || !out || srv->fd < 0) return VTCP_FAIL;
  *out = nullptr;
  // With this flag a negative timeout is refused at once, so such a server never waits here
  // without limit.
  if ((srv->flags & VTCP_ACCEPTWAIT) && timeout < 0) return VTCP_WOULDBLOCK;
  // A negative timeout skips the poll and leaves any waiting to accept4, which returns at once if
  // the listener is non-blocking.
  if (timeout >= 0) {
    VTcpStatus st = wait_for_event(srv->fd, timeout, false);
    if (st != VTCP_OK) return st;
  }
  VSock *s = new_sock(srv->alloc);
  if (!s) return VTCP_NOMEM;
  s->flags = srv->flags;
  s->fd = accept4(srv->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (s->fd < 0) {
    VTcpStatus st = errno == EINTR ? VTCP_INTR : with_errno(VTCP_ACCEPT, errno);
    VSockDestroy(s);
    return st;
  }
  // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so it is set
  // again here.
  set_options(s->fd, true, srv->flags & VTCP_NONBLOCK);
  if (srv->mutex) {
    std::lock_guard<std::mutex> g(*srv->mutex);
    // Without a list the server pointer stays null, and the socket's lifetime is independent of
    // the server's.
    s->server = srv;
    s->next = srv->list;
    srv->list = s;
  }
  *out = s;
  return VTCP_OK;
}

VTcpStatus VSockServerPoll(VSockServer *srv, int timeout) {
  if (!srv || srv->fd < 0) return VTCP_FAIL;
  return wait_for_event(srv->fd, timeout, false);
}

// Destroys the listed accepted sockets along with the server, so callers must not use or destroy
// those afterwards. Unlisted ones stay open and belong to their holders.
VTcpStatus VSockServerDestroy(VSockServer *srv) {
  if (!srv) return VTCP_OK;
  if (srv->mutex) {
    VSock *list;
    {
      std::lock_guard<std::mutex> g(*srv->mutex);
      list = srv->list;
      srv->list = nullptr;
    }
    while (list) {
      VSock *next = list->next;
      // Clearing the back pointer keeps VSockDestroy from taking the mutex and searching a list
      // that has already been detached.
      list->server = nullptr;
      VSockDestroy(list);
      list = next;
    }
  }
  free_server(srv);
  return VTCP_OK;
}

int VSockServerPort(VSockServer *srv) {
  if (!srv || srv->fd < 0) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(srv->fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) return -1;
  return ntohs(sa.sin_port);
}

const char *vtcpPkgErrorMsg(VTcpStatus status) {
  // Must come before the kind test: -2 is 0xFFFE, which would otherwise be read as kind 0x7F with
  // error number 254.
  if (status == VTCP_FAIL) return vtcpErrMsg[0];
  if (status == VTCP_OK || status == VTCP_TIMEOUT || status == VTCP_INTR) return nullptr;
  if (status & int16_t(0x8000)) {
    // Dropping the top bit maps the three kinds without an error number onto the table:
    // VTCP_CLOSED, 0xC200, gives 0x42 and so entry 2.
    int kind = (status >> 8) & 0x7F;
    if (kind >= 0x41 && kind <= 0x43) return vtcpErrMsg[kind - 0x40];
  }
  // One buffer per thread, so a returned text may be overwritten by that thread's next call. The
  // GNU strerror_r may return a fixed string instead, hence the use of its result and not of the
  // buffer.
  thread_local char text[128];
  const char *m = strerror_r(VTcpErrno(status), text, sizeof text);
  return m;
}

const char *VSockErrorMsg(VSock *, VTcpStatus status) { return vtcpPkgErrorMsg(status); }
const char *VSockServerErrorMsg(VSockServer *, VTcpStatus status) {
  return vtcpPkgErrorMsg(status);
}
