/*
** The per-task record: creation and accessors.  See drvtask.h.
*/
#include "engine/base/kernel/msg.h"
#include "engine/base/drivers/drvtask.h"

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/utl.h"

// Attaches one task record to the kernel record, keeping any already there, and reads it back
// through accessors that tolerate either being null.
int UTL_task_rec_create(_GsvRec* gsv) {
  if (!gsv) return MSG_FAIL;
  if (gsv->task_rec) return 0;
  void* p = HEAP_alloc(gsv, gsv->heap0, sizeof(UtlTaskRec), HEAP_NOCOLOUR);
  if (!p) return MSG_FAIL;
  // Stored only after the allocation succeeds, so a failed call can be repeated.
  gsv->task_rec = p;
  return 0;
}

UtlTaskRec* UTL_task_rec(_GsvRec* gsv) {
  return gsv ? static_cast<UtlTaskRec*>(gsv->task_rec) : nullptr;
}

uint32_t UTL_task_cmask(_GsvRec* gsv) {
  UtlTaskRec* t = UTL_task_rec(gsv);
  // Without a record, 0 clears no permission bits.
  return t ? t->cmask : 0;
}
