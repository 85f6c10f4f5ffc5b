// mkcoll: creates a collection from trees of document files through the
// work machinery, the way an application fills one: the documents are
// listed in a bulk file, the bulk file is submitted as work, and the
// engine's service step runs the work units to their end. Only the public
// engine interface is used.
//
// Usage: mkcoll [-q] COLLECTION STYLE TREE...
//   COLLECTION  the collection directory; it must not exist yet
//   STYLE       the style folder a new collection copies (tools/docstyle:
//               key, title, format and the text read from the file)
//   TREE        files or folders, folders taken recursively in name order
//               (symbolic links are not followed)
//   -q          no progress line
// A document is a regular file of at most 4 MiB that is HTML (".html",
// ".htm": read through the zone filter, its <title> as title) or plain
// text (no NUL byte and few control characters in its first 4 KiB; read
// as lines, its first non-blank line as title). Other files are skipped.
//
// The progress line ("\rIndexing: done of total documents (p%)") goes to
// the standard error stream, at most every 100 ms; engine errors and
// warnings as "mkcoll: text". At the end "docs<TAB>N" and
// "seconds<TAB>S" on the standard output. Exit status 0, 1 usage, 2 when
// the collection could not be made (a new collection that failed is
// removed).
//
// The bulk file is "COLLECTION.bulk" beside the collection, removed at
// the end. Its records are "NAME: value" lines ended by "<<EOD>>"; values
// are written in double quotes without backslashes or control characters.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/zel.h"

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

struct Doc {
  std::string path, title;
  bool html = false;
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

// The document of `p`, or false for a file that is none.
bool Classify(const fs::path& p, uintmax_t size, Doc* d) {
  if (size == 0 || size > kMaxDocBytes) return false;
  std::string name = p.string();
  for (unsigned char c : name)
    if (c < 32 || c == '\\' || c == '"') return false;  // not writable as a key
  std::ifstream f(p, std::ios::binary);
  std::string head(kSniffBytes, '\0');
  f.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(f.gcount()));
  if (head.empty() || !LooksLikeText(head)) return false;
  d->path = name;
  d->html = IsHtml(p);
  d->title = d->html ? HtmlTitle(head) : FirstLine(head);
  if (d->title.empty()) d->title = p.filename().string();
  return true;
}

void Collect(const fs::path& root, std::vector<Doc>* docs) {
  std::error_code ec;
  std::vector<std::pair<fs::path, uintmax_t>> files;
  fs::file_status st = fs::symlink_status(root, ec);
  if (fs::is_regular_file(st)) files.emplace_back(root, fs::file_size(root, ec));
  if (fs::is_directory(st)) {
    auto opts = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(root, opts, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (it->is_regular_file(e2) && !it->is_symlink(e2))
        files.emplace_back(it->path(), it->file_size(e2));
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& [p, size] : files) {
    Doc d;
    if (Classify(fs::absolute(p, ec), size, &d)) docs->push_back(std::move(d));
  }
}

bool WriteBulk(const std::string& path, const std::vector<Doc>& docs) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Doc& d : docs) {
    out << "ZelVgwKey: \"" << d.path << "\"\nTITLE: \"" << d.title << "\"\n";
    if (d.html) out << "DOCFORMAT: style\n";  // the style's style.dft
    out << "<<EOD>>\n";
  }
  out.close();
  return bool(out);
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

// ---- the run ---------------------------------------------------------------------

int Build(const std::string& coll, const std::string& style, const std::string& bulk,
          Progress* prog) {
  _ZelSessionNewArg sa{};
  ZelRecInit(&sa);
  sa.out_mask = ZEL_LVL_FATAL | ZEL_LVL_ERROR | ZEL_LVL_WARN;
  sa.msg_cb = reinterpret_cast<ZelAnyFn>(OnMessage);
  ZelSessionRec* s = nullptr;
  if (ZelSessionNew(&s, &sa) != 0) {
    if (s) ZelSessionFree(s);
    return -1;
  }
  _ZelCollectionOpenArg oa{};
  ZelRecInit(&oa);
  oa.path = coll.c_str();
  oa.style_dir = style.c_str();
  oa.create = ZEL_YES;
  oa.reserved = ZEL_NO;
  oa.svc_level = kIndexingLevel;
  oa.join = ZEL_YES;
  oa.state_cb = reinterpret_cast<ZelAnyFn>(OnCollectionStatus);
  oa.state_arg = prog;
  oa.cb_mask = uint16_t(kCollectionMask);
  ZelCollectionRec* c = nullptr;
  int rc = ZelCollectionOpen(s, &c, &oa);
  if (rc == 0) {
    const char* items[] = {bulk.c_str()};
    _ZelCollectionSubmitArg a{};
    ZelRecInit(&a);
    a.type = 4;  // bulk insert
    a.count = 1;
    a.items = items;
    a.queue_only = ZEL_YES;
    rc = ZelCollectionSubmit(c, &a);
  }
  ShowProgress(prog, true);
  while (rc == 0 && (rc = ZelService(s)) == 0) {
    long n = Committed(c);
    if (n != prog->done) prog->unit_permille = 0;
    prog->done = n;
    ShowProgress(prog, false);
  }
  if (rc == kServeIdle) {
    prog->done = Committed(c);
    prog->unit_permille = 0;
    ShowProgress(prog, true);
    if (!prog->quiet) fputc('\n', stderr);
    rc = prog->done == prog->total ? 0 : -2;
    if (rc != 0)
      fprintf(stderr, "mkcoll: %ld of %ld documents were indexed\n", prog->done, prog->total);
  }
  if (ZelSessionFree(s) != 0) rc = -1;
  return rc;
}

int Usage() {
  fprintf(stderr, "usage: mkcoll [-q] COLLECTION STYLE TREE...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Progress prog;
  int i = 1;
  if (i < argc && strcmp(argv[i], "-q") == 0) {
    prog.quiet = true;
    i++;
  }
  if (argc - i < 3) return Usage();
  std::string coll = fs::absolute(argv[i]).lexically_normal().string();
  std::string style = argv[i + 1];
  std::error_code ec;
  if (fs::exists(fs::symlink_status(coll, ec))) {
    fprintf(stderr, "mkcoll: %s already exists\n", coll.c_str());
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<Doc> docs;
  for (int k = i + 2; k < argc; k++) Collect(argv[k], &docs);
  if (docs.empty()) {
    fprintf(stderr, "mkcoll: no documents found\n");
    return 2;
  }
  std::string bulk = coll + ".bulk";
  if (!WriteBulk(bulk, docs)) {
    fprintf(stderr, "mkcoll: cannot write %s\n", bulk.c_str());
    fs::remove(bulk, ec);
    return 2;
  }
  prog.total = long(docs.size());
  int rc = Build(coll, style, bulk, &prog);
  fs::remove(bulk, ec);
  if (rc != 0) {
    fprintf(stderr, "mkcoll: the collection %s could not be made (%d)\n", coll.c_str(), rc);
    fs::remove_all(coll, ec);
    return 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("docs\t%ld\nseconds\t%.2f\n", prog.total, secs);
  return 0;
}
