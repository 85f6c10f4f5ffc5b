// zelbench: the engine measured the way its users meet it, with the same
// command line as the reference peers' benchmark programs, so that one run
// of the peers' script times them side by side.
//
//   zelbench index [-j N] DBDIR CORPUSDIR
//       creates the collection DBDIR afresh (style: the benchmark style,
//       bench/style) from every file under CORPUSDIR, in name order: HTML
//       (".html", ".htm") through the zone filter, other files as plain
//       lines; the title (HTML <title>, else the first non-blank line, at
//       most 200 bytes) and the file name (the document key) as fields.
//       The documents are submitted as work (one bulk file, DBDIR plus
//       ".zelbench-bulk", its records in name order; the files' heads are
//       read for it in N threads) and the engine's service runs until it
//       is idle. The list of files is given back once the bulk file holds
//       it, before the engine indexes.
//       The collection is in the policy mode made for bulk loads,
//       "BULKLOAD" ($ZELBENCH_MODE names another), and its service may
//       index and optimise (merge). With -j N (default: the processors
//       this process may run on) above 1, the bulk file is submitted as
//       N works, each a run of its records of about the same bytes (start
//       offset and record count), and N child processes, each with a
//       session of its own, run the service with indexing allowed until
//       each is idle; then this process runs it with optimising allowed,
//       so the policy's merges of their partitions follow.
//       Prints docs, raw_bytes, total_s; progress on stderr, at most one
//       line a second.
//   zelbench query DBDIR QUERYFILE RUNS top10 OUT.tsv
//       ("exact" in place of "top10" is the same: the count is exact.)
//       QUERYFILE lines are "kind<TAB>words". Each query is put into the
//       query language, searched with ZelSearchNew over the collection and
//       the first 10 results read with their title; one warm-up pass, then
//       RUNS timed passes. Writes OUT.tsv (idx kind words count
//       count_reported ms_median ms_runs; count: documents found) and
//       prints queries, runs, total_s, p50_ms, p95_ms.
//   zelbench alone DBDIR QUERYFILE RUNS OUT.tsv
//       as query, but each query's RUNS timed runs one after another (the
//       cost of a query alone in a loop, beside its cost inside the mix).
//   zelbench results DBDIR QUERYFILE OUT
//       every query searched once; OUT gets, for each, its line of the
//       query file and the documents found, then one line per result in
//       order: position, document id, score and title. Two runs over the
//       same collection compare byte for byte (bench/results-check.sh).
//   zelbench scale CORPUSDIR N [QUERYFILE]
//       lays out N copies of the corpus under new names (symbolic links in
//       $BENCH_WORK, default /tmp/zel-bench-work, under zelbench-scale; what
//       a run over another corpus or more copies left there is removed
//       first) and indexes (and, with a query file, queries) 1x, 4x, 8x,
//       16x and Nx of it, each in a child process; one row per size with
//       MB/s, peak RSS and index/input (the collection's bytes without
//       the partitions its merges replaced, which wait for housekeeping).
//
// Output lines are "key<TAB>value". Exit status 0, 1 failure, 2 usage.
// The engine home is $ZEL10ZELHOME, else the build's install tree.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine/api/zeltrn.h"
#include "tools/jobs/jobs.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTitleMax = 200;
constexpr size_t kHeadBytes = 4096;    // read for the title
constexpr size_t kHeadBatch = 4096;    // files whose heads are read before their records are written
constexpr long kFileMax = 0x7FFFFFFF;  // a document's bytes at most
constexpr int kTopN = 10;
constexpr int kNearWindow = 10;
constexpr uint16_t kValueSize = 256;  // bytes of a title read back
// Pages of the engine's block cache (1 KB each; 0 is the default 1024).
// Searches read the committed partitions from mappings of their files,
// not through the cache, so neither kind of session sets its own size.
constexpr uint16_t kIndexCachePages = 0;
constexpr uint16_t kQueryCachePages = 0;
// The policy mode a new collection is filled in: the built-in mode for
// loading many documents at once builds partitions of up to 65520
// documents (the default mode's 4000 would leave 26 partitions at 16x of
// the second corpus, and merging them up to the policy's size would
// write most documents several times).
constexpr const char* kLoadMode = "BULKLOAD";
// Service level of the filling session: search, index and optimise (the
// work finder's 0x4: merges and rewrites as the mode says).
constexpr uint16_t kSvcOptimise = 0x004;
constexpr int kMaxJobs = 256;  // service processes at most

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// --- Session ---------------------------------------------------------------

