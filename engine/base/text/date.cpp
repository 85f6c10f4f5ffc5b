/*
** Dates: conversions between VDATE, XDATE and broken-down time, date text
** import (rule lists over lexed tokens) and export (dollar codes).
**
** The calendar is the Gregorian one throughout.  Day numbers are counted
** from 0001-01-01 (day 0, a Monday); VDATE day 0 is 1904-01-01, a Friday.
** All intermediate arithmetic is 64-bit, so no conversion wraps; results
** outside a form's range are refused.
**
** Import: the text is first tested for a relative word ("today+3"); else it
** is lexed by a small table-driven automaton (tokens below) and the kept
** tokens (numbers, month names, "Z") are matched against the active rule
** list, longest rule first.  Export runs the kernel's dollar substitution
** with a callback that knows the date codes.
*/
#include "engine/base/text/date.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "engine/base/memory/heap.h"
#include "engine/base/text/lexm.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/config/pref.h"
#include "engine/base/text/str.h"
#include "engine/base/config/syscmd.h"
#include "engine/base/kernel/utl.h"

/* Catalogue indexes of the date words. */
enum {
  DT_REL = 0,      /* 0-3 relative words */
  DT_MONTH = 4,    /* 4-15 full month names */
  DT_MON = 16,     /* 16-27 abbreviated month names */
  DT_DAY = 28,     /* 28-34 full weekday names */
  DT_DY = 35,      /* 35-41 abbreviated weekday names */
  DT_AMPM = 42,    /* 42-43 AM/PM words */
  DT_AP = 44,      /* 44-45 short AM/PM words */
  DT_NNAMES = 46
};

/* Message numbers of the 46 names (DtMsgs) and of the default format. */
static const int DtMsgs[DT_NNAMES] = {
    109, 110, 111, 112,                              /* relative */
    83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93, 94, /* months */
    71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81, 82, /* mon */
    102, 103, 104, 105, 106, 107, 108,               /* days */
    95,  96,  97,  98,  99,  100, 101,               /* dy */
    67,  68,  69,  70};
enum { DT_MSG_FORMAT = 64 };

/* Used when the catalogue has no text for a name. */
static const char* const DtDefaults[DT_NNAMES] = {
    "yesterday", "today", "now", "tomorrow",
    "January", "February", "March", "April", "May", "June", "July",
    "August", "September", "October", "November", "December",
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
    "Nov", "Dec",
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
    "Saturday",
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat",
    "AM", "PM", "a", "p"};
static const char DtDefaultFormat[] = "$Dy $Mon $dd $hh24:$mi:$ss $yyyy";

struct VDATE_state {
  char* names[DT_NNAMES]; /* cached name texts (default heap) */
  int gmtoff;             /* minutes east of GMT */
  int rules;              /* active rule list: 0 MDY, 1 DMY, 2 YMD */
  bool names_loaded;      /* the import names are cached */
  char asctime[32];       /* VDATE_asctime buffer */
  char* export_format;    /* cached default export format */
};

static const int Month_days[12] = {31, 28, 31, 30, 31, 30,
                                   31, 31, 30, 31, 30, 31};
static const int Month_daysl[12] = {31, 29, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};

/* Time zones known by name (minutes east of GMT). */
static const struct {
  const char* name;
  int offset;
} TimeZones[] = {{"GMT", 0},    {"EDT", -240}, {"EST", -300},
                 {"CDT", -300}, {"CST", -360}, {"MDT", -360},
                 {"MST", -420}, {"PDT", -420}, {"PST", -480}};

/* ------------------------------------------------------------------ */
/* Calendar                                                            */

