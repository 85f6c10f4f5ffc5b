/*
** Dates: the two stored date forms, their conversions, and date text.
**
** VDATE  unsigned 32-bit seconds since 1904-01-01 00:00 GMT, up to
**        2040-02-06 06:28:15 GMT; 0 means "no date".
** XDATE  unsigned 32-bit minutes since 0001-01-01 00:00 GMT in the Gregorian
**        calendar (proleptic); valid for the years 1000 to 2999; 0 means
**        "no date".
** Every VDATE written as text reads back, and so does every XDATE of its
** valid years.
**
** Both are stored on disk as u32 little-endian by the database layer; a
** later date always compares greater, so filters compare the numbers.
** Local times become dates by subtracting a GMT offset: the one given in
** the text when there is one, else the kernel record's offset (operating
** system default, or VDATE_set_gmtoff).
**
** Date text is imported by matching its numbers and month names against a
** rule list ("MDY"/"USA", "DMY"/"EUR" or "YMD"), and exported through
** dollar codes ("$Dy $Mon $dd $hh24:$mi:$ss $yyyy").  Month, weekday,
** AM/PM and relative words come from the message catalogue (messages 67 to
** 112; message 64 is the default export format).
*/
#ifndef ZEL_ENGINE_BASE_DATE_H
#define ZEL_ENGINE_BASE_DATE_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;
struct SyscallVar;

typedef uint32_t VDATE;
typedef uint32_t XDATE;

/* Seconds from 1904-01-01 to 1970-01-01. */
enum : uint32_t { VDATE_UNIX_EPOCH = 2082844800u };

/* Broken-down time. */
struct VDATE_tm {
  int32_t sec;       /* 0-60 */
  int32_t min;       /* 0-59 */
  int32_t hour;      /* 0-23 */
  int32_t mday;      /* 1-31; 0 with yday set: use yday */
  int32_t mon;       /* 0-11 */
  int32_t year;      /* full year, e.g. 1998 */
  int32_t wday;      /* 0 = Sunday */
  int32_t yday;      /* 0-365 */
  int32_t gmtoff;    /* minutes east of GMT */
  int32_t gmtoff_set;/* non-zero: gmtoff applies, else the kernel's */
};

/* Date state kept in the kernel record (gsv->dates). */
struct VDATE_state;

/* Creates (or clears) the date state and sets the GMT offset from the
** operating system.  0, or -2 when memory is short. */
int VDATE_initialize(_GsvRec* gsv);
/* Frees the date state. */
void VDATE_destroy(_GsvRec* gsv);
// Registers the date package with start-up (phase 0 start, destroy stop);
// called by the base layer's registration list.
void VDATE_register_package();
/* Overrides the GMT offset (minutes east of GMT). */
void VDATE_set_gmtoff(_GsvRec* gsv, int minutes);
/* The kernel's GMT offset in minutes (0 without a date state). */
int VDATE_get_gmtoff(_GsvRec* gsv);
/* The operating system's local offset in minutes east of GMT, now. */
int VDATEi_get_gmtoff();

/* Selects the import rule list: "MDY", "DMY", "YMD", "USA", "EUR" (any
** case); null selects "MDY".  Unknown: message -32753, -2. */
int VDATE_rules_init(_GsvRec* gsv, const char* name);

/* Seconds since 1970 (64-bit). */
int64_t VDATE_raw();
/* The current time as a VDATE. */
VDATE VDATE_now(_GsvRec* gsv);
/* A system time (seconds since 1970) as a VDATE; 0 outside the range. */
VDATE VDATE_from_system(_GsvRec* gsv, int64_t t);
/* Milliseconds of the clock, 32-bit wrapping; 0 when unreadable. */
uint32_t VDATE_milli();
/* 0 while `interval` seconds have not passed since *last; otherwise stores
** the current time into *last and returns 1 if *last was non-zero before,
** else 0. */
int VDATE_elapsed(_GsvRec* gsv, int64_t* last, long interval);

/* Imports date text.  0 on success; non-zero (and *out = 0) on failure. */
int VDATE_import(_GsvRec* gsv, const char* text, VDATE* out);
int XDATE_import(_GsvRec* gsv, const char* text, XDATE* out);
/* Parses date text into broken-down time (no range check).  0 or -2. */
int VDATE_parse_tm(_GsvRec* gsv, const char* text, VDATE_tm* tm);

/* Formats a date with dollar codes into buf (size bytes, NUL-terminated).
** A null format takes the "date_export" preference, else the catalogue's
** default format.  A zero date writes "" and returns -2.  Otherwise 0, or
** the substitution's non-zero result (1: an unknown code stayed in the
** text, -2: the buffer was filled). */
int VDATE_export(_GsvRec* gsv, const char* format, VDATE v, char* buf,
                 size_t size);
int XDATE_export(_GsvRec* gsv, const char* format, XDATE x, char* buf,
                 size_t size);
/* The same with a variable table of the dollar substitution (syscmd.h)
** looked up before the date codes. */
int VDATE_export_pairs(_GsvRec* gsv, const char* format, VDATE v, char* buf,
                       size_t size, SyscallVar* pairs);
int VDATE_export_tm(_GsvRec* gsv, const char* format, const VDATE_tm* tm,
                    char* buf, size_t size, SyscallVar* pairs = nullptr);
/* Forgets the cached default export format. */
void VDATE_clear_default(_GsvRec* gsv);
/* The current time as "$Dy $Mon $dd $hh24:$mi:$ss $yyyy" in the state's
** buffer; null before VDATE_initialize. */
const char* VDATE_asctime(_GsvRec* gsv);

/* Conversions.  The conversions from broken-down time return -2 and store
** 0 for a year outside the form's range or a day past the month's end. */
int VDATE_vdate_to_tm(_GsvRec* gsv, VDATE v, VDATE_tm* tm);
int VDATE_tm_to_vdate(_GsvRec* gsv, const VDATE_tm* tm, VDATE* out);
int VDATE_xdate_to_tm(_GsvRec* gsv, XDATE x, VDATE_tm* tm);
int VDATE_tm_to_xdate(_GsvRec* gsv, const VDATE_tm* tm, XDATE* out);

/* Seconds from v until the next time of day hhmm (hours*100 + minutes):
** unit 7 hourly (at minute hhmm % 100), 8 daily, 9 monthly, 0-6 weekly on
** that weekday. */
long VDATE_interval_seconds(_GsvRec* gsv, VDATE v, int unit, int hhmm);
/* "%ld days %ld hours %ld minutes %ld seconds", non-zero parts only. */
char* VDATE_interval_pretty(long seconds, char* buf, size_t size);
/* 1 when v falls exactly on local midnight (a date without a time). */
int VDATE_is_imprecise(_GsvRec* gsv, VDATE v);

/* Days in month `mon` (0-11) of `year`. */
int VDATE_month_days(int year, int mon);
bool VDATE_is_leap(int year);

#endif