int OnMessage(intptr_t, intptr_t rec) {
  auto* m = reinterpret_cast<const _ZelMessageCBArg*>(rec);
  if (m->text && *m->text) std::fprintf(stderr, "zelbench: %s\n", m->text);
  return 0;
}

ZelSessionRec* NewSession(uint16_t cache_pages) {
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.num_pages = cache_pages;
  const char* home = std::getenv("ZEL10ZELHOME");
  a.home = home && *home ? home : ZEL_BENCH_HOME;
  a.msg_cb = reinterpret_cast<ZelAnyFn>(OnMessage);
  a.out_mask = ZEL_LVL_FATAL | ZEL_LVL_ERROR | ZEL_LVL_WARN;
  ZelSessionRec* s = nullptr;
  int rc = ZelSessionNew(&s, &a);
  if (rc != 0) std::fprintf(stderr, "zelbench: the engine could not start (%d)\n", rc);
  return rc == 0 ? s : nullptr;
}

// How a collection is opened: to search it, to make and fill it, or to
// run its work (in the filling mode) with or without optimising.
enum class Use { SEARCH, CREATE, INDEX, OPTIMISE };

ZelCollectionRec* OpenCollection(ZelSessionRec* s, const std::string& path, Use use) {
  bool create = use == Use::CREATE, fill = use != Use::SEARCH;
  _ZelCollectionOpenArg a{};
  ZelRecInit(&a);
  a.path = path.c_str();
  a.style_dir = create ? ZEL_BENCH_STYLE : nullptr;
  a.create = create ? ZEL_YES : ZEL_NO;
  a.reserved = ZEL_NO;
  const char* mode = std::getenv("ZELBENCH_MODE");
  a.mode = !fill ? nullptr : mode && *mode ? mode : kLoadMode;
  a.svc_level = !fill ? uint32_t(ZEL_SVC_SEARCH)
                : use == Use::INDEX ? uint32_t(ZEL_SVC_SEARCH | ZEL_SVC_INDEX)
                                    : uint32_t(ZEL_SVC_SEARCH | ZEL_SVC_INDEX | kSvcOptimise);
  a.join = fill ? ZEL_NO : ZEL_YES;
  ZelCollectionRec* c = nullptr;
  int rc = ZelCollectionOpen(s, &c, &a);
  if (rc != 0) {
    std::fprintf(stderr, "zelbench: cannot open the collection %s (%d)\n", path.c_str(), rc);
    if (c) ZelCollectionClose(c);
    return nullptr;
  }
  return c;
}


// --- Documents -------------------------------------------------------------

struct SourceFile {
  std::string path;  // as found
  std::string key;   // relative to the corpus root
  std::string full;  // absolute
  bool html;
};

bool IsHtml(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return ext == ".html" || ext == ".htm";
}

std::vector<SourceFile> ListFiles(const std::string& root) {
  std::vector<SourceFile> out;
  std::error_code ec;
  std::string top = fs::path(root).lexically_normal().string();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::string abs = fs::absolute(top, ec).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string path = it->path().string();
    std::string key = path.substr(std::min(path.size(), top.size() + 1));
    out.push_back({path, key, abs + "/" + key, IsHtml(it->path())});
  }
  std::sort(out.begin(), out.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return out;
}

// Reads the whole file into `buf` (reused between files). False on error.
bool ReadFile(const std::string& path, std::string* buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  buf->resize(ok ? size_t(st.st_size) : 0);
  size_t got = 0;
  while (ok && got < buf->size()) {
    ssize_t n = ::read(fd, buf->data() + got, buf->size() - got);
    if (n <= 0)
      ok = n == 0 ? (buf->resize(got), true) : false;
    else
      got += size_t(n);
  }
  ::close(fd);
  return ok;
}

// The file's size, its first `limit` bytes into `head`; -1 on error.
long ReadHead(const std::string& path, size_t limit, std::string* head) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  long size = ::fstat(fd, &st) == 0 ? long(st.st_size) : -1;
  head->resize(size < 0 ? 0 : std::min(size_t(size), limit));
  ssize_t n = size < 0 ? -1 : ::pread(fd, head->data(), head->size(), 0);
  ::close(fd);
  if (n < 0) return -1;
  head->resize(size_t(n));
  return size;
}

