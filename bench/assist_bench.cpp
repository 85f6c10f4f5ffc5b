// Assist and knowledge-base benchmark.
//
//   bench_assist_bench [WORDS | CORPUSDIR]
// Suggestion (Suggest, looked up by stem) and typo look-ups over a word
// list: WORDS generated words (default 100000), or the real words of the
// files under CORPUSDIR (runs of letters, folded to lower case). Typo
// entries list the words one edit away, sound-alike (Suggest) entries the
// words of the same sound code. Then the expansion of 1,000 named queries
// of a knowledge base (each naming the next) through an in-memory gateway,
// the thesaurus expansion into carda trees in words per second (entries
// of three synonyms, and the same through "EXPLIST" lists of three
// entries), and browsing a word list of 1,000,000 words ("FWWORD" of a
// collection's "assists/00000001.wld").
// Prints key<TAB>value lines: p50 and p95 in microseconds per look-up,
// expansion or browse, rates, and the set-up time. Run it by hand in a
// Release build.
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/api_pkgs.h"
#include "engine/base/config/pref.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/text/stem.h"
#include "engine/query/assist.h"
#include "engine/query/crd.h"
#include "engine/query/kb.h"
#include "engine/query/kbexp.h"
#include "engine/query/wordlist.h"
#include "engine/storage/vdb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kLookups = 1000;
constexpr size_t kNeighbours = 4;       // words listed per typo / sound-alike entry
constexpr long kThesWords = 20000;      // thesaurus entries
constexpr long kThesLookups = 20000;    // thesaurus expansions timed
constexpr long kBrowseWords = 1000000;  // words of the browsed list
constexpr size_t kWordMin = 2, kWordMax = 40;

const char* const kClass = R"($control: 1
descriptor:
{
  data-table: ast
  {
    varwidth: WORD awd
    varwidth: SYNONYMS asy
    varwidth: EXPLIST asl
    fixwidth: EXPLEN 4 UNSIGNED-INTEGER
    fixwidth: THDSTAMP 4 UNSIGNED-INTEGER
  }
}
$$
)";

const char* const kListClass = R"($control: 1
descriptor:
{
  data-table: fwi
  {
    varwidth: FWWORD fww
  }
}
$$
)";

double Us(Clock::time_point a) {
  return std::chrono::duration<double, std::micro>(Clock::now() - a).count();
}

std::string Word(std::mt19937& rng) {
  static const char* syll[] = {"ka",  "lo", "mi",  "ner", "tus", "ap",
                               "ion", "ed", "ing", "st",  "re",  "qu"};
  std::string w;
  int n = 2 + (int)(rng() % 3);
  for (int i = 0; i < n; i++) w += syll[rng() % 12];
  return w;
}

// The distinct words of every file under root: runs of ASCII letters,
// folded to lower case, kWordMin..kWordMax long.
std::vector<std::string> CorpusWords(const std::string& root) {
  std::set<std::string> seen;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string w;
    for (size_t i = 0; i <= text.size(); i++) {
      unsigned char c = i < text.size() ? (unsigned char)text[i] : ' ';
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        w += (char)(c | 0x20);
        continue;
      }
      if (w.size() >= kWordMin && w.size() <= kWordMax) seen.insert(w);
      w.clear();
    }
  }
  return {seen.begin(), seen.end()};
}

// For each word, up to kNeighbours other words one edit away (a letter
// deleted, inserted or changed), found through shared deletion keys.
std::vector<std::string> TypoLists(const std::vector<std::string>& words) {
  std::unordered_map<std::string, std::vector<uint32_t>> keys;
  auto each = [&](const std::string& w, auto&& fn) {
    fn(w);
    for (size_t i = 0; i < w.size(); i++) fn(w.substr(0, i) + w.substr(i + 1));
  };
  for (uint32_t i = 0; i < words.size(); i++)
    each(words[i], [&](const std::string& k) { keys[k].push_back(i); });
  std::vector<std::string> out(words.size());
  for (uint32_t i = 0; i < words.size(); i++) {
    std::set<uint32_t> near;
    each(words[i], [&](const std::string& k) {
      for (uint32_t j : keys[k])
        if (j != i && near.size() < kNeighbours) near.insert(j);
    });
    for (uint32_t j : near) out[i] += (out[i].empty() ? "" : ", ") + words[j];
  }
  return out;
}

