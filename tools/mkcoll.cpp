// mkcoll: creates a collection from trees of document files through the
// work machinery, the way an application fills one: the documents are
// listed in a bulk file, the bulk file is submitted as work, and the
// engine's service step runs the work units to their end. Only the public
// engine interface is used.
//
// Usage: mkcoll [-q] [-v] [-j N] COLLECTION STYLE TREE...
//   COLLECTION  the collection directory; it must not exist yet, unless
//               an earlier run on it did not finish (see below)
//   STYLE       the style folder a new collection copies (tools/docstyle:
//               key, title, format and the text read from the file)
//   TREE        files or folders, folders taken recursively in name order
//               (symbolic links are not followed)
//   -q          no progress line
//   -v          name every file skipped, with the reason
//   -j N        N service processes run the work (default, and 0: the
//               processors this process may run on); see below
// A document is a regular file of at most 4 MiB that is HTML (".html",
// ".htm": read through the zone filter, its <title> as title) or plain
// text (no NUL byte and few control characters in its first 4 KiB; read
// as lines, its first non-blank line as title, or for a Debian copyright
// file in the machine-readable format its "Upstream-Name"). Each document
// is stored with its "MIME-TYPE" ("text/html" or "text/plain", as it was
// read), so that it can be viewed whatever its name. Other files are skipped:
// empty, larger, binary and unreadable files, symbolic links and special
// files. One line on the standard error stream counts them by reason;
// "-v" names them. Any file name is taken (quotes, backslashes, control
// characters and non-ASCII bytes are written as escapes).
//
// The progress line ("\rIndexing: done of total documents (p%)") goes to
// the standard error stream, at most every 100 ms; engine errors and
// warnings as "mkcoll: text". At the end "docs<TAB>N" (the documents
// indexed: those a search finds), "failed<TAB>F" when documents listed
// could not be indexed (they are named on the standard error stream, the
// first 20 of them), and "seconds<TAB>S" on the standard output. Exit
// status 0; 1 usage; 2 when the collection could not be made (a collection
// that failed is removed, unless the run continued it: see below); 3 when
// it was made but some documents could not be indexed.
//
// The bulk file is "COLLECTION.bulk" beside the collection, removed at
// the end. Its records are "NAME: value" lines ended by "<<EOD>>"; values
// are written in double quotes, with backslash escapes for quotes,
// backslashes and control characters.
//
// With -j N above 1 (never more processes than documents) the listing is
// submitted as N bulk-insert works over the one bulk file, each a run of
// consecutive records (its start offset and record count) of about the
// same bytes of documents, so that N work units can run at once; the
// parent shows the progress line, the collection is then closed and N
// child processes each open it and run the service step until it is idle
// (the work machinery hands each unit to one of them; a child ends with
// its parent). The parent then runs the service step itself for what is
// left and counts as above. The collection holds what one process makes:
// every document once, searched with the same counts and scores (only the
// order among documents of equal score may differ). A child that ends abnormally leaves the collection
// and the bulk file as a run cut short does ("mkcoll: a service process
// ended ..."; exit status 2): the next run continues it. With -j 1
// everything runs in this process, one work item.
//
// A run that is cut short (killed, or the machine stopped) leaves the
// bulk file behind. A later run on the same collection finds it and
// continues that run: the collection is opened (its making finished when
// the run was killed before that was done), the units of work that the
// run's processes held are taken back at once (none that a live process
// holds), the work queued runs to its end, the records of the bulk file
// after the last one indexed are submitted (those the run had not: it
// submits in the file's order), and the documents it lists are checked as
// above (the trees given are not read again). A continued run that fails
// leaves the folder and the bulk file as they were. Without the bulk file an existing
// collection is left alone, with a message saying how to make it afresh.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"
#include "tools/jobs/jobs.h"

namespace fs = std::filesystem;