// Blanks collapsed, ends trimmed, at most kTitleMax bytes.
std::string CleanTitle(std::string_view s) {
  std::string t;
  for (char ch : s) {
    bool blank = ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
    if (blank) {
      if (!t.empty() && t.back() != ' ') t += ' ';
    } else {
      t += ch;
    }
    if (t.size() >= kTitleMax) break;
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

size_t FindNoCase(std::string_view s, std::string_view lit, size_t from) {
  for (size_t i = from; i + lit.size() <= s.size(); i++) {
    size_t k = 0;
    while (k < lit.size() && std::tolower(static_cast<unsigned char>(s[i + k])) == lit[k]) k++;
    if (k == lit.size()) return i;
  }
  return std::string_view::npos;
}

std::string TitleOf(std::string_view text, bool html) {
  if (html) {
    size_t a = FindNoCase(text, "<title", 0);
    if (a == std::string_view::npos) return {};
    a = text.find('>', a);
    if (a == std::string_view::npos) return {};
    size_t b = FindNoCase(text, "</title", a + 1);
    return CleanTitle(text.substr(a + 1, b == std::string_view::npos ? 0 : b - a - 1));
  }
  size_t i = 0;
  while (i < text.size()) {
    size_t e = std::min(text.find('\n', i), text.size());
    std::string t = CleanTitle(text.substr(i, e - i));
    if (!t.empty()) return t;
    i = e + 1;
  }
  return {};
}

// --- Filling the collection --------------------------------------------------
//
// As a user would: one bulk file lists every document (its key, the file
// holding its text, its format and title), it is submitted as bulk-add
// work, and the engine's service runs until it is idle: the work machinery
// builds the partitions (as many documents each as the collection's policy
// allows) and merges them as the policy says. The machinery deletes the
// bulk file once its work is installed.

struct Progress {
  Clock::time_point start = Clock::now(), last = start;
  void Tell(const char* what, size_t done, size_t all) {
    if (Since(last) < 1.0) return;
    last = Clock::now();
    std::fprintf(stderr, "zelbench: %s %zu of %zu documents, %.0f s\n", what, done, all,
                 Since(start));
  }
};

// A bulk-file value: in double quotes (which the reader takes off), its
// backslashes escaped.
void PutValue(std::string* out, const char* name, std::string_view v) {
  *out += name;
  *out += ":\"";
  for (char ch : v) {
    if (ch == '\\') *out += '\\';
    *out += ch;
  }
  *out += "\"\n";
}

// What a record takes from its file's head: the file's size (-1 when it
// cannot be read) and the title.
struct Head {
  long size = -1;
  std::string title;
};

// The heads of files [first, first + heads->size()), read by `threads`
// threads (this one among them, and it alone when no other can start),
// each taking the next file not taken.
void ReadHeads(const std::vector<SourceFile>& files, size_t first, int threads,
               std::vector<Head>* heads) {
  std::atomic<size_t> next{0};
  auto read = [&] {
    std::string head;
    for (size_t i; (i = next.fetch_add(1)) < heads->size();) {
      const SourceFile& f = files[first + i];
      Head& h = (*heads)[i];
      h.size = ReadHead(f.path, kHeadBytes, &head);
      h.title = h.size < 0 ? std::string() : TitleOf(head, f.html);
    }
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < threads && size_t(t) < heads->size(); t++) pool.emplace_back(read);
  } catch (const std::system_error&) {
  }
  read();
  for (std::thread& t : pool) t.join();
}

// Writes the bulk file of every document, its records into `listed`; the
// bytes of the documents, or -1. The heads of a batch of files are read
// by `threads` threads, then the batch's records are written in the
// files' order: the file is the same, byte for byte, whatever their
// number.
long WriteBulk(const std::vector<SourceFile>& files, const std::string& bulk, int threads,
               Progress* progress, std::vector<zeljobs::Record>* listed) {
  FILE* f = std::fopen(bulk.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "zelbench: cannot write %s\n", bulk.c_str());
    return -1;
  }
  long bytes = 0, at = 0;  // `at`: the file's length so far (no ftell a record)
  std::string rec;
  std::vector<Head> heads;
  for (size_t first = 0; first < files.size(); first += heads.size()) {
    heads.assign(std::min(kHeadBatch, files.size() - first), Head{});
    ReadHeads(files, first, threads, &heads);
    for (size_t k = 0; k < heads.size(); k++) {
      const SourceFile& file = files[first + k];
      long size = heads[k].size;
      if (size < 0 || size > kFileMax) {
        std::fprintf(stderr, "zelbench: cannot read %s\n", file.path.c_str());
        std::fclose(f);
        return -1;
      }
      rec.clear();
      PutValue(&rec, "ZelVgwKey", file.key);
      PutValue(&rec, "DOC_FN", file.full);
      PutValue(&rec, "DOCFORMAT", file.html ? "style" : "");
      PutValue(&rec, "TITLE", heads[k].title);
      rec += "<<EOD>>\n";
      listed->push_back({uint64_t(at), uint64_t(size)});
      std::fwrite(rec.data(), 1, rec.size(), f);
      at += long(rec.size());
      bytes += size;
      progress->Tell("listed", first + k + 1, files.size());
    }
  }
  if (std::fclose(f) != 0) return -1;
  return bytes;
}

