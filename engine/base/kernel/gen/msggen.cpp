// Message table generator: reads the one message table (messages.tbl) and
// writes
//   msgnums.h      symbolic names -> message numbers
//   msgcatalog.cpp the catalogue contents (MsgCatalogueEntries) that the
//                  message package reads until a catalogue database exists
// Usage: msggen TABLE NUMS_H CATALOGUE_CPP
//
// Table lines (see the head of messages.tbl): "F key name", "G key group
// name", and message lines "NAME SYMBOL CLASS text". The generator checks
// every line and stops with "file:line: reason" on the first bad one, so a
// malformed table fails the build rather than producing a wrong catalogue.
// Outputs are rewritten only when their contents change.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Msg {
  int fac_e;      // 1 E, 0 M
  int facility;   // 0..15
  int group;      // 0..31
  int index;      // 0..63
  std::string name, symbol, text;
  int cls;
  int line;
};

std::string g_file;

[[noreturn]] void Fail(int line, const std::string& why) {
  std::fprintf(stderr, "%s:%d: %s\n", g_file.c_str(), line, why.c_str());
  std::exit(1);
}

bool ParseKey(const std::string& k, int* e, int* fac) {
  if (k.size() != 2 || (k[0] != 'E' && k[0] != 'M') || !std::isxdigit((unsigned char)k[1])) return false;
  if (std::islower((unsigned char)k[1])) return false;
  *e = k[0] == 'E';
  *fac = std::stoi(k.substr(1), nullptr, 16);
  return true;
}

// Decodes \n, \t, \\ in a text.
std::string Unescape(const std::string& s, int line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') { out += s[i]; continue; }
    if (++i == s.size()) Fail(line, "backslash at end of text");
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: Fail(line, std::string("unknown escape \\") + s[i]);
    }
  }
  return out;
}

std::string CQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += char(c); }
    else if (c < 32 || c >= 127) { char b[8]; std::snprintf(b, sizeof b, "\\%03o", c); out += b; }
    else if (c == '?') out += "\\?";  // no trigraphs
    else out += char(c);
  }
  return out + "\"";
}