namespace {

const uintmax_t kMaxDocBytes = 4u << 20;  // larger files are skipped
const size_t kSniffBytes = 4096;          // read to classify and title a file
const size_t kTitleMax = 120;
const int kProgressMs = 100;
const int kCollectionMask = ZEL_CB_PROCESSED;  // only the work progress
const int kPhaseProcessed = 1;
const uint32_t kIndexingLevel = ZEL_SVC_SEARCH | ZEL_SVC_INDEX | ZEL_SVC_INDEX2;
const int kServeIdle = 1;
const int kBatchDocs = 4000;  // documents of one work unit (the default mode)

const int kMaxJobs = 256;         // service processes at most
const char kRecordEnd[] = "<<EOD>>";  // the line that ends a bulk record

const size_t kFailedNamed = 20;  // failed documents named
const int kReadBatch = 1000;      // keys read back at a time
const uint16_t kKeyBytes = 4097;  // a path and its NUL

struct Doc {
  std::string path, title;
  bool html = false;
};

// Why a file is no document.
enum Skip { kEmpty, kTooLarge, kBinary, kUnreadable, kLink, kSpecial, kMissing, kSkipKinds };
const char* const kSkipNames[kSkipKinds] = {
    "empty", "larger than 4 MiB", "binary", "unreadable", "symbolic link", "special file", "missing"};

struct Skipped {
  bool verbose = false;
  long count[kSkipKinds] = {};
  long total = 0;
  void Add(const fs::path& p, Skip why) {
    count[why]++;
    total++;
    // A tree that is not there is named even without -v.
    if (verbose || why == kMissing)
      fprintf(stderr, "mkcoll: skipped (%s): %s\n", kSkipNames[why], p.c_str());
  }
  // "mkcoll: skipped 3 files: 2 binary, 1 empty (-v names them)".
  void Summary() const {
    if (total == 0) return;
    fprintf(stderr, "mkcoll: skipped %ld file%s:", total, total == 1 ? "" : "s");
    const char* sep = " ";
    for (int k = 0; k < kSkipKinds; k++) {
      if (!count[k]) continue;
      fprintf(stderr, "%s%ld %s", sep, count[k], kSkipNames[k]);
      sep = ", ";
    }
    fprintf(stderr, "%s\n", verbose ? "" : " (-v names them)");
  }
};

struct Progress {
  bool quiet = false;
  long total = 0;
  long done = 0;          // documents committed
  int unit_permille = 0;  // of the running unit
  std::chrono::steady_clock::time_point last{};
};

bool IsHtml(const fs::path& p) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(tolower(c)); });
  return e == ".html" || e == ".htm";
}

