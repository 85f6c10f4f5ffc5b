// Document streams over a gateway entry, for readers that want a file:
// the field's gateway stream is copied into a temporary file and the
// stream (kind 12) delivers that file's name. Also the gateway calls the
// document streams reach through DSTR_set_vgw_ops.
//
// Copying: text tokens (258) go to the file; embedded objects (340) are
// copied onto the caller's token queue when one is given (name, then the
// data of the given length, or a NUL-ended text when the length is 0);
// every other token is skipped. The gateway stream and the file are
// closed on every path; on failure the temporary file is deleted.
//
// The name stream cannot be restarted (init fails with -2); destroying it
// deletes the temporary file.
#include <cstring>
#include <new>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelvgw.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/structs/arr.h"
#include "engine/index/dlst.h"
#include "engine/index/dstr.h"

namespace {

struct DstrFNameVgw final : Dstr {
  std::string tmp;  // the temporary file (deleted on destroy)
};

int FNameInit(_GsvRec*, Dstr*, const DstrDocRef*) { return MSG_FAIL; }

int FNameGetc(_GsvRec* gsv, Dstr* s) {
  int c = DSTR_getc(gsv, s->input);
  return c < 0 ? DSTR_EOF : c;
}

int FNameDestroy(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFNameVgw*>(s);
  int rc = DSTR_destroy_input(gsv, f);
  if (!f->tmp.empty()) IO_delete(gsv, f->tmp.c_str(), 0);
  delete f;
  return rc;
}

char* Copy(_GsvRec* gsv, Heap* heap, const char* text, size_t n) {
  auto* p = static_cast<char*>(HEAP_alloc_huge(gsv, heap, n + 1, HEAP_NOCOLOUR));
  if (p) {
    if (n) memcpy(p, text, n);
    p[n] = 0;
  }
  return p;
}

// Releases a queued embedded object that carries a value word: its name
// and the record (the word is no text of the heap's).
void FreeValueWord(_GsvRec* gsv, void* heapArg, int, void* data) {
  if (!data) return;
  Heap* heap = heapArg ? static_cast<Heap*>(heapArg) : gsv->heap0;
  auto* w = static_cast<intptr_t*>(data);
  if (w[0]) HEAP_free_huge(gsv, heap, reinterpret_cast<void*>(w[0]));
  HEAP_free_huge(gsv, heap, data);
}

// Puts a copy of an embedded object (340) on the queue: its name, and its
// data of the given length, or its NUL-ended text when the length is 0,
// or else (a negative length) the single value word it carries, as it is.
// An object without text stays without. 0 / -2.
int QueueEmbedded(_GsvRec* gsv, TokQueue* q, const DstrField* in) {
  Heap* heap = q->heap ? q->heap : gsv->heap0;
  auto* w = static_cast<intptr_t*>(HEAP_alloc_huge(gsv, heap, sizeof(intptr_t) * 4, HEAP_NOCOLOUR));
  if (!w) return MSG_FAIL;
  const char* name = in->name ? in->name : "";
  char* copy = Copy(gsv, heap, name, strlen(name));
  bool word = in->len < 0;
  w[0] = intptr_t(copy);
  w[1] = in->reserved;
  w[2] = in->len;
  w[3] = 0;
  if (word)
    w[3] = intptr_t(in->text);
  else if (in->len > 0 && in->text)
    w[3] = intptr_t(Copy(gsv, heap, in->text, size_t(in->len)));
  else if (in->text)
    w[3] = intptr_t(Copy(gsv, heap, in->text, strlen(in->text)));
  TokReleaseFn release = word ? FreeValueWord : TokQueueFreeTokData;
  if (!copy || (!word && in->text && !w[3]) ||
      TokQueuePut(q, DSTR_TOK_FIELD, w, release, heap) < 0) {
    release(gsv, heap, DSTR_TOK_FIELD, w);
    return MSG_FAIL;
  }
  return 0;
}

// dstrStreamToFile: the stream's text into the open file. 0 / -2.
int StreamToFile(_GsvRec* gsv, Dstr* in, uint32_t file, TokQueue* q) {
  for (;;) {
    int c = DSTR_getc(gsv, in);
    if (c == DSTR_EOF) return 0;
    if (c < 0) return MSG_FAIL;
    if (c == DSTR_TOK_CHUNK) {
      auto* chunk = static_cast<const DstrChunk*>(in->value);
      if (!chunk->text) continue;  // no bytes to copy
      long n = chunk->len ? long(chunk->len) : long(strlen(chunk->text));
      if (n > 0 && IO_write(gsv, file, chunk->text, n) != n) return MSG_FAIL;
    } else if (c == DSTR_TOK_FIELD && q) {
      if (QueueEmbedded(gsv, q, static_cast<const DstrField*>(in->value)) < 0) return MSG_FAIL;
    } else if (c < 256) {
      char b = char(c);
      if (IO_write(gsv, file, &b, 1) != 1) return MSG_FAIL;
    }
  }
}

// Opens the gateway stream of one field of one document-list entry. Only
// a gateway field (its stream name is the gateway signature) gives a
// document stream; a stored field's stream is of another kind.
int OpenEntryStream(_GsvRec* gsv, Dlst* list, long entry, const char* field, Dstr** out) {
  void* stream = nullptr;
  char name[sizeof kZelFNameVgwStream] = "";
  *out = nullptr;
  if (!list || DlstEntDspFname(gsv, list, int32_t(entry), field, name, sizeof name) < 0 ||
      strcmp(name, kZelFNameVgwStream) != 0)
    return MSG_FAIL;
  if (DlstEntStream(gsv, list, int32_t(entry), field, &stream, 0) < 0 || !stream)
    return MSG_FAIL;
  *out = static_cast<Dstr*>(stream);
  return 0;
}

// --- The gateway calls of the document streams --------------------------------

int OpsStreamNew(_GsvRec* gsv, void* gateway, void** out, void* args) {
  VgwStream* st = nullptr;
  int rc =
      VgwStreamNew(gsv, static_cast<VgwTable*>(gateway), &st, static_cast<_VgwStreamNewArg*>(args));
  *out = st;
  return rc;
}
int OpsStreamRead(_GsvRec* gsv, void* stream, _VgwStreamReadOut** out) {
  return VgwStreamRead(gsv, static_cast<VgwStream*>(stream), out);
}
int OpsStreamFree(_GsvRec* gsv, void* stream) {
  return VgwStreamFree(gsv, static_cast<VgwStream*>(stream));
}
int OpsFNameCreate(_GsvRec* gsv, Dstr** out, void* list, long entry, const char* field,
                   TokQueue* queue) {
  return DstrFNameVgwCreateAux(gsv, out, static_cast<Dlst*>(list), entry, field, queue);
}
const DstrVgwOps kOps = {OpsStreamNew, OpsStreamRead, OpsStreamFree, OpsFNameCreate};

}  // namespace