long PartDocs(ZelCollectionRec* c) {
  long n = 0;
  for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) n += long(p->count);
  return n;
}

// The service run in `jobs` child processes, each with its own session
// over the collection (indexing only), until each is idle; no session of
// this process may be open. The first child tells the progress. True when
// every child ended well.
bool ServeInWorkers(const std::string& path, int jobs, size_t all) {
  int rc = zeljobs::RunInChildren(jobs, "zelbench", [&](int k) {
    ZelSessionRec* s = NewSession(kIndexCachePages);
    ZelCollectionRec* c = s ? OpenCollection(s, path, Use::INDEX) : nullptr;
    Progress progress;
    int rc = c ? 0 : -1;
    while (c && (rc = ZelService(s)) == 0)
      if (k == 0) progress.Tell("indexed", size_t(PartDocs(c)), all);
    if (c && ZelCollectionClose(c) != 0) rc = -1;
    if (s && ZelSessionFree(s) != 0) rc = -1;
    return rc == 1 ? 0 : -1;
  });
  if (rc != 0) std::fprintf(stderr, "zelbench: a service process failed\n");
  return rc == 0;
}

// Every file into the collection through the work machinery, with `jobs`
// service processes; the bytes read, or -1. The collection `*c` of
// session `*s` may be closed and opened again. The list of files is
// emptied once the bulk file holds it, and the records' places once the
// work is split: their memory (hundreds of bytes a file, tens of MB at
// 16x of a large corpus) goes back before the engine indexes.
long FillCollection(ZelSessionRec* s, ZelCollectionRec** c, const std::string& path,
                    std::vector<SourceFile>* files, const std::string& bulk, int jobs) {
  Progress progress;
  const size_t count = files->size();
  std::vector<zeljobs::Record> listed;
  long raw = WriteBulk(*files, bulk, jobs, &progress, &listed);
  std::vector<SourceFile>().swap(*files);
  if (raw < 0) return -1;
  std::vector<zeljobs::Span> spans = jobs > 1 ? zeljobs::Split(listed, jobs) : std::vector<zeljobs::Span>{};
  std::vector<zeljobs::Record>().swap(listed);
  malloc_trim(0);
  bool ok = true;
  if (spans.empty())
    ok = zeljobs::Submit(*c, bulk, nullptr, true) == 0;
  for (size_t i = 0; ok && i < spans.size(); i++) ok = zeljobs::Submit(*c, bulk, &spans[i]) == 0;
  if (!ok) {
    std::fprintf(stderr, "zelbench: the work was refused\n");
    std::remove(bulk.c_str());
    return -1;
  }
  if (!spans.empty()) {
    // The children index; this process then runs what the policy asks of
    // their partitions (merges), in a session opened afresh.
    ok = ZelCollectionClose(*c) == 0;
    *c = nullptr;
    jobs = int(spans.size());  // no process without a run of records
    ok = ok && ServeInWorkers(path, jobs, count);
    std::fprintf(stderr, "zelbench: %zu works indexed by %d processes, %.2f s\n", spans.size(), jobs,
                 Since(progress.start));
    *c = ok ? OpenCollection(s, path, Use::OPTIMISE) : nullptr;
    if (!*c) {
      std::remove(bulk.c_str());
      return -1;
    }
  }
  int rc = 0;
  while ((rc = ZelService(s)) == 0) progress.Tell("indexed", size_t(PartDocs(*c)), count);
  if (!spans.empty()) std::remove(bulk.c_str());
  long docs = PartDocs(*c);
  if (rc < 0 || docs != long(count)) {
    std::fprintf(stderr, "zelbench: the service stopped (%d) with %ld of %zu documents\n", rc, docs,
                 count);
    return -1;
  }
  return raw;
}

// --- index -----------------------------------------------------------------

// DBDIR is made afresh: an earlier collection there is removed, anything
// else is left alone and refused.
bool ClearTarget(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) return true;
  if (!fs::exists(fs::path(dir) / "style" / "style.pdd", ec)) {
    std::fprintf(stderr, "zelbench: %s exists and is not a collection\n", dir.c_str());
    return false;
  }
  fs::remove_all(dir, ec);
  return !ec;
}

