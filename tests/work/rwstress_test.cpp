// Readers in processes of their own beside a process that changes the
// collection. The writer adds, deletes and replaces documents, merges,
// squeezes and defragments partitions, builds the word list, backs the
// collection up (at once and as work), cleans superseded files and purges
// it, one step at a time from a table. Each reader keeps one session open
// and searches, pages through the results, reads documents back with their
// hits, reads the hits' places in the text and browses the word list, over
// and over, and holds one search across the writer's steps.
//
// What a reader sees must be some state of the collection between two of
// the writer's steps: no document twice, no document that was never added,
// every document that every state of the window holds, the text of the
// document asked for, hits inside the text and on the word searched, the
// words of the documents in the word list, no error on the way, and no
// file descriptors gained over the run. A search held across the steps
// keeps giving documents as they are, or ends (a purge empties it): a
// position it no longer has is the documented failure of a read.
#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>

#include "engine/api/zelassist.h"
#include "engine/api/zelsearch.h"
#include "engine/base/files/sys.h"
#include "engine/base/memory/heap.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

// What the writer does at one step.
enum class Do { Add, Delete, Update, Merge, Squeeze, Defrag, Words, Backup, BackupWork, Clean, Purge, PurgeWork };

struct Step {
  Do what;
  std::vector<int> docs;  // Add, Delete, Update: the documents' numbers
};

// Documents 0..kFirst-1 are there before the readers start.
constexpr int kFirst = 18;

const std::vector<Step> kSteps = {
    {Do::Add, {18, 19, 20, 21}},
    {Do::Delete, {1, 5}},
    {Do::Update, {2, 6}},
    {Do::Merge, {}},
    {Do::Words, {}},
    {Do::Delete, {7, 8, 9}},
    {Do::Squeeze, {}},
    {Do::Backup, {}},
    {Do::Add, {22, 23, 24}},
    {Do::Update, {10, 22}},
    {Do::Defrag, {}},
    {Do::BackupWork, {}},
    {Do::Merge, {}},
    {Do::Clean, {}},
    {Do::Words, {}},
    {Do::Purge, {}},
    {Do::Add, {30, 31, 32, 33, 34}},
    {Do::Add, {35, 36}},
    {Do::Merge, {}},
    {Do::Words, {}},
    {Do::PurgeWork, {}},
    {Do::Add, {40, 41, 42}},
};

// Document number -> version, after each step (state 0: before the first).
using State = std::map<int, int>;
std::vector<State> States() {
  std::vector<State> out(1);
  for (int i = 0; i < kFirst; i++) out[0][i] = 1;
  for (const Step& s : kSteps) {
    State next = out.back();
    if (s.what == Do::Add)
      for (int d : s.docs) next[d] = 1;
    if (s.what == Do::Delete)
      for (int d : s.docs) next.erase(d);
    if (s.what == Do::Update)
      for (int d : s.docs) next[d]++;
    if (s.what == Do::Purge || s.what == Do::PurgeWork) next.clear();
    out.push_back(next);
  }
  return out;
}

std::string Key(const std::string& dir, int d) { return dir + "/k" + std::to_string(d) + ".txt"; }
// The document's number from its key; -1 when it is none of ours.
int Number(const std::string& key) {
  size_t at = key.rfind("/k");
  if (at == std::string::npos || key.size() < at + 7 || key.compare(key.size() - 4, 4, ".txt"))
    return -1;
  std::string n = key.substr(at + 2, key.size() - at - 6);
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(n);
}
std::string Text(int d, int version) {
  return "filler words before common ident" + std::to_string(d) + " ver" + std::to_string(version) +
         " part" + std::to_string(d % 3) + "\nand a second line that says common again\n";
}

// Shared between the processes.
struct Shared {
  std::atomic<int> steps;    // steps the writer has finished
  std::atomic<int> started;  // steps the writer has begun
  std::atomic<int> readers;  // readers that have finished their first rounds
  std::atomic<int> over;     // the writer has ended
};

// Bytes the process has allocated and not freed.
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t AllocatedBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
size_t AllocatedBytes() { return mallinfo2().uordblks; }
#endif

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

bool Serve(ZelSessionRec* s, ZelCollectionRec* c) {
  for (int i = 0; i < 400; i++) {
    c->svc_stamp = 0;
    int rc = ZelService(s);
    if (rc == 1) return true;
    if (rc < 0) return false;
  }
  return false;
}

// A document's file written anew as an editor saves it: under a name of
// its own, then renamed over the old one. A reader opening it meanwhile
// reads the old text or the new, never a file cut short (written in place,
// a reader could open it between the truncation and the write).
bool Replace(const std::string& path, const std::string& text) {
  Spit(path + ".new", text);
  return rename((path + ".new").c_str(), path.c_str()) == 0;
}

