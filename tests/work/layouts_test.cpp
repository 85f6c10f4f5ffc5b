// One set of documents built into partitions in many ways through the work
// machinery, and searched the same whatever the layout: all in one unit,
// one unit a document, units merged whole or in runs, squeezed and
// defragmented, a word list over the partitions, documents deleted and
// replaced after they were indexed or before the service ran, a purge
// before the final build, and several service processes. Each layout is
// held to the first (the final documents in one unit): for a table of
// queries the same documents with the same scores and found counts, in
// the same order but among documents whose sort keys are equal, and the
// same page at a place of the list; from the engine that built the
// collection, a reader open all along and a fresh engine alike. For some
// queries each found document is read back with the same marked text and
// hits, and the same documents come delivered progressively, from a
// search queued for the service, and from searches addressed by keys;
// every key maps to its live document. The documents are HTML (zones H1
// and H2) with a title, a price and a date beside the key.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "engine/api/zelsearch.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const int kIndexing = 0x22;
const int kOptimising = 0x4;
const int kWords = 0x8;

struct Doc {
  std::string name;
  std::string fields;  // bulk field lines
  std::string body;
};

std::string Filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " filler";
  return s;
}

// Many paragraphs and sentences, one sentence past 255 words, and a word
// met hundreds of times.
std::string Structured() {
  std::string s;
  for (int p = 0; p < 40; p++) {
    s += "<p>";
    for (int k = 0; k < 6; k++) s += "kiwi lime" + std::string(p % 7 == k ? " apple" : "") + ". ";
    s += "</p>";
  }
  return s + "<p>mango" + Filler(300) + " cherry kiwi banana. Mango.</p>";
}

// The documents first submitted. Several share words, titles and prices.
const std::vector<Doc> kDocs = {
    {"d01", "TITLE: Orchard notes\nPRICE: 10\nISSUED: 03/01/1996\n",
     "<h1>apple orchard</h1><p>apple banana cherry. The orchard grows apple trees. Growing "
     "season.</p>"},
    {"d02", "TITLE: Fruit market\nPRICE: 20\nISSUED: 01/15/1996\n",
     "<h2>banana</h2><p>banana apple</p><p>kiwi mango lime</p>"},
    {"d03", "TITLE: Orchard notes\nPRICE: 10\nISSUED: 12/24/1995\n",
     "<p>apple apple apple pie</p><p>cherry pie recipe" + Filler(80) + "</p>"},
    {"d04", "TITLE: Gone soon\nPRICE: 30\nISSUED: 02/02/1996\n",
     "<h1>apple vanishing</h1><p>banana cherry kiwi deleted words</p>"},
    {"d05", "TITLE: Tropical\nPRICE: 20\nISSUED: 05/05/1996\n",
     "<p>kiwi kiwi mango lime papaya grown</p><h2>mango season</h2>"},
    {"d06", "TITLE: Old version\nPRICE: 40\nISSUED: 07/07/1994\n",
     "<p>apple banana stale outdated text</p>"},
    {"d07", "TITLE: Fruit market\nPRICE: 15\nISSUED: 03/01/1996\n",
     "<h1>market day</h1><p>cherry banana apple sold at the market. Apple prices rose." +
         Filler(200) + "</p>"},
    {"d08", "TITLE: Long read\nPRICE: 5\nISSUED: 09/09/1993\n",
     "<p>apple" + Filler(300) + " banana</p>"},
    {"d09", "TITLE: Also gone\nPRICE: 25\nISSUED: 04/04/1996\n",
     "<p>cherry apple banana kiwi removed</p>"},
    {"d10", "TITLE: Tropical\nPRICE: 35\nISSUED: 06/06/1996\n",
     "<h2>papaya apple</h2><p>mango kiwi apple" + Filler(150) + " cherry</p>"},
    {"d11", "TITLE: Berries\nPRICE: 15\nISSUED: 11/11/1995\n",
     "<p>cherry cherry berry" + Filler(40) + "</p><p>apple" + Filler(500) + "</p>"},
    {"d12", "TITLE: Orchard notes\nPRICE: 20\nISSUED: 03/01/1996\n",
     "<h1>orchard apple</h1><p>pie banana APPLES grow</p>"},
    {"d13", "TITLE: Long read\nPRICE: 5\nISSUED: 09/09/1993\n", Structured()},
};
const std::vector<std::string> kDeleted = {"d04", "d09"};
// d06 as it is replaced.
const Doc kReplaced = {"d06", "TITLE: New version\nPRICE: 12\nISSUED: 08/08/1996\n",
                       "<h2>fresh banana</h2><p>Apple replaced kiwi text growing</p>"};

// The documents the collection holds at the end.
std::vector<Doc> FinalDocs() {
  std::vector<Doc> v;
  for (const Doc& d : kDocs) {
    if (std::find(kDeleted.begin(), kDeleted.end(), d.name) != kDeleted.end()) continue;
    v.push_back(d.name == kReplaced.name ? kReplaced : d);
  }
  return v;
}