void VgwRegister() { DSTR_set_vgw_ops(&kOps); }

int dstrFNameFromStream(_GsvRec* gsv, Dstr** out, Dstr* in, TokQueue* queue) {
  *out = nullptr;
  auto* f = new (std::nothrow) DstrFNameVgw;
  const char* name = nullptr;
  uint32_t file = f ? IO_gentmp_create(gsv, nullptr, &name) : 0;
  if (file) f->tmp = name;
  int rc = file ? StreamToFile(gsv, in, file, queue) : MSG_FAIL;
  if (file && IO_close(gsv, file) < 0) rc = MSG_FAIL;
  DSTR_destroy(gsv, in);
  Dstr* text = nullptr;
  if (rc == 0) rc = DSTR_BUF_create(gsv, &text, f->tmp.c_str(), DSTR_BUF_COPY);
  if (rc < 0) {
    if (f && file) IO_delete(gsv, f->tmp.c_str(), 0);
    delete f;
    return MSG_FAIL;
  }
  f->kind = DSTR_FNAMEVGW;
  f->init = FNameInit;
  f->destroy = FNameDestroy;
  f->getc = FNameGetc;
  f->input = text;
  *out = f;
  return 0;
}

int DstrFNameVgwCreateAux(_GsvRec* gsv, Dstr** out, Dlst* list, long entry, const char* field,
                          void* token_queue) {
  *out = nullptr;
  Dstr* in = nullptr;
  if (OpenEntryStream(gsv, list, entry, field, &in) < 0) return MSG_FAIL;
  return dstrFNameFromStream(gsv, out, in, static_cast<TokQueue*>(token_queue));
}

int DstrFNameVgwCreate(_GsvRec* gsv, Dstr** out, Dlst* list, long entry, const char* field) {
  return DstrFNameVgwCreateAux(gsv, out, list, entry, field, nullptr);
}