// The writer: every step of the table, each served to its end. "" or what
// went wrong.
std::string Writer(const std::string& path, const std::string& docs, const std::string& scratch,
                   Shared* sh) {
  colltest::Engine e;
  _ZelCollectionOpenArg oa = colltest::OpenArg(path, false, &kMaintStyle);
  oa.svc_level = kAllWork | ZEL_SVC_PURGE;  // purges queued as work too
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(e.s, &c, &oa) != 0) return "writer: open";
  PolicyMode* m = c->mode;
  m->max_new_docs = 3;
  m->work_interval = 0;
  m->merge_parts = 0;
  m->maintenance_interval = -1;
  m->housekeeping_interval = -1;
  m->defragment = m->compress_deleted = m->spanning = 0;
  std::map<int, int> version;
  for (int i = 0; i < kFirst; i++) version[i] = 1;
  int backups = 0;
  for (size_t i = 0; i < kSteps.size(); i++) {
    const Step& s = kSteps[i];
    sh->started = int(i) + 1;
    std::vector<std::string> keys;
    for (int d : s.docs) keys.push_back(Key(docs, d));
    std::string what = "writer step " + std::to_string(i + 1) + ": ";
    int rc = 0;
    switch (s.what) {
      case Do::Add:
        for (int d : s.docs)
          if (!Replace(Key(docs, d), Text(d, version[d] = 1)))
            return what + "cannot write " + Key(docs, d);
        rc = SubmitQueued(c, ZEL_SUBMIT_INSERT, keys);
        break;
      case Do::Delete:
        rc = SubmitQueued(c, ZEL_SUBMIT_DELETE, keys);
        break;
      case Do::Update:
        for (int d : s.docs)
          if (!Replace(Key(docs, d), Text(d, ++version[d])))
            return what + "cannot write " + Key(docs, d);
        rc = SubmitQueued(c, ZEL_SUBMIT_UPDATE, keys);
        break;
      case Do::Merge:
        m->merge_parts = m->merge_fully = 1;
        m->merge_mindocs = 0;
        m->minparts = m->goalparts = 2;
        m->maxparts = 4;
        break;
      case Do::Squeeze:
      case Do::Defrag:
        sleep(1);  // a second past the last maintenance
        m->maintenance_interval = 0;
        (s.what == Do::Squeeze ? m->compress_deleted : m->defragment) = 1;
        break;
      case Do::Words: {
        _ZelAdminAssistArg a{};
        ZelRecInit(&a);
        a.collection = c;
        a.build = ZEL_YES;
        a.background = ZEL_YES;
        rc = ZelAdminAssist(e.s, &a);
        break;
      }
      case Do::Backup:
      case Do::BackupWork: {
        std::string target = scratch + "/backup" + std::to_string(++backups);
        _ZelAdminBackupArg a{};
        ZelRecInit(&a);
        a.collection = c;
        a.target = target.c_str();
        a.create = ZEL_YES;
        a.replace = ZEL_NO;
        a.when = s.what == Do::Backup ? ZEL_NO : ZEL_YES;
        rc = ZelAdminBackup(e.s, &a);
        break;
      }
      case Do::Clean:
        // Files superseded more than a second ago go; the readers have
        // moved on from them since.
        m->housekeeping_age = 1;
        sleep(2);
        rc = ZelTrnMakeSubmit(c, TRN_S_CLEAN);
        break;
      case Do::Purge:
      case Do::PurgeWork: {
        _ZelAdminPurgeArg a{};
        ZelRecInit(&a);
        a.collection = c;
        a.wait_ms = 1500;
        a.when = s.what == Do::Purge ? ZEL_NO : ZEL_YES;
        rc = ZelAdminPurge(e.s, &a);
        break;
      }
    }
    if (rc != 0) return what + "result " + std::to_string(rc);
    if (!Serve(e.s, c)) return what + "not served to its end";
    m->merge_parts = m->compress_deleted = m->defragment = 0;
    m->maintenance_interval = -1;
    sh->steps = int(i) + 1;
    // Give the readers a round or two in this state.
    for (int k = 0; k < 200 && sh->readers.load() == 0; k++) usleep(10000);
    usleep(50000);
  }
  int found = SearchHits(e.s, "common");
  if (found != int(States().back().size()))
    return "writer: " + std::to_string(found) + " documents at the end";
  ZelCollectionClose(c);
  return "";
}

struct Reader {
  ZelSessionRec* s = nullptr;
  std::string docs;
  std::vector<State> states = States();
  std::set<std::string> words;  // every word any document ever held
  std::vector<std::string> wrong;
  int rounds = 0;