// A scratch folder holding the style (the field tests' style, its DOC read
// through the zone filter's HTML tables) and the document files.
struct Source {
  apitest::Scratch dir;
  std::string style = dir.P("style");
  Source() {
    fs::create_directories(style);
    for (const char* f : {"style.ddd", "style.did", "style.pdd"})
      fs::copy_file(std::string(ZEL_TEST_FIXTURES) + "/fields/style/" + f, style + "/" + f);
    Spit(style + "/style.dft",
         "$control: 1\ndft:\n{\n  field: DOC\n  {\n    filter: \"zone -html\"\n  }\n}\n$$\n");
    fs::create_directories(dir.P("docs"));
    for (const Doc& d : kDocs) Write(d, "");
    Write(kReplaced, ".new");
  }
  void Write(const Doc& d, const std::string& suffix) {
    Spit(File(d.name, suffix), std::string("<html><body>") + d.body + "</body></html>\n");
  }
  std::string Key(const std::string& name) const { return "key-" + name; }
  std::string File(const std::string& name, const std::string& suffix = "") const {
    return dir.P("docs/" + name + suffix + ".html");
  }
  // A new bulk file of `docs` (the new version's file for the replaced
  // document); the offset of each record.
  std::string Bulk(const std::vector<Doc>& docs, std::vector<uint32_t>* starts = nullptr) {
    std::string path = dir.P("bulk" + std::to_string(bulks++)), text;
    for (const Doc& d : docs) {
      if (starts) starts->push_back(uint32_t(text.size()));
      bool replaced = d.fields == kReplaced.fields;
      text += "ZelVgwKey: \"" + Key(d.name) + "\"\nDOC_FN: \"" +
              File(d.name, replaced ? ".new" : "") + "\"\n" + d.fields + "<<EOD>>\n";
    }
    Spit(path, text);
    return path;
  }
  int bulks = 0;
  static std::vector<std::string> WordLists(const std::string& coll) {
    return worktest::Files(coll + "/assists", ".wld");
  }
};

// One engine on the collection at `path` (made when missing). A reader
// (another engine) may watch it: after every piece of work it has served
// the reader searches, as a search server open all along would.
struct Coll {
  colltest::Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  Coll* reader = nullptr;
  Coll(const std::string& at, const std::string& style) : path(at) {
    _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &style);
    EXPECT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
    if (c) {
      EXPECT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
    }
  }
  int Serve() {
    for (int i = 0; i < 200; i++) {
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1) return i;
    }
    return -1;
  }
  int Submit(uint32_t type, const std::vector<std::string>& items) {
    return SubmitQueued(c, type, items);
  }
  // Submits and serves to idle; false when either fails.
  bool Run(uint32_t type, const std::vector<std::string>& items) {
    bool ok = Submit(type, items) == 0 && Serve() >= 0;
    if (reader) SearchHits(reader->e.s, "apple <Or> kiwi");
    return ok;
  }
  int Parts() {
    int n = 0;
    for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) n++;
    return n;
  }
  // The maintenance of the policy mode run to idle: merges, squeezes or
  // defragments as asked.
  bool Maintain(bool merge, bool squeeze, bool defrag, bool span = false) {
    PolicyMode* m = c->mode;
    m->spanning = span;
    m->merge_parts = merge;
    m->merge_fully = 1;
    m->merge_mindocs = 0;
    m->minparts = m->goalparts = 1;
    m->compress_deleted = squeeze;
    m->defragment = defrag;
    m->maintenance_interval = 0;
    int level = kIndexing | kOptimising | (span ? kWords : 0);
    bool ok = ZelIdxSetSvcLevel(c, level) == 0 && Serve() >= 0;
    if (reader) SearchHits(reader->e.s, "apple <Or> kiwi");
    return ZelIdxSetSvcLevel(c, kIndexing) == 0 && ok;
  }
};

// The deletes and the replacement, each as work of its own.
bool DeleteAndReplace(Source& f, Coll& x) {
  std::vector<std::string> keys;
  for (const std::string& n : kDeleted) keys.push_back(f.Key(n));
  return x.Run(ZEL_SUBMIT_DELETE, keys) && x.Run(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({kReplaced})});
}

// How each collection is built. Each leaves the final documents.
struct Layout {
  const char* name;
  std::function<bool(Source&, Coll&)> build;
};

bool Units(Source& f, Coll& x, const std::vector<Doc>& docs, int per_unit) {
  x.c->mode->max_new_docs = uint16_t(per_unit);
  x.c->mode->merge_parts = 0;
  x.c->mode->maxparts = 64;
  return x.Run(ZEL_SUBMIT_BULK_INSERT, {f.Bulk(docs)});
}

// Purges the collection (a reader open beside it searches the emptied
// collection), then builds the final documents in units of four.
bool PurgeThenFinalUnits(Source& f, Coll& x) {
  _ZelAdminPurgeArg a{};
  ZelRecInit(&a);
  a.collection = x.c;
  a.wait_ms = 20;
  a.when = ZEL_YES;
  if (ZelIdxSetSvcLevel(x.c, kIndexing | ZEL_SVC_PURGE) != 0 || ZelAdminPurge(x.e.s, &a) != 0 ||
      x.Serve() < 0 || x.Parts() != 0 || ZelIdxSetSvcLevel(x.c, kIndexing) != 0)
    return false;
  if (x.reader) SearchHits(x.reader->e.s, "apple <Or> kiwi");
  return Units(f, x, FinalDocs(), 4) && x.Parts() == 3;
}

