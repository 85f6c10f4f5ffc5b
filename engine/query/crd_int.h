// Inside the carda package: the context record kept in the kernel
// record's state slot "carda", and the helpers the carda files share.
#ifndef ZEL_ENGINE_QUERY_CRD_INT_H
#define ZEL_ENGINE_QUERY_CRD_INT_H

#include <algorithm>
#include <string>
#include <vector>

#include "engine/query/crd.h"

struct CrdCtx {
  CrdStore* reg[CRD_SLOTS] = {};  // translator registry, slots 2..62
  int next[CRD_SLOTS] = {};       // free-slot chain
  int freeHead = 0;
  char* attrNames[CRDA_COUNT] = {};
  char* fieldNames[3] = {};  // FIELD_translate
  char hname[2][48] = {};
  int hbuf = 0;
  int quiet = 0;  // messages off while a name is read
  CrdStore* sysset = nullptr;
  CrdStore* usrset = nullptr;
  CrdStore* usredit = nullptr;
  CrdStore* sysedit = nullptr;
  CrdStore* current = nullptr;
  long sysMaj = 0, sysMin = 0, usrMaj = 0, usrMin = 0;
  long modstamp = 0;             // counts the changes of the session's cardas
  CrdTmp* data1 = nullptr;       // the session scratch table (CRD_data1_*)
  PqParserCfg* bplus = nullptr;  // CRDbplus_create's settings, read once
  std::string syspath, usrpath;
};

CrdCtx* crd_ctx(_GsvRec* gsv);
// Frees the ring texts of the store (of one handle, or all for 0).
void crd_ring_clear(_GsvRec* gsv, CrdStore* s, CrdTopHandle h = 0);
// Reports code with the carda's name or handle text (unless quiet).
int crd_error(_GsvRec* gsv, CrdTopHandle h, int code);
int crd_flagit_depth(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int event, const char* name,
                     int depth);
// A carda needs an instance id: not flagged "not indexed", and flagged
// "indexed" or of an operator that does not combine evidence.
bool crd_needs_iid(_GsvRec* gsv, CrdStore* s, CrdTopHandle h);
// The built-in attribute names (the set files' field names).
const char* crd_attr_builtin(int attr);
// A copy of text (len bytes) on the default heap, for read_text results.
char* crd_text_copy(_GsvRec* gsv, const char* text, int len);
void crd_text_free(_GsvRec* gsv, char* text);

// The name map of a store over its name index `ix` (carda numbers in name
// order). Modes: 0 name -> number, 2 name -> number with the store's
// prefix `cprefix`, 1 number -> index position, 3 position -> number with
// the prefix; 0 when there is none. `lower(name)` is the first position not
// below the name, `cmp(name, num)` compares a name with a carda's.
// crd_namemap_named first refuses an empty name for modes 0 and 2.
bool crd_namemap_named(_GsvRec* gsv, int mode, const char* name);
template <class Lower, class Cmp>
CrdTopHandle crd_namemap(const std::vector<uint32_t>& ix, int mode, const char* name,
                         uint32_t number, uint32_t cprefix, Lower lower, Cmp cmp) {
  if (mode == 0 || mode == 2) {
    long pos = lower(name);
    if (pos >= (long)ix.size() || cmp(name, ix[(size_t)pos]) != 0) return 0;
    return mode == 2 ? cprefix | ix[(size_t)pos] : ix[(size_t)pos];
  }
  if (mode == 1) {
    auto it = std::find(ix.begin(), ix.end(), number & CRD_NUMBER_MASK);
    return it == ix.end() ? 0 : (CrdTopHandle)(it - ix.begin());
  }
  if (mode == 3) return number < ix.size() ? cprefix | ix[number] : 0;
  return 0;
}

#endif