  explicit Reader(ZelSessionRec* session, const std::string& d) : s(session), docs(d) {
    for (const State& st : states)
      for (auto [n, v] : st)
        for (const char* w : {"filler", "words", "before", "common", "and", "a", "second", "line",
                              "that", "says", "again"}) {
          words.insert(w);
          words.insert("ident" + std::to_string(n));
          words.insert("ver" + std::to_string(v));
          words.insert("part" + std::to_string(n % 3));
        }
  }
  void Wrong(const std::string& w) {
    if (wrong.size() < 40) wrong.push_back("round " + std::to_string(rounds) + ": " + w);
  }

  // The text of document `id` as the stream gives it, with its hits of the
  // search checked. False when it cannot be read.
  bool ReadBack(ZelSearchRec* q, uint32_t id, int number, const char* who) {
    _ZelDocStreamNewArg a{};
    ZelRecInit(&a);
    // Both stream forms, in turn.
    a.mode = rounds % 2 ? ZEL_DS_TOKENS_HITS : ZEL_DS_TOKENS_HITS | ZEL_DS_FORMATTED;
    a.search = q;
    a.id = id;
    ZelDocStreamRec* ds = nullptr;
    int rc = ZelDocStreamNew(s, &ds, &a);
    if (rc != 0) return false;
    std::string text;
    std::vector<std::pair<intptr_t, std::string>> hits;
    _ZelDocStreamReadArg ra{};
    ZelRecInit(&ra);
    ra.limit = 37;  // several reads a document
    for (int n = 0; n < 1000; n++) {
      _ZelDocStreamReadOut* o = nullptr;
      rc = ZelDocStreamRead(ds, &ra, &o);
      if (rc != 0 && rc != ZEL_RES_MORE) {
        Wrong(std::string(who) + ": document " + std::to_string(number) + " read " + std::to_string(rc));
        break;
      }
      for (uint32_t i = 0; o && i < o->count; i++) {
        const _ZelToken& k = o->tokens[i];
        if (k.kind == ZEL_TOK_END) continue;
        std::string t(reinterpret_cast<const char*>(k.w[1]), size_t(k.w[0]));
        if (k.kind == ZEL_TOK_HIT) hits.push_back({k.w[2], t});
        text += t;
      }
      if (o) ZelDocStreamReadFree(o);
      if (rc == 0) break;
    }
    ZelDocStreamFree(ds);
    std::string ident = " ident" + std::to_string(number) + " ";
    if (text.find(ident) == std::string::npos)
      Wrong(std::string(who) + ": document " + std::to_string(number) + " read back as \"" + text + "\"");
    if (hits.empty()) Wrong(std::string(who) + ": document " + std::to_string(number) + " without hits");
    for (auto& [at, t] : hits)
      if (at < 0 || size_t(at) + t.size() > text.size() || text.compare(size_t(at), t.size(), t) ||
          t != "common")
        Wrong(std::string(who) + ": hit \"" + t + "\" at " + std::to_string(at) + " of document " +
              std::to_string(number));
    // The same hits found again in the text the caller holds.
    _ZelHighlightReadArg ha{};
    ZelRecInit(&ha);
    ha.kind = ZEL_HL_TEXT;
    ha.id = id;
    ha.query = "common";
    _ZelHighlightReadOut* ho = nullptr;
    if ((rc = ZelHighlightRead(s, &ha, &ho)) != 0 || !ho) {
      Wrong(std::string(who) + ": highlights of " + std::to_string(number) + ": " + std::to_string(rc));
      return true;
    }
    if ((rc = ZelHighlightMS(ho, text.c_str(), "")) != 0) {
      Wrong(std::string(who) + ": places of " + std::to_string(number) + ": " + std::to_string(rc));
    } else {
      if (ho->nplaces == 0) Wrong(std::string(who) + ": no places in " + std::to_string(number));
      for (uint32_t i = 0; i < ho->nplaces; i++) {
        size_t len = ho->places[i] >> ZEL_HL_LEN_SHIFT, at = ho->places[i] & ZEL_HL_OFFSET_MAX;
        if (at + len > text.size() || text.compare(at, len, "common"))
          Wrong(std::string(who) + ": place " + std::to_string(at) + "+" + std::to_string(len) +
                " in " + std::to_string(number));
      }
    }
    ZelHighlightReadFree(ho);
    return true;
  }

