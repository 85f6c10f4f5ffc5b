// Word-index merge benchmark: PARTS partitions of synthetic documents
// (Zipf-distributed words, psw positions, clusters) merged into one by
// MRG with the default flags. Reports the merge time, the posting bytes
// read per second and the merge's peak resident memory (measured in a
// child process that does only the merge).
// Usage: bench_merge [DIR] [PARTS] [DOCS_PER_PART] [WORDS_PER_DOC]
//        (default: a new directory in /tmp, 16, 2000, 200)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/kernel/utl.h"
#include "engine/base/text/str.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/imdrv.h"
#include "engine/index/index_pkgs.h"
#include "engine/storage/vdb.h"

namespace {

// Seconds on a steady clock with an arbitrary start, so only the difference of two calls has a
// meaning.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes the rank in base 26 with the lowest digit first: 0 gives "a", 25 gives "z" and 26 gives
// "ab". Different ranks give different words, and the loop tests at its end so that rank 0 still
// gets a letter.
std::string Word(uint32_t rank) {
  std::string s;
  do {
    s += char('a' + rank % 26);
    rank /= 26;
  } while (rank);
  return s;
}

// One partition: documents of Zipf-drawn words; returns its posting bytes.
long MakePart(_GsvRec* gsv, const std::string& path, const std::string& style, int docs, int perDoc,
              std::mt19937& rng, const std::vector<double>& cdf) {
  // Collects the occurrences of each word by its rank, in the cell form that the posting
  // compressor takes below.
  std::unordered_map<uint32_t, std::vector<FwInvCell>> inst;
  std::vector<long> numwords((size_t)docs);
  std::uniform_real_distribution<double> u(0, 1);
  for (int d = 0; d < docs; d++) {
    for (int k = 0; k < perDoc; k++) {
      // Picks the first rank whose cumulative share reaches the random number. The last share is
      // exactly 1 and the number is below 1, so a rank is always found.
      uint32_t r = (uint32_t)(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      auto& v = inst[r];
      // Packs paragraph, sentence and word into one number, with 20 words to a sentence and 10
      // sentences to a paragraph. For k = 245 the parts are 1, 2 and 6, which gives 0x10206.
      int32_t pos = (int32_t)((k / 200) << 16 | (k / 20 % 10) << 8 | (k % 20 + 1));
      // The document number is stored in 16 bits, so a partition can hold at most 65536 documents.
      // The link of -1 is filled in once the list is complete.
      v.push_back({-1, pos, (uint16_t)d, 0});
    }
    numwords[(size_t)d] = perDoc;
  }
  std::vector<std::pair<std::string, uint32_t>> words;
  for (auto& [r, v] : inst) words.push_back({Word(r), r});
  // Orders the words by the engine's own string comparison, and the entry numbers given out below
  // follow this order.
  std::sort(words.begin(), words.end(), [&](auto& a, auto& b) {
    return STR_strcmp(gsv, a.first.c_str(), b.first.c_str()) < 0;
  });
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, style.c_str()) < 0) return -1;
  FwDid did;
  FwDid_init(gsv, &did, db, nullptr, 1);
  int wf = VDBN_id(gsv, db, "FWWORD");
  long bytes = 0, entry = 0;
  FwLimit lim{0xFFFFFFFFu, 0};
  for (auto& [w, r] : words) {
    auto& v = inst[r];
    std::sort(v.begin(), v.end(),
              [](auto& a, auto& b) { return a.doc != b.doc ? a.doc < b.doc : a.pos < b.pos; });
    long nd = 0;
    for (size_t i = 0; i < v.size(); i++) {
      // Links each cell to the next by index and ends the list with -1, while counting distinct
      // documents. Cells of documents 3, 3 and 7 get links 1, 2 and -1 and a count of 2. The count
      // relies on the sort above, which puts cells of one document side by side.
      v[i].next = i + 1 < v.size() ? (int32_t)(i + 1) : -1;
      if (!i || v[i].doc != v[i - 1].doc) nd++;
    }
    FwWrd out;
    FwWrd_reset(&out);
    did.drv->compress(gsv, &out, v.data(), 0, nd, (long)v.size(), &lim);
    // Only the compressed postings count towards the result, not the other columns or the file
    // overhead.
    bytes += out.len;
    FwWrd_write(gsv, &did, &out, entry++, wf, w.c_str());
    FwWrd_clear(gsv, &out);
  }
  for (int d = 0; d < docs; d++) VDBN_write_integer(gsv, db, "NUMWORDS", d, numwords[(size_t)d]);
  FW_write_numdocs(gsv, db, docs);
  // Clustering comes after the loop that writes the words, so that it finds the whole vocabulary
  // in place.
  FW_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM | FW_CLUSTER_SOUND);
  VDB_close(gsv, db, 4);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  int parts = argc > 2 ? std::atoi(argv[2]) : 16;
  int docs = argc > 3 ? std::atoi(argv[3]) : 2000;
  int perDoc = argc > 4 ? std::atoi(argv[4]) : 200;
  // Remembers whether the directory was created here, because only then is it deleted at the end.
  // A directory given by the user keeps its partitions and the merged index.
  bool made = dir.empty();
  if (made) {
    char tmpl[] = "/tmp/bench_merge_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  std::filesystem::create_directories(dir);
  const char* style = R"($control: 1
descriptor:
{
  data-table: fwi
  {
    varwidth: FWWORD fww
    fixwidth: FWDATA_SZ 4 UNSIGNED-INTEGER
    varwidth: FWDATA fwd
    fixwidth: CASEDEX 3 UNSIGNED-INTEGER
    fixwidth: STEMDEX 3 UNSIGNED-INTEGER
    fixwidth: SOUNDEX 3 UNSIGNED-INTEGER
  }
  data-table: fwn
  {
    fixwidth: NUMWORDS 4 UNSIGNED-INTEGER
  }
  data-table: fwx
  {
    fixwidth: FWIDX 3 UNSIGNED-INTEGER
  }
}
$$
)";
  std::string stylePath = dir + "/bench.did";
  FILE* f = fopen(stylePath.c_str(), "w");
  if (!f) return 1;
  fputs(style, f);
  fclose(f);

  ZelIndexPackages();
  _GsvRec* gsv = nullptr;
  UtlInitOptions o{};
  o.debug = 8 | 1;
  o.skip_prefs = 1;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  const uint32_t vocab = 200000;
  std::vector<double> cdf(vocab);
  double sum = 0;
  // Stores the running sum of the weights: rank 0 adds 1 and rank 1 about 0.476, so the second
  // element is about 1.476. Dividing by the final sum then turns the table into rising shares that
  // end at 1.
  for (uint32_t r = 0; r < vocab; r++) cdf[r] = sum += 1.0 / std::pow(r + 1.0, 1.07);
  for (double& c : cdf) c /= sum;
  // One generator serves all partitions in turn, so their contents differ while a whole run can be
  // repeated.
  std::mt19937 rng(42);
  std::vector<std::string> names;
  long bytes = 0;
  double t0 = Now();
  for (int p = 0; p < parts; p++) {
    names.push_back(dir + "/p" + std::to_string(p) + ".did");
    long b = MakePart(gsv, names.back(), stylePath, docs, perDoc, rng, cdf);
    if (b < 0) return 1;
    bytes += b;
  }
  double tBuild = Now() - t0;
  std::string out = dir + "/merged.did";
  // Creates the empty output from the same style and closes it before the clock starts, so this is
  // not part of the merge time.
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, out.c_str(), 0, VDB_OPEN_RW, stylePath.c_str()) < 0) return 1;
  VDB_close(gsv, db, 4);

  t0 = Now();
  // The child inherits the session and the list of names, so the merge can start at once. It
  // leaves through _exit, which skips the exit handlers and stdio buffers copied from the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // These pointers refer to the strings in names, which must stay unchanged until the merge is
    // done.
    std::vector<const char*> ptrs;
    for (auto& n : names) ptrs.push_back(n.c_str());
    MrgArgs a{};
    a.output = out.c_str();
    a.inputs = ptrs.data();
    a.input_count = (int)ptrs.size();
    _exit(MRG_driver(gsv, &a) == 0 ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  // Returns the resource usage of this one child, which keeps the memory used to build the
  // partitions in the parent from setting the peak. The merge time includes the fork and the wait.
  wait4(pid, &status, 0, &ru);
  double tMerge = Now() - t0;
  printf("partitions %d x %d documents x %d words: %.1f MB of postings\n", parts, docs, perDoc,
         bytes / 1e6);
  printf("writing the partitions (postings already inverted): %.2f s\n", tBuild);
  // ru_maxrss is in kilobytes on Linux, hence the division by 1024. The exit code has a meaning
  // only after a normal exit, so that is tested first and a child killed by a signal is reported
  // as FAILED.
  printf("merge: %.2f s, %.1f MB/s of postings, peak RSS %.1f MB, %s\n", tMerge,
         bytes / 1e6 / tMerge, ru.ru_maxrss / 1024.0,
         WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "FAILED");
  UTL_destroy(gsv, 0);
  if (made) std::filesystem::remove_all(dir);
  return 0;
}
