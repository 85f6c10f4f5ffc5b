// Services the engine object and sessions call that later parts of the
// engine provide. Each has a stand-in in a file of its own in engine/api
// (stub_*.cpp, loadstubs.cpp) that reports "not available" or does the
// least that lets an engine start; the file goes when the real service
// lands, and this declaration moves to the service's own header.
#ifndef ZEL_ENGINE_API_ZEL_SEAMS_H
#define ZEL_ENGINE_API_ZEL_SEAMS_H

#include "engine/base/drivers/zelsvc.h"
#include "engine/index/dlst.h"  // DlstLookup
#include "engine/index/docpipe.h"  // DOCPIPE_set_userlex
#include "engine/query/ksv.h"  // the retrieval kernel of an instance

// Links the built-in drivers and list types into the program.
void ZelLoadStubs();
// Binds the language driver `spec` to the session. 0 / -2.
int ZelLanguageBind(ZelSessionRec* session, const char* spec);
// The preparation service: its search step, and one step of collection
// service (1: nothing to do). 0 / 1 / -2.
int ZelPrepSvcSearch(ZelEngineRec* engine);
int ZelPrepService(ZelEngineRec* engine);
// Runs the retrieval of a search (at once or as its queued step): fills
// its result list and counts, telling progress through zelSrchUpd. 0 / -2.
int RetEngAcalc(_GsvRec* gsv, ZelSearchRec* search);
// Installs the retrieval RetEngAcalc runs (null: none).
typedef int (*ZelRetrievalFn)(_GsvRec* gsv, ZelSearchRec* search);
void ZelSearchSetRetrieval(ZelRetrievalFn fn);

#endif  // ZEL_ENGINE_API_ZEL_SEAMS_H