  // Keys and ids of positions first.. of the search, a page at a time;
  // the failure code of a page that cannot be read.
  int Page(ZelSearchRec* q, int first, int count, std::vector<std::pair<std::string, uint32_t>>* out) {
    static const char* const kFields[] = {"ZelVgwKey", "_ZelDocId"};
    _ZelDocReadBatchArg a{};
    ZelRecInit(&a);
    a.search = q;
    a.first = first;
    a.count = count;
    a.nfields = 2;
    a.fields = kFields;
    _ZelDocReadBatchOut* o = nullptr;
    int rc = ZelDocReadBatch(s, &a, &o);
    if (rc != 0) return rc;
    for (int i = 0; i < o->ndocs; i++)
      out->push_back({o->values[2 * i], uint32_t(strtoul(o->values[2 * i + 1], nullptr, 10))});
    ZelDocReadBatchFree(o);
    return 0;
  }

  // One search of "common", paged through, checked against the states of
  // the window [from, to]; its handle, or null.
  ZelSearchRec* Search(Shared* sh) {
    int from = sh->steps.load();
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = "common";
    a.max_docs = 1000;
    // By score, by key, and queued to run in the service slices, in turn.
    if (rounds % 3 == 1) a.sort = "ZelVgwKey asc";
    if (rounds % 3 == 2) a.queue = ZEL_YES;
    ZelSearchRec* q = nullptr;
    int rc = ZelSearchNew(s, &q, &a);
    if (rc != 0) {
      Wrong("search: " + std::to_string(rc));
      return nullptr;
    }
    for (int i = 0; a.queue == ZEL_YES && i < 20 && (rc = ZelService(s)) == 0; i++) {
    }
    if (rc < 0) Wrong("service: " + std::to_string(rc));
    std::vector<std::pair<std::string, uint32_t>> got;
    for (int first = 0;; first += 4) {
      size_t had = got.size();
      if ((rc = Page(q, first, 4, &got)) != 0) {
        Wrong("page at " + std::to_string(first) + ": " + std::to_string(rc));
        break;
      }
      if (got.size() - had < 4) break;
    }
    int to = std::min(sh->started.load(), int(states.size()) - 1);
    std::set<int> allowed, needed;
    for (auto [n, v] : states[size_t(from)]) needed.insert(n);
    for (int k = from; k <= to; k++) {
      std::set<int> both;
      for (auto [n, v] : states[size_t(k)]) {
        allowed.insert(n);
        if (needed.count(n)) both.insert(n);
      }
      needed = both;
      // A replaced document's old version goes before its new partition
      // is listed: while the replacement is committed it is in neither.
      if (k > from && kSteps[size_t(k) - 1].what == Do::Update)
        for (int d : kSteps[size_t(k) - 1].docs) needed.erase(d);
    }
    std::set<int> seen;
    std::set<uint32_t> ids;
    for (auto& [key, id] : got) {
      int n = Number(key);
      if (!ids.insert(id).second) Wrong("id " + std::to_string(id) + " twice");
      if (n < 0 || !allowed.count(n))
        Wrong("document \"" + key + "\" found between steps " + std::to_string(from) + " and " +
              std::to_string(to));
      else if (!seen.insert(n).second)
        Wrong("document " + std::to_string(n) + " found twice");
    }
    for (int n : needed)
      if (!seen.count(n))
        Wrong("document " + std::to_string(n) + " missing between steps " + std::to_string(from) +
              " and " + std::to_string(to));
    // A few documents read back, each by its id, and found by its key.
    for (size_t i = 0; i < got.size() && i < 3; i++) {
      int n = Number(got[i].first);
      if (n < 0) continue;
      if (!ReadBack(q, got[i].second, n, "fresh") && !Gone(sh, n, from))
        Wrong("fresh: document " + std::to_string(n) + " does not open");
      Map(got[i].first, got[i].second, sh, n, from);
    }
    return q;
  }

  // The key maps to the id and the id to the key, unless the document
  // may have been replaced or removed since.
  void Map(const std::string& key, uint32_t id, Shared* sh, int n, int from) {
    _ZelDocMapArg a{};
    ZelRecInit(&a);
    a.key = key.c_str();
    _ZelDocMapOut* o = nullptr;
    int rc = ZelDocMap(s, &a, &o);
    bool moved = Gone(sh, n, from) || Replaced(sh, n, from);
    if (rc != 0 || !o || o->id != id) {
      if (!moved) Wrong("key of " + std::to_string(n) + " maps to " + (o ? std::to_string(o->id) : "nothing") +
                        " (" + std::to_string(rc) + "), not " + std::to_string(id));
    }
    if (o) ZelDocMapFree(o);
    o = nullptr;
    a.key = nullptr;
    a.id = id;
    rc = ZelDocMap(s, &a, &o);
    if ((rc != 0 || !o || !o->key || key != o->key) && !moved)
      Wrong("id " + std::to_string(id) + " maps to " + (o && o->key ? o->key : "nothing") + " (" +
            std::to_string(rc) + "), not " + key);
    if (o) ZelDocMapFree(o);
  }