// Units of `per_unit` documents and deletes of `early`; then a bulk
// delete of `late` is taken by this process and held while another takes
// the maintenance it may (a merge, or with `squeeze` a squeeze of the
// partitions that hold deleted documents) and runs it; the delete runs
// and is installed, then the other's unit.
bool DeleteUnderMaintenance(Source& f, Coll& x, int per_unit, const std::vector<std::string>& early,
                            const std::vector<std::string>& late, bool squeeze) {
  std::vector<std::string> keys;
  for (const std::string& n : early) keys.push_back(f.Key(n));
  if (!Units(f, x, kDocs, per_unit) || (!keys.empty() && !x.Run(ZEL_SUBMIT_DELETE, keys)))
    return false;
  std::string bulk = f.dir.P("deletes.bulk"), text;
  for (const std::string& n : late) text += "ZelVgwKey: \"" + f.Key(n) + "\"\n<<EOD>>\n";
  Spit(bulk, text);
  int busy = 0;
  std::unique_ptr<TrnUnit> del, other_unit;
  if (x.Submit(ZEL_SUBMIT_BULK_DELETE, {bulk}) != 0 ||
      ZelStartWork(x.e.s->engine, x.c, &del, &busy) != 0 || !del || del->type != TRN_T_BULKDELETE)
    return false;
  Coll other(x.path, f.style);
  PolicyMode* m = other.c->mode;
  m->merge_parts = !squeeze;
  m->compress_deleted = squeeze;
  m->merge_fully = 1;
  m->merge_mindocs = 0;
  m->minparts = m->goalparts = 1;
  m->maintenance_interval = 0;
  if (ZelIdxSetSvcLevel(other.c, kIndexing | kOptimising) != 0 ||
      ZelStartWork(other.e.s->engine, other.c, &other_unit, &busy) != 0 || !other_unit ||
      other_unit->type != (squeeze ? TRN_T_SQUEEZE : TRN_T_MRG) ||
      ZelDoWork(other.e.s->engine, other.c, other_unit.get()) != 0)
    return false;
  if (ZelDoWork(x.e.s->engine, x.c, del.get()) != 0 ||
      ZelCommitWork(x.e.s->engine, x.c, del.get()) != 0 ||
      ZelCommitWork(other.e.s->engine, other.c, other_unit.get()) != 0)
    return false;
  return x.Serve() >= 0 && other.Serve() >= 0 &&
         x.Run(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({kReplaced})});
}