// Plain text: no NUL and at most one control character in 32.
bool LooksLikeText(const std::string& head) {
  size_t controls = 0;
  for (unsigned char c : head) {
    if (c == 0) return false;
    if (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f') controls++;
  }
  return controls * 32 <= head.size();
}

// A title cut to kTitleMax bytes: blanks folded, control characters,
// backslashes and double quotes dropped.
std::string Clean(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= kTitleMax) break;
    if (c < 32 || c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c != '\\' && c != '"' && c != 127) {
      out += char(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string HtmlTitle(const std::string& head) {
  std::string low = head;
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return char(tolower(c)); });
  size_t b = low.find("<title");
  if (b == std::string::npos || (b = low.find('>', b)) == std::string::npos) return "";
  size_t e = low.find("</title", ++b);
  return Clean(head.substr(b, e == std::string::npos ? std::string::npos : e - b));
}

// The "Upstream-Name" of a Debian copyright file in the machine-readable
// format (its first line a "Format:" field): the field of the header
// paragraph (the lines up to the first blank one), or "" when there is none.
std::string UpstreamName(const std::string& head) {
  const std::string kFormat = "format:", kName = "upstream-name:";
  auto starts = [](const std::string& line, const std::string& field) {
    return line.size() >= field.size() &&
           std::equal(field.begin(), field.end(), line.begin(),
                      [](char f, char c) { return f == char(tolower(static_cast<unsigned char>(c))); });
  };
  size_t b = 0;
  bool first = true;
  while (b < head.size()) {
    size_t e = head.find('\n', b);
    std::string line = head.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first && !starts(line, kFormat)) return "";
    first = false;
    if (line.find_first_not_of(" \t") == std::string::npos) break;  // the header paragraph ends
    if (starts(line, kName)) return Clean(line.substr(kName.size()));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return "";
}

std::string FirstLine(const std::string& head) {
  size_t b = 0;
  while (b < head.size()) {
    size_t e = head.find('\n', b);
    std::string line = Clean(head.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (!line.empty()) return line;
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return "";
}

// The document of `p`: -1, or why it is none.
int Classify(const fs::path& p, uintmax_t size, Doc* d) {
  if (size == 0) return kEmpty;
  if (size > kMaxDocBytes) return kTooLarge;
  std::ifstream f(p, std::ios::binary);
  if (!f) return kUnreadable;
  std::string head(kSniffBytes, '\0');
  f.read(head.data(), std::streamsize(head.size()));
  if (f.bad()) return kUnreadable;
  head.resize(size_t(f.gcount()));
  if (head.empty()) return kEmpty;
  if (!LooksLikeText(head)) return kBinary;
  d->path = p.string();
  d->html = IsHtml(p);
  if (!d->html) d->title = UpstreamName(head);
  if (d->title.empty()) d->title = d->html ? HtmlTitle(head) : FirstLine(head);
  if (d->title.empty()) d->title = Clean(p.filename().string());
  return -1;
}

// The regular files under `p` (not through symbolic links); the rest
// goes to `skipped`.
void Walk(const fs::path& p, std::vector<fs::path>* files, Skipped* skipped) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  // Only a name that leads nowhere is missing; one that cannot be looked
  // at (a path too long, a folder above it that may not be searched) is
  // unreadable.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return skipped->Add(p, kUnreadable);
  if (ec || !fs::exists(st)) return skipped->Add(p, kMissing);
  if (fs::is_symlink(st)) return skipped->Add(p, kLink);
  if (fs::is_regular_file(st)) return files->push_back(p);
  if (!fs::is_directory(st)) return skipped->Add(p, kSpecial);
  fs::directory_iterator it(p, ec), end;
  if (ec) return skipped->Add(p, kUnreadable);
  while (it != end) {
    Walk(it->path(), files, skipped);
    if (it.increment(ec); ec) return skipped->Add(p, kUnreadable);
  }
}

// `p` made absolute, without "." parts and repeated or trailing slashes:
// one spelling for each file name (".." is kept, as a link before it
// decides where it leads).
fs::path Tidy(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec), out = abs.root_path();
  for (const fs::path& part : abs.relative_path())
    if (!part.empty() && part != ".") out /= part;
  return out;
}

// The documents under `root` not listed before (`listed`: their paths).
void Collect(const fs::path& root, std::vector<Doc>* docs, Skipped* skipped,
             std::unordered_set<std::string>* listed) {
  std::error_code ec;
  std::vector<fs::path> files;
  Walk(root, &files, skipped);
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    Doc d;
    fs::path abs = Tidy(p);
    // Trees that overlap list a file again: it is one document.
    if (!listed->insert(abs.string()).second) continue;
    uintmax_t size = fs::file_size(abs, ec);
    int why = ec ? kUnreadable : Classify(abs, size, &d);
    if (why >= 0)
      skipped->Add(abs, Skip(why));
    else
      docs->push_back(std::move(d));
  }
}

// A bulk-file value: in double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 32 || c == 127) {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + '"';
}

bool WriteBulk(const std::string& path, const std::vector<Doc>& docs) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Doc& d : docs) {
    // DOC_FN names the file that is the document, so that the engine
    // checks it: a file gone (or changed into a FIFO or a link loop) since
    // the listing is reported and counted as failed, not indexed empty.
    out << "ZelVgwKey: " << Quoted(d.path) << "\nDOC_FN: " << Quoted(d.path)
        << "\nTITLE: " << Quoted(d.title) << "\n";
    out << "MIME-TYPE: " << (d.html ? "text/html" : "text/plain") << "\n";
    if (d.html) out << "DOCFORMAT: style\n";  // the style's style.dft
    out << "<<EOD>>\n";
  }
  out.close();
  return bool(out);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The keys of a bulk file this program wrote (the reverse of Quoted).
bool ReadBulkKeys(const std::string& path, std::vector<Doc>* docs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string tag = "ZelVgwKey: \"";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, tag.size(), tag) != 0 || line.size() < tag.size() + 1 ||
        line.back() != '"')
      continue;
    std::string key;
    for (size_t i = tag.size(); i + 1 < line.size(); i++) {
      char c = line[i];
      if (c == '\\' && i + 2 < line.size()) {
        c = line[++i];
        if (c == 'x' && i + 3 < line.size() && Hex(line[i + 1]) >= 0 && Hex(line[i + 2]) >= 0) {
          c = char(Hex(line[i + 1]) * 16 + Hex(line[i + 2]));
          i += 2;
        }
      }
      key += c;
    }
    docs->push_back(Doc{key, "", false});
  }
  return !in.bad();
}

