/*
** Virtual devices and the pool of real file handles.
**
** A virtual device is an open file as the engine sees it: name, mode, size
** and position live as long as the engine uses the file, while the real
** file (a "UIO" container) is open only while needed.  At most `limit`
** real files are open at once; when the limit is reached the file whose
** score ((pool counter - use stamp) >> s) | 3 is highest is closed, where s
** is 1 for priority 2-3 files (open flag bits 0-1) and 0 otherwise, so
** busy and high-priority files stay open longest.  Opening a name that is
** already open shares its record.  Handles are 0x01000000 + element number.
*/
#ifndef ZEL_STORAGE_VDEV_H
#define ZEL_STORAGE_VDEV_H

#include <cstdint>

#include "engine/storage/vct.h"

/* Minimum of real files the pool needs. */
enum { VDEV_MIN_FILES = 5, VDEV_MAX_FILES = 1024 };

/* Changes the limit after start-up (preference "_max_files"): 1 when the
** limit was fixed by a switch, -2 for n < 5 (message 17) or n not below the
** limit, else lends the difference. */
int VDEV_reinitialize(_GsvRec *gsv, int n);
/* Lends k real file handles to code that opens files of its own (k = -1
** gives one back).  0, or -2 when fewer than k could be lent. */
int VDEV_borrow_fptr(_GsvRec *gsv, int k);
/* An open failed for lack of handles: the limit drops to the open count
** less one and one real file is closed.  0 or -2 (message 17). */
int VDEV_shrink(_GsvRec *gsv);
/* Closes the real file of one device (slot = element number). */
int VDEV_release(_GsvRec *gsv, int slot);
/* Statistics as debug messages 266-269. */
int VDEV_dump(_GsvRec *gsv, int detail);

/* Commit capture (vjournal.h): while a device has a capture, its writes
** and extends go to the capture, not to the file, and its reads see them.
** VDEVi_capture attaches `cap` to device `h` (null detaches) and gives the
** file's size and the device's name.  0 or a reported error. */
struct VjFile;
int VDEVi_capture(_GsvRec* gsv, VctHandle h, VjFile* cap, int32_t* size, const char** name);
/* Which file device h opened: false when it is no device or not known. */
bool VDEVi_file_id(_GsvRec* gsv, VctHandle h, uint64_t* dev, uint64_t* ino);
/* Sets a device's size (its file's, after a capture that wrote nothing). */
void VDEVi_set_size(_GsvRec* gsv, VctHandle h, int32_t size);

/* Pool figures, for tests and benchmarks. */
struct VdevStats {
  int limit;       /* real files allowed open at once */
  int open_real;   /* real files open now */
  int records;     /* devices in use */
};
void VDEV_stats(_GsvRec *gsv, VdevStats *out);

#endif