void WriteIfChanged(const std::string& path, const std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == data) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) { std::fprintf(stderr, "msggen: cannot write %s\n", path.c_str()); std::exit(1); }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) { std::fprintf(stderr, "usage: msggen TABLE NUMS_H CATALOGUE_CPP\n"); return 2; }
  g_file = argv[1];
  std::ifstream in(g_file);
  if (!in) { std::fprintf(stderr, "msggen: cannot read %s\n", argv[1]); return 1; }

  std::map<std::string, std::string> facilities;                  // key -> name
  std::map<std::string, std::map<int, std::string>> groups;       // key -> group -> name
  std::vector<Msg> msgs;
  std::set<std::string> symbols, names;

  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    size_t p = raw.find_first_not_of(" \t");
    if (p == std::string::npos || raw[p] == '#') continue;
    std::istringstream ls(raw);
    std::string first;
    ls >> first;
    auto rest = [&]() {
      std::string r;
      std::getline(ls, r);
      size_t q = r.find_first_not_of(" \t");
      return q == std::string::npos ? std::string() : r.substr(q);
    };
    if (first == "F") {
      std::string key; ls >> key;
      int e, f;
      if (!ParseKey(key, &e, &f)) Fail(line, "bad facility key '" + key + "' (E or M and one hex digit)");
      std::string name = rest();
      if (name.empty() || name.size() > 63) Fail(line, "facility name empty or longer than 63 bytes");
      if (facilities.count(key)) Fail(line, "facility " + key + " defined twice");
      facilities[key] = name;
    } else if (first == "G") {
      std::string key; int g = -1; ls >> key >> g;
      if (!facilities.count(key)) Fail(line, "group of unknown facility '" + key + "'");
      if (g < 0 || g > 31) Fail(line, "group number must be 0..31");
      std::string name = rest();
      if (name.empty() || name.size() > 50) Fail(line, "group name empty or longer than 50 bytes");
      if (groups[key].count(g)) Fail(line, "group defined twice");
      groups[key][g] = name;
    } else {
      Msg m;
      m.line = line;
      m.name = first;
      // NAME: E0-0021
      if (first.size() != 7 || first[2] != '-') Fail(line, "bad message name '" + first + "' (like E0-0021)");
      if (!ParseKey(first.substr(0, 2), &m.fac_e, &m.facility)) Fail(line, "bad message name '" + first + "'");
      for (int i = 3; i < 7; ++i)
        if (!std::isdigit((unsigned char)first[i])) Fail(line, "bad message name '" + first + "'");
      m.group = std::stoi(first.substr(3, 2));
      m.index = std::stoi(first.substr(5, 2));
      if (m.group > 31 || m.index > 63) Fail(line, "group above 31 or index above 63");
      std::string cls;
      ls >> m.symbol >> cls;
      if (m.symbol.size() < 4 || m.symbol.compare(0, 3, "MN_") != 0) Fail(line, "symbol must start with MN_");
      for (char c : m.symbol)
        if (!std::isalnum((unsigned char)c) && c != '_') Fail(line, "symbol is not an identifier");
      if (cls.size() != 1 || cls[0] < '1' || cls[0] > '9') Fail(line, "class must be 1..9");
      m.cls = cls[0] - '0';
      m.text = Unescape(rest(), line);
      if (m.text.empty()) Fail(line, "empty text");
      if (m.text.size() > 255) Fail(line, "text longer than 255 bytes");
      std::string key = first.substr(0, 2);
      if (!facilities.count(key)) Fail(line, "facility " + key + " has no F line");
      if (!symbols.insert(m.symbol).second) Fail(line, "symbol " + m.symbol + " used twice");
      if (!names.insert(first).second) Fail(line, "message " + first + " defined twice");
      msgs.push_back(m);
    }
  }
  // A group may be declared anywhere in the table, before or after its
  // messages: each issue's section keeps its own lines together.
  for (const Msg& m : msgs) {
    std::string key = m.name.substr(0, 2);
    if (!groups[key].count(m.group))
      Fail(m.line, "group " + std::to_string(m.group) + " of " + key + " has no G line");
  }

  // Numbers.
  std::ostringstream h;
  h << "// Generated from engine/base/kernel/messages.tbl by msggen: do not edit.\n"
       "// Message numbers by symbolic name (see msg.h for the encoding).\n"
       "#ifndef ZEL_ENGINE_BASE_MSGNUMS_H\n#define ZEL_ENGINE_BASE_MSGNUMS_H\n\n";
  for (const Msg& m : msgs) {
    int u = (m.fac_e << 15) | (m.facility << 11) | (m.group << 6) | m.index;
    int num = m.fac_e ? u - 65536 : u;
    h << "inline constexpr int " << m.symbol << " = " << num << ";  // " << m.name << " class " << m.cls << "\n";
  }
  h << "\n#endif  // ZEL_ENGINE_BASE_MSGNUMS_H\n";

  // Catalogue entries: per facility, entries 1..32 are groups; each group's
  // texts take a range of 64 entries (one per index) after them, so that an
  // index the group does not define never reads another group's text.
  struct Entry { int entry; std::string data; };
  std::map<std::string, std::vector<Entry>> recs;
  for (auto& [key, fname] : facilities) {
    std::vector<Entry>& v = recs[key];
    v.push_back({0, fname});
    int next = 33;
    std::map<int, int> first;
    for (auto& [g, gname] : groups[key]) {
      first[g] = next;
      std::string d = gname;
      d += '\0';
      d += std::to_string(next);
      v.push_back({g + 1, d});
      next += 64;
    }
    for (const Msg& m : msgs)
      if (m.name.compare(0, 2, key) == 0) v.push_back({first[m.group] + m.index, m.text});
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.entry < b.entry; });
  }
  std::ostringstream c;
  c << "// Generated from engine/base/kernel/messages.tbl by msggen: do not edit.\n"
       "// The message catalogue contents (record key, entry, bytes).\n"
       "#include \"engine/base/kernel/msg.h\"\n\n"
       "namespace {\nconst MsgCatalogueEntry kEntries[] = {\n";
  size_t count = 0;
  for (auto& [key, v] : recs)
    for (const Entry& e : v) {
      c << "  {\"" << key << "\", " << e.entry << ", " << CQuote(e.data) << ", " << e.data.size() << "},\n";
      ++count;
    }
  c << "  {nullptr, 0, nullptr, 0}\n};\n}  // namespace\n\n"
       "const MsgCatalogueEntry* MsgCatalogueEntries(int* count) {\n"
       "  if (count) *count = " << count << ";\n  return kEntries;\n}\n";

  WriteIfChanged(argv[2], h.str());
  WriteIfChanged(argv[3], c.str());
  return 0;
}