// ---- engine callbacks ---------------------------------------------------------

int OnMessage(intptr_t, intptr_t rec) {
  auto* m = reinterpret_cast<const _ZelMessageCBArg*>(rec);
  fprintf(stderr, "\nmkcoll: %s\n", m->text ? m->text : "");
  return 0;
}

void ShowProgress(Progress* p, bool force) {
  if (p->quiet) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - p->last < std::chrono::milliseconds(kProgressMs)) return;
  p->last = now;
  long unit = std::min<long>(kBatchDocs, p->total - p->done);
  long done = std::min(p->total, p->done + unit * p->unit_permille / 1000);
  int pct = p->total ? int(done * 100 / p->total) : 100;
  fprintf(stderr, "\rIndexing: %ld of %ld documents (%d%%)", done, p->total, pct);
  fflush(stderr);
}

// Work progress of the collection: the running unit's share done.
int OnCollectionStatus(intptr_t arg, intptr_t rec) {
  auto* p = reinterpret_cast<Progress*>(arg);
  auto* r = reinterpret_cast<const _ZelCollectionStatusCBArg*>(rec);
  if (r->code != kPhaseProcessed) return 0;
  p->unit_permille = std::clamp<int>(r->permille, 0, 1000);
  ShowProgress(p, false);
  return 0;
}

long Committed(ZelCollectionRec* c) {
  _ZelCollectionGetInfoArg a{};
  ZelRecInit(&a);
  a.want_fields = ZEL_NO;
  a.want_about = ZEL_NO;
  _ZelCollectionGetInfoOut* o = nullptr;
  if (ZelCollectionGetInfo(c, &a, &o) != 0 || !o) return -1;
  long n = o->last_id >= o->first_id ? long(o->last_id - o->first_id + 1) : 0;
  ZelCollectionGetInfoFree(o);
  return n;
}

// ---- the documents indexed ------------------------------------------------------

// The documents a search finds: an empty query lists every document that
// was indexed. When fewer than `listed` are found, their keys go to `keys`.
// -1 when the search could not be made.
long Indexed(ZelSessionRec* s, long listed, std::unordered_set<std::string>* keys) {
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.queue = ZEL_NO;
  a.max_docs = ZEL_MAX_ALL;
  ZelSearchRec* q = nullptr;
  if (ZelSearchNew(s, &q, &a) != 0 || !q) return -1;
  _ZelSearchGetInfoArg ia{};
  ZelRecInit(&ia);
  _ZelSearchGetInfoOut* info = nullptr;
  long found = -1;
  if (ZelSearchGetInfo(q, &ia, &info) == 0 && info) {
    found = long(info->merged);
    ZelSearchGetInfoFree(info);
  }
  const char* fields[] = {"ZelVgwKey"};
  for (long first = 0; found >= 0 && found < listed && first < found; first += kReadBatch) {
    _ZelDocReadBatchArg r{};
    ZelRecInit(&r);
    r.search = q;
    r.first = int32_t(first);
    r.count = int32_t(std::min<long>(kReadBatch, found - first));
    r.nfields = 1;
    r.fields = fields;
    r.value_size = kKeyBytes;
    _ZelDocReadBatchOut* o = nullptr;
    if (ZelDocReadBatch(s, &r, &o) != 0 || !o) {
      found = -1;
      break;
    }
    for (int d = 0; d < o->ndocs; d++)
      if (o->values[d]) keys->insert(o->values[d]);
    ZelDocReadBatchFree(o);
  }
  ZelSearchFree(q);
  return found;
}

// Names the documents of `docs` that are not among `keys`.
void ReportFailed(const std::vector<Doc>& docs, const std::unordered_set<std::string>& keys,
                  long failed) {
  fprintf(stderr, "mkcoll: %ld of %zu documents could not be indexed:\n", failed, docs.size());
  size_t named = 0;
  for (const Doc& d : docs) {
    if (keys.count(d.path)) continue;
    if (named++ == kFailedNamed) break;
    fprintf(stderr, "  %s\n", d.path.c_str());
  }
  if (failed > long(kFailedNamed)) fprintf(stderr, "  ... and %ld more\n", failed - long(kFailedNamed));
}