const std::vector<Layout>& AllLayouts() {
  static const std::vector<Layout> kLayouts = {
      {"the final documents in one unit",
       [](Source& f, Coll& x) { return Units(f, x, FinalDocs(), 1000) && x.Parts() == 1; }},
      {"one unit, then deletes and a replacement",
       [](Source& f, Coll& x) {
         return Units(f, x, kDocs, 1000) && DeleteAndReplace(f, x) && x.Parts() == 2;
       }},
      {"a unit a document",
       [](Source& f, Coll& x) {
         return Units(f, x, kDocs, 1) && DeleteAndReplace(f, x) &&
                x.Parts() == int(kDocs.size()) + 1;
       }},
      {"a document a unit each submitted alone, in reverse",
       [](Source& f, Coll& x) {
         std::vector<Doc> docs = FinalDocs();
         for (auto d = docs.rbegin(); d != docs.rend(); ++d)
           if (!Units(f, x, {*d}, 1000)) return false;
         return x.Parts() == int(docs.size());
       }},
      {"units of three, merged, then deletes and a replacement",
       [](Source& f, Coll& x) {
         return Units(f, x, kDocs, 3) && x.Maintain(true, false, false) && x.Parts() == 1 &&
                DeleteAndReplace(f, x);
       }},
      {"units of three, deletes and a replacement, then merged",
       [](Source& f, Coll& x) {
         return Units(f, x, kDocs, 3) && DeleteAndReplace(f, x) && x.Maintain(true, false, false) &&
                x.Parts() == 1;
       }},
      {"units of three, the replacement made, merged, then made again, then deletes",
       [](Source& f, Coll& x) {
         std::vector<std::string> keys;
         for (const std::string& n : kDeleted) keys.push_back(f.Key(n));
         return Units(f, x, kDocs, 3) && x.Run(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({kReplaced})}) &&
                x.Maintain(true, false, false) && x.Parts() == 1 &&
                x.Run(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({kReplaced})}) &&
                x.Run(ZEL_SUBMIT_DELETE, keys);
       }},
      {"one unit, the deletes and the replacement submitted before the service ran",
       [](Source& f, Coll& x) {
         std::vector<std::string> keys;
         for (const std::string& n : kDeleted) keys.push_back(f.Key(n));
         return x.Submit(ZEL_SUBMIT_BULK_INSERT, {f.Bulk(kDocs)}) == 0 &&
                x.Submit(ZEL_SUBMIT_DELETE, keys) == 0 &&
                x.Run(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({kReplaced})});
       }},
      {"one process holding the unit of the inserts while another deletes and replaces",
       [](Source& f, Coll& x) {
         if (x.Submit(ZEL_SUBMIT_BULK_INSERT, {f.Bulk(kDocs)}) != 0) return false;
         int busy = 0;
         std::unique_ptr<TrnUnit> held;
         if (ZelStartWork(x.e.s->engine, x.c, &held, &busy) != 0 || !held) return false;
         // The other serves what it may while the inserts are held.
         Coll other(x.path, f.style);
         std::vector<std::string> keys;
         for (const std::string& n : kDeleted) keys.push_back(f.Key(n));
         if (other.Submit(ZEL_SUBMIT_DELETE, keys) != 0 ||
             other.Submit(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({kReplaced})}) != 0)
           return false;
         for (int i = 0; i < 5; i++) {
           other.c->svc_stamp = 0;
           ZelService(other.e.s);
         }
         return ZelDoWork(x.e.s->engine, x.c, held.get()) == 0 &&
                ZelCommitWork(x.e.s->engine, x.c, held.get()) == 0 && x.Serve() >= 0 &&
                other.Serve() >= 0;
       }},
      {"a unit a document, merged in runs of at most four documents, then deletes and a "
       "replacement",
       [](Source& f, Coll& x) {
         x.c->mode->maxdocs = 4;
         if (!Units(f, x, kDocs, 1)) return false;
         int before = x.Parts();
         return x.Maintain(true, false, false) && x.Parts() > 1 && x.Parts() < before &&
                DeleteAndReplace(f, x);
       }},
      {"the deleted documents in a unit of their own, squeezed away",
       [](Source& f, Coll& x) {
         std::vector<Doc> kept, gone;
         for (const Doc& d : kDocs)
           (std::find(kDeleted.begin(), kDeleted.end(), d.name) != kDeleted.end() ? gone : kept)
               .push_back(d);
         if (!Units(f, x, kept, 5) || !Units(f, x, gone, 5) || !DeleteAndReplace(f, x))
           return false;
         int before = x.Parts();
         return x.Maintain(false, true, false) && x.Parts() == before - 1;
       }},
      {"units of three, then the deletes and the replacement made by another process",
       [](Source& f, Coll& x) {
         if (!Units(f, x, kDocs, 3)) return false;
         SearchHits(x.e.s, "apple <Or> kiwi");  // both engines hold views of the partitions
         pid_t pid = fork();
         if (pid == 0) {
           Coll w(x.path, f.style);
           _exit(w.c && DeleteAndReplace(f, w) ? 0 : 1);
         }
         int ws = 0;
         return waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
       }},
      {"units of three, deletes and a replacement, then merged by another process",
       [](Source& f, Coll& x) {
         if (!Units(f, x, kDocs, 3) || !DeleteAndReplace(f, x)) return false;
         pid_t pid = fork();
         if (pid == 0) {
           Coll w(x.path, f.style);
           _exit(w.c && w.Maintain(true, false, false) && w.Parts() == 1 ? 0 : 1);
         }
         int ws = 0;
         return waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
       }},
      {"units of three, a bulk delete run while another process merges",
       [](Source& f, Coll& x) { return DeleteUnderMaintenance(f, x, 3, {}, kDeleted, false); }},
      {"one unit, a bulk delete run while another process squeezes the partition",
       [](Source& f, Coll& x) {
         return DeleteUnderMaintenance(f, x, 1000, {kDeleted[0]}, {kDeleted[1]}, true);
       }},
      {"one unit, then the replacement made twice in one bulk file",
       [](Source& f, Coll& x) {
         std::vector<std::string> keys;
         for (const std::string& n : kDeleted) keys.push_back(f.Key(n));
         Doc between = kDocs[5];  // d06 as it is first replaced
         between.fields = "TITLE: Between\nPRICE: 99\nISSUED: 01/01/1995\n";
         return Units(f, x, kDocs, 1000) && x.Run(ZEL_SUBMIT_DELETE, keys) &&
                x.Run(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({between, kReplaced})});
       }},
      {"units of four, the deletes made by document id through the interface",
       [](Source& f, Coll& x) {
         if (!Units(f, x, kDocs, 4)) return false;
         std::vector<uint32_t> ids;
         for (const std::string& n : kDeleted) {
           std::string key = f.Key(n);
           _ZelDocMapArg m{};
           ZelRecInit(&m);
           m.key = key.c_str();
           _ZelDocMapOut* o = nullptr;
           if (ZelDocMap(x.e.s, &m, &o) != 0 || !o) return false;
           ids.push_back(o->id);
           ZelDocMapFree(o);
         }
         _ZelDocDeleteArg d{};
         ZelRecInit(&d);
         d.count = int32_t(ids.size());
         d.ids = ids.data();
         return ZelDocDelete(x.e.s, &d) == 0 && x.Serve() >= 0 &&
                x.Run(ZEL_SUBMIT_BULK_UPDATE, {f.Bulk({kReplaced})});
       }},
      {"units of five, deletes and a replacement, squeezed and defragmented",
       [](Source& f, Coll& x) {
         return Units(f, x, kDocs, 5) && DeleteAndReplace(f, x) && x.Maintain(false, true, false) &&
                x.Maintain(false, false, true);
       }},
      {"units of three with a word list over them, then deletes and a replacement",
       [](Source& f, Coll& x) {
         return Units(f, x, kDocs, 3) && x.Maintain(false, false, false, true) &&
                !Source::WordLists(x.path).empty() && DeleteAndReplace(f, x);
       }},
      {"units of three, deletes and a replacement, then a word list over them",
       [](Source& f, Coll& x) {
         return Units(f, x, kDocs, 3) && DeleteAndReplace(f, x) &&
                x.Maintain(false, false, false, true) && !Source::WordLists(x.path).empty();
       }},
      {"everything indexed, deleted, purged, then the final documents in units of four",
       [](Source& f, Coll& x) {
         if (!Units(f, x, kDocs, 5) || !DeleteAndReplace(f, x)) return false;
         return PurgeThenFinalUnits(f, x);
       }},
      {"units of three under a word list, purged, then the final documents in units of four",
       [](Source& f, Coll& x) {
         if (!Units(f, x, kDocs, 3) || !x.Maintain(false, false, false, true) ||
             Source::WordLists(x.path).empty())
           return false;
         SearchHits(x.e.s, "app* <Or> gr?w*");
         return PurgeThenFinalUnits(f, x);
       }},
      {"three service processes over runs of one bulk file",
       [](Source& f, Coll& x) {
         std::vector<uint32_t> starts;
         std::string bulk = f.Bulk(kDocs, &starts);
         x.c->mode->merge_parts = 0;
         for (size_t at = 0; at < starts.size(); at += 4) {
           _ZelCollectionSubmitArg a{};
           ZelRecInit(&a);
           const char* items[] = {bulk.c_str()};
           a.type = ZEL_SUBMIT_BULK_INSERT;
           a.count = 1;
           a.items = items;
           a.queue_only = ZEL_YES;
           a.extra1 = starts[at];
           a.extra2 = uint32_t(std::min<size_t>(4, starts.size() - at));
           if (ZelCollectionSubmit(x.c, &a) != 0) return false;
         }
         std::vector<pid_t> workers;
         for (int k = 0; k < 3; k++) {
           pid_t pid = fork();
           if (pid == 0) {
             Coll w(x.path, f.style);
             _exit(w.c && w.Serve() >= 0 ? 0 : 1);
           }
           workers.push_back(pid);
         }
         bool ok = true;
         for (pid_t pid : workers) {
           int ws = 0;
           ok = waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0 && ok;
         }
         if (x.reader) SearchHits(x.reader->e.s, "apple <Or> kiwi");
         return ok && x.Serve() >= 0 && x.Parts() == int(starts.size() + 3) / 4 &&
                DeleteAndReplace(f, x);
       }},
  };
  return kLayouts;
}

