// Filters: document streams (kind 3) that read another stream and deliver
// converted text or tokens, named by a filter spec whose first word
// chooses the filter ("zone html", "nop", "auto", or an outside driver of
// kind "IOFILTER") and whose further words are its options.
//
// Each kernel record keeps a cache of 8 filters reused across documents:
// DSTR_FLT_create hands out a cached filter whose spec matches (first word
// and options without regard to case, file names exactly) and which is not
// in use, else builds one and caches it in a free slot (the ninth lives
// uncached and is freed on destroy). DSTR_FLT_destroy returns a cached
// filter to the cache. The cache keeps the spec as requested.
//
// Filter private state: FLT_HW_create_aux allocates a zeroed block of the
// filter's size (FLT_priv) freed by the filter's private destroy.
#ifndef ZEL_ENGINE_INDEX_FLT_H
#define ZEL_ENGINE_INDEX_FLT_H

#include "engine/index/dstr.h"

enum : int { FLT_CACHE_SLOTS = 8, FLT_WANTS_FNAME = 1 };

typedef void (*FltPrivDestroyFn)(_GsvRec* gsv, Dstr* flt);

// A filter stream for `spec` (from the cache or new), initialised once;
// the caller sets its input. 0 / -2 (-32120 for an unknown filter).
int DSTR_FLT_create(_GsvRec* gsv, Dstr** out, const char* spec);
int DSTR_FLT_destroy(_GsvRec* gsv, Dstr* s);
// The filter's flags (FLT_WANTS_FNAME); 0 for other kinds.
int DSTR_FLT_flags(_GsvRec* gsv, Dstr* s);
// Frees every cached filter (kernel record teardown).
void DSTR_FLT_destroy_all(_GsvRec* gsv);
// Lists the built-in filters (message -32080, then one line).
void FLT_HW_print(_GsvRec* gsv);

// The head of every filter stream: what a filter reads at each getc.
struct DstrFltHead : Dstr {
  void* priv = nullptr;  // the filter's private block
};

// For filter constructors: the common constructor (init, getc, a private
// block of `size` bytes); the private block (inline: a filter reads it at
// every getc); the spec (normalised); setting the private destroy and the
// flags.
int FLT_HW_create_aux(_GsvRec* gsv, Dstr* s, DstrInitFn init, DstrGetcFn getc, int size);
inline void* FLT_priv(Dstr* s) {
  return s && s->kind == DSTR_FLT ? static_cast<DstrFltHead*>(s)->priv : nullptr;
}
const char* FLT_spec(Dstr* s);
void FLT_set_priv_destroy(Dstr* s, FltPrivDestroyFn fn);
void FLT_set_flags(Dstr* s, int flags);
// The directory holding the outside converter "msauto02". 0 / -2.
int FLT_auto_filters_dir(_GsvRec* gsv, char* out, int size);

// The filter package: the cache per kernel record.
void FLT_register_package();

#endif  // ZEL_ENGINE_INDEX_FLT_H