// For each word, up to kNeighbours other words of the same sound code.
std::vector<std::string> SoundLists(_GsvRec* gsv, const std::vector<std::string>& words) {
  std::unordered_map<long, std::vector<uint32_t>> codes;
  std::vector<long> code(words.size());
  for (uint32_t i = 0; i < words.size(); i++)
    codes[code[i] = STR_soundex_english(gsv, words[i].c_str())].push_back(i);
  std::vector<std::string> out(words.size());
  for (uint32_t i = 0; i < words.size(); i++) {
    size_t n = 0;
    for (uint32_t j : codes[code[i]]) {
      if (j == i) continue;
      if (n++ == kNeighbours) break;
      out[i] += (out[i].empty() ? "" : ", ") + words[j];
    }
  }
  return out;
}

void Report(const char* key, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  std::printf("%s_p50_us\t%.1f\n%s_p95_us\t%.1f\n", key, us[us.size() / 2], key,
              us[us.size() * 95 / 100]);
}

// An assist database at path: WORD of each word, SYNONYMS of syns (or the
// word itself when empty).
int WriteAssistDb(_GsvRec* gsv, const std::string& path, const std::string& cls,
                  const std::vector<std::string>& words, const std::vector<std::string>& syns) {
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0) return -1;
  int wf = VDBN_id(gsv, db, "WORD"), sf = VDBN_id(gsv, db, "SYNONYMS");
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& syn = syns[i].empty() ? words[i] : syns[i];
    VDBF_write_string(gsv, db, wf, (long)i, words[i].c_str());
    VDBF_write_string(gsv, db, sf, (long)i, syn.c_str());
  }
  return VDB_close(gsv, db, 4) < 0 ? -1 : 0;  // committed
}

int TimeSuggestions(_GsvRec* gsv, const std::vector<std::string>& list, std::mt19937& rng) {
  for (OpCode op : {TPOP_SUGGEST, TPOP_TYPO}) {
    VDB* adb = nullptr;
    if (AssistVdb(gsv, op, &adb, nullptr) < 0) return -1;
    std::string text;
    AssistExpandStr(gsv, op, list[0].c_str(), adb, &text);  // builds the index
    std::vector<double> us;
    long found = 0;
    for (int i = 0; i < kLookups; i++) {
      std::string w = list[rng() % list.size()];
      if (i % 10 == 9) w += "q";  // a word not in the list
      auto a = Clock::now();
      AssistExpandStr(gsv, op, w.c_str(), adb, &text);
      us.push_back(Us(a));
      found += !text.empty();
    }
    const char* key = op == TPOP_SUGGEST ? "soundalike_suggest" : "typo";
    std::printf("%s_found\t%ld of %d\n", key, found, kLookups);
    Report(key, us);
  }
  return 0;
}

int TimeKb(_GsvRec* gsv, const std::string& dir);

// Thesaurus entries "tN" with three synonyms each; with lists, entry i's
// expansion is the "EXPLIST" of entries i, i+1, i+2 instead.
int WriteThesaurus(_GsvRec* gsv, const std::string& path, const std::string& cls, bool lists) {
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0) return -1;
  std::vector<std::string> syn(kThesWords);
  for (long i = 0; i < kThesWords; i++) {
    std::string t = std::to_string(i);
    syn[i] = "syn" + t + "a, syn" + t + "b, old" + t + " [dated]";
    VDBN_write_string(gsv, db, "WORD", i, ("t" + t).c_str());
    VDBN_write_string(gsv, db, "SYNONYMS", i, syn[i].c_str());
  }
  for (long i = 0; lists && i < kThesWords; i++) {
    std::string bytes;
    long len = 0;
    for (long k = 0; k < 3; k++) {
      long e = (i + k) % kThesWords;
      for (int b = 0; b < 3; b++) bytes += (char)((e >> (8 * b)) & 0xFF);
      len += (long)syn[e].size();
    }
    VDBN_write_entry(gsv, db, "EXPLIST", i, bytes.data(), (long)bytes.size());
    VDBN_write_integer(gsv, db, "EXPLEN", i, len);
  }
  return VDB_close(gsv, db, 4) < 0 ? -1 : 0;
}