int CmdIndex(const std::string& dbdir, const std::string& corpus, int jobs) {
  auto t0 = Clock::now();
  std::vector<SourceFile> files = ListFiles(corpus);
  if (files.empty()) {
    std::fprintf(stderr, "zelbench: no files under %s\n", corpus.c_str());
    return 1;
  }
  if (!ClearTarget(dbdir)) return 1;
  ZelSessionRec* s = NewSession(kIndexCachePages);
  if (!s) return 1;
  std::string path = fs::absolute(dbdir).lexically_normal().string();
  ZelCollectionRec* c = OpenCollection(s, path, Use::CREATE);
  const size_t count = files.size();
  long raw = c ? FillCollection(s, &c, path, &files, path + ".zelbench-bulk", jobs) : -1;
  if (c && ZelCollectionClose(c) != 0) raw = -1;
  ZelSessionFree(s);
  if (raw < 0) {
    std::fprintf(stderr, "zelbench: indexing failed\n");
    return 1;
  }
  std::printf("docs\t%zu\nraw_bytes\t%ld\ntotal_s\t%.3f\n", count, raw, Since(t0));
  return 0;
}

// --- query -----------------------------------------------------------------

struct Query {
  std::string kind;
  std::vector<std::string> words;
};

std::vector<Query> ReadQueries(const std::string& path, bool* ok) {
  std::vector<Query> out;
  std::string text;
  *ok = ReadFile(path, &text);
  size_t i = 0;
  while (*ok && i < text.size()) {
    size_t e = std::min(text.find('\n', i), text.size());
    std::string_view line(text.data() + i, e - i);
    i = e + 1;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    Query q{std::string(line.substr(0, tab)), {}};
    std::string_view rest = line.substr(tab + 1);
    while (!rest.empty()) {
      size_t a = rest.find_first_not_of(" \t\r");
      if (a == std::string_view::npos) break;
      size_t b = std::min(rest.find_first_of(" \t\r", a), rest.size());
      q.words.emplace_back(rest.substr(a, b - a));
      rest = rest.substr(b);
    }
    if (!q.words.empty()) out.push_back(std::move(q));
  }
  return out;
}

std::string Join(const std::vector<std::string>& w, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < w.size(); i++) s += (i ? sep : "") + w[i];
  return s;
}

// The query in the engine's query language.
std::string ToQueryText(const Query& q) {
  if (q.kind == "and") return Join(q.words, " And ");
  if (q.kind == "or") return Join(q.words, " Or ");
  if (q.kind == "phrase") return "\"" + Join(q.words, " ") + "\"";
  if (q.kind == "prefix") return q.words[0] + "*";
  if (q.kind == "near") return Join(q.words, " <Near/" + std::to_string(kNearWindow) + "> ");
  return q.words[0];  // word, rare
}

// One full search: the documents found (-1 on failure); `sink` grows by
// the bytes of the titles read.
long RunSearch(ZelSessionRec* s, const std::string& text, size_t* sink) {
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.query_text = text.c_str();
  ZelSearchRec* q = nullptr;
  if (ZelSearchNew(s, &q, &a) != 0) {
    std::fprintf(stderr, "zelbench: search failed: %s\n", text.c_str());
    return -1;
  }
  _ZelSearchGetInfoOut* info = nullptr;
  long found = ZelSearchGetInfo(q, nullptr, &info) == 0 ? long(info->found) : -1;
  ZelSearchGetInfoFree(info);
  if (found > 0) {
    static const char* const kFields[] = {"TITLE"};
    _ZelDocReadBatchArg r{};
    ZelRecInit(&r);
    r.search = q;
    r.count = int32_t(std::min<long>(found, kTopN));
    r.nfields = 1;
    r.fields = kFields;
    r.value_size = kValueSize;
    _ZelDocReadBatchOut* out = nullptr;
    if (ZelDocReadBatch(s, &r, &out) == 0 && out) {
      for (int32_t i = 0; i < out->ndocs; i++)
        if (out->values[i]) *sink += std::strlen(out->values[i]);
    } else {
      found = -1;
    }
    if (out) ZelDocReadBatchFree(out);
  }
  ZelSearchFree(q);
  return found;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double pos = p * double(v.size() - 1);
  size_t lo = size_t(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

bool WriteTsv(const std::string& path, const std::vector<Query>& qs,
              const std::vector<long>& counts, const std::vector<std::vector<double>>& lat,
              std::vector<double>* medians) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "idx\tkind\twords\tcount\tcount_reported\tms_median\tms_runs\n");
  for (size_t i = 0; i < qs.size(); i++) {
    double m = Percentile(lat[i], 0.5);
    medians->push_back(m);
    std::string runs;
    for (double v : lat[i]) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.3f", runs.empty() ? "" : ",", v);
      runs += b;
    }
    std::fprintf(f, "%zu\t%s\t%s\t%ld\t%ld\t%.3f\t%s\n", i + 1, qs[i].kind.c_str(),
                 Join(qs[i].words, " ").c_str(), counts[i], counts[i], m, runs.c_str());
  }
  return std::fclose(f) == 0;
}

