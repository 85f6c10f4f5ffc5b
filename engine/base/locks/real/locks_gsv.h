// The one fact the lock library reads from the kernel record: whether the
// multi-task flag is set (SemaPkgInit refuses the package otherwise).
#ifndef ZEL_ENGINE_BASE_LOCKS_REAL_LOCKS_GSV_H
#define ZEL_ENGINE_BASE_LOCKS_REAL_LOCKS_GSV_H

struct _GsvRec;
bool LocksGsvMultiTask(_GsvRec* gsv);

#endif