// ---- the run ---------------------------------------------------------------------

struct Outcome {
  int rc = 0;        // 0, or why the collection could not be made
  long indexed = 0;  // documents a search finds
};

// The offset of every record of the bulk file (each begins after the line
// that ends the one before); false when it cannot be read.
bool RecordStarts(const std::string& bulk, std::vector<uint32_t>* starts) {
  std::ifstream in(bulk, std::ios::binary);
  if (!in) return false;
  uint64_t at = 0;
  bool open = false;
  for (std::string line; std::getline(in, line);) {
    if (!open && at > UINT32_MAX) return false;  // past what a work item can name
    if (!open) starts->push_back(uint32_t(at));
    open = line != kRecordEnd;
    at += line.size() + 1;
  }
  if (open && !starts->empty()) starts->pop_back();  // no record after the last end
  return !in.bad();
}

// The records of the bulk file with the bytes of their documents; empty
// when the bulk file cannot be read or does not list `docs`.
std::vector<zeljobs::Record> Records(const std::string& bulk, const std::vector<Doc>& docs) {
  std::vector<uint32_t> starts;
  if (!RecordStarts(bulk, &starts) || starts.size() != docs.size()) return {};
  std::vector<zeljobs::Record> records(docs.size());
  for (size_t i = 0; i < docs.size(); i++) {
    std::error_code ec;
    uintmax_t n = fs::file_size(docs[i].path, ec);
    records[i] = {starts[i], ec ? 1 : uint64_t(n)};
  }
  return records;
}

// The listing from its record `from` on as work for `jobs` service
// processes: one item, or runs of records of about the same bytes that
// units can take at once. The runs are submitted in the file's order.
int SubmitAll(ZelCollectionRec* c, const std::string& bulk, const std::vector<Doc>& docs,
              size_t from, int jobs) {
  if (jobs <= 1 && from == 0) return zeljobs::Submit(c, bulk, nullptr);
  std::vector<zeljobs::Record> records = Records(bulk, docs);
  records.erase(records.begin(), records.begin() + long(std::min(from, records.size())));
  jobs = std::max(1, std::min(jobs, int(records.size())));
  std::vector<zeljobs::Span> spans = zeljobs::Split(records, jobs);
  if (spans.empty()) {
    fprintf(stderr, "mkcoll: %s cannot be read\n", bulk.c_str());
    return -1;
  }
  for (const zeljobs::Span& sp : spans)
    if (int rc = zeljobs::Submit(c, bulk, &sp); rc != 0) return rc;
  return 0;
}

// Runs the service step until the engine is idle. 0, or a failure.
int ServeUntilIdle(ZelSessionRec* s, ZelCollectionRec* c, Progress* prog) {
  int rc;
  // What other processes (or an earlier run) committed already counts, so
  // that the line goes on from there instead of starting again at 0.
  if (long n = Committed(c); n > prog->done) prog->done = n;
  ShowProgress(prog, true);
  while ((rc = ZelService(s)) == 0) {
    long n = Committed(c);
    if (n != prog->done) prog->unit_permille = 0;
    prog->done = n;
    ShowProgress(prog, false);
  }
  if (rc != kServeIdle) return rc;
  prog->done = Committed(c);
  prog->unit_permille = 0;
  return 0;
}

// An engine session with the collection open for indexing.
struct Indexer {
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;

  // 0, or why the collection could not be opened.
  int Open(const std::string& coll, const std::string& style, Progress* prog) {
    _ZelSessionNewArg sa{};
    ZelRecInit(&sa);
    sa.out_mask = ZEL_LVL_FATAL | ZEL_LVL_ERROR | ZEL_LVL_WARN;
    sa.msg_cb = reinterpret_cast<ZelAnyFn>(OnMessage);
    if (ZelSessionNew(&s, &sa) != 0) {
      if (s) ZelSessionFree(s);
      s = nullptr;
      return -1;
    }
    _ZelCollectionOpenArg oa{};
    ZelRecInit(&oa);
    oa.path = coll.c_str();
    oa.style_dir = style.c_str();
    // Continuing too: a run killed while the collection was being made
    // leaves its folder without the style or the folders of its layout,
    // which only a create finishes (it makes what is missing).
    oa.create = ZEL_YES;
    oa.reserved = ZEL_NO;
    oa.svc_level = kIndexingLevel;
    oa.join = ZEL_YES;
    oa.state_cb = reinterpret_cast<ZelAnyFn>(OnCollectionStatus);
    oa.state_arg = prog;
    oa.cb_mask = uint16_t(kCollectionMask);
    return ZelCollectionOpen(s, &c, &oa);
  }
  // 0, or -1 when the session did not end cleanly.
  int Close() {
    int rc = s && ZelSessionFree(s) != 0 ? -1 : 0;
    s = nullptr;
    c = nullptr;
    return rc;
  }
};