// One query of the table: its text, sort, maximum and the page read.
struct Query {
  const char* text;
  const char* sort;  // null: by score
  uint32_t max_docs;
  int first, count;  // the page read back beside the whole list
  bool read;         // each document's text and hits read back too
};

const std::vector<Query> kQueries = {
    {"apple", nullptr, 0, 2, 4, true},
    {"banana", nullptr, 0, 0, 3, false},
    {"cherry <And> banana", nullptr, 0, 1, 2, false},
    {"kiwi <Or> mango", nullptr, 0, 0, 10, false},
    {"apple <Not> banana", nullptr, 0, 0, 10, false},
    {"apple <Accrue> cherry <Accrue> kiwi", nullptr, 0, 3, 3, true},
    {"[70] cherry <Or> [30] banana", nullptr, 0, 0, 10, false},
    {"\"apple banana\"", nullptr, 0, 0, 10, false},
    {"apple <Phrase> pie", nullptr, 0, 0, 10, true},
    {"apple <Near> banana", nullptr, 0, 0, 10, true},
    {"apple <Sentence> banana", nullptr, 0, 0, 10, false},
    {"apple <Paragraph> cherry", nullptr, 0, 0, 10, false},
    {"apple <In> H1", nullptr, 0, 0, 10, true},
    {"(mango <Or> banana) <In> H2", nullptr, 0, 0, 10, false},
    {"apple <And> PRICE >= 15", nullptr, 0, 0, 10, false},
    {"TITLE = \"Orchard notes\"", nullptr, 0, 0, 10, false},
    {"TITLE <Starts> fruit", "PRICE desc", 0, 0, 10, false},
    {"apple", "PRICE asc", 0, 1, 5, false},
    {"apple", "PRICE desc", 0, 0, 10, false},
    {"apple", "TITLE asc", 0, 2, 3, false},
    {"banana", "ISSUED desc", 0, 0, 10, false},
    {"apple", "SCORE desc PRICE asc", 0, 0, 10, false},
    {"apple", "PRICE asc SCORE desc", 0, 0, 10, false},
    {"apple", "SCORE asc", 0, 0, 10, false},
    {"apple", nullptr, 3, 0, 3, false},
    {"apple", "PRICE desc", 4, 2, 2, false},
    {"apple", "SCORE asc", 3, 0, 3, false},
    {"cherry <Or> kiwi", "TITLE desc", 5, 3, 2, false},
    {"banana <And> ISSUED > \"02/01/1996\"", "ISSUED asc", 0, 0, 10, false},
    {"TITLE <Contains> notes <Or> TITLE <Ends> market", "PRICE asc TITLE desc", 0, 0, 10, false},
    {"apple <Order-Near> banana", nullptr, 0, 0, 10, false},
    {"kiwi <Near/3> lime", nullptr, 2, 0, 2, false},
    {"grow", nullptr, 0, 0, 10, true},
    {"<Word> growing", nullptr, 0, 0, 10, false},
    {"<Case> APPLES <Or> <Case> Apple", nullptr, 0, 0, 10, true},
    {"app*", nullptr, 0, 0, 10, false},
    {"gr?w*", "TITLE desc", 0, 0, 10, true},
    {"?ango <Near> kiwi", nullptr, 0, 0, 10, false},
    {"<Soundex> mengo", nullptr, 0, 0, 10, false},
    {"kiwi <Near> cherry", nullptr, 0, 0, 10, true},
    {"mango <Sentence> banana", nullptr, 0, 0, 10, false},
    {"lime <Paragraph> apple", "PRICE asc", 0, 0, 10, true},
    {"\"kiwi lime apple\"", nullptr, 0, 0, 10, false},
    {"replaced <Or> stale <Or> vanishing <Or> removed", nullptr, 0, 0, 10, true},
};

// A document of a result list: its key, score, sort-field values, and its
// text as the search's hits mark it.
struct Row {
  std::string key, title, price, issued, marked, hits;
  int score = 0;
  bool operator<(const Row& o) const { return key < o.key; }
  std::string Show() const {
    return key + ":" + std::to_string(score) + " [" + title + "|" + price + "|" + issued + "]";
  }
};

struct Answer {
  int rc = 0;
  uint32_t found = 0;
  // The documents as "key:score" in key order: those of the list, those a
  // progressive search delivered and those a search queued for the
  // service listed.
  std::string listed, delivered, queued;
  // The documents of a search restricted to every key submitted, and of
  // one whose list is built from those keys (in their order).
  std::string keyed, from_keys;
  std::vector<Row> rows;  // the whole list
  std::vector<Row> page;  // the page asked for
};

