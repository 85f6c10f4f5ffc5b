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

// Whether carda (or link) h of store s has a non-empty text attr.
bool crd_text_present(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int attr);

// The name or value index of a store (the database driver's and the edit
// layer's alike): carda numbers ordered case-blind by the text `attr`
// (CRDA_NAME or CRDA_VALUE) read through the store that holds the index.
struct CrdTextIndex {
  std::vector<uint32_t> nums;
  int attr = CRDA_NAME;

  // key against the text of carda num; a carda without the text is
  // reported (-30673) and sorts before every key.
  int compare(_GsvRec* gsv, CrdStore* s, const char* key, uint32_t num) const;
  // The first position whose text is not below key.
  long lower(_GsvRec* gsv, CrdStore* s, const char* key) const;
  // Moves num to the place of its new text (null: only removes it, when
  // oldPresent); the first position that changed, nums.size() for none.
  size_t update(_GsvRec* gsv, CrdStore* s, uint32_t num, bool oldPresent, const char* newText);
  // The store's name map over this index. Modes: 0 name -> number, 2 name
  // -> number with the store's prefix, 1 number -> index position, 3
  // position -> number with the prefix; 0 when there is none. Modes 0 and
  // 2 refuse an empty name (-30679).
  CrdTopHandle namemap(_GsvRec* gsv, CrdStore* s, int mode, const char* name,
                       uint32_t number) const;
};

#endif
