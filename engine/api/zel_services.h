/*
** Services of the engine interface that the lower engine layers use.
**
** Generic helpers (implemented with the foundation, so every layer links
** them): the application-callback dispatcher ZelMakeCallBackX, handle
** objects, output records, handle arrays, the per-call error record and
** the deferred-free list.  The remaining declarations (gateway calls,
** document-list types 3 and 6, query maps, the global carda set, the
** outline compiler) are implemented by the interface layer itself; tests
** of the lower layers supply fakes.
**
** Interface records begin with a 4-byte header: u16 size, 'V', 1.  Sizes
** are those of the in-memory structs below (natural 64-bit layout); a
** guard accepts any size from the version-1 struct up.
**
** Handles begin with {u32 type, link}; the link is null while the handle
** is live and points to the next queued handle (or the all-ones end mark)
** while it waits on its engine's deferred-free list.
*/
#ifndef ZEL_ENGINE_API_ZEL_SERVICES_H
#define ZEL_ENGINE_API_ZEL_SERVICES_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;
struct DriverRegistryEntry;

/* --- Status codes ------------------------------------------------------ */

enum : int {
  ZEL_OK = 0,
  ZEL_FAIL = -2,
  ZEL_ERR_RECORD = -10,   /* argument record missing or of a wrong size */
  ZEL_ERR_HANDLE = -11,   /* bad handle, or wrong handle type in an array */
  ZEL_ERR_NOTOWNED = -12,
  ZEL_ERR_FIELD = -13,
  ZEL_ERR_POINTER = -14,
  ZEL_ERR_BUSY = -17,
  ZEL_ERR_INCALLBACK = -18,
  ZEL_ERR_TERMINATED = -21,
  ZEL_ERR_NOMEM = -22,
  ZEL_ERR_LOCK = -91,
};

/* --- Handles and records ----------------------------------------------- */

enum ZelHandleType : uint32_t {
  ZEL_H_ENGINE = 1,
  ZEL_H_SESSION = 2,
  ZEL_H_COLLECTION = 3,
  ZEL_H_SEARCH = 4,
  ZEL_H_QPARSER = 5,
  ZEL_H_ASSIST = 7,
  ZEL_H_GBLCARDA = 8,
  ZEL_H_DOCSTREAM = 9,
  ZEL_H_KB = 10,
};

struct ZelHandle {
  uint32_t type;   /* ZelHandleType; 0 once freed */
  ZelHandle* link; /* deferred-free list; null while live */
};

/* The end mark of a deferred-free list. */
inline ZelHandle* ZelFreeListEnd() {
  return reinterpret_cast<ZelHandle*>(~uintptr_t(0));
}

struct ZelRecHeader {
  uint16_t size;   /* record size in bytes */
  uint8_t magic;   /* 'V' */
  uint8_t version; /* 1 */
};
enum : uint8_t { ZEL_REC_MAGIC = 'V', ZEL_REC_VERSION = 1 };

/* The interface's growable array of pointer-sized values. */
struct ZelArray {
  uint16_t capacity;
  uint16_t count;
  void** items;
};

/* The engine instance record (handle type 1): the fields the lower layers
** and the helpers below use. */
struct ZelEngineRec {
  ZelHandle h;            /* type 1; link = deferred-free list head
                             (ZelFreeListEnd() when empty) */
  _GsvRec* gsv;           /* the instance's kernel record */
  uint16_t busy;          /* set while ZelService runs */
  uint16_t cb_depth;      /* application callbacks in progress */
  int32_t terminated;     /* non-zero: public calls return -21 */
  ZelArray kbs;           /* the instance's knowledge bases */
};

/* --- Application callbacks ---------------------------------------------- */