bool VDATE_is_leap(int year) {
  return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

int VDATE_month_days(int year, int mon) {
  if (mon < 0 || mon > 11) return 0;
  return (VDATE_is_leap(year) ? Month_daysl : Month_days)[mon];
}

/* Days from 0001-01-01 to January 1st of `year`. */
static int64_t dtDaysBeforeYear(int64_t year) {
  int64_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

/* Days from January 1st to the first day of month `mon` (0-11). */
static int dtDaysBeforeMonth(int year, int mon) {
  const int* md = VDATE_is_leap(year) ? Month_daysl : Month_days;
  int d = 0;
  for (int i = 0; i < mon; i++) d += md[i];
  return d;
}

/* Breaks a day number (0 = 0001-01-01) into year, month, day and day of
** year by 400-, 100-, 4- and 1-year cycles. */
static void dtCivil(int64_t days, VDATE_tm* tm) {
  int64_t n400 = days / 146097;
  int64_t r = days % 146097;
  int64_t n100 = r / 36524;
  if (n100 == 4) n100 = 3;
  r -= n100 * 36524;
  int64_t n4 = r / 1461;
  r -= n4 * 1461;
  int64_t n1 = r / 365;
  if (n1 == 4) n1 = 3;
  r -= n1 * 365;
  int year = (int)(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
  int yday = (int)r;
  const int* md = VDATE_is_leap(year) ? Month_daysl : Month_days;
  int mon = 0;
  int left = yday;
  while (mon < 11 && left >= md[mon]) left -= md[mon++];
  tm->year = year;
  tm->yday = yday;
  tm->mon = mon;
  tm->mday = left + 1;
}

static const int64_t kVdateDay0 = 695055; /* day number of 1904-01-01 */

/* Day number of the date in tm, or -1 when the date is impossible. */
static int64_t dtDayNumber(const VDATE_tm* tm) {
  int year = tm->year;
  int ydays = VDATE_is_leap(year) ? 366 : 365;
  int yday;
  if (tm->mday == 0) { /* day of year given instead (0 = January 1st) */
    if (tm->yday < 0 || tm->yday >= ydays) return -1;
    yday = tm->yday;
  } else {
    if (tm->mon < 0 || tm->mon > 11) return -1;
    if (tm->mday < 1 || tm->mday > VDATE_month_days(year, tm->mon)) return -1;
    yday = dtDaysBeforeMonth(year, tm->mon) + tm->mday - 1;
  }
  return dtDaysBeforeYear(year) + yday;
}

static bool dtTimeOk(const VDATE_tm* tm) {
  return tm->hour >= 0 && tm->hour <= 24 && tm->min >= 0 && tm->min <= 59 &&
         tm->sec >= 0 && tm->sec <= 60;
}

static VDATE_state* dtState(_GsvRec* gsv) {
  return gsv ? static_cast<VDATE_state*>(gsv->dates) : nullptr;
}

int VDATE_get_gmtoff(_GsvRec* gsv) {
  VDATE_state* ds = dtState(gsv);
  return ds ? ds->gmtoff : 0;
}

static int dtOffset(_GsvRec* gsv, const VDATE_tm* tm) {
  return tm->gmtoff_set ? tm->gmtoff : VDATE_get_gmtoff(gsv);
}

/* Fills tm from seconds since 0001-01-01 00:00 local time. */
static void dtFromLocalSeconds(int64_t secs, int gmtoff, VDATE_tm* tm) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  dtCivil(days, tm);
  tm->hour = (int)(rem / 3600);
  tm->min = (int)(rem % 3600 / 60);
  tm->sec = (int)(rem % 60);
  tm->wday = (int)((days + 1) % 7); /* 0001-01-01 is a Monday */
  tm->gmtoff = gmtoff;
  tm->gmtoff_set = 0;
}

int VDATE_vdate_to_tm(_GsvRec* gsv, VDATE v, VDATE_tm* tm) {
  int off = VDATE_get_gmtoff(gsv);
  dtFromLocalSeconds(kVdateDay0 * 86400 + (int64_t)v + off * 60, off, tm);
  return 0;
}

int VDATE_tm_to_vdate(_GsvRec* gsv, const VDATE_tm* tm, VDATE* out) {
  *out = 0;
  // Every second the form holds (to 2040-02-06 06:28:15 GMT) is taken; a
  // local time one day either side of the ends is decided by the seconds.
  if (tm->year < 1903 || tm->year > 2040 || !dtTimeOk(tm)) return MSG_FAIL;
  int64_t day = dtDayNumber(tm);
  if (day < 0) return MSG_FAIL;
  int64_t v = (day - kVdateDay0) * 86400 + tm->hour * 3600 + tm->min * 60 +
              tm->sec - (int64_t)dtOffset(gsv, tm) * 60;
  if (v < 0 || v > (int64_t)UINT32_MAX) return MSG_FAIL;
  *out = (VDATE)v;
  return 0;
}

int VDATE_xdate_to_tm(_GsvRec* gsv, XDATE x, VDATE_tm* tm) {
  int off = VDATE_get_gmtoff(gsv);
  dtFromLocalSeconds(((int64_t)x + off) * 60, off, tm);
  return 0;
}

int VDATE_tm_to_xdate(_GsvRec* gsv, const VDATE_tm* tm, XDATE* out) {
  *out = 0;
  if (tm->year < 1000 || tm->year > 2999 || !dtTimeOk(tm)) return MSG_FAIL;
  /* Leap days are those of the years before, plus this year's own once
  ** February is over: dtDayNumber counts them from the calendar. */
  int64_t day = dtDayNumber(tm);
  if (day < 0) return MSG_FAIL;
  int64_t x = day * 1440 + tm->hour * 60 + tm->min - dtOffset(gsv, tm);
  if (x < 0 || x > (int64_t)UINT32_MAX) return MSG_FAIL;
  *out = (XDATE)x;
  return 0;
}

/* ------------------------------------------------------------------ */
/* State and clock                                                     */

int VDATEi_get_gmtoff() {
  // Instances start on any thread; the C library's zone state is one.
  static std::mutex zone_mutex;
  std::lock_guard<std::mutex> hold(zone_mutex);
  tzset();
  time_t now = time(nullptr);
  struct tm lt;
  if (localtime_r(&now, &lt) == nullptr) return 0;
  return (int)(lt.tm_gmtoff / 60);
}

static void dtFreeNames(_GsvRec* gsv, VDATE_state* ds) {
  for (int i = 0; i < DT_NNAMES; i++) {
    if (ds->names[i]) HEAP_free(gsv, gsv->heap0, ds->names[i]);
    ds->names[i] = nullptr;
  }
  ds->names_loaded = false;
  if (ds->export_format) HEAP_free(gsv, gsv->heap0, ds->export_format);
  ds->export_format = nullptr;
}

int VDATE_initialize(_GsvRec* gsv) {
  VDATE_state* ds = dtState(gsv);
  if (ds) {
    dtFreeNames(gsv, ds);
  } else {
    ds = (VDATE_state*)HEAP_alloc(gsv, gsv->heap0, sizeof(VDATE_state), -1);
    if (!ds) return MSG_FAIL;
    gsv->dates = ds;
  }
  memset(ds, 0, sizeof *ds);
  ds->gmtoff = VDATEi_get_gmtoff();
  return 0;
}

void VDATE_destroy(_GsvRec* gsv) {
  VDATE_state* ds = dtState(gsv);
  if (!ds) return;
  dtFreeNames(gsv, ds);
  HEAP_free(gsv, gsv->heap0, ds);
  gsv->dates = nullptr;
}

/* Start-up joins the date package in phase 0; its state goes with the
** kernel record. */
static int dtStart(_GsvRec* gsv, const UtlInitOptions*) {
  return VDATE_initialize(gsv);
}
void VDATE_register_package() {
  UTL_register_package(UTL_PKG_DATES, "dates", dtStart, VDATE_destroy);
}

void VDATE_set_gmtoff(_GsvRec* gsv, int minutes) {
  VDATE_state* ds = dtState(gsv);
  if (ds) ds->gmtoff = minutes;
}

int VDATE_rules_init(_GsvRec* gsv, const char* name) {
  static const struct {
    const char* name;
    int rules;
  } kLists[] = {{"MDY", 0}, {"DMY", 1}, {"YMD", 2}, {"USA", 0}, {"EUR", 1}};
  int rules = 0;
  if (name) {
    rules = -1;
    for (const auto& l : kLists) {
      if (STR_stricmp(gsv, name, l.name) == 0) rules = l.rules;
    }
    if (rules < 0) {
      MSG_message(gsv, MC_ERROR, MN_DATE_RULES, name);
      return MSG_FAIL;
    }
  }
  VDATE_state* ds = dtState(gsv);
  if (ds) ds->rules = rules;
  return 0;
}

int64_t VDATE_raw() { return (int64_t)time(nullptr); }

VDATE VDATE_from_system(_GsvRec* gsv, int64_t t) {
  (void)gsv;
  /* The system time is absolute: no offset is involved. */
  int64_t v = t + (int64_t)VDATE_UNIX_EPOCH;
  if (v <= 0 || v > (int64_t)UINT32_MAX) return 0;
  return (VDATE)v;
}

VDATE VDATE_now(_GsvRec* gsv) { return VDATE_from_system(gsv, VDATE_raw()); }

uint32_t VDATE_milli() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

int VDATE_elapsed(_GsvRec* gsv, int64_t* last, long interval) {
  (void)gsv;
  int64_t now = VDATE_raw();
  if (*last != 0 && now - *last < interval) return 0;
  int was = *last != 0;
  *last = now;
  return was;
}

/* ------------------------------------------------------------------ */
/* Names                                                               */

/* Text of name `idx` (catalogue first, cached; the built-in English text
** when the catalogue has none).  Never null. */
static const char* dtName(_GsvRec* gsv, int idx) {
  VDATE_state* ds = dtState(gsv);
  if (!ds) return DtDefaults[idx];
  if (!ds->names[idx]) {
    char buf[256];
    buf[0] = '\0';
    const char* text = DtDefaults[idx];
    if (MsgVdbRead(gsv, DtMsgs[idx], nullptr, nullptr, buf) == 0 && buf[0])
      text = buf;
    ds->names[idx] = HEAP_strcpy(gsv, gsv->heap0, text, -1);
    if (!ds->names[idx]) return DtDefaults[idx];
  }
  return ds->names[idx];
}

static void dtLoadImportNames(_GsvRec* gsv) {
  VDATE_state* ds = dtState(gsv);
  if (!ds || ds->names_loaded) return;
  for (int i = 0; i < 4; i++) dtName(gsv, DT_REL + i);
  for (int i = 0; i < 12; i++) dtName(gsv, DT_MONTH + i);
  ds->names_loaded = true;
}

/* ------------------------------------------------------------------ */
/* Import lexer                                                        */

enum {
  TK_NUMBER = 100,
  TK_WORD = 101,
  TK_CLOCK = 102,
  TK_NEWLINE = 103,
  TK_OTHER = 104,
  TK_MONTH = 110,
  TK_AMPM = 111,
  TK_Z = 112,
  TK_ZONE = 113
};

/* States of the import automaton. */
enum {
  S_START, S_NUM, S_C1, S_C2, S_C3, S_C4, S_A, S_AM, S_WORD, S_Z, S_NL,
  S_SIGN, S_Z1, S_Z2, S_Z3, S_Z4, S_OTHER, S_COUNT
};

#define LETTERS(t) {'A', 'Z', t}, {'a', 'z', t}, {0xC0, 0xD6, t}, \
                   {0xD8, 0xF6, t}, {0xF8, 0xFF, t}
static const LexTrans kStart[] = {{'0', '9', S_NUM},  {'A', 'A', S_A},
                                  {'a', 'a', S_A},    {'P', 'P', S_A},
                                  {'p', 'p', S_A},    {'Z', 'Z', S_Z},
                                  {'\n', '\n', S_NL}, {'+', '+', S_SIGN},
                                  {'-', '-', S_SIGN}, LETTERS(S_WORD),
                                  {0, 255, S_OTHER}};
static const LexTrans kNum[] = {{'0', '9', S_NUM}, {':', ':', S_C1}};
static const LexTrans kC1[] = {{'0', '9', S_C2}};
static const LexTrans kC2[] = {{'0', '9', S_C2}, {':', ':', S_C3}};
static const LexTrans kC3[] = {{'0', '9', S_C4}};
static const LexTrans kC4[] = {{'0', '9', S_C4}};
static const LexTrans kA[] = {{'M', 'M', S_AM}, {'m', 'm', S_AM},
                              LETTERS(S_WORD)};
static const LexTrans kWord[] = {LETTERS(S_WORD)};
static const LexTrans kSign[] = {{'0', '9', S_Z1}};
static const LexTrans kZ1[] = {{'0', '9', S_Z2}};
static const LexTrans kZ2[] = {{'0', '9', S_Z3}};
static const LexTrans kZ3[] = {{'0', '9', S_Z4}};
#undef LETTERS

#define ST(tok, tr) {tok, 0, (uint16_t)(sizeof tr / sizeof tr[0]), tr}
#define STN(tok) {tok, 0, 0, nullptr}
static const LexState kImportStates[S_COUNT] = {
    ST(LEX_NO_TOKEN, kStart), /* S_START */
    ST(TK_NUMBER, kNum),      /* S_NUM */
    ST(LEX_NO_TOKEN, kC1),    /* S_C1 */
    ST(TK_CLOCK, kC2),        /* S_C2 */
    ST(LEX_NO_TOKEN, kC3),    /* S_C3 */
    ST(TK_CLOCK, kC4),        /* S_C4 */
    ST(TK_WORD, kA),          /* S_A */
    ST(TK_AMPM, kWord),       /* S_AM */
    ST(TK_WORD, kWord),       /* S_WORD */
    ST(TK_Z, kWord),          /* S_Z */
    STN(TK_NEWLINE),          /* S_NL */
    ST(TK_OTHER, kSign),      /* S_SIGN */
    ST(LEX_NO_TOKEN, kZ1),    /* S_Z1 */
    ST(LEX_NO_TOKEN, kZ2),    /* S_Z2 */
    ST(LEX_NO_TOKEN, kZ3),    /* S_Z3 */
    STN(TK_ZONE),             /* S_Z4 */
    STN(TK_OTHER),            /* S_OTHER */
};
#undef ST
#undef STN

struct DtSource {
  const unsigned char* p;
};

static int dtGetc(_GsvRec*, void* arg) {
  DtSource* s = static_cast<DtSource*>(arg);
  if (*s->p == '\0') return -1;
  return *s->p++;
}

/* A kept token. */
struct DtTok {
  int kind;   /* TK_NUMBER, TK_MONTH or TK_Z */
  long value; /* number, or month 1-12 */
  int ndig;   /* digits of a number */
  char digits[16];
};

struct DtParse {
  DtTok tok[63];
  int ntok;
  VDATE_tm tm;      /* clock time and zone gathered while lexing */
  bool hour_set;
  int ampm;         /* 0 none, 1 AM, 2 PM */
};

static long dtDigits(const char* s, int n) {
  long v = 0;
  for (int i = 0; i < n; i++) v = v * 10 + (s[i] - '0');
  return v;
}

/* Lexes `text` into p.  -2 when a token could not be kept. */
static int dtLex(_GsvRec* gsv, const char* text, DtParse* p) {
  LEX lexrec{};
  LEX* lex = &lexrec;
  lex->kind = LEX_KIND_VALID;
  lex->states = kImportStates;
  lex->nstates = S_COUNT;
  lex->bol_start = lex->start = S_START;
  LEX_reset(gsv, lex);
  DtSource src{reinterpret_cast<const unsigned char*>(text)};
  int rc = 0;
  bool clock_seen = false;
  for (;;) {
    const char* t = nullptr;
    int tok = LEX_match(gsv, lex, &t, dtGetc, &src);
    if (tok < 0 || tok == TK_NEWLINE) break;
    int len = (int)strlen(t);
    if (tok == TK_ZONE && !clock_seen) {
      /* A signed four-digit number before any clock time is a separator
      ** and a number ("12-25-1998"), not a zone. */
      tok = TK_NUMBER;
      t++;
      len--;
    }
    switch (tok) {
      case TK_NUMBER:
      case TK_Z: {
        if (p->ntok >= 63) break;
        DtTok& k = p->tok[p->ntok];
        k.kind = tok;
        k.ndig = 0;
        k.value = 0;
        if (tok == TK_NUMBER) {
          if (len > 15) { /* longer than any rule reads */
            rc = MSG_FAIL;
            break;
          }
          memcpy(k.digits, t, len);
          k.digits[len] = '\0';
          k.ndig = len;
          k.value = dtDigits(t, len);
        }
        p->ntok++;
        break;
      }
      case TK_WORD: {
        bool done = false;
        if (len >= 3) {
          for (int m = 0; m < 12 && !done; m++) {
            if (STR_strnicmp(gsv, t, dtName(gsv, DT_MONTH + m), len) == 0) {
              if (p->ntok < 63) {
                DtTok& k = p->tok[p->ntok++];
                k.kind = TK_MONTH;
                k.value = m + 1;
                k.ndig = 0;
              }
              done = true;
            }
          }
        }
        for (const auto& z : TimeZones) {
          if (done) break;
          if (STR_stricmp(gsv, t, z.name) == 0) {
            p->tm.gmtoff = z.offset;
            p->tm.gmtoff_set = 1;
            done = true;
          }
        }
        break; /* other words (weekdays ...) are skipped */
      }
      case TK_CLOCK: {
        /* Each part is read whole; a part past any time of day keeps a
        ** value past it (it is not cut to a machine word), so the time
        ** is refused later. */
        int part[3] = {0, 0, 0};
        const char* q = t;
        for (int i = 0; i < 3 && *q; i++) {
          long v = 0;
          for (; *q >= '0' && *q <= '9'; q++)
            if (v < 1000000) v = v * 10 + (*q - '0');
          part[i] = (int)v;
          if (*q == ':') q++;
        }
        p->tm.hour = part[0];
        p->tm.min = part[1];
        p->tm.sec = part[2];
        p->hour_set = true;
        clock_seen = true;
        break;
      }
      case TK_AMPM:
        p->ampm = (t[0] == 'P' || t[0] == 'p') ? 2 : 1;
        break;
      case TK_ZONE: {
        int mins = (int)(dtDigits(t + 1, 2) * 60 + dtDigits(t + 3, 2));
        p->tm.gmtoff = t[0] == '-' ? -mins : mins;
        p->tm.gmtoff_set = 1;
        break;
      }
      default:
        break; /* separators */
    }
    if (rc) break;
  }
  return rc;
}

/* ------------------------------------------------------------------ */
/* Rules                                                               */

enum { R_IGNORE = 1, R_MONTH, R_DAY, R_DDHHMM, R_YEAR, R_HHMM, R_HOUR,
       R_MIN, R_SEC };

struct DtStep {
  int kind;
  int role;
};
struct DtRule {
  int n;
  DtStep s[5];
};

/* The rule lists differ only in their first rule (the all-numeric date);
** rules 2 to 8 are the same in every list. */
#define N TK_NUMBER
#define M TK_MONTH
static const DtRule kFirstRule[3] = {
    {3, {{N, R_MONTH}, {N, R_DAY}, {N, R_YEAR}}},  /* MDY */
    {3, {{N, R_DAY}, {N, R_MONTH}, {N, R_YEAR}}},  /* DMY */
    {3, {{N, R_YEAR}, {N, R_MONTH}, {N, R_DAY}}}}; /* YMD */
static const DtRule kCommonRules[7] = {
    {3, {{N, R_DAY}, {M, R_MONTH}, {N, R_YEAR}}},
    {4, {{N, R_DAY}, {M, R_MONTH}, {N, R_YEAR}, {N, R_HHMM}}},
    {3, {{M, R_MONTH}, {N, R_DAY}, {N, R_YEAR}}},
    {2, {{M, R_MONTH}, {N, R_YEAR}}},
    {2, {{N, R_MONTH}, {N, R_YEAR}}},
    {5, {{N, R_HOUR}, {N, R_MIN}, {N, R_DAY}, {N, R_MONTH}, {N, R_YEAR}}},
    {4, {{N, R_DDHHMM}, {TK_Z, R_IGNORE}, {M, R_MONTH}, {N, R_YEAR}}}};
#undef N
#undef M

/* Applies one rule to the kept tokens; true when every step passes. */
static bool dtApply(const DtRule& r, const DtParse& p, VDATE_tm* tm) {
  if (r.n > p.ntok) return false;
  bool hour_set = p.hour_set;
  for (int i = 0; i < r.n; i++) {
    const DtTok& k = p.tok[i];
    if (k.kind != r.s[i].kind) return false;
    long v = k.value;
    switch (r.s[i].role) {
      case R_IGNORE:
        break;
      case R_MONTH:
        if (v < 1 || v > 12) return false;
        tm->mon = (int)v - 1;
        break;
      case R_DAY:
        if (v < 1 || v > 31) return false;
        tm->mday = (int)v;
        break;
      case R_DDHHMM:
        if (k.ndig != 6) return false;
        tm->mday = (int)dtDigits(k.digits, 2);
        tm->hour = (int)dtDigits(k.digits + 2, 2);
        tm->min = (int)dtDigits(k.digits + 4, 2);
        tm->sec = 0;
        if (tm->mday < 1 || tm->mday > 31 || tm->hour > 24 || tm->min > 59)
          return false;
        tm->gmtoff = 0;
        tm->gmtoff_set = 1;
        hour_set = true;
        break;
      case R_YEAR:
        if (k.ndig == 2) {
          if (v <= 31) return false;
          tm->year = (int)v + 1900;
        } else if (k.ndig == 4 && v >= 1000 && v <= 2999) {
          tm->year = (int)v;
        } else {
          return false;
        }
        break;
      case R_HHMM:
        if (hour_set || (k.ndig != 4 && k.ndig != 6)) return false;
        tm->hour = (int)dtDigits(k.digits, 2);
        tm->min = (int)dtDigits(k.digits + 2, 2);
        tm->sec = k.ndig == 6 ? (int)dtDigits(k.digits + 4, 2) : 0;
        if (tm->hour > 24 || tm->min > 59 || tm->sec > 60) return false;
        hour_set = true;
        break;
      case R_HOUR:
        if (v > 24) return false;
        tm->hour = (int)v;
        hour_set = true;
        break;
      case R_MIN:
        if (v > 59) return false;
        tm->min = (int)v;
        break;
      case R_SEC:
        if (v > 60) return false;
        tm->sec = (int)v;
        break;
    }
  }
  return true;
}

/* Reads a single number by its length. */
static bool dtSingleNumber(const DtTok& k, VDATE_tm* tm) {
  const char* d = k.digits;
  switch (k.ndig) {
    case 5:
      tm->year = 1900 + (int)dtDigits(d, 2);
      tm->yday = (int)dtDigits(d + 2, 3) - 1;
      tm->mday = 0;
      tm->mon = 0;
      return tm->yday >= 0;
    case 6:
      tm->year = 1900 + (int)dtDigits(d, 2);
      tm->mon = (int)dtDigits(d + 2, 2) - 1;
      tm->mday = (int)dtDigits(d + 4, 2);
      break;
    case 8:
    case 10:
    case 12:
    case 14:
      tm->year = (int)dtDigits(d, 4);
      tm->mon = (int)dtDigits(d + 4, 2) - 1;
      tm->mday = (int)dtDigits(d + 6, 2);
      if (k.ndig >= 10) tm->hour = (int)dtDigits(d + 8, 2);
      if (k.ndig >= 12) tm->min = (int)dtDigits(d + 10, 2);
      if (k.ndig >= 14) tm->sec = (int)dtDigits(d + 12, 2);
      break;
    default:
      return false;
  }
  return tm->mon >= 0 && tm->mon <= 11 && tm->mday >= 1;
}

/* Relative words.  Returns 1 and *v when the text starts with one, 0 when
** not, -2 when the value is out of range. */
static int dtRelative(_GsvRec* gsv, const char* text, VDATE* v) {
  static const struct {
    bool midnight;
    int days;
  } kRows[4] = {{true, -1}, {true, 0}, {false, 0}, {true, 1}};
  for (int i = 0; i < 4; i++) {
    const char* w = dtName(gsv, DT_REL + i);
    int n = (int)strlen(w);
    if (n == 0 || STR_strnicmp(gsv, text, w, n) != 0) continue;
    long extra = 0;
    const char* q = text + n;
    if ((*q == '+' || *q == '-') && q[1] >= '0' && q[1] <= '9') {
      bool neg = *q == '-';
      extra = 0;
      for (q++; *q >= '0' && *q <= '9' && extra < 100000; q++)
        extra = extra * 10 + (*q - '0');
      if (neg) extra = -extra;
    }
    int64_t now = VDATE_now(gsv);
    if (kRows[i].midnight) {
      int64_t off = (int64_t)VDATE_get_gmtoff(gsv) * 60;
      int64_t local = now + off;
      int64_t rem = local % 86400;
      if (rem < 0) rem += 86400;
      now = local - rem - off;
    }
    int64_t val = now + (int64_t)(kRows[i].days + extra) * 86400;
    if (val <= 0 || val > (int64_t)UINT32_MAX) return MSG_FAIL;
    *v = (VDATE)val;
    return 1;
  }
  return 0;
}

int VDATE_parse_tm(_GsvRec* gsv, const char* text, VDATE_tm* tm) {
  memset(tm, 0, sizeof *tm);
  if (!text || !*text) return MSG_FAIL;
  dtLoadImportNames(gsv);
  DtParse p;
  memset(&p, 0, sizeof p);
  if (dtLex(gsv, text, &p) != 0 || p.ntok == 0) return MSG_FAIL;

  VDATE_tm best;
  bool found = false;
  if (p.ntok == 1 && p.tok[0].kind == TK_NUMBER) {
    best = p.tm;
    found = dtSingleNumber(p.tok[0], &best);
  } else {
    VDATE_state* ds = dtState(gsv);
    int list = ds ? ds->rules : 0;
    int best_n = 0;
    for (int i = 0; i < 8; i++) {
      const DtRule& r = i == 0 ? kFirstRule[list] : kCommonRules[i - 1];
      if (r.n <= best_n) continue;
      VDATE_tm t = p.tm;
      t.mday = 1;
      if (!dtApply(r, p, &t)) continue;
      best = t;
      best_n = r.n;
      found = true;
      if (r.n == p.ntok) break;
    }
  }
  if (!found) return MSG_FAIL;
  if (p.ampm && best.hour <= 12) {
    if (best.hour == 12) best.hour = 0;
    if (p.ampm == 2) best.hour += 12;
  }
  *tm = best;
  return 0;
}

int VDATE_import(_GsvRec* gsv, const char* text, VDATE* out) {
  *out = 0;
  if (!text || !*text) return MSG_FAIL;
  dtLoadImportNames(gsv);
  VDATE v = 0;
  int rel = dtRelative(gsv, text, &v);
  if (rel < 0) return MSG_FAIL;
  if (rel == 1) {
    *out = v;
    return 0;
  }
  VDATE_tm tm;
  if (VDATE_parse_tm(gsv, text, &tm) != 0) return MSG_FAIL;
  return VDATE_tm_to_vdate(gsv, &tm, out);
}

int XDATE_import(_GsvRec* gsv, const char* text, XDATE* out) {
  *out = 0;
  if (!text || !*text) return MSG_FAIL;
  dtLoadImportNames(gsv);
  VDATE v = 0;
  VDATE_tm tm;
  int rel = dtRelative(gsv, text, &v);
  if (rel < 0) return MSG_FAIL;
  if (rel == 1) {
    VDATE_vdate_to_tm(gsv, v, &tm);
  } else if (VDATE_parse_tm(gsv, text, &tm) != 0) {
    return MSG_FAIL;
  }
  return VDATE_tm_to_xdate(gsv, &tm, out);
}

/* ------------------------------------------------------------------ */
/* Export                                                              */

struct DtExport {
  VDATE_tm tm;
  int64_t abs_seconds; /* the date as seconds since 0001-01-01 GMT */
};

/* Copies `name` with the capitalisation of `code`. */
static int dtPutName(_GsvRec* gsv, const char* code, const char* name,
                     char* out, int room) {
  if (room <= 0) return 0;
  int n = 0;
  bool up0 = STR_isupper(gsv, (unsigned char)code[0]);
  bool up1 = code[1] && STR_isupper(gsv, (unsigned char)code[1]);
  for (; name[n] && n < room - 1; n++) {
    int c = (unsigned char)name[n];
    if (up0 && up1) c = STR_toupper(gsv, c);
    else if (up0 && n == 0) c = STR_toupper(gsv, c);
    out[n] = (char)c;
  }
  out[n] = '\0';
  return n;
}

static int dtExportCb(_GsvRec* gsv, void* arg, const char* name, char* out,
                      int room) {
  DtExport* e = static_cast<DtExport*>(arg);
  const VDATE_tm& tm = e->tm;
  char buf[64];
  const char* s = buf;
  auto is = [&](const char* code) { return STR_stricmp(gsv, name, code) == 0; };
  int h12 = tm.hour % 12 == 0 ? 12 : tm.hour % 12;
  if (is("AM")) {
    return dtPutName(gsv, name, dtName(gsv, DT_AMPM + (tm.hour >= 12)), out,
                     room);
  } else if (is("AP")) {
    return dtPutName(gsv, name, dtName(gsv, DT_AP + (tm.hour >= 12)), out,
                     room);
  } else if (is("ANNO")) {
    STR_sprintf(gsv, buf, sizeof buf,
                STR_isupper(gsv, (unsigned char)name[0]) ? "%R" : "%r",
                tm.year);
  } else if (is("DAY")) {
    return dtPutName(gsv, name, dtName(gsv, DT_DAY + tm.wday), out, room);
  } else if (is("DY")) {
    return dtPutName(gsv, name, dtName(gsv, DT_DY + tm.wday), out, room);
  } else if (is("DD")) {
    snprintf(buf, sizeof buf, "%02d", tm.mday);
  } else if (is("D0")) {
    snprintf(buf, sizeof buf, "%d", tm.mday);
  } else if (is("DDD")) {
    snprintf(buf, sizeof buf, "%03d", tm.yday + 1);
  } else if (is("GMT")) {
    dtFromLocalSeconds(e->abs_seconds, 0, &e->tm);
    e->tm.gmtoff_set = 1;
    buf[0] = '\0';
  } else if (is("HH") || is("HH12")) {
    snprintf(buf, sizeof buf, "%02d", h12);
  } else if (is("HH24")) {
    snprintf(buf, sizeof buf, "%02d", tm.hour);
  } else if (is("MI")) {
    snprintf(buf, sizeof buf, "%02d", tm.min);
  } else if (is("MM")) {
    snprintf(buf, sizeof buf, "%02d", tm.mon + 1);
  } else if (is("M0")) {
    snprintf(buf, sizeof buf, "%d", tm.mon + 1);
  } else if (is("MON")) {
    return dtPutName(gsv, name, dtName(gsv, DT_MON + tm.mon), out, room);
  } else if (is("MONTH")) {
    return dtPutName(gsv, name, dtName(gsv, DT_MONTH + tm.mon), out, room);
  } else if (is("Q")) {
    snprintf(buf, sizeof buf, "%d", tm.mon / 3 + 1);
  } else if (is("SS")) {
    snprintf(buf, sizeof buf, "%02d", tm.sec);
  } else if (is("W")) {
    snprintf(buf, sizeof buf, "%d", tm.wday);
  } else if (is("YY")) {
    snprintf(buf, sizeof buf, "%02d", tm.year % 100);
  } else if (is("YYYY")) {
    snprintf(buf, sizeof buf, "%04d", tm.year);
  } else {
    return MSG_FAIL;
  }
  int n = (int)strlen(s);
  if (room <= 0) return 0;
  if (n > room - 1) n = room - 1;
  memcpy(out, s, n);
  out[n] = '\0';
  return n;
}

static const char* dtDefaultFormat(_GsvRec* gsv) {
  VDATE_state* ds = dtState(gsv);
  const char* pref =
      gsv->prefs ? PREF_get_value_string(gsv, "date_export") : nullptr;
  if (pref && *pref) return pref;
  if (!ds) return DtDefaultFormat;
  if (!ds->export_format) {
    char buf[256];
    buf[0] = '\0';
    const char* text = DtDefaultFormat;
    if (MsgVdbRead(gsv, DT_MSG_FORMAT, nullptr, nullptr, buf) == 0 && buf[0])
      text = buf;
    ds->export_format = HEAP_strcpy(gsv, gsv->heap0, text, -1);
    if (!ds->export_format) return DtDefaultFormat;
  }
  return ds->export_format;
}

void VDATE_clear_default(_GsvRec* gsv) {
  VDATE_state* ds = dtState(gsv);
  if (ds && ds->export_format) {
    HEAP_free(gsv, gsv->heap0, ds->export_format);
    ds->export_format = nullptr;
  }
}

/* The export codes, for splitting names (dtSplitNames). */
static const char* const DtCodes[] = {
    "AM",   "AP", "ANNO", "DAY", "DY", "DD", "D0", "DDD",  "GMT",   "HH", "HH12",
    "HH24", "MI", "MM",   "M0",  "MON", "MONTH", "Q", "SS", "W", "YY", "YYYY"};

static bool dtWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* The length of the longest date code (or caller's variable) that begins
   the name of `len` bytes at `name` and is not followed by a letter or
   digit; 0 when none does. */
static size_t dtCodePrefix(_GsvRec* gsv, const char* name, size_t len,
                           const SyscallVar* pairs) {
  size_t best = 0;
  auto consider = [&](const char* code) {
    size_t n = strlen(code);
    if (n > best && n <= len && STR_strnicmp(gsv, name, code, (int)n) == 0 &&
        (n == len || !dtWordChar(name[n])))
      best = n;
  };
  for (const char* code : DtCodes) consider(code);
  for (const SyscallVar* r = pairs; r && r->name; ++r) consider(r->name);
  return best;
}

/* The substitution routine reads a name over "-" and "$" too (names such
   as "my-host"), so "$yyyy-$mm-$dd" would be one unknown name. A short-form
   name that holds "-" or "$" and is no caller's variable is split where its
   leading date code ends: the code goes in the long form ("${yyyy}") and
   the rest is read again, so "-" and "_" stay as separators and each "$"
   starts the next code. Other text is copied unchanged. The rest of a
   split name lies in the run of name characters already read, so a run is
   read once however many codes it holds. */
static std::string dtSplitNames(_GsvRec* gsv, const char* format, const SyscallVar* pairs) {
  auto name_char = [](char c) { return dtWordChar(c) || c == '-' || c == '_' || c == '$'; };
  std::string out;
  const char* p = format;
  const char* run = nullptr;      /* the last run of name characters read, */
  const char* run_end = nullptr;  /* its end */
  const char* run_sep = nullptr;  /* and its last "-" or "$" (null: none) */
  while (*p) {
    if (*p != '$') {
      out += *p++;
      continue;
    }
    if (p[1] == '$' || p[1] == '{') {  /* "$$" and the long form: as written */
      const char* end = p + 2;
      if (p[1] == '{') {
        while (*end && *end != '}') end++;
        if (*end) end++;
      }
      out.append(p, (size_t)(end - p));
      p = end;
      continue;
    }
    const char* q = p + 1;
    std::string fmt;
    if (*q == '(') {
      const char* e = strchr(q, ')');
      if (!e) {
        out += *p++;
        continue;
      }
      fmt.assign(q, (size_t)(e + 1 - q));
      q = e + 1;
    }
    if (!run || q < run || q > run_end) {
      run = q;
      run_sep = nullptr;
      for (run_end = q; name_char(*run_end); run_end++)
        if (*run_end == '-' || *run_end == '$') run_sep = run_end;
    }
    size_t len = (size_t)(run_end - q);  /* the name is q .. run_end */
    bool whole = !run_sep || run_sep < q;
    if (!whole && pairs) {
      std::string name(q, len);
      for (const SyscallVar* r = pairs; !whole && r->name; ++r)
        whole = STR_stricmp(gsv, r->name, name.c_str()) == 0;
    }
    size_t head = whole ? 0 : dtCodePrefix(gsv, q, len, pairs);
    if (head == 0) {
      out.append(p, (size_t)(run_end - p));
      p = run_end;
      continue;
    }
    out += "${" + fmt;
    out.append(q, head);
    out += "}";
    p = q + head;
  }
  return out;
}

static int dtExport(_GsvRec* gsv, const char* format, DtExport* e, char* buf,
                    size_t size, SyscallVar* pairs = nullptr) {
  if (!format) format = dtDefaultFormat(gsv);
  std::string split = dtSplitNames(gsv, format, pairs);
  return UTL_SYSCALL_construct(gsv, split.c_str(), buf, (int)size, nullptr, pairs,
                               dtExportCb, e);
}

int VDATE_export_pairs(_GsvRec* gsv, const char* format, VDATE v, char* buf,
                       size_t size, SyscallVar* pairs) {
  if (size > 0) buf[0] = '\0';
  if (v == 0) return MSG_FAIL;
  DtExport e;
  VDATE_vdate_to_tm(gsv, v, &e.tm);
  e.abs_seconds = kVdateDay0 * 86400 + (int64_t)v;
  return dtExport(gsv, format, &e, buf, size, pairs);
}

int VDATE_export(_GsvRec* gsv, const char* format, VDATE v, char* buf,
                 size_t size) {
  return VDATE_export_pairs(gsv, format, v, buf, size, nullptr);
}

int XDATE_export(_GsvRec* gsv, const char* format, XDATE x, char* buf,
                 size_t size) {
  if (size > 0) buf[0] = '\0';
  if (x == 0) return MSG_FAIL;
  DtExport e;
  VDATE_xdate_to_tm(gsv, x, &e.tm);
  e.abs_seconds = (int64_t)x * 60;
  return dtExport(gsv, format, &e, buf, size);
}

int VDATE_export_tm(_GsvRec* gsv, const char* format, const VDATE_tm* tm,
                    char* buf, size_t size, SyscallVar* pairs) {
  if (size > 0) buf[0] = '\0';
  int64_t day = dtDayNumber(tm);
  if (day < 0) return MSG_FAIL;
  DtExport e;
  e.tm = *tm;
  e.tm.wday = (int)((day + 1) % 7);
  if (tm->mday == 0) {
    VDATE_tm c;
    dtCivil(day, &c);
    e.tm.mon = c.mon;
    e.tm.mday = c.mday;
  }
  e.tm.yday = (int)(day - dtDaysBeforeYear(tm->year));
  e.abs_seconds = day * 86400 + tm->hour * 3600 + tm->min * 60 + tm->sec -
                  (int64_t)dtOffset(gsv, tm) * 60;
  return dtExport(gsv, format, &e, buf, size, pairs);
}

const char* VDATE_asctime(_GsvRec* gsv) {
  VDATE_state* ds = dtState(gsv);
  if (!ds) return nullptr;
  VDATE_export(gsv, DtDefaultFormat, VDATE_now(gsv), ds->asctime,
               sizeof ds->asctime);
  return ds->asctime;
}

/* ------------------------------------------------------------------ */
/* Intervals                                                           */

long VDATE_interval_seconds(_GsvRec* gsv, VDATE v, int unit, int hhmm) {
  VDATE_tm tm;
  VDATE_vdate_to_tm(gsv, v, &tm);
  long now = tm.hour * 3600L + tm.min * 60L + tm.sec;
  int hh = hhmm / 100, mm = hhmm % 100;
  long d;
  switch (unit) {
    case 7: { /* hourly, at minute mm */
      d = (mm * 60L) - (tm.min * 60L + tm.sec);
      if (d < 0) d += 3600;
      return d;
    }
    case 8: /* daily */
      d = hh * 3600L + mm * 60L - now;
      if (d < 0) d += 86400;
      return d;
    case 9: /* monthly: when past, the first of next month */
      d = hh * 3600L + mm * 60L - now;
      if (d < 0)
        d += (long)(VDATE_month_days(tm.year, tm.mon) - tm.mday + 1) * 86400;
      return d;
    default:
      if (unit < 0 || unit > 6) return 0;
      d = ((unit - tm.wday + 7) % 7) * 86400L + hh * 3600L + mm * 60L - now;
      if (d < 0) d += 604800;
      return d;
  }
}

char* VDATE_interval_pretty(long seconds, char* buf, size_t size) {
  if (size == 0) return buf;
  buf[0] = '\0';
  long parts[4] = {seconds / 86400, seconds % 86400 / 3600,
                   seconds % 3600 / 60, seconds % 60};
  static const char* const kFmt[4] = {"%ld days ", "%ld hours ",
                                      "%ld minutes ", "%ld seconds"};
  size_t len = 0;
  for (int i = 0; i < 4; i++) {
    if (parts[i] == 0) continue;
    int n = snprintf(buf + len, size - len, kFmt[i], parts[i]);
    if (n < 0 || (size_t)n >= size - len) {
      buf[size - 1] = '\0';
      break;
    }
    len += (size_t)n;
  }
  return buf;
}

int VDATE_is_imprecise(_GsvRec* gsv, VDATE v) {
  if (v == 0) return 0;
  int64_t local = (int64_t)v + (int64_t)VDATE_get_gmtoff(gsv) * 60;
  return local % 86400 == 0 ? 1 : 0;
}
