// Word splitting, whole-line reading and help sections of the terminal
// client (format and rules in cmdline.h).
#include "client/cmdline.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace {

const int kDefaultLimit = 32767;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The word at or after *p: its start and the character that ends it (a
// quote, white space or the terminating NUL). Null when no word is left.
char* NextWord(char* p, char** end) {
  while (*p && IsBlank(*p)) p++;
  if (!*p) return nullptr;
  char quote = 0;
  if (*p == '"' || *p == '\'') quote = *p++;
  char* q = p;
  while (*q) {
    if (*q == '\\' && q[1]) {
      q += 2;
      continue;
    }
    if (quote ? *q == quote : IsBlank(*q)) break;
    q++;
  }
  *end = q;
  return p;
}

// Waits until `in` has input (or its end). False when a signal set *stop.
bool WaitForInput(FILE* in, const volatile sig_atomic_t* stop) {
  pollfd p{fileno(in), POLLIN, 0};
  for (;;) {
    if (*stop) return false;
    int n = poll(&p, 1, -1);
    if (n >= 0 || errno != EINTR) return true;  // an error is left to the read
  }
}

}  // namespace

int SplitWords(char* text, char** words, int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  int n = 0;
  char* p = text;
  char* end = nullptr;
  char* w;
  while (n < limit && p && (w = NextWord(p, &end)) != nullptr) {
    bool last = *end == '\0';
    if (words) {
      words[n] = w;
      *end = '\0';
    }
    n++;
    p = last ? nullptr : end + 1;
  }
  if (words) words[n] = nullptr;
  return n;
}

LineResult ReadWholeLine(FILE* in, std::string& line, size_t max,
                         const volatile sig_atomic_t* stop) {
  line.clear();
  int c;
  bool any = false;
  for (;;) {
    if (stop && !WaitForInput(in, stop)) {
      line.clear();
      return LINE_INTERRUPTED;
    }
    if ((c = getc(in)) == EOF) break;
    any = true;
    if (c == '\n') break;
    if (line.size() <= max) line.push_back(char(c));  // past max only counted as too long
  }
  if (!any) return LINE_EOF;
  if (line.size() > max) {
    line.resize(max);
    return LINE_TOO_LONG;
  }
  // A C string ends at its first NUL: nothing after one is read as words.
  line.resize(strnlen(line.c_str(), line.size()));
  return LINE_OK;
}

HelpResult HelpSection(FILE* in, const char* name, std::string& out) {
  const std::string mark = std::string("%") + name + "%";
  std::string line;
  bool inside = false;
  for (;;) {
    line.clear();
    int c;
    bool any = false;
    while ((c = getc(in)) != EOF) {
      any = true;
      line.push_back(char(c));
      if (c == '\n') break;
    }
    if (ferror(in)) return HELP_READ_ERROR;
    if (!any) return inside ? HELP_FOUND : HELP_NONE;
    if (inside) {
      if (line[0] == '%') return HELP_FOUND;
      out += line;
    } else if (line.find(mark) != std::string::npos) {
      inside = true;
    }
  }
}

bool ParsePlainNumber(const char* s, uint64_t max, uint64_t* out) {
  if (!*s) return false;
  uint64_t v = 0;
  for (const char* p = s; *p; p++) {
    if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}
