// Fuzz harness of gateway entry streams. The input is a gateway's token
// stream: records of a 16-bit kind (little-endian), a length byte and that
// many bytes of text, at most 64 tokens in batches of up to 3 (a text of
// no bytes is given as none; an embedded object of an even length with
// bit 1 set carries a value word in place of its text). An
// application gateway hands them out; the document stream over it is read
// to its end, then copied into a temporary file by the file-name stream
// with a token queue, whose name and queue are read back and freed. The
// same is done once more through a character map of callbacks whose
// ImportTail reads the text as UTF-8, except that a text ending in 0xFE
// or 0xFF gets an answer out of range (too long for a character, longer
// than the text), so cut characters are held back across chunks and bad
// answers are met too.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/zelvgw.h"
#include "engine/base/structs/arr.h"
#include "engine/index/chr.h"
#include "engine/index/dstr.h"
#include "fuzz/fuzz_util.h"

namespace {

std::vector<_ZelToken> g_tokens;
std::vector<std::string> g_texts;

struct Reader {
  size_t next = 0;
  _VgwStreamReadOut out{};
};

int FzStreamNew(intptr_t, intptr_t, intptr_t st, intptr_t) {
  reinterpret_cast<VgwStream*>(st)->handle = new Reader;
  return 0;
}
int FzStreamRead(intptr_t, intptr_t h, intptr_t out) {
  auto* r = reinterpret_cast<Reader*>(h);
  ZelRecInit(&r->out);
  size_t n = std::min<size_t>(3, g_tokens.size() - r->next);
  r->out.count = uint32_t(n);
  r->out.tokens = n ? &g_tokens[r->next] : nullptr;
  r->next += n;
  *reinterpret_cast<_VgwStreamReadOut**>(out) = &r->out;
  return 0;
}
int FzStreamFree(intptr_t, intptr_t h) {
  delete reinterpret_cast<Reader*>(h);
  return 0;
}

// --- The character map: bytes above 127 import as '#' ----------------------

int MapImport(intptr_t, intptr_t dest, intptr_t src, int size) {
  const char* s = reinterpret_cast<const char*>(src);
  auto* d = reinterpret_cast<char*>(dest);
  int n = int(std::strlen(s));
  for (int i = 0; i < n && i < size - 1; i++) d[i] = s[i] & 0x80 ? '#' : s[i];
  if (size > 0) d[n < size - 1 ? n : size - 1] = 0;
  return n + 1;
}
int MapImportHuge(intptr_t app, intptr_t dest, intptr_t src, intptr_t size) {
  return MapImport(app, dest, src, int(std::min<intptr_t>(size, 1 << 30)));
}
int MapImportTail(intptr_t, intptr_t text, intptr_t length) {
  auto* s = reinterpret_cast<const unsigned char*>(text);
  if (s[length - 1] >= 0xFE) return s[length - 1] == 0xFE ? VGW_HELD_MAX + 1 : int(length) + 1;
  for (int back = 1; back <= 3 && back <= length; back++) {
    unsigned char b = s[length - back];
    if ((b & 0xC0) == 0x80) continue;
    int want = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    return want > back ? back : 0;
  }
  return 0;
}
const DriverAttr kMapAttrs[] = {{"CMap", nullptr},
                                {"Import", reinterpret_cast<void*>(MapImport)},
                                {"ImportHuge", reinterpret_cast<void*>(MapImportHuge)},
                                {"ImportTail", reinterpret_cast<void*>(MapImportTail)},
                                {nullptr, nullptr}};
const DriverRegistryEntry kMap = {"FuzzUtf8", kMapAttrs};

// Reads the gateway's stream through both kinds of document stream.
void ReadAll(_GsvRec* gsv, VgwTable* t) {
  _VgwStreamNewArg sa{};
  sa.key = "k";
  sa.field = "DOC";
  Dstr* d = nullptr;
  if (DstrVgwCreate(gsv, &d, t, &sa) == 0) {
    for (int n = 0; n < 100000 && DSTR_getc(gsv, d) >= 0; n++) {
    }
    DSTR_destroy(gsv, d);
  }
  TokQueue* q = nullptr;
  if (DstrVgwCreate(gsv, &d, t, &sa) == 0 && TokQueueCreate(gsv, &q, gsv->heap0) == 0) {
    Dstr* name = nullptr;
    if (dstrFNameFromStream(gsv, &name, d, q) == 0) {
      while (DSTR_getc(gsv, name) >= 0) {
      }
      DSTR_destroy(gsv, name);
    }
    int kind;
    void* value;
    while (TokQueueGet(q, &kind, &value) == 0) {
    }
    TokQueueDestroy(q);
  } else if (d) {
    DSTR_destroy(gsv, d);
  }
}

void Decode(const uint8_t* data, size_t size) {
  g_tokens.clear();
  g_texts.clear();
  g_texts.reserve(64);
  size_t i = 0;
  while (i + 3 <= size && g_tokens.size() < 64) {
    uint16_t kind = uint16_t(data[i] | data[i + 1] << 8);
    size_t len = std::min<size_t>(data[i + 2], size - i - 3);
    g_texts.emplace_back(reinterpret_cast<const char*>(data + i + 3), len);
    i += 3 + len;
    const char* text = g_texts.back().c_str();
    _ZelToken t{};
    t.kind = kind;
    if (kind == 340) {
      t.w[0] = intptr_t("name");
      if (len & 1) {
        t.w[2] = intptr_t(len);
        t.w[3] = intptr_t(text);
      } else if (len & 2) {  // a single value word, no text
        t.w[2] = -1;
        t.w[3] = intptr_t(len);
      } else {  // NUL-terminated, or no data at all
        t.w[3] = len ? intptr_t(text) : 0;
      }
    } else if (kind == 258 || kind == 313) {
      t.w[0] = intptr_t(len & 1 ? len : 0);  // 0: NUL-terminated
      t.w[1] = len ? intptr_t(text) : 0;     // no bytes at all
    } else if (kind == 308 || kind == 341) {
      t.w[0] = intptr_t(text);
    } else {
      t.w[0] = intptr_t(text);
    }
    g_tokens.push_back(t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size);
  zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = gsv;
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  ZelCollectionRec coll{};
  coll.h.type = ZEL_H_COLLECTION;
  coll.session = &session;
  _ZelSessionDefineGatewayArg a{};
  ZelRecInit(&a);
  a.name = "FuzzGw";
  a.stream_new = reinterpret_cast<ZelAnyFn>(FzStreamNew);
  a.stream_read = reinterpret_cast<ZelAnyFn>(FzStreamRead);
  a.stream_free = reinterpret_cast<ZelAnyFn>(FzStreamFree);
  a.make_default = ZEL_YES;
  VgwSession* s = nullptr;
  VgwTable* t = nullptr;
  if (IZelSessionDefineGateway(gsv, &session, &a) == 0 &&
      VgwSessionNew(&session, &s, nullptr, nullptr, &coll, 1) == 0 &&
      VgwTableNew(gsv, s, &t, "DOCUMENTS") == 0) {
    ReadAll(gsv, t);
    VduCharMap* map = nullptr;
    if (DriverRegister(gsv, &kMap) >= 0 && VduCharMapBind(gsv, kMap.name, &map) == 0) {
      s->charmap = map;  // the session unbinds it when it is freed
      ReadAll(gsv, t);
    }
  }
  VgwTableFree(gsv, t);
  VgwSessionFree(gsv, s);
  vgwFree(&engine);
  return 0;
}
