// Settings: the named values a component reads from a request's name
// spaces, each declared once in its component's table, and the one reader
// that takes the declaration.
//
// A row names the setting, its kind (text, number, switch, list), its
// fallback (text form; null: none) and who may set it:
//   SET_BY_CONFIG   the configuration only. The value comes from the name
//                   space "Config" (the configuration files and the
//                   action's own section); the request's fields, the
//                   server's variables ("Web") and whatever components
//                   push are never asked, so no spelling of the name in a
//                   URL (another letter case, "[1]", given twice) reaches
//                   it. A stack without "Config" (a component's tests)
//                   is read whole but for "Request" and "Web".
//   SET_BY_REQUEST  the request too: the whole stack from the top (a
//                   template's own values, then the request's fields, then
//                   the configuration). A value that came from the
//                   request's fields must pass the row's check; one that
//                   fails it, or that the request gave more than once,
//                   falls back to the configuration's value, else to the
//                   row's fallback.
//   SET_NARROWED    the configuration's value always holds; the request
//                   may add its own (SettingNarrowing), which the caller
//                   combines so that both must hold.
//
// Checks of a request's value: CHECK_MARKUP plain text or the bare
// formatting tags <b> <strong> <em> <i> <u> <mark> (open or close, no
// attributes); CHECK_WORD letters and digits; both at most kSettingMarkMax
// bytes (a mark is repeated at every hit of a document); CHECK_LOCAL_URL a
// path on this server's script (it begins with the script's name followed
// by "?", or with "?").
//
// Kinds: a text is a non-empty string; a number is an integer value or a
// whole decimal text; a switch is YES/NO, ON/OFF, TRUE/FALSE or 1/0 (any
// case); a list is read element by element (SettingGet with an index).
//
// Every component's table is listed in the README; a component reads no
// setting but through its rows.
#ifndef QSEARCH_SERVER_NAMESP_SETTINGS_H
#define QSEARCH_SERVER_NAMESP_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include "server/namesp/namespace.h"

enum SettingKind : uint8_t { SETTING_TEXT, SETTING_NUMBER, SETTING_SWITCH, SETTING_LIST };
enum SettingSource : uint8_t { SET_BY_CONFIG, SET_BY_REQUEST, SET_NARROWED };
enum SettingCheck : uint8_t { CHECK_NONE, CHECK_MARKUP, CHECK_WORD, CHECK_LOCAL_URL };
constexpr size_t kSettingMarkMax = 256;

struct SvcSetting {
  const char* name;
  SettingKind kind;
  SettingSource from;
  const char* fallback;  // the value when none is set; null: none
  SettingCheck check;    // applied to a value the request gave
  const char* what;      // what it sets (the README's column)
};

// One component's settings.
struct SvcSettingTable {
  const char* component;
  const SvcSetting* rows;
  size_t count;
};

// The property of a row as the row says who may set it: 0 and *out, or
// NS_NOTFOUND (the fallback is not applied). `index` reads one element.
int SettingGet(_NsRepos* repos, const SvcSetting& row, _NsProp* out, int index = NS_INDEX_NONE);
// A non-empty text, else the fallback (null when the row has none).
const char* SettingText(_NsRepos* repos, const SvcSetting& row);
// A number (an integer, or a whole decimal text), else the fallback's
// number, else `none`.
long SettingNumber(_NsRepos* repos, const SvcSetting& row, long none = 0);
// A switch: true / false as the value says, else as the fallback says,
// else false.
bool SettingSwitch(_NsRepos* repos, const SvcSetting& row);
// The request's own value of a SET_NARROWED row: one non-empty string
// given once (an array, an empty or blank value: null).
const char* SettingNarrowing(_NsRepos* repos, const SvcSetting& row);

// The checks, for the view's own use and for tests.
bool SettingIsPlainMarkup(const char* text);
bool SettingIsWord(const char* text);
// `script`: this server's script name (null or "": only "?..." passes).
bool SettingIsLocalUrl(const char* text, const char* script);

// The row of `name` in a table (names compare ignoring case), or null.
const SvcSetting* SettingFind(const SvcSettingTable& table, const char* name);

#endif  // QSEARCH_SERVER_NAMESP_SETTINGS_H