/* Call shapes: the byte counts of the arguments after the function. */
enum ZelCallShape : int {
  ZEL_CB_8 = 8,   /* fn(a1, a2) */
  ZEL_CB_10 = 10, /* fn(a1, a2, a5) */
  ZEL_CB_12 = 12, /* fn(a1, a2, a3) */
  ZEL_CB_14 = 14, /* fn(a1, a2, a3, a5) */
  ZEL_CB_16 = 16, /* fn(a1, a2, a3, a4) */
};
typedef void (*ZelAnyFn)(void);
typedef int (*ZelCbFn8)(intptr_t a1, intptr_t a2);
typedef int (*ZelCbFn10)(intptr_t a1, intptr_t a2, int a5);
typedef int (*ZelCbFn12)(intptr_t a1, intptr_t a2, intptr_t a3);
typedef int (*ZelCbFn14)(intptr_t a1, intptr_t a2, intptr_t a3, int a5);
typedef int (*ZelCbFn16)(intptr_t a1, intptr_t a2, intptr_t a3,
                         intptr_t a4);

/* Calls application or outside-driver code: `fn` (of the shape's type)
** with a1 (the caller's user data), a2, a3, a4 and the 16-bit a5 as the
** shape says.  While it runs the instance's callback depth is raised, the
** per-task record is saved (and put back afterwards, so the callback may
** call the engine without disturbing the call in progress), and in
** multi-task mode the kernel semaphore is given up.  Returns the
** function's result cut to a signed 16-bit value; -2 for a null function
** or an unknown shape. */
int ZelMakeCallBackX(_GsvRec* gsv, int shape, ZelAnyFn fn, intptr_t a1,
                     intptr_t a2, intptr_t a3, intptr_t a4, int a5);

/* --- Objects, output records, arrays ------------------------------------ */

/* A new zeroed object of `size` bytes (at least a ZelHandle) whose type
** word is `type`; null (error -22 recorded) when memory is short. */
void* ZelObjAllocX(_GsvRec* gsv, size_t size, uint32_t type);
/* Clears the object's type word (stale handles then fail their check)
** and frees it.  Null is ignored. */
void ZelObjFreeX(_GsvRec* gsv, void* obj);
/* A new zeroed output record of `size` bytes (at least the header) with
** the header (size, 'V', 1) written; null (error -22 recorded) when memory
** is short. */
void* ZelOutAllocX(_GsvRec* gsv, size_t size);
/* Frees an output record; null is ignored. */
void ZelOutFreeX(_GsvRec* gsv, void* rec);

/* Appends; grows the storage by 4 entries when full.  0, or -2 (error -22
** recorded) when memory is short. */
int ZelArrayAppendX(_GsvRec* gsv, ZelArray* array, void* value);
/* Makes the array hold `n` values (capacity n + 4 when too small) copied
** from `values`; with no values only the count is set.  With a non-zero
** `type` every value must be a handle of that type: values are copied up
** to the first that is not, then -11 is recorded and -2 returned with the
** count unchanged.  0 / -2. */
int ZelArrayCopyX(_GsvRec* gsv, uint32_t type, ZelArray* array, int n,
                  void* const* values);
/* Removes the first entry equal to `value`, closing the gap: 0; 1 when
** the value is not in the array. */
int ZelArrayDeleteX(_GsvRec* gsv, ZelArray* array, void* value);
/* Frees the storage; capacity and count become 0. */
void ZelArrayFree(_GsvRec* gsv, ZelArray* array);

/* --- Per-call error record and deferred frees --------------------------- */

/* Records a specific status code for the current call (per-task record). */
void ZelSysRecordError(_GsvRec* gsv, int code);
/* The code recorded for the current call (0 when none). */
int ZelSysRecordedError(_GsvRec* gsv);
/* The public result of a call: -2 becomes the recorded code when one is
** recorded; the recorded code and the current search are cleared in every
** case; the result is returned as a signed 16-bit value. */
int ZelSysErrorX(ZelEngineRec* engine, int result);
/* Queues a handle on the instance's deferred-free list (its link word
** becomes non-null, so every guard refuses it from then on).  0; -11 for a
** null or already queued handle. */
int ZelSysFreeListAppend(ZelEngineRec* engine, void* handle);

/* Registers an application's driver entries: an entry named "UtlFncs"
** (any case) is no driver: its attribute pairs "YieldFnc" and "YieldArg"
** set the kernel's yield callback and argument (any other name fails with
** -2); every other entry goes to DriverRegister.  Afterwards each name is
** offered to configuration reads as the define "Driver_<name>".  0 / -2. */
int zelKernelDriverRegister(_GsvRec* gsv, const DriverRegistryEntry* entries,
                            int count);

#endif
