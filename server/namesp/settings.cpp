// The settings reader (settings.h).
#include "server/namesp/settings.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/utility/vos.h"

namespace {

const char kConfig[] = "Config";
const char kRequest[] = "Request";
const char kWeb[] = "Web";

bool IsScalar(const _NsProp& p) {
  return NsPropIsString(p.type) || p.type == NSPROP_INT || p.type == NSPROP_DOUBLE;
}

// The configuration's answer: "Config" when the stack has it, else every
// name space but the request's and the server's.
int ConfigGet(_NsRepos* repos, const char* name, _NsProp* out, int index) {
  *out = _NsProp{};
  if (!repos || !repos->stack) return NS_NOTFOUND;
  // Once the stack has Config its answer is final, even NS_NOTFOUND. The walk below serves only
  // stacks without it.
  if (repos->nsGet(repos, kConfig)) return repos->propGet(repos, kConfig, name, out, index);
  for (VNSStackElm* e = repos->stack->Top(); e; e = e->down) {
    if (!e->ns || !e->ns->_getProp || VosNameIs(e->name, kRequest) || VosNameIs(e->name, kWeb))
      continue;
    _NsProp p{};
    if (e->ns->_getProp(e->ns, name, &p, index) == 0) {
      *out = p;
      out->answer = e->ns;
      return 0;
    }
  }
  return NS_NOTFOUND;
}

bool Passes(_NsRepos* repos, const SvcSetting& row, const _NsProp& p) {
  if (!IsScalar(p)) return false;  // given twice, or a name space
  const char* s = NsPropStr(&p);
  switch (row.check) {
    case CHECK_NONE: return true;
    // A value without text passes this check and the next, but not the URL check.
    case CHECK_MARKUP: return !s || SettingIsPlainMarkup(s);
    case CHECK_WORD: return !s || SettingIsWord(s);
    case CHECK_LOCAL_URL:
      return s && SettingIsLocalUrl(s, GetNsReposPropStr(repos, kWeb, "ScriptName", NS_INDEX_NONE));
  }
  return false;
}

// The whole text has to be a decimal number, trailing blanks aside: "12 " gives 12, while "12px",
// an empty text and a number out of range are refused and leave the output alone.
bool ParseNumber(const char* s, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it, so an older error would be
  // mistaken for a new one.
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || end == s) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// 1 true, 0 false, -1 not a switch.
int SwitchOf(const char* s) {
  if (!s) return -1;
  for (const char* t : {"YES", "ON", "TRUE", "1"})
    if (strcasecmp(s, t) == 0) return 1;
  for (const char* f : {"NO", "OFF", "FALSE", "0"})
    if (strcasecmp(s, f) == 0) return 0;
  return -1;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

int SettingGet(_NsRepos* repos, const SvcSetting& row, _NsProp* out, int index) {
  if (!out) return NS_BADARG;
  *out = _NsProp{};
  if (!repos || !row.name) return NS_NOTFOUND;
  if (row.from != SET_BY_REQUEST) return ConfigGet(repos, row.name, out, index);
  int rc = repos->propGet(repos, nullptr, row.name, out, index);
  if (rc != 0) return rc;
  _NameSpace* request = repos->nsGet(repos, kRequest);
  // Only an answer that came from the request name space itself is checked; those of other name
  // spaces are returned as they are.
  if (!request || out->answer != request) return 0;
  // A list setting may come as one value or as several.
  if (row.kind == SETTING_LIST && (out->type == NSPROP_LIST || row.check == CHECK_NONE)) return 0;
  if (Passes(repos, row, *out)) return 0;
  // A request value that fails its check is not an error: the configuration is asked instead, so
  // the result can be another value or NS_NOTFOUND.
  return ConfigGet(repos, row.name, out, index);
}

const char* SettingText(_NsRepos* repos, const SvcSetting& row) {
  _NsProp p{};
  if (SettingGet(repos, row, &p) == 0) {
    const char* s = NsPropStr(&p);
    if (s && *s) return s;
  }
  return row.fallback;
}

// Takes the first of these that is a number: the stored value, the row's fallback, then the
// caller's own default. With a fallback of "10", a stored "abc" gives 10.
long SettingNumber(_NsRepos* repos, const SvcSetting& row, long none) {
  _NsProp p{};
  long v = 0;
  if (SettingGet(repos, row, &p) == 0) {
    if (p.type == NSPROP_INT) return p.value.i;
    if (ParseNumber(NsPropStr(&p), &v)) return v;
  }
  return ParseNumber(row.fallback, &v) ? v : none;
}

bool SettingSwitch(_NsRepos* repos, const SvcSetting& row) {
  _NsProp p{};
  if (SettingGet(repos, row, &p) == 0) {
    if (p.type == NSPROP_INT) return p.value.i != 0;
    int s = SwitchOf(NsPropStr(&p));
    // Text that is no switch word, such as "2", goes on to the fallback, although an integer 2
    // counts as on.
    if (s >= 0) return s == 1;
  }
  return SwitchOf(row.fallback) == 1;
}

const char* SettingNarrowing(_NsRepos* repos, const SvcSetting& row) {
  if (!repos || row.from != SET_NARROWED || !repos->nsGet(repos, kRequest)) return nullptr;
  _NsProp p{};
  if (repos->propGet(repos, kRequest, row.name, &p, NS_INDEX_NONE) != 0 || !NsPropIsString(p.type))
    return nullptr;
  const char* s = NsPropStr(&p);
  // Looks for one character that is not a blank, then returns the text untrimmed, leading blanks
  // included.
  for (const char* c = s; c && *c; ++c)
    if (*c != ' ' && *c != '\t') return s;
  return nullptr;
}

bool SettingIsPlainMarkup(const char* text) {
  static const char* const kTags[] = {"b", "strong", "em", "i", "u", "mark"};
  if (!text || std::strlen(text) > kSettingMarkMax) return false;
  for (const char* p = text; *p;) {
    if (*p == '>') return false;
    if (*p != '<') {
      ++p;
      continue;
    }
    // Steps over an optional slash, so opening and closing tags yield the same name. If the text
    // ends right after the bracket, strchr finds nothing and the text is refused.
    const char* name = p + 1 + (p[1] == '/');
    const char* end = std::strchr(name, '>');
    if (!end) return false;
    size_t len = size_t(end - name);
    bool known = false;
    // The lengths must be equal, so a tag with attributes fails: "b class=x" is nine characters
    // and matches nothing. Tags are not matched in pairs.
    for (const char* tag : kTags)
      if (std::strlen(tag) == len && strncasecmp(tag, name, len) == 0) known = true;
    if (!known) return false;
    p = end + 1;
  }
  return true;
}

bool SettingIsWord(const char* text) {
  if (!text || !*text || std::strlen(text) > kSettingMarkMax) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (!IsAlnum(*p)) return false;
  return true;
}

bool SettingIsLocalUrl(const char* text, const char* script) {
  if (!text || !*text) return false;
  // Runs before the query shortcut below, so that form is held to it too. Bytes above 127 pass, as
  // they are read unsigned.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < ' ' || *p == 127 || *p == '\\' || *p == '"' || *p == '<' || *p == '>') return false;
  if (text[0] == '?') return true;
  // Without a script name only the query form can pass. With "/qsearch" as the script,
  // "/qsearch?a=1" passes and "/qsearch2" does not, because the script's name must be followed by
  // a question mark or the end.
  size_t n = script ? std::strlen(script) : 0;
  // The script's own path: "/qsearch" then the query, never "//host".
  return n > 0 && script[0] == '/' && script[1] != '/' && std::strncmp(text, script, n) == 0 &&
         (text[n] == '?' || text[n] == 0);
}

const SvcSetting* SettingFind(const SvcSettingTable& table, const char* name) {
  if (!name) return nullptr;
  for (size_t i = 0; i < table.count; ++i)
    if (VosNameIs(table.rows[i].name, name)) return &table.rows[i];
  return nullptr;
}