std::string Marked(ZelSessionRec* s, ZelSearchRec* q, uint32_t id) {
  _ZelDocStreamNewArg a{};
  ZelRecInit(&a);
  a.mode = ZEL_DS_TEXT_HITS;
  a.search = q;
  a.id = id;
  ZelDocStreamRec* ds = nullptr;
  if (ZelDocStreamNew(s, &ds, &a) != 0) return "<no stream>";
  std::string out;
  _ZelDocStreamReadArg ra{};
  ZelRecInit(&ra);
  for (int rc = ZEL_RES_MORE, n = 0; rc == ZEL_RES_MORE && n < 1000; n++) {
    _ZelDocStreamReadOut* o = nullptr;
    rc = ZelDocStreamRead(ds, &ra, &o);
    if (rc < 0) out += "<failed>";
    if (!o) break;
    for (uint32_t i = 0; i < o->count; i++) {
      const _ZelToken& k = o->tokens[i];
      if (k.kind == ZEL_TOK_END) continue;
      std::string t(reinterpret_cast<const char*>(k.w[1]), size_t(k.w[0]));
      out += k.kind == ZEL_TOK_HIT ? "[" + t + "]" : t;
    }
    ZelDocStreamReadFree(o);
  }
  ZelDocStreamFree(ds);
  return out;
}

// The hits of `query` in the document as the word index of its partition
// gives them: position, length and word each.
std::string Highlights(ZelSessionRec* s, uint32_t id, const char* query) {
  _ZelHighlightReadArg a{};
  ZelRecInit(&a);
  a.kind = ZEL_HL_TEXT;
  a.id = id;
  a.query = query;
  _ZelHighlightReadOut* o = nullptr;
  if (ZelHighlightRead(s, &a, &o) != 0 || !o) return "<failed>";
  std::string out = std::to_string(o->count) + (o->flat == ZEL_YES ? " flat:" : ":");
  const HLHit* at = nullptr;
  _ZelHighlightHit h{};
  while (ZelHighlightNext(o, &at, &h) == 0)
    out += " " + std::to_string(h.pos) + "/" + std::to_string(h.len) + "/" + (h.text ? h.text : "");
  ZelHighlightReadFree(o);
  return out;
}

// The rows of `count` documents from `first` of the search's list.
std::vector<Row> Read(ZelSessionRec* s, ZelSearchRec* q, const char* text, int first, int count,
                      bool marked) {
  const char* fields[] = {"ZelVgwKey", "TITLE", "PRICE", "ISSUED", "VALUE", "_ZelDocId"};
  _ZelDocReadBatchArg b{};
  ZelRecInit(&b);
  b.search = q;
  b.first = first;
  b.count = count;
  b.nfields = 6;
  b.fields = fields;
  _ZelDocReadBatchOut* o = nullptr;
  std::vector<Row> rows;
  if (ZelDocReadBatch(s, &b, &o) != 0 || !o) {
    Row failed;
    failed.key = "<read failed>";
    rows.push_back(failed);
    return rows;
  }
  for (int i = 0; i < o->ndocs; i++) {
    char** v = o->values + i * o->nfields;
    Row r;
    r.key = v[0];
    r.title = v[1];
    r.price = v[2];
    r.issued = v[3];
    r.score = atoi(v[4]);
    uint32_t id = uint32_t(strtoul(v[5], nullptr, 10));
    uint8_t score = 0;
    uint32_t nth = 0;
    if (ZelSearchNthToDocId(q, first + i, &nth, &score) != 0 || nth != id || score != r.score)
      r.key += "<position disagrees>";
    if (marked) {
      r.marked = Marked(s, q, id);
      r.hits = Highlights(s, id, text);
    }
    rows.push_back(r);
  }
  ZelDocReadBatchFree(o);
  return rows;
}

std::string KeyOf(ZelSessionRec* s, uint32_t id) {
  _ZelDocMapArg m{};
  ZelRecInit(&m);
  m.id = id;
  _ZelDocMapOut* o = nullptr;
  if (ZelDocMap(s, &m, &o) != 0 || !o) return "<no key>";
  std::string key = o->key;
  ZelDocMapFree(o);
  return key;
}

std::string Joined(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (const std::string& x : v) out += x + " ";
  return out;
}

struct Delivered {
  std::vector<std::pair<uint32_t, int>> hits;
  int finished = 0;
};
int OnDelivery(intptr_t arg, intptr_t rec) {
  auto* d = reinterpret_cast<Delivered*>(arg);
  auto* r = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
  if (r->kind == ZEL_SK_FINISHED) d->finished++;
  for (uint32_t i = 0; r->kind == ZEL_SK_PROGRESS && i < r->count; i++)
    d->hits.emplace_back(r->ids[i], r->scores[i]);
  return 0;
}

enum How { kProgressive, kQueued, kKeyed, kFromKeys };

