// mkpart: builds one partition (document data and word index) from files.
// Usage: mkpart [-c CAPACITY] [-m MAXPOST] [-q] STYLE PARTITION FILE|DIR...
//   STYLE      the style path without extension: "STYLE.ddd" and
//              "STYLE.did" are the descriptors, "STYLE.lex" the lexer (the
//              hardwired one when absent), "STYLE.stp"/".go" the stop
//              words, "html.dft" beside them reads HTML documents
//   PARTITION  the partition path without extension (at most 8
//              characters of name); PARTITION.ddd and PARTITION.did are
//              made afresh
//   FILE|DIR   documents, directories taken recursively in name order;
//              ".html"/".htm" files get DOCFORMAT "html", others are
//              read as plain text lines (DOCFORMAT empty); a style with
//              the field "ZelVgwKey" gets each file's name as its key
//   -c         cells of a batch (default 200000); -m bytes of one posting
//              record (default 64 MiB), each a plain decimal number (0:
//              the default); -q no per-document messages
// Prints "key<TAB>value" lines: docs, raw_bytes, batches, words, load_s,
// index_s. Exit status: 0, 1 for a usage error, 2 when the build failed
// (nothing of the partition is left behind then); the engine's errors and
// warnings go to standard error, each line beginning "mkpart: ".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/api_pkgs.h"
#include "engine/base/files/io.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/text/date.h"
#include "engine/index/dbgen.h"
#include "engine/index/fwinv.h"
#include "engine/index/prti.h"
#include "engine/storage/vdb.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  long capacity = 0, maxPost = 0;
  bool quiet = false;
  std::string style, part;
  std::vector<std::string> inputs;
};

bool is_html(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".html" || ext == ".htm";
}

