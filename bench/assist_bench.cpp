// Assist and knowledge-base benchmark: suggestion and typo look-ups over a
// word list of WORDS generated words (a suggest database: every word's
// entry lists three neighbours), and the expansion of 1,000 named queries
// of a knowledge base (each naming the next) through an in-memory gateway.
//
//   bench_assist_bench [WORDS]
// WORDS defaults to 100000.  Prints key<TAB>value lines: p50 and p95 in
// microseconds per look-up / expansion, and the set-up time.  Run it by
// hand in a Release build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/api/api_pkgs.h"
#include "engine/base/config/pref.h"
#include "engine/base/kernel/utl.h"
#include "engine/query/assist.h"
#include "engine/query/crd.h"
#include "engine/query/kb.h"
#include "engine/query/kbexp.h"
#include "engine/storage/vdb.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kClass = R"($control: 1
descriptor:
{
  data-table: ast
  {
    varwidth: WORD awd
    varwidth: SYNONYMS asy
    fixwidth: THDSTAMP 4 UNSIGNED-INTEGER
  }
}
$$
)";

std::string Word(std::mt19937& rng) {
  static const char* syll[] = {"ka",  "lo", "mi",  "ner", "tus", "ap",
                               "ion", "ed", "ing", "st",  "re",  "qu"};
  std::string w;
  int n = 2 + (int)(rng() % 3);
  for (int i = 0; i < n; i++) w += syll[rng() % 12];
  return w;
}

void Report(const char* key, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  std::printf("%s_p50_us\t%.1f\n%s_p95_us\t%.1f\n", key, us[us.size() / 2], key,
              us[us.size() * 95 / 100]);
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

}  // namespace

int main(int argc, char** argv) {
  long words = argc > 1 ? std::atol(argv[1]) : 100000;
  ZelApiPackages();
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  if (CRD_generic_startup(gsv, nullptr, nullptr) < 0) return 1;
  char tmpl[] = "/tmp/assistbenchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string cls = dir + "/ast.ddd", path = dir + "/suggest.thd";
  if (FILE* f = std::fopen(cls.c_str(), "w")) std::fputs(kClass, f), std::fclose(f);

  auto t0 = Clock::now();
  std::mt19937 rng(7);
  std::vector<std::string> list;
  for (long i = 0; i < words; i++) list.push_back(Word(rng) + std::to_string(i % 97));
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0) return 1;
  for (long i = 0; i < words; i++) {
    std::string syn = list[(size_t)((i + 1) % words)] + ", " + list[(size_t)((i + 7) % words)];
    VDBN_write_entry(gsv, db, "WORD", i, list[(size_t)i].c_str(), (long)list[(size_t)i].size() + 1);
    VDBN_write_entry(gsv, db, "SYNONYMS", i, syn.c_str(), (long)syn.size() + 1);
  }
  VDB_close(gsv, db, 4);  // committed
  PREF_set_string(gsv, "_assist_suggest", path.c_str());
  PREF_set_string(gsv, "_assist_typo", path.c_str());
  for (OpCode op : {TPOP_SUGGEST, TPOP_TYPO}) {
    VDB* adb = nullptr;
    std::string text;
    if (AssistVdb(gsv, op, &adb, nullptr) < 0) return 1;
    AssistExpandStr(gsv, op, list[0].c_str(), adb, &text);  // builds the index
  }
  std::printf("words\t%ld\nsetup_s\t%.2f\n", words,
              std::chrono::duration<double>(Clock::now() - t0).count());

  for (OpCode op : {TPOP_SUGGEST, TPOP_TYPO}) {
    VDB* adb = nullptr;
    AssistVdb(gsv, op, &adb, nullptr);
    std::vector<double> us;
    for (int i = 0; i < 1000; i++) {
      std::string text;
      auto a = Clock::now();
      AssistExpandStr(gsv, op, list[(size_t)(rng() % words)].c_str(), adb, &text);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    Report(op == TPOP_SUGGEST ? "suggest" : "typo", us);
  }

  KbSetGatewayOps(&kOps);
  std::string kbPath = dir + "/bench.skb";
  if (FILE* f = std::fopen(kbPath.c_str(), "w")) std::fclose(f);
  KbObject* kb = nullptr;
  if (IZelKBOpen(gsv, &kb, nullptr, kbPath.c_str(), KB_MODE_OPEN, nullptr) < 0) return 1;
  for (int i = 0; i < 1000; i++)
    ZelKBWrite(
        gsv, kb, ("q" + std::to_string(i)).c_str(), nullptr,
        ("word" + std::to_string(i) + " or {q" + std::to_string((i + 1) % 1000) + "}").c_str());
  KbExpand* ctx = nullptr;
  ZelKBExpandCreate(gsv, &ctx, 0, nullptr);
  std::vector<double> us;
  for (int i = 0; i < 1000; i++) {
    std::string text;
    auto a = Clock::now();
    if (ZelKBExpandTag(gsv, ctx, ("q" + std::to_string(i)).c_str(), &text, 0) == 0 && !text.empty())
      ZelKBExpandTagFree(gsv, ctx);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  Report("kb_expand", us);
  ZelKBExpandFree(gsv, ctx);
  UTL_destroy(gsv, 1);
  std::string rm = "rm -rf " + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