// The queries of `qfile`, a query session and the collection `dbdir` open
// in it (null when it would not open: the caller fails after closing the
// session); false, with a message, without queries or session.
bool OpenQueries(const std::string& dbdir, const std::string& qfile, std::vector<Query>* qs,
                 ZelSessionRec** s, ZelCollectionRec** c) {
  bool ok = false;
  *qs = ReadQueries(qfile, &ok);
  if (!ok || qs->empty()) {
    std::fprintf(stderr, "zelbench: no queries in %s\n", qfile.c_str());
    return false;
  }
  *s = NewSession(kQueryCachePages);
  if (!*s) return false;
  *c = OpenCollection(*s, fs::absolute(dbdir).lexically_normal().string(), Use::SEARCH);
  return true;
}

// `alone`: each query's runs one after another (after its warm-up), in
// place of passes over the whole mix.
int CmdQuery(const std::string& dbdir, const std::string& qfile, int runs, const std::string& out,
             bool alone = false) {
  std::vector<Query> qs;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  if (!OpenQueries(dbdir, qfile, &qs, &s, &c)) return 1;
  std::vector<std::string> texts;
  for (const Query& q : qs) texts.push_back(ToQueryText(q));
  std::vector<long> counts(qs.size());
  std::vector<std::vector<double>> lat(qs.size());
  size_t sink = 0;
  for (size_t i = 0; c && i < qs.size(); i++) counts[i] = RunSearch(s, texts[i], &sink);
  auto t0 = Clock::now();
  for (int r = 0; c && r < (alone ? 1 : runs); r++)
    for (size_t i = 0; i < qs.size(); i++)
      for (int k = 0; k < (alone ? runs : 1); k++) {
        auto a = Clock::now();
        RunSearch(s, texts[i], &sink);
        lat[i].push_back(Since(a) * 1000.0);
      }
  double total = Since(t0);
  if (c) ZelCollectionClose(c);
  ZelSessionFree(s);
  std::vector<double> med;
  if (!c || !WriteTsv(out, qs, counts, lat, &med)) {
    std::fprintf(stderr, "zelbench: the query run failed\n");
    return 1;
  }
  std::printf("queries\t%zu\nruns\t%d\ntotal_s\t%.3f\np50_ms\t%.3f\np95_ms\t%.3f\n(sink %zu)\n",
              qs.size(), runs, total, Percentile(med, 0.5), Percentile(med, 0.95), sink);
  return 0;
}

// --- results ---------------------------------------------------------------

// Every result of one search: "pos id score title" lines after its count
// (as many as its result list holds).
bool DumpSearch(ZelSessionRec* s, const std::string& text, FILE* f) {
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.query_text = text.c_str();
  ZelSearchRec* q = nullptr;
  if (ZelSearchNew(s, &q, &a) != 0) {
    std::fprintf(f, "failed\n");
    return true;
  }
  _ZelSearchGetInfoOut* info = nullptr;
  long found = ZelSearchGetInfo(q, nullptr, &info) == 0 ? long(info->found) : -1;
  ZelSearchGetInfoFree(info);
  std::fprintf(f, "found %ld\n", found);
  bool ok = found >= 0;
  constexpr int32_t kChunk = 1000;
  for (int32_t first = 0; ok && first < found; first += kChunk) {
    static const char* const kFields[] = {"TITLE"};
    _ZelDocReadBatchArg r{};
    ZelRecInit(&r);
    r.search = q;
    r.first = first;
    r.count = int32_t(std::min<long>(found - first, kChunk));
    r.nfields = 1;
    r.fields = kFields;
    r.value_size = kValueSize;
    _ZelDocReadBatchOut* out = nullptr;
    ok = ZelDocReadBatch(s, &r, &out) == 0 && out;
    for (int32_t i = 0; ok && i < out->ndocs; i++) {
      uint32_t id = 0;
      uint8_t score = 0;
      ok = ZelSearchNthToDocId(q, first + i, &id, &score) == 0;
      std::fprintf(f, "%d\t%u\t%u\t%s\n", first + i, id, unsigned(score),
                   out->values[i] ? out->values[i] : "");
    }
    if (ok && out->ndocs < r.count) first = int32_t(found);  // the list holds no more
    if (out) ZelDocReadBatchFree(out);
  }
  ZelSearchFree(q);
  return ok;
}