  // True when document n may have been replaced since step `from`.
  bool Replaced(Shared* sh, int n, int from) {
    int to = std::min(sh->started.load(), int(states.size()) - 1);
    for (int k = from + 1; k <= to; k++) {
      const Step& st = kSteps[size_t(k) - 1];
      if ((st.what == Do::Update || st.what == Do::Squeeze || st.what == Do::Purge ||
           st.what == Do::PurgeWork) &&
          (st.docs.empty() || std::count(st.docs.begin(), st.docs.end(), n)))
        return true;
    }
    return false;
  }

  // True when document n may have left since step `from`.
  bool Gone(Shared* sh, int n, int from) {
    int to = std::min(sh->started.load(), int(states.size()) - 1);
    for (int k = from; k <= to; k++)
      if (!states[size_t(k)].count(n)) return true;
    return false;
  }

  // A search made some rounds ago: its first page again. What it gives
  // must still be the documents it names.
  void Held(ZelSearchRec* q, Shared* sh, int since) {
    std::vector<std::pair<std::string, uint32_t>> got;
    int rc = Page(q, 0, 3, &got);
    if (rc != 0 && rc != ZEL_FAIL) Wrong("held page: " + std::to_string(rc));
    for (auto& [key, id] : got) {
      int n = Number(key);
      if (n < 0) {
        Wrong("held: document \"" + key + "\"");
        continue;
      }
      if (!ReadBack(q, id, n, "held") && !Gone(sh, n, since))
        Wrong("held: document " + std::to_string(n) + " does not open");
    }
  }

  // The word list around "ident": every word one a document held.
  void Words() {
    _ZelAssistSettings a{};
    ZelRecInit(&a);
    ZelAssistRec* as = nullptr;
    if (ZelAssistNew(s, &as, &a) != 0) {
      Wrong("assist");
      return;
    }
    _ZelAssistBrowseArg b{};
    ZelRecInit(&b);
    b.source = ZEL_ASSIST_WORDS;
    b.start = "ident";
    b.max = 40;
    _ZelAssistBrowseOut* o = nullptr;
    int rc = ZelAssistBrowse(as, &b, &o);
    if (rc == 0 && o) {
      for (uint32_t i = 0; i < o->count; i++) {
        std::string w = o->words[i];
        for (char& ch : w) ch = char(tolower(static_cast<unsigned char>(ch)));
        if (!words.count(w)) Wrong("word list holds \"" + w + "\"");
      }
      ZelAssistBrowseFree(o);
    }
    ZelAssistFree(as);
  }
};

// A reader process until the writer is done. "" or what it saw wrong.
// The messages the reader's engine gave since the last look: no fatal
// error, error or warning, but the collection's going out of service
// while it is purged.
void Heard(Reader& r, colltest::Engine& e) {
  std::string stopped = MsgName(e.gsv(), MN_ZEL_COLL_STOPPED);
  for (const apitest::Shown& m : e.sink.shown)
    if (m.level <= 4 && m.text.find(stopped) == std::string::npos) r.Wrong("message: " + m.text);
  e.sink.shown.clear();
}

// A document stream read 16 bytes a round over many rounds: what the
// reads give, put together, must be its document.
struct Slow {
  ZelDocStreamRec* ds = nullptr;
  int number = -1;
  std::string text;
};

void ReadSlowly(Reader& r, Slow& slow, ZelSearchRec* q, uint32_t id, int number) {
  if (!slow.ds) {
    _ZelDocStreamNewArg a{};
    ZelRecInit(&a);
    a.mode = ZEL_DS_TOKENS_HITS;
    a.search = q;
    a.id = id;
    if (ZelDocStreamNew(r.s, &slow.ds, &a) != 0) return;
    slow.number = number;
    slow.text.clear();
  }
  _ZelDocStreamReadArg ra{};
  ZelRecInit(&ra);
  ra.limit = 16;
  _ZelDocStreamReadOut* o = nullptr;
  int rc = ZelDocStreamRead(slow.ds, &ra, &o);
  for (uint32_t i = 0; o && i < o->count; i++)
    if (o->tokens[i].kind != ZEL_TOK_END)
      slow.text.append(reinterpret_cast<const char*>(o->tokens[i].w[1]), size_t(o->tokens[i].w[0]));
  if (o) ZelDocStreamReadFree(o);
  if (rc == ZEL_RES_MORE) return;
  if (rc != 0) r.Wrong("slow read of " + std::to_string(slow.number) + ": " + std::to_string(rc));
  else if (slow.text.find(" ident" + std::to_string(slow.number) + " ") == std::string::npos)
    r.Wrong("slow read of " + std::to_string(slow.number) + " gave \"" + slow.text + "\"");
  ZelDocStreamFree(slow.ds);
  slow.ds = nullptr;
}