int TimeThesaurus(_GsvRec* gsv, const std::string& dir, const std::string& cls, std::mt19937& rng) {
  for (bool lists : {false, true}) {
    std::string path = dir + (lists ? "/lists.syd" : "/plain.syd");
    if (WriteThesaurus(gsv, path, cls, lists) < 0) return -1;
    AssistPkgDestroy(gsv);  // the slot opens afresh with the new preference
    PREF_set_string(gsv, "thesaurus", path.c_str());
    CrdTopHandle tree = 0;
    if (AssistExpand(gsv, TPOP_THESAURUS, "t0", 0, &tree) < 0) return -1;
    AssistFree(gsv, tree);
    auto a = Clock::now();
    for (long i = 0; i < kThesLookups; i++) {
      tree = 0;
      AssistExpand(gsv, TPOP_THESAURUS, ("t" + std::to_string(rng() % kThesWords)).c_str(), 0,
                   &tree);
      AssistFree(gsv, tree);
    }
    double s = Us(a) / 1e6;
    std::printf("thesaurus%s_words_per_s\t%.0f\n", lists ? "_explist" : "", kThesLookups / s);
  }
  return 0;
}

// Browses a word list of kBrowseWords sorted words: a window of 20 words,
// 3 before the start word, from a random word (or a random prefix).
int TimeBrowse(_GsvRec* gsv, const std::string& dir, std::mt19937& rng) {
  std::string coll = dir + "/coll", cls = dir + "/list.did";
  fs::create_directories(coll + "/assists");
  if (FILE* f = std::fopen(cls.c_str(), "w")) std::fputs(kListClass, f), std::fclose(f);
  std::vector<std::string> words;
  words.reserve(kBrowseWords);
  char b[32];
  for (long i = 0; i < kBrowseWords; i++) {
    std::snprintf(b, sizeof b, "%c%c%07ld", 'a' + (int)(i % 26), 'a' + (int)(i / 26 % 26), i);
    words.push_back(b);
  }
  std::sort(words.begin(), words.end());
  VDB* db = nullptr;
  std::string wld = coll + "/assists/00000001.wld";
  if (VDB_open_create(gsv, &db, wld.c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0) return -1;
  int wf = VDBN_id(gsv, db, "FWWORD");
  for (long i = 0; i < kBrowseWords; i++) VDBF_write_string(gsv, db, wf, i, words[i].c_str());
  if (VDB_close(gsv, db, 4) < 0) return -1;
  ZelIdxQWord* wl = nullptr;
  if (ZelIdxAssistNew(gsv, coll.c_str(), &wl) < 0) return -1;
  ZelAssist as;
  IZelAssistSetInfo(gsv, &as, {wl}, {});
  if (!as.wordList || as.wordList->count != kBrowseWords) return -1;
  std::vector<double> us, wild;
  for (int i = 0; i < kLookups; i++) {
    AssistBrowse req;
    req.source = ASSIST_SRC_WORDS;
    req.start = words[rng() % words.size()].substr(0, i % 2 ? 9 : 5);
    req.before = 3;
    req.max = 20;
    AssistBrowseOut out;
    auto a = Clock::now();
    IZelAssistBrowse(gsv, &as, req, &out);
    us.push_back(Us(a));
    if (out.words.size() != 20) return -1;
  }
  for (int i = 0; i < 20; i++) {  // a pattern reads the list from its start
    AssistBrowse req;
    req.source = ASSIST_SRC_WORDS;
    req.start = std::string(1, (char)('a' + i)) + "z*9";
    req.max = 20;
    AssistBrowseOut out;
    auto a = Clock::now();
    IZelAssistBrowse(gsv, &as, req, &out);
    wild.push_back(Us(a));
  }
  std::printf("browse_words\t%ld\n", kBrowseWords);
  Report("browse", us);
  Report("browse_pattern", wild);
  ZelIdxAssistFree(gsv, wl);
  return 0;
}

using Rows = std::map<std::string, std::string>;
Rows g_rows;
int Open(_GsvRec*, const char*, const char*, const char*, void** s) {
  *s = &g_rows;
  return 0;
}
void Close(_GsvRec*, void*) {}
int Table(_GsvRec*, void* s, const char*, void** t) {
  *t = s;
  return 0;
}
void TableClose(_GsvRec*, void*) {}
int Read(_GsvRec*, void* t, const char* k, const char*, std::string* v) {
  auto& r = *static_cast<Rows*>(t);
  auto it = r.find(k);
  if (it == r.end()) return 1;
  *v = it->second;
  return 0;
}
int Update(_GsvRec*, void* t, const char* k, const char*, const char* v) {
  (*static_cast<Rows*>(t))[k] = v;
  return 0;
}
int Exists(_GsvRec*, void* t, const char* k) { return static_cast<Rows*>(t)->count(k) ? 0 : 1; }
int Remove(_GsvRec*, void* t, const char* k) { return static_cast<Rows*>(t)->erase(k) ? 0 : -2; }
const KbGatewayOps kOps = {Open,   Close,  Table,   TableClose, Read,   Update,
                           Exists, Remove, nullptr, nullptr,    nullptr};

int TimeKb(_GsvRec* gsv, const std::string& dir) {
  KbSetGatewayOps(&kOps);
  std::string kbPath = dir + "/bench.skb";
  if (FILE* f = std::fopen(kbPath.c_str(), "w")) std::fclose(f);
  KbObject* kb = nullptr;
  if (IZelKBOpen(gsv, &kb, nullptr, kbPath.c_str(), KB_MODE_OPEN, nullptr) < 0) return -1;
  for (int i = 0; i < 1000; i++)
    IZelKBWrite(
        gsv, kb, ("q" + std::to_string(i)).c_str(), nullptr,
        ("word" + std::to_string(i) + " or {q" + std::to_string((i + 1) % 1000) + "}").c_str());
  KbExpand* ctx = nullptr;
  ZelKBExpandCreate(gsv, &ctx, 0, nullptr);
  std::vector<double> us;
  long expanded = 0;
  for (int i = 0; i < 1000; i++) {
    std::string text;
    auto a = Clock::now();
    if (ZelKBExpandTag(gsv, ctx, ("q" + std::to_string(i)).c_str(), &text, 0) == 0 && !text.empty())
      ZelKBExpandTagFree(gsv, ctx), expanded++;
    us.push_back(Us(a));
  }
  std::printf("kb_expanded\t%ld of 1000\n", expanded);
  Report("kb_expand", us);
  ZelKBExpandFree(gsv, ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "100000";
  ZelApiPackages();
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  if (CRD_generic_startup(gsv, nullptr, nullptr) < 0) return 1;
  char tmpl[] = "/tmp/assistbenchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string cls = dir + "/ast.ddd";
  if (FILE* f = std::fopen(cls.c_str(), "w")) std::fputs(kClass, f), std::fclose(f);

  auto t0 = Clock::now();
  std::mt19937 rng(7);
  std::vector<std::string> list;
  if (fs::is_directory(arg)) {
    list = CorpusWords(arg);
  } else {
    long words = std::atol(arg.c_str());
    std::set<std::string> seen;
    while ((long)seen.size() < words) seen.insert(Word(rng) + std::to_string(seen.size() % 97));
    list.assign(seen.begin(), seen.end());
  }
  if (list.empty()) return 1;
  std::string typo = dir + "/typo.thd", sound = dir + "/suggest.thd";
  if (WriteAssistDb(gsv, typo, cls, list, TypoLists(list)) < 0 ||
      WriteAssistDb(gsv, sound, cls, list, SoundLists(gsv, list)) < 0)
    return 1;
  PREF_set_string(gsv, "_assist_suggest", sound.c_str());
  PREF_set_string(gsv, "_assist_typo", typo.c_str());
  std::printf("words\t%zu\nsetup_s\t%.2f\n", list.size(), Us(t0) / 1e6);

  int rc = TimeSuggestions(gsv, list, rng) < 0 || TimeKb(gsv, dir) < 0 ||
                   TimeThesaurus(gsv, dir, cls, rng) < 0 || TimeBrowse(gsv, dir, rng) < 0
               ? 1
               : 0;
  UTL_destroy(gsv, 1);
  fs::remove_all(dir);
  return rc;
}