// The query's documents delivered through the status callback, listed by
// a search that ZelService runs, or listed by one addressed by the keys of
// every document submitted (in reverse order) or built from them.
std::string Other(ZelSessionRec* s, const Query& t, How how) {
  _ZelSearchNewArg sa{};
  ZelRecInit(&sa);
  sa.query_text = t.text;
  sa.sort = t.sort;
  Delivered d;
  std::vector<std::string> keys;
  for (auto k = kDocs.rbegin(); k != kDocs.rend(); ++k) keys.push_back("key-" + k->name);
  std::vector<const char*> kp;
  for (const std::string& k : keys) kp.push_back(k.c_str());
  bool queued = how != kProgressive;
  if (how == kKeyed || how == kFromKeys) {
    sa.key_count = uint16_t(kp.size());
    sa.keys = kp.data();
    sa.key_kind = ZEL_KEYS_DOC;
    sa.from_keys = how == kFromKeys ? ZEL_YES : ZEL_NO;
  } else if (queued) {
    sa.queue = ZEL_YES;
  } else {
    sa.progressive = ZEL_YES;
    sa.status_cb = reinterpret_cast<ZelAnyFn>(OnDelivery);
    sa.status_arg = &d;
  }
  ZelSearchRec* q = nullptr;
  if (ZelSearchNew(s, &q, &sa) != 0 || !q) return "<failed>";
  std::vector<std::string> got;
  if (queued) {
    for (int i = 0; i < 50 && ZelService(s) == 0; i++) {
    }
    uint32_t id = 0;
    uint8_t score = 0;
    for (int n = 0; ZelSearchNthToDocId(q, n, &id, &score) == 0; n++)
      got.push_back(KeyOf(s, id) + ":" + std::to_string(score));
    if (how == kFromKeys) {  // in the keys' order
      std::string out;
      for (const std::string& g : got) out += g + " ";
      ZelSearchFree(q);
      return out;
    }
  } else {
    if (d.finished != 1) got.push_back("<finished " + std::to_string(d.finished) + " times>");
    for (auto [id, score] : d.hits) got.push_back(KeyOf(s, id) + ":" + std::to_string(score));
  }
  ZelSearchFree(q);
  return Joined(got);
}

// Each key submitted with the title of the document it maps to, or
// "none" when it maps to none.
std::string KeyMap(ZelSessionRec* s) {
  std::string out;
  for (const Doc& d : kDocs) {
    std::string key = "key-" + d.name;
    _ZelDocMapArg m{};
    ZelRecInit(&m);
    m.key = key.c_str();
    _ZelDocMapOut* o = nullptr;
    int rc = ZelDocMap(s, &m, &o);
    std::string title = "none";
    if (rc == 0 && o) {
      const char* fields[] = {"TITLE"};
      _ZelDocReadBatchArg b{};
      ZelRecInit(&b);
      b.nids = 1;
      b.ids = &o->id;
      b.nfields = 1;
      b.fields = fields;
      _ZelDocReadBatchOut* r = nullptr;
      title = ZelDocReadBatch(s, &b, &r) == 0 && r && r->ndocs == 1 ? r->values[0] : "<unread>";
      if (r) ZelDocReadBatchFree(r);
    } else if (rc != ZEL_ERR_NOTFOUND) {
      title = "<map failed " + std::to_string(rc) + ">";
    }
    if (o) ZelDocMapFree(o);
    out += key + "=" + title + "; ";
  }
  return out;
}

// The query's answer; for a query marked to be read, also each
// document's marked text and hits, and the same search delivered
// progressively, queued, addressed by keys and built from them.
Answer Ask(ZelSessionRec* s, const Query& t) {
  Answer a;
  _ZelSearchNewArg sa{};
  ZelRecInit(&sa);
  sa.query_text = t.text;
  sa.sort = t.sort;
  sa.max_docs = t.max_docs;
  ZelSearchRec* q = nullptr;
  a.rc = ZelSearchNew(s, &q, &sa);
  if (!q) return a;
  _ZelSearchGetInfoArg ga{};
  ZelRecInit(&ga);
  _ZelSearchGetInfoOut* info = nullptr;
  if (ZelSearchGetInfo(q, &ga, &info) == 0 && info) {
    a.found = info->found;
    ZelSearchGetInfoFree(info);
  }
  int n = 0;
  uint32_t id = 0;
  while (ZelSearchNthToDocId(q, n, &id, nullptr) == 0) n++;
  if (n) a.rows = Read(s, q, t.text, 0, n, t.read);
  if (t.first < n) a.page = Read(s, q, t.text, t.first, t.count, false);
  ZelSearchFree(q);
  std::vector<std::string> listed;
  for (const Row& r : a.rows) listed.push_back(r.key + ":" + std::to_string(r.score));
  a.listed = Joined(listed);
  if (t.read) {
    a.delivered = Other(s, t, kProgressive);
    a.queued = Other(s, t, kQueued);
    a.keyed = Other(s, t, kKeyed);
    a.from_keys = Other(s, t, kFromKeys);
  }
  return a;
}

// The sort key of a row under the query's sort: what two rows the text
// allows in either order share.
std::string SortKey(const Row& r, const char* sort) {
  if (!sort) return std::to_string(r.score);
  std::string key, spec = sort;
  std::istringstream in(spec);
  for (std::string field, order; in >> field >> order;) {
    if (field == "SCORE") key += std::to_string(r.score);
    if (field == "PRICE") key += r.price;
    if (field == "TITLE") key += r.title;
    if (field == "ISSUED") key += r.issued;
    key += "|";
  }
  return key;
}

// The list as runs of equal sort keys, each run's rows in key order; a
// run the list's end cuts short keeps its key and size only.
std::vector<std::string> Runs(const std::vector<Row>& rows, const char* sort, bool cut) {
  std::vector<std::string> out;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    std::string key = SortKey(rows[i], sort);
    while (j < rows.size() && SortKey(rows[j], sort) == key) j++;
    std::vector<Row> run(rows.begin() + long(i), rows.begin() + long(j));
    std::sort(run.begin(), run.end());
    std::string text = "(" + key + ")";
    if (cut && j == rows.size()) {
      text += " " + std::to_string(run.size()) + " rows";
    } else {
      for (const Row& r : run) text += " " + r.Show();
    }
    out.push_back(text);
    i = j;
  }
  return out;
}