// What a reader keeps between rounds: the second reader closes and opens
// the collection again every sixteenth round, keeping them.
std::string ReaderRun(const std::string& path, const std::string& docs, Shared* sh, bool reopen) {
  colltest::Engine e;
  _ZelCollectionOpenArg oa = colltest::OpenArg(path, false);
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(e.s, &c, &oa) != 0) return "reader: open";
  Reader r(e.s, docs);
  Slow slow;
  ZelSearchRec* held = nullptr;
  int held_since = 0, fds = -1;
  size_t heap = 0, bytes = 0;
  for (int after = 0, rc = 0; after < 3; after += sh->over.load() ? 1 : 0) {
    r.rounds++;
    ZelService(e.s);
    ZelSearchRec* q = r.Search(sh);
    if (held) r.Held(held, sh, held_since);
    r.Words();
    // Every fourth round a request as the server makes it: a session
    // spawned for it searches and reads, and is freed with what it made.
    if (r.rounds % 4 == 2) {
      ZelSessionRec* child = nullptr;
      _ZelSessionSpawnArg sa{};
      ZelRecInit(&sa);
      if ((rc = ZelSessionSpawn(e.s, &child, &sa)) != 0) {
        r.Wrong("spawn: " + std::to_string(rc));
      } else {
        r.s = child;
        r.Search(sh);
        r.s = e.s;
        if ((rc = ZelSessionFree(child)) != 0) r.Wrong("spawned session free: " + std::to_string(rc));
      }
    }
    if (q) {
      std::vector<std::pair<std::string, uint32_t>> first;
      if (slow.ds || (r.Page(q, 0, 1, &first) == 0 && !first.empty() && Number(first[0].first) >= 0))
        ReadSlowly(r, slow, q, first.empty() ? 0 : first[0].second,
                   first.empty() ? -1 : Number(first[0].first));
    }
    if (reopen && r.rounds % 16 == 0) {
      int from = sh->steps.load();
      if ((rc = ZelCollectionClose(c)) != 0) r.Wrong("close: " + std::to_string(rc));
      c = nullptr;
      rc = ZelCollectionOpen(e.s, &c, &oa);
      // Down only while a purge runs.
      bool purging = false;
      for (int k = from; k < sh->started.load(); k++)
        purging |= kSteps[size_t(k)].what == Do::Purge || kSteps[size_t(k)].what == Do::PurgeWork;
      if (rc != 0 && !(rc == ZEL_OPEN_DOWN && purging))
        r.Wrong("open again: " + std::to_string(rc) + " between steps " + std::to_string(from) +
                " and " + std::to_string(sh->started.load()));
      if (!c) break;
    }
    // A new search is held every eighth round; the others are let go.
    if (q && (!held || r.rounds % 8 == 0)) {
      if (held) ZelSearchFree(held);
      held = q;
      held_since = sh->steps.load();
    } else if (q) {
      ZelSearchFree(q);
    }
    if (r.rounds == 4) {
      sh->readers++;
      fds = OpenFds();
      heap = HEAP_size(e.gsv(), e.gsv()->heap0);
    }
    Heard(r, e);
    if (r.rounds == 200) bytes = AllocatedBytes();
  }
  if (slow.ds) ZelDocStreamFree(slow.ds);
  if (held) ZelSearchFree(held);
  int now = OpenFds();
  size_t heap_now = HEAP_size(e.gsv(), e.gsv()->heap0);
  // Hundreds of rounds: a few bytes kept a round would show.
  if (heap_now > heap + 128 * 1024)
    r.Wrong("engine heap: " + std::to_string(heap) + " bytes after 4 rounds, " +
            std::to_string(heap_now) + " after " + std::to_string(r.rounds));
  // Past the first rounds (caches filled, freed handles' addresses kept
  // for the handle checks), what a round keeps would add up.
  size_t bytes_now = AllocatedBytes();
  if (bytes && bytes_now > bytes + 256 * 1024)
    r.Wrong("allocated: " + std::to_string(bytes) + " bytes after 200 rounds, " +
            std::to_string(bytes_now) + " after " + std::to_string(r.rounds));
  if (fds >= 0 && now > fds + 2)
    r.Wrong("file descriptors: " + std::to_string(fds) + " after 4 rounds, " + std::to_string(now) +
            " at the end");
  if (c) ZelCollectionClose(c);
  Heard(r, e);
  std::string out;
  for (const std::string& w : r.wrong) out += w + "\n";
  return out;
}