// The service step in `jobs` child processes at once, each with a session
// of its own, until each is idle (no session of this process may be
// open). The first child shows the progress. 0, zeljobs::kLost when a
// child was killed, or a failure.
int ServeInWorkers(const std::string& coll, const std::string& style, int jobs, Progress* prog) {
  return zeljobs::RunInChildren(jobs, "mkcoll", [&](int k) {
    Progress own = *prog;
    own.quiet = prog->quiet || k > 0;
    Indexer w;
    int rc = w.Open(coll, style, &own);
    if (rc == 0) rc = ServeUntilIdle(w.s, w.c, &own);
    if (w.Close() != 0 && rc == 0) rc = -1;
    return rc;
  });
}

// Runs the queued work to its end: in `jobs` child processes (the
// session is closed meanwhile and opened again), then here. The progress
// line comes first, from this process, as with one process: what this
// program writes up to the indexing is written before any document is
// read.
int ServeAll(Indexer* x, const std::string& coll, const std::string& style, int jobs,
             Progress* prog) {
  if (jobs > 1) {
    ShowProgress(prog, true);
    int rc = x->Close();
    if (rc == 0) rc = ServeInWorkers(coll, style, jobs, prog);
    if (rc != 0) return rc;
    if ((rc = x->Open(coll, style, prog)) != 0) return rc;
  }
  return ServeUntilIdle(x->s, x->c, prog);
}

// Makes the collection (or, `continuing`, finishes the one an earlier run
// left) from the bulk file listing `docs`, with `jobs` service processes.
Outcome Build(const std::string& coll, const std::string& style, const std::string& bulk,
              const std::vector<Doc>& docs, bool continuing, int jobs, Progress* prog) {
  Outcome out;
  jobs = std::max(1, std::min(jobs, int(docs.size())));  // no process without a record
  Indexer x;
  int rc = x.Open(coll, style, prog);
  // The units the cut run's processes held go back to the queue now: left
  // held until their estimated end, they would wait out this run and later
  // index their documents again over what this run indexes.
  if (rc == 0 && continuing) rc = ZelCollectionTakeOverWork(x.c, nullptr);
  if (rc == 0 && !continuing) rc = SubmitAll(x.c, bulk, docs, 0, jobs);
  if (rc == 0) rc = ServeAll(&x, coll, style, jobs, prog);
  // An earlier run cut short before all its work was submitted: it submits
  // in the bulk file's order, so what it never submitted is the records
  // after the last one indexed (all of them when none was). Documents that
  // failed among them are only tried again.
  if (rc == 0 && continuing) {
    std::unordered_set<std::string> keys;
    long found = Indexed(x.s, long(docs.size()), &keys);
    size_t from = docs.size();
    while (found >= 0 && found < long(docs.size()) && from > 0 && !keys.count(docs[from - 1].path))
      from--;
    if (found < 0) {
      fprintf(stderr, "mkcoll: the documents indexed cannot be counted\n");
      rc = -2;
    } else if (from < docs.size() && (rc = SubmitAll(x.c, bulk, docs, from, jobs)) == 0) {
      rc = ServeAll(&x, coll, style, jobs, prog);
    }
  }
  if (rc == 0) {
    ShowProgress(prog, true);
    if (!prog->quiet) fputc('\n', stderr);
    std::unordered_set<std::string> keys;
    out.indexed = Indexed(x.s, long(docs.size()), &keys);
    if (out.indexed < 0) {
      fprintf(stderr, "mkcoll: the documents indexed cannot be counted\n");
      rc = -2;
    } else if (out.indexed < long(docs.size())) {
      ReportFailed(docs, keys, long(docs.size()) - out.indexed);
    }
  }
  if (x.Close() != 0 && rc == 0) rc = -1;
  out.rc = rc;
  return out;
}

