// Drivers in a shared library, for the gateway tests.
//
// GwTestEntry hands out a driver of kind "Vgw" with a stream only, whose
// every document reads as one text token "from the library".
//
// CMapTestEntry hands out a character map of kind "CMap" with more than
// one byte per character, by callbacks only (no tables): the gateway's
// text is UTF-8, the engine's code page 850. Import decodes; a character
// the map has no engine byte for becomes the reference "&#xHEX;" (nine
// bytes for one four-byte character, so imported text may be longer than
// the gateway's). Export encodes the letters of kLetters in two bytes and
// every other byte above 127 as '?'. Malformed UTF-8 imports as one '?'
// per byte. Each callback writes at most size - 1 bytes and a NUL, never
// part of a character, and returns the size the whole result needs.
// ImportTail counts the bytes of a character that a text begins at its
// end and does not complete (a lead byte and fewer continuation bytes
// than it announces). CMapNoTailEntry hands out the same map without
// ImportTail.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/api/zelvgw.h"

namespace {

const char kText[] = "from the library";
_ZelToken g_token = {VGW_TOKEN_TEXT, {intptr_t(sizeof kText - 1), intptr_t(kText), 0, 0}};
_VgwStreamReadOut g_out = {{sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION},
                           sizeof(_ZelToken),
                           1,
                           &g_token};
_VgwStreamReadOut g_end = {
    {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, sizeof(_ZelToken), 0, nullptr};

// The handle counts the reads made.
int StreamNew(intptr_t, intptr_t, intptr_t stream, intptr_t) {
  reinterpret_cast<VgwStream*>(stream)->handle = new int(0);
  return 0;
}
int StreamRead(intptr_t, intptr_t handle, intptr_t out) {
  int* reads = reinterpret_cast<int*>(handle);
  *reinterpret_cast<_VgwStreamReadOut**>(out) = (*reads)++ ? &g_end : &g_out;
  return 0;
}
int StreamFree(intptr_t, intptr_t handle) {
  delete reinterpret_cast<int*>(handle);
  return 0;
}

const DriverAttr kAttrs[] = {{"Vgw", nullptr},
                             {"StreamNew", reinterpret_cast<void*>(StreamNew)},
                             {"StreamRead", reinterpret_cast<void*>(StreamRead)},
                             {"StreamFree", reinterpret_cast<void*>(StreamFree)},
                             {nullptr, nullptr}};

// --- The UTF-8 character map ------------------------------------------------

struct Letter {
  unsigned char engine;  // code page 850
  uint32_t code;         // Unicode
};
const Letter kLetters[] = {{0x81, 0xFC}, {0x82, 0xE9}, {0x84, 0xE4}, {0x85, 0xE0},
                           {0x87, 0xE7}, {0x8A, 0xE8}, {0x94, 0xF6}, {0xE1, 0xDF}};

// The length a UTF-8 lead byte announces; 0 for a continuation or
// malformed byte.
int LeadLength(unsigned char b) {
  return b < 0x80             ? 1
         : (b & 0xE0) == 0xC0 ? 2
         : (b & 0xF0) == 0xE0 ? 3
         : (b & 0xF8) == 0xF0 ? 4
                              : 0;
}

// The UTF-8 character at s (its length in *len), or -1 when malformed.
long Decode(const unsigned char* s, int* len) {
  int n = LeadLength(s[0]);
  *len = 1;
  if (n == 0) return -1;
  long c = n == 1 ? s[0] : s[0] & (0x7F >> n);
  for (int i = 1; i < n; i++) {
    if ((s[i] & 0xC0) != 0x80) return -1;
    c = c << 6 | (s[i] & 0x3F);
  }
  *len = n;
  return c;
}

std::string ImportOne(long c) {
  if (c < 0) return "?";
  if (c < 0x80) return std::string(1, char(c));
  for (const Letter& l : kLetters)
    if (l.code == uint32_t(c)) return std::string(1, char(l.engine));
  char ref[24];
  snprintf(ref, sizeof ref, "&#x%lX;", c);
  return ref;
}

std::string ExportOne(unsigned char b) {
  if (b < 0x80) return std::string(1, char(b));
  for (const Letter& l : kLetters)
    if (l.engine == b) return {char(0xC0 | l.code >> 6), char(0x80 | (l.code & 0x3F))};
  return "?";
}

// Converts src into dest (size bytes): the size the whole result needs.
long Convert(bool import, char* dest, const char* src, long size) {
  auto* s = reinterpret_cast<const unsigned char*>(src);
  long need = 1, put = 0;
  bool full = size < 1;
  while (*s) {
    int len = 1;
    std::string piece = import ? ImportOne(Decode(s, &len)) : ExportOne(*s);
    s += len;
    need += long(piece.size());
    if (!full && put + long(piece.size()) <= size - 1) {
      std::memcpy(dest + put, piece.data(), piece.size());
      put += long(piece.size());
    } else {
      full = true;
    }
  }
  if (size > 0) dest[put] = 0;
  return need;
}

int Import(intptr_t, intptr_t dest, intptr_t src, int size) {
  return int(
      Convert(true, reinterpret_cast<char*>(dest), reinterpret_cast<const char*>(src), size));
}
int Export(intptr_t, intptr_t dest, intptr_t src, int size) {
  return int(
      Convert(false, reinterpret_cast<char*>(dest), reinterpret_cast<const char*>(src), size));
}
int ImportHuge(intptr_t, intptr_t dest, intptr_t src, intptr_t size) {
  return int(
      Convert(true, reinterpret_cast<char*>(dest), reinterpret_cast<const char*>(src), long(size)));
}
int ExportHuge(intptr_t, intptr_t dest, intptr_t src, intptr_t size) {
  return int(Convert(false, reinterpret_cast<char*>(dest), reinterpret_cast<const char*>(src),
                     long(size)));
}

int ImportTail(intptr_t, intptr_t text, intptr_t length) {
  auto* s = reinterpret_cast<const unsigned char*>(text);
  for (int back = 1; back <= 3 && back <= length; back++) {
    unsigned char b = s[length - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return LeadLength(b) > back ? back : 0;
  }
  return 0;
}

const DriverAttr kMapAttrs[] = {{"CMap", nullptr},
                                {"Import", reinterpret_cast<void*>(Import)},
                                {"Export", reinterpret_cast<void*>(Export)},
                                {"ImportHuge", reinterpret_cast<void*>(ImportHuge)},
                                {"ExportHuge", reinterpret_cast<void*>(ExportHuge)},
                                {"ImportTail", reinterpret_cast<void*>(ImportTail)},
                                {nullptr, nullptr}};

}  // namespace

extern "C" int CMapTestEntry(const DriverAttr** out) {
  *out = kMapAttrs;
  return 0;
}

// The same map without ImportTail, as a map written before the method.
extern "C" int CMapNoTailEntry(const DriverAttr** out) {
  static const DriverAttr attrs[] = {{"CMap", nullptr},
                                     {"Import", reinterpret_cast<void*>(Import)},
                                     {"Export", reinterpret_cast<void*>(Export)},
                                     {"ImportHuge", reinterpret_cast<void*>(ImportHuge)},
                                     {"ExportHuge", reinterpret_cast<void*>(ExportHuge)},
                                     {nullptr, nullptr}};
  *out = attrs;
  return 0;
}

extern "C" int GwTestEntry(const DriverAttr** out) {
  *out = kAttrs;
  return 0;
}