TEST(ReadersBesideAWriter, EveryReaderSeesAStateOfTheCollectionBetweenTheWritersSteps) {
  colltest::Engine e;
  std::string path = e.P("c"), docs = e.P("docs");
  std::filesystem::create_directories(docs);
  {
    _ZelCollectionOpenArg oa = colltest::OpenArg(path, true, &kMaintStyle);
    oa.svc_level = kAllWork;
    ZelCollectionRec* c = nullptr;
    ASSERT_EQ(ZelCollectionOpen(e.s, &c, &oa), 0);
    c->mode->max_new_docs = 3;
    c->mode->merge_parts = 0;
    c->mode->work_interval = 0;
    std::vector<std::string> keys;
    for (int i = 0; i < kFirst; i++) {
      keys.push_back(Key(docs, i));
      Spit(keys.back(), Text(i, 1));
    }
    ASSERT_EQ(SubmitQueued(c, ZEL_SUBMIT_INSERT, keys), 0);
    ASSERT_TRUE(Serve(e.s, c));
    ASSERT_EQ(SearchHits(e.s, "common"), kFirst);
    ASSERT_EQ(ZelCollectionClose(c), 0);
  }
  auto* sh = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(sh, MAP_FAILED);
  new (sh) Shared{};
  const int kReaders = 2, total = int(kSteps.size());
  std::vector<std::string> reports;
  std::vector<pid_t> pids;
  for (int i = 0; i <= kReaders; i++) {
    std::string out = e.P("report" + std::to_string(i));
    reports.push_back(out);
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      std::string got;
      if (i == 0) {
        got = Writer(path, docs, e.P(""), sh);
        sh->over = 1;
      } else {
        got = ReaderRun(path, docs, sh, i == 2);
      }
      Spit(out, got);
      _exit(0);
    }
    pids.push_back(p);
  }
  for (size_t i = 0; i < pids.size(); i++) {
    int st = 0;
    waitpid(pids[i], &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (i ? "reader " : "writer ") << i << " " << st;
    std::string got = Slurp(reports[i]);
    EXPECT_EQ(got, "") << (i ? "reader " : "writer ") << i;
  }
  EXPECT_EQ(sh->steps.load(), total);
  munmap(sh, sizeof(Shared));
}

// The collection as a reader process finds it: every document of "common"
// read back by id; "" or what is wrong.
std::string ReadAll(ZelSessionRec* s, const std::set<int>& expected) {
  Reader r(s, "");
  ZelSearchRec* q = nullptr;
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.query_text = "common";
  if (int rc = ZelSearchNew(s, &q, &a); rc != 0) return "search " + std::to_string(rc);
  std::vector<std::pair<std::string, uint32_t>> got;
  int rc = r.Page(q, 0, 100, &got);
  std::set<int> found;
  for (auto& [key, id] : got) {
    int n = Number(key);
    if (!found.insert(n).second) r.Wrong("document " + std::to_string(n) + " twice");
    if (!r.ReadBack(q, id, n, "reader")) r.Wrong("document " + std::to_string(n) + " does not open");
  }
  ZelSearchFree(q);
  if (rc != 0) r.Wrong("page: " + std::to_string(rc));
  if (found != expected) {
    std::string f;
    for (int n : found) f += " " + std::to_string(n);
    r.Wrong("found" + f);
  }
  std::string out;
  for (const std::string& w : r.wrong) out += w + "\n";
  return out;
}