int Usage() {
  fprintf(stderr, "usage: mkcoll [-q] [-v] [-j N] COLLECTION STYLE TREE...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Progress prog;
  Skipped skipped;
  int jobs = zeljobs::MachineCores();
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    if (argv[i][1] == 'j') {  // -j N or -jN
      const char* n = argv[i][2] ? argv[i] + 2 : i + 1 < argc ? argv[++i] : "";
      // digits only: strtol also took " 4", "+4" and "-0"
      long v = 0;
      const char* p = n;
      for (; *p >= '0' && *p <= '9' && v <= kMaxJobs; p++) v = v * 10 + (*p - '0');
      if (!*n || *p || v > kMaxJobs) {
        fprintf(stderr, "mkcoll: bad number for -j: \"%s\"\n", n);
        return Usage();
      }
      jobs = v == 0 ? zeljobs::MachineCores() : int(v);
    } else if (argv[i][2]) {
      return Usage();
    } else if (argv[i][1] == 'q') {
      prog.quiet = true;
    } else if (argv[i][1] == 'v') {
      skipped.verbose = true;
    } else {
      return Usage();
    }
  }
  jobs = std::min(jobs, kMaxJobs);
  if (argc - i < 3) return Usage();
  // "coll/" names the folder coll: its bulk file goes beside it, not in it.
  fs::path coll_path = fs::absolute(argv[i]).lexically_normal();
  while (!coll_path.has_filename() && coll_path != coll_path.root_path())
    coll_path = coll_path.parent_path();
  std::string coll = coll_path.string();
  std::string style = argv[i + 1];
  std::string bulk = coll + ".bulk";
  std::error_code ec;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<Doc> docs;
  bool continuing = fs::exists(fs::symlink_status(coll, ec));
  if (continuing && !fs::exists(bulk, ec)) {
    fprintf(stderr, "mkcoll: %s already exists; to make it afresh, remove it first (rm -r %s)\n",
            coll.c_str(), coll.c_str());
    return 2;
  }
  if (continuing) {
    fprintf(stderr,
            "mkcoll: %s was left by a run that did not finish; continuing it with the documents "
            "listed in %s\n",
            coll.c_str(), bulk.c_str());
    if (!ReadBulkKeys(bulk, &docs) || docs.empty()) {
      fprintf(stderr, "mkcoll: %s cannot be read; remove both (rm -r %s %s) and run again\n",
              bulk.c_str(), coll.c_str(), bulk.c_str());
      return 2;
    }
  } else {
    std::unordered_set<std::string> listed;
    for (int k = i + 2; k < argc; k++) Collect(argv[k], &docs, &skipped, &listed);
    skipped.Summary();
    if (docs.empty()) {
      fprintf(stderr, "mkcoll: no documents found\n");
      return 2;
    }
    if (!WriteBulk(bulk, docs)) {
      fprintf(stderr, "mkcoll: cannot write %s\n", bulk.c_str());
      fs::remove(bulk, ec);
      return 2;
    }
  }
  prog.total = long(docs.size());
  Outcome out = Build(coll, style, bulk, docs, continuing, jobs, &prog);
  if (out.rc == zeljobs::kLost) {
    fprintf(stderr, "mkcoll: %s is not finished; run mkcoll again on it to finish it\n",
            coll.c_str());
    return 2;
  }
  if (out.rc != 0 && continuing) {
    // The folder was there before this run: what it holds is not this
    // run's to remove, and the bulk file stays for the run that finishes it.
    fprintf(stderr, "mkcoll: %s could not be finished (%d); it and %s are left as they are\n",
            coll.c_str(), out.rc, bulk.c_str());
    return 2;
  }
  if (out.rc != 0) {
    fprintf(stderr, "mkcoll: the collection %s could not be made (%d)\n", coll.c_str(), out.rc);
    fs::remove_all(coll, ec);
    fs::remove(bulk, ec);
    return 2;
  }
  fs::remove(bulk, ec);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long failed = prog.total - out.indexed;
  printf("docs\t%ld\n", out.indexed);
  if (failed > 0) printf("failed\t%ld\n", failed);
  printf("seconds\t%.2f\n", secs);
  return failed > 0 ? 3 : 0;
}