int CmdResults(const std::string& dbdir, const std::string& qfile, const std::string& out) {
  std::vector<Query> qs;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  if (!OpenQueries(dbdir, qfile, &qs, &s, &c)) return 1;
  bool ok = true;
  FILE* f = c ? std::fopen(out.c_str(), "w") : nullptr;
  for (size_t i = 0; f && ok && i < qs.size(); i++) {
    std::fprintf(f, "%zu\t%s\t%s\n", i + 1, qs[i].kind.c_str(), Join(qs[i].words, " ").c_str());
    ok = DumpSearch(s, ToQueryText(qs[i]), f);
  }
  if (f && std::fclose(f) != 0) ok = false;
  if (c) ZelCollectionClose(c);
  ZelSessionFree(s);
  if (!f || !ok) {
    std::fprintf(stderr, "zelbench: the results run failed\n");
    return 1;
  }
  return 0;
}

// --- scale -----------------------------------------------------------------

struct ChildRun {
  int status = -1;
  double seconds = 0;
  long rss_kb = 0;
  std::string out;
};

// Runs this program with `args`, its output into `out_file`.
ChildRun RunSelf(const std::vector<std::string>& args, const std::string& out_file) {
  ChildRun r;
  std::vector<char*> argv;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    struct rusage ru {};
    if (wait4(pid, &r.status, 0, &ru) == pid) r.rss_kb = ru.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.seconds = Since(t0);
  ReadFile(out_file, &r.out);
  return r;
}

std::string Value(const std::string& out, const std::string& key) {
  size_t at = out.find(key + "\t");
  while (at != std::string::npos && at != 0 && out[at - 1] != '\n')
    at = out.find(key + "\t", at + 1);
  if (at == std::string::npos) return "-";
  size_t e = std::min(out.find('\n', at), out.size());
  return out.substr(at + key.size() + 1, e - at - key.size() - 1);
}

// The bytes of a collection's files, less those of the partitions a
// merge has replaced: they stay on disk, each marked by its
// "NNNNNNNN.mrg", until housekeeping removes them.
long DirBytes(const std::string& dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path& p = it->path();
    if (p.parent_path().filename() == "parts") {
      fs::path marker = p.parent_path() / p.stem();
      marker += ".mrg";
      if (fs::exists(marker, ec)) continue;
    }
    n += long(it->file_size(ec));
  }
  return n;
}

// The folder of copy k of the corpus in a layout.
std::string CopyName(int k) { return "c" + std::to_string(k); }

// Copy k of the corpus: a tree of symbolic links under a new name.
bool LayOutCopy(const std::vector<SourceFile>& files, const std::string& dir, int k) {
  std::error_code ec;
  for (const SourceFile& f : files) {
    fs::path to = fs::path(dir) / CopyName(k) / f.key;
    fs::create_directories(to.parent_path(), ec);
    if (!fs::exists(fs::symlink_status(to, ec))) fs::create_symlink(f.full, to, ec);
    if (ec) return false;
  }
  return true;
}

// Removes from the layout `dir` everything that is not part of copies
// 0..copies-1 of `files` as LayOutCopy makes them (their folders, and
// links to the files), so that only this run's documents are indexed: a
// run over another corpus, or with more copies, leaves its links there.
// What is this run's stays. False when something could not be removed.
bool ClearLayOut(const std::vector<SourceFile>& files, const std::string& dir, int copies) {
  std::unordered_map<std::string_view, std::string_view> target;  // key -> file
  std::unordered_set<std::string> folders;                         // above the keys
  for (const SourceFile& f : files) {
    target.emplace(f.key, f.full);
    for (fs::path p = fs::path(f.key).parent_path(); !p.empty(); p = p.parent_path())
      if (!folders.insert(p.string()).second) break;
  }
  std::vector<fs::path> stale;
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(dir, ec);
  for (; !ec && it != fs::end(it); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    size_t slash = rel.find('/');
    std::string top = rel.substr(0, slash);
    std::string key = slash == std::string::npos ? "" : rel.substr(slash + 1);
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    bool ours = false;
    int k = top.size() > 1 && top[0] == 'c' ? std::atoi(top.c_str() + 1) : -1;
    if (k < 0 || k >= copies || top != CopyName(k)) {
      ours = false;
    } else if (key.empty() || fs::is_directory(st)) {
      ours = fs::is_directory(st) && (key.empty() || folders.count(key));
    } else if (fs::is_symlink(st)) {
      auto t = target.find(key);
      ours = t != target.end() && fs::read_symlink(it->path(), ec).string() == t->second;
      ec.clear();
    }
    if (ours) continue;
    stale.push_back(it->path());
    if (fs::is_directory(st)) it.disable_recursion_pending();
  }
  for (const fs::path& p : stale)
    if (!ec) fs::remove_all(p, ec);
  return !ec;
}

