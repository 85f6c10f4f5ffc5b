/*
** The per-task record: the engine state of the task that runs the current
** engine call.  The kernel record points at the current one (task_rec);
** in single-task mode there is one, created at start-up.
**
** Everything an application callback could disturb lives here, so the
** callback dispatcher saves the whole record before it calls application
** code and puts it back afterwards: a callback that calls the engine
** cannot change the recorded code or the current objects of the call in
** progress.
*/
#ifndef ZEL_ENGINE_BASE_DRVTASK_H
#define ZEL_ENGINE_BASE_DRVTASK_H

#include <cstdint>

struct _GsvRec;

struct UtlTaskRec {
  uint32_t flags;      /* task flags (0 in single-task mode) */
  uint32_t cmask;      /* file-creation mask applied to new files and
                          directories (permission bits to clear) */
  int32_t code;        /* specific status code recorded during the call
                          (0 none) */
  int32_t told_code;   /* the code last told to a status callback */
  void* collection;    /* current collection */
  void* search;        /* current search (its retrieval is running) */
  void* document;      /* current document */
};

/* Creates the kernel record's per-task record (zeroed, default heap) when
** it has none.  0, or -2 when memory is short. */
int UTL_task_rec_create(_GsvRec* gsv);
/* The current per-task record (null when none). */
UtlTaskRec* UTL_task_rec(_GsvRec* gsv);
/* The file-creation mask of the current task (0 without a record). */
uint32_t UTL_task_cmask(_GsvRec* gsv);

#endif
