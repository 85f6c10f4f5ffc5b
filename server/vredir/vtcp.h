// TCP sockets for the plug-in: a client (connect, send, receive, peek) and
// a server (create, accept, poll) over BSD sockets, with waits in
// milliseconds and 16-bit status codes.
//
// Status codes: VTCP_OK, VTCP_TIMEOUT (the wait ran out), VTCP_INTR (the
// wait was interrupted), VTCP_FAIL (a bad argument or a generic failure),
// and the failure kinds 0xC100..0xCF00. The kinds from VTCP_LOOKUP on carry
// the error number of the failing call in their low byte. As 16-bit values
// they are negative, so they are int16_t constants and compare as such.
//
// Waits use poll, so a descriptor above 1023 waits as well as any other.
// Sends never raise SIGPIPE (MSG_NOSIGNAL): the layer installs no signal
// handler in the process that hosts it. Host names are looked up with
// getaddrinfo (IPv4). A connect is made non-blocking and waited for, so it
// ends within its wait.
//
// Records are owned by one thread, except a server's list of accepted
// sockets, which the server's mutex guards when VTCP_LISTED is set.
#ifndef ZEL_SERVER_VREDIR_VTCP_H
#define ZEL_SERVER_VREDIR_VTCP_H

#include <cstddef>
#include <cstdint>

typedef int16_t VTcpStatus;

constexpr VTcpStatus VTCP_OK = 0;
constexpr VTcpStatus VTCP_TIMEOUT = 1;
constexpr VTcpStatus VTCP_INTR = 2;
constexpr VTcpStatus VTCP_FAIL = -2;
constexpr VTcpStatus VTCP_NOMEM = int16_t(0xC100);
constexpr VTcpStatus VTCP_CLOSED = int16_t(0xC200);
constexpr VTcpStatus VTCP_WOULDBLOCK = int16_t(0xC300);
constexpr VTcpStatus VTCP_LOOKUP = int16_t(0xC600);
constexpr VTcpStatus VTCP_SEND = int16_t(0xC700);
constexpr VTcpStatus VTCP_RECV = int16_t(0xC800);
constexpr VTcpStatus VTCP_AVAIL = int16_t(0xC900);
constexpr VTcpStatus VTCP_SOCKET = int16_t(0xCA00);
constexpr VTcpStatus VTCP_BIND = int16_t(0xCB00);
constexpr VTcpStatus VTCP_LISTEN = int16_t(0xCC00);
constexpr VTcpStatus VTCP_ACCEPT = int16_t(0xCD00);
constexpr VTcpStatus VTCP_SELECT = int16_t(0xCE00);
constexpr VTcpStatus VTCP_CONNECT = int16_t(0xCF00);

// The failure kind of a status (its high byte), and its error number.
inline VTcpStatus VTcpKind(VTcpStatus s) { return VTcpStatus(s & int16_t(0xFF00)); }
inline int VTcpErrno(VTcpStatus s) { return s & 0xFF; }

// Socket and server flags.
constexpr int VTCP_NONBLOCK = 1;    // descriptors are non-blocking
constexpr int VTCP_LISTED = 2;      // the server lists its accepted sockets
constexpr int VTCP_ACCEPTWAIT = 4;  // the server accepts only with a wait

constexpr int VTCP_DEFAULT_PORT = 5001;
constexpr int VTCP_CONNECT_WAIT = 10000;  // ms a connect may take by default

// The allocator that socket records come from (zero-filled blocks).
struct VTcpAllocator {
  void *(*alloc)(VTcpAllocator *self, size_t size);
  void (*free)(VTcpAllocator *self, void *block);
  void (*destroy)(VTcpAllocator *self);
  char *name;
};
// An allocator over the process heap with a copy of NAME; null when out of
// memory. Delete it with VTcpAllocatorDelete.
VTcpAllocator *VTcpAllocatorNew(const char *name);
void VTcpAllocatorDelete(VTcpAllocator *a);

struct VSockServer;
struct VSock {
  VTcpAllocator *alloc;
  VSockServer *server;  // the server that accepted it, or null
  VSock *next;          // the next socket of that server
  int fd;
  int flags;
};

int VTcpStartup();
int VTcpCleanup();

// Connects to HOST (a dotted address or a name; null or "" is 127.0.0.1)
// and PORT (0 is VTCP_DEFAULT_PORT). The connect ends within WAIT ms.
VTcpStatus VSockConnect(VSock **out, VTcpAllocator *alloc, const char *host, int port,
                        int flags, int wait = VTCP_CONNECT_WAIT);
VTcpStatus VSockSend(VSock *s, const void *buf, size_t len, int timeout);
// Reads what is there (at least one byte, at most *LEN); *LEN becomes the
// count read. The peer closing gives VTCP_CLOSED.
VTcpStatus VSockRecv(VSock *s, void *buf, size_t *len, int timeout);
VTcpStatus VSockPeek(VSock *s, int timeout);
VTcpStatus VSockDestroy(VSock *s);

VTcpStatus VSockServerCreate(VSockServer **out, VTcpAllocator *alloc, void *reserved, int port,
                             int flags);
VTcpStatus VSockServerAccept(VSockServer *srv, VSock **out, int timeout);
VTcpStatus VSockServerPoll(VSockServer *srv, int timeout);
VTcpStatus VSockServerDestroy(VSockServer *srv);
// The port a server listens on (its bound port), or -1.
int VSockServerPort(VSockServer *srv);

// The text of a status: null for VTCP_OK, VTCP_TIMEOUT and VTCP_INTR.
const char *vtcpPkgErrorMsg(VTcpStatus status);
const char *VSockErrorMsg(VSock *s, VTcpStatus status);
const char *VSockServerErrorMsg(VSockServer *srv, VTcpStatus status);

extern const char *const vtcpErrMsg[4];

#endif