std::string Keys(const std::vector<Row>& rows, const char* sort) {
  std::string s;
  for (const Row& r : rows) s += SortKey(r, sort) + " ";
  return s;
}

// The answers of the collection a layout leaves, to the table of queries:
// from the engine that built it, from a reader open all along and from a
// fresh engine; and the fresh engine's map of keys.
struct Built {
  std::vector<std::vector<Answer>> engines;  // builder, reader, fresh
  std::string keymap;
};

void Build(Source& f, const Layout& l, const std::string& path, Built* out) {
  out->engines.assign(3, {});
  {
    Coll x(path, f.style);
    Coll reader(path, f.style);
    ASSERT_TRUE(x.c && reader.c);
    x.reader = &reader;
    ASSERT_TRUE(l.build(f, x));
    for (const Query& q : kQueries) out->engines[0].push_back(Ask(x.e.s, q));
    for (const Query& q : kQueries) out->engines[1].push_back(Ask(reader.e.s, q));
  }
  Coll fresh(path, f.style);
  ASSERT_TRUE(fresh.c);
  for (const Query& q : kQueries) out->engines[2].push_back(Ask(fresh.e.s, q));
  out->keymap = KeyMap(fresh.e.s);
}

// The first layout, built once: the answers every other is held to.
struct Layouts : ::testing::TestWithParam<size_t> {
  static inline Source* source = nullptr;
  static inline Built* base = nullptr;
  static void SetUpTestSuite() {
    source = new Source;
    base = new Built;
    Build(*source, AllLayouts()[0], source->dir.P("base"), base);
  }
  static void TearDownTestSuite() {
    delete base;
    delete source;
    base = nullptr;
    source = nullptr;
  }
};

// The baseline holds the final documents: no deleted one, the replaced
// one once with its new text, and each key maps to its live document.
TEST_F(Layouts, TheBaselineHoldsTheFinalDocuments) {
  ASSERT_EQ(base->engines.size(), 3u);
  EXPECT_NE(base->keymap.find("key-d04=none; key-d05=Tropical; key-d06=New version;"),
            std::string::npos)
      << base->keymap;
  EXPECT_NE(base->keymap.find("key-d09=none;"), std::string::npos) << base->keymap;
  for (size_t qi = 0; qi < kQueries.size(); qi++) {
    SCOPED_TRACE(kQueries[qi].text);
    const Answer& b = base->engines[2][qi];
    EXPECT_EQ(b.rc, 0);
    for (const Row& r : b.rows) {
      EXPECT_NE(r.key, "key-d04");
      EXPECT_NE(r.key, "key-d09");
      if (r.key == "key-d06") {
        EXPECT_EQ(r.title, "New version");
      }
    }
  }
  const Answer& gone = base->engines[2].back();  // words of old texts only
  EXPECT_EQ(gone.listed, "key-d06:100 ");
}

TEST_P(Layouts, SearchesAsTheBaselineDoes) {
  const Layout& l = AllLayouts()[GetParam()];
  Built built;
  ASSERT_NO_FATAL_FAILURE(
      Build(*source, l, source->dir.P("c" + std::to_string(GetParam())), &built));
  EXPECT_EQ(built.keymap, base->keymap);
  for (size_t qi = 0; qi < kQueries.size(); qi++) {
    const Query& q = kQueries[qi];
    SCOPED_TRACE(std::string(q.text) + (q.sort ? std::string(" sorted ") + q.sort : ""));
    const Answer& b = base->engines[2][qi];
    bool cut = q.max_docs && b.found > q.max_docs;
    std::map<std::string, std::string> marked, hits;
    for (const Row& r : b.rows) marked[r.key] = r.marked, hits[r.key] = r.hits;
    for (size_t k = 0; k < 3; k++) {
      SCOPED_TRACE(k == 0 ? "its builder" : k == 1 ? "a reader open all along" : "a fresh engine");
      const Answer& a = built.engines[k][qi];
      EXPECT_EQ(a.rc, b.rc);
      EXPECT_EQ(a.found, b.found);
      EXPECT_EQ(Runs(a.rows, q.sort, cut), Runs(b.rows, q.sort, cut));
      if (q.read) {
        EXPECT_EQ(a.delivered, b.listed) << "delivered progressively";
        EXPECT_EQ(a.queued, b.listed) << "queued for the service";
        EXPECT_EQ(a.keyed, b.listed) << "addressed by keys";
        EXPECT_EQ(a.from_keys, b.from_keys) << "built from keys";
      }
      std::set<std::string> keys;
      for (const Row& r : a.rows) {
        EXPECT_TRUE(keys.insert(r.key).second) << r.key << " listed twice";
        if (q.read && marked.count(r.key)) {
          EXPECT_EQ(r.marked, marked[r.key]) << r.key;
          EXPECT_EQ(r.hits, hits[r.key]) << r.key;
        }
      }
      // The page is the list's rows at its place.
      EXPECT_EQ(Keys(a.page, q.sort), Keys(b.page, q.sort));
      for (size_t i = 0; i < a.page.size(); i++) {
        if (size_t(q.first) + i < a.rows.size()) {
          EXPECT_EQ(a.page[i].key, a.rows[size_t(q.first) + i].key);
        }
      }
    }
  }
}

std::string LayoutName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  bool up = true;
  for (char ch : std::string(AllLayouts()[info.param].name)) {
    if (isalnum(static_cast<unsigned char>(ch))) {
      name += up ? char(toupper(ch)) : ch;
      up = false;
    } else {
      up = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, Layouts, ::testing::Range<size_t>(1, AllLayouts().size()),
                         LayoutName);

}  // namespace