// A reader that makes no call while another process purges the collection
// and fills it again (partitions and descriptors named from the start
// again) finds the new documents at its next search, each with its own
// text, and none of the old.
TEST(ReadersBesideAWriter, AReaderIdleThroughAPurgeFindsTheNewDocuments) {
  colltest::Engine e;
  std::string path = e.P("c"), docs = e.P("docs");
  std::filesystem::create_directories(docs);
  auto fill = [&](ZelSessionRec* s, ZelCollectionRec* c, int from, int to) {
    c->mode->max_new_docs = 3;
    c->mode->work_interval = 0;
    c->mode->merge_parts = 0;
    std::vector<std::string> keys;
    for (int i = from; i < to; i++) {
      keys.push_back(Key(docs, i));
      Spit(keys.back(), Text(i, 1) + (i >= 30 ? "new\n" : "old\n"));
    }
    return SubmitQueued(c, ZEL_SUBMIT_INSERT, keys) == 0 && Serve(s, c);
  };
  {
    _ZelCollectionOpenArg oa = colltest::OpenArg(path, true, &kMaintStyle);
    oa.svc_level = kAllWork;
    ZelCollectionRec* c = nullptr;
    ASSERT_EQ(ZelCollectionOpen(e.s, &c, &oa), 0);
    ASSERT_TRUE(fill(e.s, c, 0, 6));
    ASSERT_EQ(ZelCollectionClose(c), 0);
  }
  colltest::Engine r;
  _ZelCollectionOpenArg ra = colltest::OpenArg(path, false);
  ZelCollectionRec* rc = nullptr;
  ASSERT_EQ(ZelCollectionOpen(r.s, &rc, &ra), 0);
  ASSERT_EQ(ReadAll(r.s, {0, 1, 2, 3, 4, 5}), "");
  ASSERT_EQ(zeltest::RunChild([&] {
              colltest::Engine w;
              _ZelCollectionOpenArg oa = colltest::OpenArg(path, false, &kMaintStyle);
              oa.svc_level = kAllWork;
              ZelCollectionRec* c = nullptr;
              if (ZelCollectionOpen(w.s, &c, &oa) != 0) return 2;
              _ZelAdminPurgeArg a{};
              ZelRecInit(&a);
              a.collection = c;
              a.wait_ms = 100;
              a.when = ZEL_NO;
              if (ZelAdminPurge(w.s, &a) != 0) return 3;
              if (!fill(w.s, c, 30, 35)) return 4;
              return ZelCollectionClose(c) == 0 ? 0 : 5;
            }),
            0);
  EXPECT_EQ(ReadAll(r.s, {30, 31, 32, 33, 34}), "");
  EXPECT_EQ(SearchHits(r.s, "old"), 0);
  EXPECT_EQ(SearchHits(r.s, "new"), 5);
  ZelCollectionClose(rc);
}

// The file system as a reader sees it while another process purges the
// collection: the newest word list goes between the reader's finding its
// name and its opening it.
const IoSysOps* g_real = nullptr;
int OpenAfterPurge(const char* path, int flags, mode_t mode) {
  size_t n = strlen(path);
  if (n > 4 && strcmp(path + n - 4, ".wld") == 0) g_real->unlink(path);
  return g_real->open(path, flags, mode);
}

// A word list that goes while a reader opens it is no word list: the
// reader browses as over a collection without one, and hears of no file
// that cannot be opened.
TEST(ReadersBesideAWriter, AWordListThatGoesAsAReaderOpensItIsNone) {
  colltest::Engine e;
  std::string path = e.P("c"), docs = e.P("docs");
  std::filesystem::create_directories(docs);
  _ZelCollectionOpenArg oa = colltest::OpenArg(path, true, &kMaintStyle);
  oa.svc_level = kAllWork;
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &c, &oa), 0);
  c->mode->work_interval = 0;
  std::vector<std::string> keys;
  for (int i = 0; i < 3; i++) {
    keys.push_back(Key(docs, i));
    Spit(keys.back(), Text(i, 1));
  }
  ASSERT_EQ(SubmitQueued(c, ZEL_SUBMIT_INSERT, keys), 0);
  ASSERT_TRUE(Serve(e.s, c));
  auto browse = [&](int* count) {
    _ZelAssistSettings a{};
    ZelRecInit(&a);
    ZelAssistRec* as = nullptr;
    EXPECT_EQ(ZelAssistNew(e.s, &as, &a), 0);
    _ZelAssistBrowseArg b{};
    ZelRecInit(&b);
    b.source = ZEL_ASSIST_WORDS;
    b.start = "ident";
    _ZelAssistBrowseOut* o = nullptr;
    int rc = ZelAssistBrowse(as, &b, &o);
    *count = o ? int(o->count) : -1;
    if (o) ZelAssistBrowseFree(o);
    ZelAssistFree(as);
    return rc;
  };
  int none_count = 0, count = 0;
  int none = browse(&none_count);  // no word list yet
  _ZelAdminAssistArg w{};
  ZelRecInit(&w);
  w.collection = c;
  w.build = ZEL_YES;
  w.background = ZEL_NO;
  ASSERT_EQ(ZelAdminAssist(e.s, &w), 0);
  ASSERT_EQ(browse(&count), 0);
  ASSERT_GT(count, 0);
  e.sink.shown.clear();
  IoSysOps ops = *IO_sys();
  ops.open = OpenAfterPurge;
  g_real = IO_sys_set(&ops);
  int rc = browse(&count);
  IO_sys_set(g_real);
  EXPECT_EQ(rc, none);
  EXPECT_EQ(count, none_count);
  for (const apitest::Shown& m : e.sink.shown) EXPECT_GT(m.level, 4) << m.text;
  ZelCollectionClose(c);
}

}  // namespace