std::vector<std::string> list_files(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const std::string& in : inputs) {
    std::error_code ec;
    if (!fs::is_directory(in, ec)) {
      out.push_back(in);
      continue;
    }
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(in, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) found.push_back(it->path().string());
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Writes the documents into the new document data; their byte count.
long load_docs(_GsvRec* gsv, VDB* ddd, const std::vector<std::string>& files) {
  long total = 0;
  std::string text;
  for (size_t i = 0; i < files.size(); i++) {
    std::ifstream f(files[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "mkpart: cannot read %s\n", files[i].c_str());
      return -1;
    }
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    long rec = long(i);
    if (VDBN_write_integer(gsv, ddd, "_DOCID", rec, rec + 1) < 0 ||
        VDBN_write_integer(gsv, ddd, "_SECURITY", rec, 0) < 0 ||
        VDBN_write_string(gsv, ddd, "DOCFORMAT", rec, is_html(files[i]) ? "html" : "") < 0 ||
        VDBN_write_entry(gsv, ddd, "DOC", rec, text.data(), long(text.size())) < 0)
      return -1;
    // A collection's style keys its documents: the file name is the key.
    if (VDBN_id_quiet(gsv, ddd, "ZelVgwKey") >= 0 &&
        VDBN_write_string(gsv, ddd, "ZelVgwKey", rec, fs::path(files[i]).filename().c_str()) < 0)
      return -1;
    total += long(text.size());
  }
  return total;
}

// The kernel's own handler keeps errors and warnings on its stack for a
// display at an exit the program never makes: they are shown here as they
// come. Other classes go where that handler sends them.
void show_message(_GsvRec* gsv, void* arg, MessageClass cls, int number, const char* group,
                  const char* text) {
  const char* label = cls == MC_FATAL     ? "Fatal Error"
                      : cls == MC_ERROR   ? "Error"
                      : cls == MC_WARNING ? "Warning"
                                          : nullptr;
  if (!label) return MsgHandlerStdio(gsv, arg, cls, number, group, text);
  std::fprintf(stderr, "mkpart: %s %s (%s): %s\n", label, MsgName(gsv, number), group ? group : "",
               text ? text : "");
}

// Shows what start-up stacked before show_message took over, oldest first.
void show_stacked(_GsvRec* gsv) {
  for (int i = 0; i < gsv->msg_stack_count; i++)
    if (gsv->msg_stack[i].text) std::fprintf(stderr, "mkpart: %s\n", gsv->msg_stack[i].text);
  MsgStackClear(gsv);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int build(_GsvRec* gsv, const Options& o) {
  std::vector<std::string> files = list_files(o.inputs);
  if (files.empty() || files.size() > 65535) {
    std::fprintf(stderr, "mkpart: %zu documents (1 to 65535 can be indexed)\n", files.size());
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  VDB* ddd = nullptr;
  if (DBGEN_mkddd(gsv, o.style.c_str(), o.part.c_str(), &ddd) < 0) return 2;
  long raw = load_docs(gsv, ddd, files);
  bool ok = raw >= 0 && DDD_write_dddstamp(gsv, ddd, long(VDATE_now(gsv))) == 0 &&
            DDD_write_partdesc(gsv, ddd) == 0;
  double load = seconds_since(t0);
  auto t1 = std::chrono::steady_clock::now();
  FwiArgs a{};
  a.ddd = ddd;
  std::string did = o.part + ".did";
  a.did_path = did.c_str();
  a.capacity = o.capacity;
  a.max_post = o.maxPost;
  ok = ok && FWI_startup(gsv, &a) == 0 && FWI_driver(gsv, &a) == 0;
  FWI_shutdown(gsv, &a);
  if (ok && VDB_close(gsv, ddd, VCT_SYNC_COMMIT) < 0) ok = false;
  if (!ok) {
    if (ddd) VDB_delete(gsv, ddd, 0);
    return 2;
  }
  std::printf("docs\t%ld\nraw_bytes\t%ld\nbatches\t%ld\nwords\t%ld\nload_s\t%.3f\nindex_s\t%.3f\n",
              a.docs, raw, a.batches, a.words, load, seconds_since(t1));
  return 0;
}

// A count for -c or -m: decimal digits only, at most `max` (0: the
// default).
bool parse_count(const char* s, long max, long* out) {
  if (!*s) return false;
  long v = 0;
  for (const char* p = s; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Takes mkpart's own options from argv[*i] on, stopping at the first other
// word. False (with a message) for a count that is not a plain number.
bool take_options(int argc, char** argv, int* i, Options* o) {
  for (; *i < argc; ++*i) {
    std::string a = argv[*i];
    if (a == "-q") {
      o->quiet = true;
    } else if ((a == "-c" || a == "-m") && *i + 1 < argc) {
      // cells are counted in 32 bits, a posting record's bytes in 32 bits
      // unsigned; strtol took "-5" or "64M" for what it could read of them
      const char* v = argv[++*i];
      if (!parse_count(v, a == "-c" ? INT32_MAX - 1 : long(UINT32_MAX),
                       a == "-c" ? &o->capacity : &o->maxPost)) {
        std::fprintf(stderr, "mkpart: bad number for %s: \"%s\"\n", a.c_str(), v);
        return false;
      }
    } else {
      return true;
    }
  }
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  int i = 1;
  if (!take_options(argc, argv, &i, o)) return false;
  if (i < argc && argv[i][0] == '-' && argv[i][1]) return false;
  if (argc - i < 3) return false;
  // Databases find their descriptors relative to themselves: absolute paths.
  o->style = fs::absolute(argv[i]).lexically_normal().string();
  o->part = fs::absolute(argv[i + 1]).lexically_normal().string();
  o->inputs.assign(argv + i + 2, argv + argc);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: mkpart [-c CAPACITY] [-m MAXPOST] [-q] STYLE PARTITION FILE|DIR...\n";
  // mkpart's own options are taken before the engine reads its start-up
  // switches, whose -c (character map) would take mkpart's -c; the engine
  // sees the other words.
  Options o;
  int first = 1;
  if (!take_options(argc, argv, &first, &o)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::vector<char*> rest{argv[0]};
  rest.insert(rest.end(), argv + first, argv + argc);
  rest.push_back(nullptr);
  argc = int(rest.size()) - 1;
  argv = rest.data();
  ZelApiPackages();
  _GsvRec* gsv = nullptr;
  UtlInitOptions options{};
  options.debug = UTL_DEBUG_NOBANNER;  // stdout holds only the figures
  int rc = UTL_init(&gsv, &argc, &argv, nullptr, &options);
  if (!gsv) {
    std::fprintf(stderr, "%s: the engine kernel could not start (%d)\n", argv[0], rc);
    return 2;
  }
  MsgHandlerSet(gsv, show_message, gsv->msg_handler_arg);
  show_stacked(gsv);
  if (!parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    UTL_destroy(gsv, 0);
    return 1;
  }
  unsigned errors = (1u << MC_FATAL) | (1u << MC_ERROR) | (1u << MC_WARNING);
  MsgClassPushMask(gsv, o.quiet ? errors : errors | (1u << MC_INFO));
  rc = build(gsv, o);
  std::fflush(stdout);
  UTL_destroy(gsv, 0);
  return rc;
}