int CmdScale(const std::string& corpus, int n, const std::string& qfile) {
  std::vector<SourceFile> files = ListFiles(corpus);
  if (files.empty() || n < 1) {
    std::fprintf(stderr, "zelbench: no files under %s\n", corpus.c_str());
    return 1;
  }
  const char* w = std::getenv("BENCH_WORK");
  std::string work = std::string(w && *w ? w : "/tmp/zel-bench-work") + "/zelbench-scale";
  std::vector<int> sizes;
  for (int k : {1, 4, 8, 16})
    if (k < n) sizes.push_back(k);
  sizes.push_back(n);
  std::printf("%-6s %6s %12s %9s %8s %8s %12s %9s %9s\n", "copies", "docs", "input_MB", "index_s",
              "MB/s", "rss_MB", "index/input", "p50_ms", "p95_ms");
  int copies = 0;
  for (int k : sizes) {
    std::string in = work + "/in" + std::to_string(k), db = work + "/db" + std::to_string(k);
    std::error_code ec;
    fs::create_directories(in, ec);
    if (!ClearLayOut(files, in, k)) {
      std::fprintf(stderr, "zelbench: cannot clear %s\n", in.c_str());
      return 1;
    }
    for (copies = 0; copies < k; copies++)
      if (!LayOutCopy(files, in, copies)) {
        std::fprintf(stderr, "zelbench: cannot lay out %s\n", in.c_str());
        return 1;
      }
    double input = 0;
    for (const SourceFile& f : files) input += double(fs::file_size(f.path, ec));
    input *= k;
    ChildRun ix = RunSelf({"index", db, in}, work + "/index.out");
    if (ix.status != 0) {
      std::fprintf(stderr, "zelbench: indexing %dx failed\n", k);
      return 1;
    }
    std::string p50 = "-", p95 = "-";
    if (!qfile.empty()) {
      ChildRun q =
          RunSelf({"query", db, qfile, "5", "top10", work + "/q" + std::to_string(k) + ".tsv"},
                  work + "/query.out");
      p50 = Value(q.out, "p50_ms");
      p95 = Value(q.out, "p95_ms");
    }
    std::printf("%-6d %6s %12.1f %9.2f %8.1f %8.0f %12.2f %9s %9s\n", k,
                Value(ix.out, "docs").c_str(), input / 1e6, ix.seconds, input / 1e6 / ix.seconds,
                double(ix.rss_kb) / 1024, double(DirBytes(db)) / input, p50.c_str(), p95.c_str());
    std::fflush(stdout);
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zelbench index [-j N] DBDIR CORPUSDIR\n"
               "       zelbench query DBDIR QUERYFILE RUNS top10 OUT.tsv\n"
               "       zelbench alone DBDIR QUERYFILE RUNS OUT.tsv\n"
               "       zelbench results DBDIR QUERYFILE OUT\n"
               "       zelbench scale CORPUSDIR N [QUERYFILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "index" && argc == 4) return CmdIndex(argv[2], argv[3], zeljobs::MachineCores());
  if (cmd == "index" && argc == 6 && std::strcmp(argv[2], "-j") == 0 && std::atoi(argv[3]) >= 1 &&
      std::atoi(argv[3]) <= kMaxJobs)
    return CmdIndex(argv[4], argv[5], std::atoi(argv[3]));
  if (cmd == "query" && argc == 7 && std::atoi(argv[4]) >= 0 &&
      (std::strcmp(argv[5], "top10") == 0 || std::strcmp(argv[5], "exact") == 0))
    return CmdQuery(argv[2], argv[3], std::atoi(argv[4]), argv[6]);
  if (cmd == "alone" && argc == 6 && std::atoi(argv[4]) >= 0)
    return CmdQuery(argv[2], argv[3], std::atoi(argv[4]), argv[5], true);
  if (cmd == "results" && argc == 5) return CmdResults(argv[2], argv[3], argv[4]);
  if (cmd == "scale" && (argc == 4 || argc == 5))
    return CmdScale(argv[2], std::atoi(argv[3]), argc == 5 ? argv[4] : "");
  return Usage();
}
