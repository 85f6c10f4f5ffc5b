/*
** The word-index merge MRG: several word indexes ("did", or word lists)
** into one output, in one pass over each input.
**
** Words: a k-way merge by the charset's exact comparison. Each round
** selects the inputs whose current word is the smallest; that word gets
** the next output entry, and with postings (flag 0x4000) or zones (128)
** the selected inputs' records are appended into it one input at a time,
** each raised by its document base (the documents of the inputs before
** it). A record that would pass the memory limit (default 64 MiB) becomes
** the stop word, with a warning that names the word.
**
** Clusters (CASEDEX, STEMDEX, SOUNDEX): a second k-way merge over the
** inputs' own cluster orders. A translation table (one u32 per input
** word: the output entry it went to) turns an input entry into its output
** entry; the rounds pick the smallest (key, output entry) and write it
** with bit 23 flipped at every change of key, the first group clear. The
** table is held in memory (4 bytes per input word), since nothing of it is
** ever stored. The three orders are made in memory (4 bytes per output
** word each) and written together, a record at a time.
**
** Then the search accelerator (8), NUMWORDS (64: the inputs' entries one after another), the zones
** (128: the same merge over FWZONE with span records), the header (0x4000:
** document count and stamps) and, in span-list mode (0x2000), FWSPAN (per
** word the (input code << 24 | input entry) values) and PARTNUM.
**
** Run reads (MrgArgs.run_reads, for an output that is rewritten
** afterwards): each input is read kRun entries at a time (posting records
** no more than kRunBytes of them, one record at least), words and
** posting records alike, by VDBF_read_entries (large reads pass the block
** cache), and its words are kept in memory (about their bytes and 4 more
** per word) so that the cluster merges compare them without reading them
** again; cluster orders are read kRun values at a time; the output's
** words are kept too (up to kKeptWordBytes), and the search trees made
** from them and the cluster orders. The output is the
** same; where its blocks land in a packed file is not, which the rewrite
** settles. Without it every entry is read on its own through the cache,
** so that a merged index kept as written has the bytes it always had.
**
** Failure: an output opened here is deleted; an output handed in keeps its
** uncommitted writes for the caller to discard. Inputs are only read, and
** deleted after success when asked.
*/
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/index/imdrv.h"
#include "engine/index/mrgpost.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

const uint32_t kOpenInput = VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB;
const uint32_t kOpenOutput = VDB_OPEN_LOWCACHE | VDB_OPEN_RW | VDB_OPEN_FIND_DB;
const int kWordSize = 260;     /* a word (at most 256 bytes) and its NUL */
const long kYieldEvery = 32;   /* output entries between cancellation points */
const long kClusterYield = 64; /* cluster entries between cancellation points */
const long kProgressEvery = 250;
const int kYieldMerge = 705; /* yield reason of the merge */
const long kMaxDocs = 65535; /* documents of one partition */
const long kRun = 1024;      /* entries of one input read at once (run reads) */
const long kRunBytes = 4L << 20; /* posting bytes of one input held at once */
const size_t kKeptWordBytes = size_t(32) << 20; /* merged words kept for the search trees */

/* The crash points of a merge ("mrg.merge.*"): a hook that asks to stop
** makes the run stop there as if it had failed. */
bool step(StepSite site) { return STEP_at(site); }

struct ClusterKind {
  uint32_t flag;
  const char* field;
  int msg;
};
const ClusterKind kClusters[] = {{MRG_CASEDEX, "CASEDEX", MN_MRG_CASEDEX},
                                 {MRG_STEMDEX, "STEMDEX", MN_MRG_STEMDEX},
                                 {MRG_SOUNDEX, "SOUNDEX", MN_MRG_SOUNDEX}};

struct Input {
  std::string name;
  VDB* db = nullptr;
  FwDid did{};
  bool hasDid = false;
  long docs = 0;
  uint32_t base = 0;
  uint32_t code = 0; /* span-list code, 0 = none */
  long xbase = 0;    /* first translation slot */
  long words = 0;
  int cluster[3] = {-1, -1, -1};
  /* cursor of the running merge */
  int nameFid = -1;
  long count = 0, cur = 0;
  bool loaded = false;
  const char* w = nullptr; /* the current name: `word`, or in `names` */
  char word[kWordSize];
  /* run reads: the names read so far (each NUL-ended, entry e's at
  ** names[nameAt[e]]) and the held run of posting records */
  std::vector<char> names;
  std::vector<uint32_t> nameAt;
  long runFirst = 0, runEnd = 0;
  VdbEntries post, qual, loc;
  /* the word merged last from this input: the next must follow it */
  std::string last;
  bool hasLast = false;
};

struct Run {
  MrgArgs* a;
  uint32_t flags;
  uint32_t limit;
  VDB* out = nullptr;
  bool ownOut = false;
  int wordFid = -1;
  FwDid did{};
  bool hasDid = false;
  int spanFid = -1, partFid = -1;
  int cluster[3] = {-1, -1, -1};
  std::vector<Input> in;
  std::vector<uint32_t> xlate;
  MrgPost post;
  bool runs = false;  /* run reads */
  VdbEntries scratch; /* a run of names being read */
  /* The output's words as merged, for its search trees (kept while
  ** keepWords, which a word list past kKeptWordBytes turns off). */
  bool keepWords = false;
  std::vector<char> keptBytes;
  std::vector<uint32_t> keptAt;
};

std::atomic<long> g_test_word_limit{0};

/* The most words a merged index with word clusters holds: a cluster value
** is a word's entry with bit 23 flipped where a group starts, so an entry
** must stay below that bit. */
long cluster_word_limit() {
  long t = g_test_word_limit.load(std::memory_order_relaxed);
  return t > 0 ? t : long(FW_CLUSTER_MARK) - 1;
}

bool cancelled(_GsvRec* gsv, long n, long every) {
  return n % every == 0 && UTL_yield(gsv, kYieldMerge) != 0;
}

/* Step 1: the output, its word field and what it can take. */
int open_output(_GsvRec* gsv, Run& r) {
  if (!r.a->output_db && !(r.a->output && *r.a->output))
    return MSG_message(gsv, MC_ERROR, MN_MRG_NO_OUTPUT);
  if (r.a->input_count <= 0 || !r.a->inputs) return MSG_message(gsv, MC_ERROR, MN_MRG_NO_INPUTS);
  if (r.a->output_db) {
    r.out = r.a->output_db;
  } else {
    if (VDB_open(gsv, &r.out, r.a->output, kOpenOutput) < 0 || !r.out) {
      r.out = nullptr;
      return MSG_message(gsv, MC_ERROR, MN_MRG_OUTPUT_OPEN, r.a->output);
    }
    r.ownOut = true;
  }
  const char* wf = r.a->word_field && *r.a->word_field ? r.a->word_field : "FWWORD";
  if ((r.wordFid = VDBN_id(gsv, r.out, wf)) < 0) return MSG_FAIL;
  if (r.flags & MRG_POSTINGS) {
    if (FwDid_init(gsv, &r.did, r.out, nullptr, 1) < 0) return MSG_FAIL;
    r.hasDid = true;
  }
  if ((r.flags & MRG_SPANS) && !(r.flags & MRG_POSTINGS)) {
    r.spanFid = VDBN_id_quiet(gsv, r.out, "FWSPAN");
    if (r.spanFid < 0) r.flags &= ~MRG_SPANS;
  }
  for (int c = 0; c < 3; c++) {
    if (!(r.flags & kClusters[c].flag)) continue;
    r.cluster[c] = FW_access_cluster_new(gsv, r.out, kClusters[c].field);
    if (r.cluster[c] < 0) r.flags &= ~kClusters[c].flag;
  }
  if ((r.flags & MRG_SOUNDEX) && !STR_cs(gsv)->soundex) r.flags &= ~MRG_SOUNDEX;
  return 0;
}

/* Step 3: every input, in list order, with its document base. */
int open_inputs(_GsvRec* gsv, Run& r) {
  r.in.resize((size_t)r.a->input_count);
  long docs = 0, words = 0;
  const char* wf = VDBF_name(gsv, r.out, r.wordFid);
  for (int i = 0; i < r.a->input_count; i++) {
    Input& p = r.in[(size_t)i];
    char name[IO_PATH_SIZE];
    STR_sprintf(gsv, name, IO_PATH_SIZE, "%s", r.a->inputs[i] ? r.a->inputs[i] : "");
    if (r.a->input_ext && *r.a->input_ext) IO_add_extension(gsv, name, r.a->input_ext, 0);
    p.name = name;
    if (VDB_open(gsv, &p.db, name, kOpenInput) < 0 || !p.db) {
      p.db = nullptr;
      return MSG_message(gsv, MC_ERROR, MN_MRG_INPUT_OPEN, name);
    }
    int fid = VDBN_id(gsv, p.db, wf);
    if (fid < 0) return MSG_FAIL;
    p.words = VDBF_num_entries(gsv, p.db, fid);
    if (p.words <= 0) {
      p.words = 0;
      MSG_message(gsv, MC_INFO, MN_MRG_INPUT_EMPTY, name);
    }
    if (r.flags & (MRG_POSTINGS | MRG_SPANS | MRG_ZONES)) {
      if (FwDid_init(gsv, &p.did, p.db, nullptr, 1) < 0) return MSG_FAIL;
      p.hasDid = true;
      if (r.hasDid && p.words && p.did.drv != r.did.drv)
        return MSG_message(gsv, MC_ERROR, MN_MRG_INPUT_OPEN, name);
      if (FW_read_numdocs(gsv, p.db, &p.docs) < 0) return MSG_FAIL;
    }
    for (int c = 0; c < 3; c++) {
      if (!(r.flags & kClusters[c].flag)) continue;
      p.cluster[c] = FW_access_cluster(gsv, p.db, kClusters[c].field);
      if (p.cluster[c] < 0 && p.words) r.flags &= ~kClusters[c].flag;
    }
    p.base = (uint32_t)docs;
    p.xbase = words;
    docs += p.docs;
    words += p.words;
    if (r.a->verbose) {
      if (r.flags & MRG_POSTINGS)
        MSG_message(gsv, MC_PLAIN6, MN_MRG_INPUT_DOCS, name, p.words, p.docs);
      else
        MSG_message(gsv, MC_PLAIN6, MN_MRG_INPUT, name, p.words);
    }
  }
  /* Bases are 16-bit document numbers: a larger total would wrap them. */
  if ((r.flags & MRG_POSTINGS) && docs > kMaxDocs)
    return MSG_message(gsv, MC_ERROR, MN_MRG_DOC_OVERFLOW, docs, kMaxDocs);
  if (r.flags & MRG_CLUSTERS) {
    try {
      r.xlate.assign((size_t)words, 0);
    } catch (...) {
      return MSG_message(gsv, MC_ERROR, MN_MRG_XLATE_CREATE);
    }
  }
  return 0;
}

/* One aux array of the output: kept only when every input with words has
** the output's width (a new output takes the inputs' common width). A new
** output whose inputs have no such array leaves the width unwritten, as
** the indexer does: an absent width reads as no array, and merging
** temporary indexes gives the same file as inverting in memory. */
int settle_aux(_GsvRec* gsv, Run& r, int which, int* fid, int* width) {
  const char* wname = which ? "Qualify_Bytes" : "Location_Bytes";
  int wf = VDBN_id_quiet(gsv, r.out, wname);
  if (wf < 0 || *fid < 0) return 0;
  bool unset = VDBF_num_entries(gsv, r.out, wf) == 0;
  int want = unset ? -1 : *width;
  for (const Input& p : r.in) {
    if (!p.words) continue;
    int w = which ? p.did.qualWidth : p.did.locWidth;
    if (want < 0) want = w;
    if (w != want) want = 0;
  }
  if (want < 0) want = 0;
  if (unset ? want != 0 : want != *width) {
    if (VDBF_write_integer(gsv, r.out, wf, 0, want) < 0) return MSG_FAIL;
  }
  *width = want;
  if (!want) *fid = -1;
  return 0;
}

/* Step 4: header and aux arrays of a posting merge. */
int write_header(_GsvRec* gsv, Run& r) {
  if (r.flags & MRG_POSTINGS) {
    long total = 0;
    for (const Input& p : r.in) total += p.docs;
    if (FW_write_numdocs(gsv, r.out, total) < 0) return MSG_FAIL;
    if (FW_write_dddstamp(gsv, r.out, r.a->ddd_stamp) < 0) return MSG_FAIL;
    if (FW_write_didstamp(gsv, r.out, r.a->did_stamp, STR_cs(gsv)->name) < 0) return MSG_FAIL;
    /* The output's aux fields, found without the width test of a reader. */
    int qf = VDBN_id_quiet(gsv, r.out, "Qualify"), lf = VDBN_id_quiet(gsv, r.out, "Location");
    r.did.qualFid = qf >= 0 ? qf : -1;
    r.did.locFid = lf >= 0 ? lf : -1;
    if (settle_aux(gsv, r, 1, &r.did.qualFid, &r.did.qualWidth) < 0) return MSG_FAIL;
    if (settle_aux(gsv, r, 0, &r.did.locFid, &r.did.locWidth) < 0) return MSG_FAIL;
  }
  return 0;
}

/* Step 5: span-list codes and PARTNUM. */
int span_codes(_GsvRec* gsv, Run& r) {
  if (!(r.flags & MRG_SPANS)) return 0;
  if (!(r.flags & MRG_POSTINGS)) {
    if (FW_write_dddstamp(gsv, r.out, r.a->ddd_stamp) < 0) return MSG_FAIL;
    if (FW_write_didstamp(gsv, r.out, r.a->did_stamp, STR_cs(gsv)->name) < 0) return MSG_FAIL;
  }
  r.partFid = VDBN_id_quiet(gsv, r.out, "PARTNUM");
  if (r.partFid < 0 || r.in.size() < 2) {
    r.flags &= ~MRG_SPANS;
    return 0;
  }
  if (r.in.size() > (size_t)kMrgMaxSelected)
    MSG_message(gsv, MC_WARNING, MN_MRG_SPAN_CODES, kMrgMaxSelected, (long)r.in.size());
  for (size_t i = 0; i < r.in.size(); i++) {
    std::string root = IO_getroot(gsv, r.in[i].name.c_str());
    long num = 0;
    for (char c : root)
      if (c >= '0' && c <= '9') num = num * 10 + (c - '0');
    if (VDBF_write_integer(gsv, r.out, r.partFid, (long)i, num) < 0) return MSG_FAIL;
    if (i < (size_t)kMrgMaxSelected) r.in[i].code = (uint32_t)(i + 1) << 24;
  }
  return 0;
}

/* The names of the next run of an input's entries, each as a read of
** kWordSize - 3 bytes gives it (cut there, and at its first NUL). */
int read_names(_GsvRec* gsv, Run& r, Input& p) {
  long first = (long)p.nameAt.size(), n = std::min(kRun, p.count - first);
  if (VDBF_read_entries(gsv, p.db, p.nameFid, first, n, &r.scratch) < 0) return MSG_FAIL;
  for (long i = 0; i < n; i++) {
    const char* b = (const char*)r.scratch.bytes.data() + r.scratch.at[(size_t)i];
    size_t len = std::min<size_t>(r.scratch.size[(size_t)i], kWordSize - 3);
    len = strnlen(b, len);
    p.nameAt.push_back((uint32_t)p.names.size());
    p.names.insert(p.names.end(), b, b + len);
    p.names.push_back(0);
  }
  return 0;
}

/* The current word of an input's cursor. */
int load_word(_GsvRec* gsv, Run& r, Input& p) {
  if (p.loaded) return 0;
  if (r.runs) {
    if ((size_t)p.cur >= p.nameAt.size() && read_names(gsv, r, p) < 0) return MSG_FAIL;
    p.w = p.names.data() + p.nameAt[(size_t)p.cur];
  } else {
    std::memset(p.word, 0, sizeof p.word);
    if (VDBF_read_entry(gsv, p.db, p.nameFid, p.cur, p.word, kWordSize - 3) < 0) return MSG_FAIL;
    p.w = p.word;
  }
  p.loaded = true;
  return 0;
}

/* Run reads: the posting records (and the aux values the output keeps)
** of the run of entries from the input's cursor, up to kRun of them and
** as many as kRunBytes hold (at least one). */
int read_postings(_GsvRec* gsv, Run& r, Input& p, bool zones) {
  long n = std::min(kRun, p.count - p.cur);
  int fid = zones ? p.did.zoneFid : p.did.postFid;
  p.post.bytes.clear();
  p.post.at.assign((size_t)n, 0);
  p.post.size.assign((size_t)n, 0);
  if (fid >= 0 && VDBF_read_entries(gsv, p.db, fid, p.cur, n, &p.post, kRunBytes) < 0)
    return MSG_FAIL;
  n = (long)p.post.size.size();
  bool q = !zones && r.post.qw && p.did.qualFid >= 0 && p.did.qualWidth;
  bool l = !zones && r.post.lw && p.did.locFid >= 0 && p.did.locWidth;
  if (q && VDBF_read_entries(gsv, p.db, p.did.qualFid, p.cur, n, &p.qual) < 0) return MSG_FAIL;
  if (l && VDBF_read_entries(gsv, p.db, p.did.locFid, p.cur, n, &p.loc) < 0) return MSG_FAIL;
  if (!q) p.qual.size.clear();
  if (!l) p.loc.size.clear();
  p.runFirst = p.cur;
  p.runEnd = p.cur + n;
  return 0;
}

/* The size of an input's record at its cursor. */
long record_size(_GsvRec* gsv, Run& r, Input& p, bool zones) {
  if (r.runs) {
    if ((p.cur < p.runFirst || p.cur >= p.runEnd) && read_postings(gsv, r, p, zones) < 0)
      return MSG_FAIL;
    return (long)p.post.size[(size_t)(p.cur - p.runFirst)];
  }
  int fid = zones ? p.did.zoneFid : p.did.postFid;
  return fid >= 0 ? VDBF_entry_size(gsv, p.db, fid, p.cur) : 0;
}

/* One entry of a held run as a word buffer's bytes (borrowed: never
** cleared). */
void held(const VdbEntries& e, long i, uint8_t** data, uint32_t* len) {
  if ((size_t)i >= e.size.size()) return;
  *data = const_cast<uint8_t*>(e.bytes.data()) + e.at[(size_t)i];
  *len = e.size[(size_t)i];
}

/* Appends the record of an input at its cursor into the output record.
** Documents past the input's own count (a damaged record) are dropped:
** raised by its base they would stand on the next input's documents. */
int add_record(_GsvRec* gsv, Run& r, Input& p, bool zones) {
  MrgPost& mp = r.post;
  FwWrd w;
  FwWrd_reset(&w);
  w.entry = (int32_t)p.cur;
  w.span = zones;
  if (r.runs) {
    long i = p.cur - p.runFirst;
    held(p.post, i, &w.data, &w.len);
    held(p.qual, i, &w.aux1, &w.aux1len);
    held(p.loc, i, &w.aux2, &w.aux2len);
    mp.add(w, p.base, nullptr, p.base + (uint32_t)p.docs);
    return 0;
  }
  if (FwWrd_read(gsv, &p.did, &w, mp.qw != 0, mp.lw != 0, FW_PSW_SPARE) < 0) return MSG_FAIL;
  mp.add(w, p.base, nullptr, p.base + (uint32_t)p.docs);
  FwWrd_clear(gsv, &w);
  return 0;
}

/* Appends the selected inputs' records of the word into the output entry. */
int append_postings(_GsvRec* gsv, Run& r, const std::vector<int>& sel, bool zones, long entry,
                    const char* word) {
  MrgPost& mp = r.post;
  mp.reset();
  uint32_t stopLen = zones ? 0 : (r.did.drv->flags >> 8 & 0xFF);
  long total = 0;
  bool stop = false;
  for (int i : sel) {
    Input& p = r.in[(size_t)i];
    long sz = record_size(gsv, r, p, zones);
    if (sz < 0) return MSG_FAIL;
    if (sz <= (long)stopLen) {
      MSG_message(gsv, MC_WARNING, MN_FW_APPEND_STOP, word, 0L);
      stop = true;
      break;
    }
    total += sz;
  }
  long est = mp.psw ? total + (total >> 16) + 2 : total + 3L * (long)sel.size() + 4;
  if (!stop && est > (long)r.limit) {
    MSG_message(gsv, MC_WARNING, MN_FW_APPEND_LIMIT, word, est);
    stop = true;
  }
  if (stop) {
    mp.stop();
  } else {
    for (int i : sel) {
      if (add_record(gsv, r, r.in[(size_t)i], zones) < 0) return MSG_FAIL;
      if (mp.failed()) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
    }
    mp.finish();
    if (mp.failed()) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  }
  FwWrd v = mp.view();
  return FwWrd_write(gsv, &r.did, &v, entry, -1, nullptr);
}

/* The FWSPAN entry of a word: (code | input entry) of the coded inputs. */
int write_span(_GsvRec* gsv, Run& r, const std::vector<int>& sel, long entry) {
  uint8_t buf[4 * kMrgMaxSelected];
  long n = 0;
  for (int i : sel) {
    const Input& p = r.in[(size_t)i];
    if (!p.code) continue;
    FwPut32(buf + 4 * n++, p.code | (uint32_t)p.cur);
  }
  return VDBF_write_entry(gsv, r.out, r.spanFid, entry, buf, 4 * n) < 0 ? MSG_FAIL : 0;
}

/* Word `w` comes after word `last` in an index's order. */
bool follows(_GsvRec* gsv, const char* w, const char* last) {
  int c = STR_strcmp(gsv, w, last);
  return c ? c > 0 : std::strcmp(w, last) > 0;
}

/* Keeps a merged word for the search trees, while its memory is small. */
void keep_word(Run& r, const std::string& word) {
  if (r.keptBytes.size() + word.size() + 1 + 4 * (r.keptAt.size() + 1) > kKeptWordBytes) {
    r.keepWords = false;
    std::vector<char>().swap(r.keptBytes);
    std::vector<uint32_t>().swap(r.keptAt);
    return;
  }
  try {
    r.keptAt.push_back((uint32_t)r.keptBytes.size());
    r.keptBytes.insert(r.keptBytes.end(), word.c_str(), word.c_str() + word.size() + 1);
  } catch (const std::bad_alloc&) {  /* the trees read the words back */
    r.keepWords = false;
    std::vector<char>().swap(r.keptBytes);
    std::vector<uint32_t>().swap(r.keptAt);
  }
}

/* The k-way merge of words (or, with `zones`, of zone names). */
int merge_names(_GsvRec* gsv, Run& r, bool zones, int outFid) {
  bool postings = zones || (r.flags & MRG_POSTINGS);
  bool clusters = !zones && (r.flags & MRG_CLUSTERS);
  bool spans = !zones && (r.flags & MRG_SPANS);
  if (postings) r.post.init(gsv, r.did.drv == &FwDrvPsw, zones, r.did.qualWidth, r.did.locWidth);
  std::vector<int> sel;
  sel.reserve(r.in.size());
  long entry = VDBF_num_entries(gsv, r.out, outFid);
  if (entry < 0) entry = 0;
  for (;; entry++) {
    sel.clear();
    const char* best = nullptr;
    for (size_t i = 0; i < r.in.size(); i++) {
      Input& p = r.in[i];
      if (p.nameFid < 0 || p.cur >= p.count) continue;
      bool fresh = !p.loaded;
      if (load_word(gsv, r, p) < 0) return MSG_FAIL;
      // Words out of order (a damaged word table) would be merged into
      // the wrong entries, and an intact input's postings with them. An
      // index orders its words by the character set, words of equal
      // weight by their bytes.
      if (fresh && !zones && p.hasLast && !follows(gsv, p.w, p.last.c_str()))
        return MSG_message(gsv, MC_ERROR, MN_MRG_INPUT_ORDER, p.name.c_str(), p.cur, p.w);
      int c = best ? STR_strcmp(gsv, p.w, best) : -1;
      if (c < 0) {
        sel.clear();
        best = p.w;
      }
      if (c <= 0) sel.push_back((int)i);
    }
    if (sel.empty()) break;
    std::string word = best;
    if (r.a->verbose && entry % kProgressEvery == 0)
      MSG_message(gsv, MC_PLAIN6, MN_MRG_PROGRESS, entry + 1, word.c_str());
    if (postings && sel.size() > (size_t)kMrgMaxSelected)
      return MSG_message(gsv, MC_ERROR, MN_MRG_TOO_MANY, (long)sel.size(), kMrgMaxSelected,
                         word.c_str());
    if (postings && append_postings(gsv, r, sel, zones, entry, word.c_str()) < 0) return MSG_FAIL;
    if (spans && write_span(gsv, r, sel, entry) < 0) return MSG_FAIL;
    if (VDBF_write_entry(gsv, r.out, outFid, entry, word.c_str(), (long)word.size() + 1) < 0)
      return MSG_FAIL;
    if (!zones && r.keepWords) keep_word(r, word);
    for (int i : sel) {
      Input& p = r.in[(size_t)i];
      if (clusters) r.xlate[(size_t)(p.xbase + p.cur)] = (uint32_t)entry;
      if (!zones) p.last = p.w, p.hasLast = true;  // its own spelling: equal weights merge
      p.cur++;
      p.loaded = false;
    }
    if (cancelled(gsv, entry + 1, kYieldEvery)) return MSG_FAIL;
  }
  if (postings) r.post.free();
  return 0;
}

/* A cursor at the first entry of a new pass (names and runs of another
** field are dropped). */
void reset_cursor(Input& p) {
  p.cur = 0;
  p.loaded = false;
  p.hasLast = false;
  p.names.clear();
  p.nameAt.clear();
  p.runFirst = p.runEnd = 0;
}

int merge_words(_GsvRec* gsv, Run& r) {
  for (Input& p : r.in) {
    p.nameFid = VDBN_id(gsv, p.db, VDBF_name(gsv, r.out, r.wordFid));
    p.count = p.words;
    reset_cursor(p);
  }
  if (merge_names(gsv, r, false, r.wordFid) < 0) return MSG_FAIL;
  return step(StepSite::MRG_MERGE_WORDS) ? MSG_FAIL : 0;
}

/* Cursor of one input over its cluster order. */
struct ClusterCursor {
  long pos = 0, n = 0;
  uint32_t out = 0; /* output entry of the current position */
  uint32_t code = 0;
  char key[kWordSize];
  std::vector<long> vals; /* run reads: the values of [valFirst, ...) */
  long valFirst = 0;
};

/* The cluster value at the cursor's position. */
int cluster_value(_GsvRec* gsv, Run& r, int c, Input& p, ClusterCursor& k, long* v) {
  if (!r.runs) return VDBF_read_integer(gsv, p.db, p.cluster[c], k.pos, v) < 0 ? MSG_FAIL : 0;
  if (k.pos < k.valFirst || k.pos >= k.valFirst + (long)k.vals.size()) {
    k.vals.resize((size_t)std::min(kRun, k.n - k.pos));
    if (VDBF_read_integers(gsv, p.db, p.cluster[c], k.pos, (long)k.vals.size(), k.vals.data()) < 0)
      return MSG_FAIL;
    k.valFirst = k.pos;
  }
  *v = k.vals[(size_t)(k.pos - k.valFirst)];
  return 0;
}

int cluster_key(_GsvRec* gsv, Run& r, int c, Input& p, ClusterCursor& k, int width) {
  long v = 0;
  if (cluster_value(gsv, r, c, p, k, &v) < 0) return MSG_FAIL;
  long e = v & ~(long)FW_CLUSTER_MARK;
  if (e < 0 || e >= p.words) return MSG_message(gsv, MC_ERROR, MN_MRG_XLATE_IO);
  char buf[kWordSize] = {};
  const char* word = buf;
  if (!r.runs) {
    if (VDBF_read_entry(gsv, p.db, p.nameFid, e, buf, kWordSize - 3) < 0) return MSG_FAIL;
  } else if ((size_t)e < p.nameAt.size()) {
    word = p.names.data() + p.nameAt[(size_t)e]; /* kept by the word merge */
  } else {
    return MSG_message(gsv, MC_ERROR, MN_MRG_XLATE_IO);
  }
  k.out = r.xlate[(size_t)(p.xbase + e)];
  if (kClusters[c].flag == MRG_SOUNDEX) {
    k.code = (uint32_t)STR_cs(gsv)->soundex(gsv, word);
  } else if (kClusters[c].flag == MRG_CASEDEX) {
    STR_uppercpy(gsv, k.key, word, kWordSize - 3);
  } else {
    STR_stemcpy(gsv, k.key, word, kWordSize - 3);
    if (width > 0 && width < kWordSize - 3) k.key[width] = 0;
  }
  return 0;
}

/* Sign of (key, output entry) a against b. */
int cluster_cmp(_GsvRec* gsv, int c, const ClusterCursor& a, const ClusterCursor& b) {
  int d;
  if (kClusters[c].flag == MRG_SOUNDEX)
    d = a.code < b.code ? -1 : a.code > b.code;
  else
    d = STR_strcmp(gsv, a.key, b.key);
  if (d) return d;
  return a.out < b.out ? -1 : a.out > b.out;
}

/* Cluster c's order of the output's words into `col`, a value a word
** (its entry, the mark bit flipped where a cluster starts). */
int merge_cluster(_GsvRec* gsv, Run& r, int c, std::vector<uint32_t>& col) {
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, kClusters[c].msg);
  int width = VDBF_physical_width(gsv, r.out, r.wordFid);
  std::vector<ClusterCursor> cur(r.in.size());
  for (size_t i = 0; i < r.in.size(); i++) {
    cur[i].n = r.in[i].words;
    if (cur[i].n && cluster_key(gsv, r, c, r.in[i], cur[i], width) < 0) return MSG_FAIL;
  }
  bool sound = kClusters[c].flag == MRG_SOUNDEX;
  uint32_t mark = 0, prevCode = 0;
  std::string prevKey;
  for (long pos = 0;; pos++) {
    long best = -1;
    for (size_t i = 0; i < cur.size(); i++)
      if (cur[i].pos < cur[i].n && (best < 0 || cluster_cmp(gsv, c, cur[i], cur[(size_t)best]) < 0))
        best = (long)i;
    if (best < 0) break;
    ClusterCursor& b = cur[(size_t)best];
    bool same = pos > 0 && (sound ? b.code == prevCode : prevKey == b.key);
    if (pos > 0 && !same) mark ^= FW_CLUSTER_MARK;
    if (sound)
      prevCode = b.code;
    else
      prevKey = b.key;
    uint32_t written = b.out;
    try {
      col.push_back(written | mark);
    } catch (const std::bad_alloc&) {
      return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
    }
    for (size_t i = 0; i < cur.size(); i++) {
      if (cur[i].pos >= cur[i].n || cur[i].out != written) continue;
      if (++cur[i].pos < cur[i].n && cluster_key(gsv, r, c, r.in[i], cur[i], width) < 0)
        return MSG_FAIL;
    }
    if (r.a->verbose && (pos + 1) % kProgressEvery == 0)
      MSG_message(gsv, MC_PLAIN6, MN_MRG_CLUSTER_PROGRESS, pos + 1);
    if (cancelled(gsv, pos + 1, kClusterYield)) return MSG_FAIL;
  }
  return 0;
}

/* The cluster orders into the output, a record at a time: the three
** columns share the word table's records, and a pass a column would walk
** the table the names' merge wrote three times over through the cache. */
int write_clusters(_GsvRec* gsv, Run& r, const std::vector<uint32_t> (&cols)[3]) {
  size_t n = 0;
  for (const auto& col : cols) n = std::max(n, col.size());
  for (size_t pos = 0; pos < n; pos++) {
    for (int c = 0; c < 3; c++)
      if (pos < cols[c].size() &&
          VDBF_write_integer(gsv, r.out, r.cluster[c], (long)pos, (long)cols[c][pos]) < 0)
        return MSG_FAIL;
    if (cancelled(gsv, (long)pos + 1, kClusterYield)) return MSG_FAIL;
  }
  return 0;
}

/* NUMWORDS of the inputs, one after another. With postings each input
** gives one entry a document, so that later documents keep their place:
** a document without an entry (or an input without the field) counts 0
** words, and entries past an input's documents are left out. */
int concat_numwords(_GsvRec* gsv, Run& r) {
  int of = VDBN_id_quiet(gsv, r.out, "NUMWORDS");
  if (of < 0) return 0;
  long at = VDBF_num_entries(gsv, r.out, of);
  for (Input& p : r.in) {
    int f = VDBN_id_quiet(gsv, p.db, "NUMWORDS");
    long have = f >= 0 ? std::max(0L, VDBF_num_entries(gsv, p.db, f)) : 0;
    long n = (r.flags & MRG_POSTINGS) ? p.docs : have;
    for (long i = 0; i < n; i++, at++) {
      long v = 0;
      if (i < have && VDBF_read_integer(gsv, p.db, f, i, &v) < 0) return MSG_FAIL;
      if (VDBF_write_integer(gsv, r.out, of, at, v) < 0) return MSG_FAIL;
    }
  }
  return 0;
}

int merge_zones(_GsvRec* gsv, Run& r) {
  int of = VDBN_id_quiet(gsv, r.out, "FWZONE");
  if (of < 0 || !r.hasDid || r.did.zoneFid < 0) return 0;
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_MRG_ZONES);
  bool any = false;
  for (Input& p : r.in) {
    p.nameFid = VDBN_id_quiet(gsv, p.db, "FWZONE");
    if (p.nameFid < 0 || !p.hasDid || p.did.zoneFid < 0) p.nameFid = -1;
    p.count = p.nameFid >= 0 ? VDBF_num_entries(gsv, p.db, p.nameFid) : 0;
    reset_cursor(p);
    any = any || p.count > 0;
  }
  return any ? merge_names(gsv, r, true, of) : 0;
}

int run(_GsvRec* gsv, Run& r) {
  if (open_output(gsv, r) < 0) return MSG_FAIL;
  if (r.a->truncate && VDB_truncate(gsv, r.out) < 0) return MSG_FAIL;
  if (open_inputs(gsv, r) < 0 || write_header(gsv, r) < 0 || span_codes(gsv, r) < 0)
    return MSG_FAIL;
  // With run reads (an output rewritten afterwards) the search trees are
  // made from the merged words and cluster orders held here rather than
  // read back: the same trees, but the cache then writes the output's
  // blocks in another order, which only the rewrite settles.
  r.keepWords = r.runs && (r.flags & MRG_ACCEL) && r.wordFid == VDBN_id_quiet(gsv, r.out, "FWWORD");
  if (merge_words(gsv, r) < 0) return MSG_FAIL;
  if (r.flags & MRG_CLUSTERS) {
    long words = VDBF_num_entries(gsv, r.out, r.wordFid), most = cluster_word_limit();
    if (words > most)
      return MSG_message(gsv, MC_ERROR, MN_MRG_TOO_MANY_WORDS, VDB_name(gsv, r.out), words, most);
  }
  FwKeptWords kept;
  {
    std::vector<uint32_t> cols[3];
    for (int c = 0; c < 3; c++)
      if ((r.flags & kClusters[c].flag) && merge_cluster(gsv, r, c, cols[c]) < 0) return MSG_FAIL;
    if (write_clusters(gsv, r, cols) < 0) return MSG_FAIL;
    for (int c = 0; c < 3; c++) {
      if (kClusters[c].flag == MRG_CASEDEX) kept.casedex = std::move(cols[c]);
      if (kClusters[c].flag == MRG_STEMDEX) kept.stemdex = std::move(cols[c]);
    }
  }
  if (step(StepSite::MRG_MERGE_CLUSTERS)) return MSG_FAIL;
  if (r.flags & MRG_ACCEL) {
    if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_MRG_ACCEL);
    if (r.keepWords) {
      kept.bytes = r.keptBytes.data();
      kept.at = r.keptAt.data();
      kept.n = (long)r.keptAt.size();
    }
    if (FwAccl_create(gsv, r.out, (int)(r.flags & MRG_CLUSTERS), r.keepWords ? &kept : nullptr) < 0)
      return MSG_FAIL;
  }
  std::vector<char>().swap(r.keptBytes);
  std::vector<uint32_t>().swap(r.keptAt);
  if ((r.flags & MRG_NUMWORDS) && concat_numwords(gsv, r) < 0) return MSG_FAIL;
  if ((r.flags & MRG_ZONES) && merge_zones(gsv, r) < 0) return MSG_FAIL;
  if (VDB_commit(gsv, r.out, 0) < 0) return MSG_FAIL;
  return step(StepSite::MRG_MERGE_DONE) ? MSG_FAIL : 0;
}

void finish(_GsvRec* gsv, Run& r, bool ok) {
  r.post.free();
  for (Input& p : r.in) {
    if (!p.db) continue;
    if (ok && r.a->delete_inputs)
      VDB_delete(gsv, p.db, 0);
    else
      VDB_close(gsv, p.db, 0);
    p.db = nullptr;
  }
  if (r.ownOut && r.out) {
    if (ok)
      VDB_close(gsv, r.out, VCT_SYNC_COMMIT);
    else
      VDB_delete(gsv, r.out, 0);
  }
  r.out = nullptr;
}

}  // namespace

void MRG_set_test_word_limit(long words) {
  g_test_word_limit.store(words, std::memory_order_relaxed);
}

int MRG_startup(_GsvRec*, MrgArgs*) { return 0; }
int MRG_shutdown(_GsvRec*, MrgArgs*) { return 0; }

int MRG_driver(_GsvRec* gsv, MrgArgs* a) {
  if (!a) return MSG_FAIL;
  Run r;
  r.a = a;
  r.flags = (a->flags ? a->flags : (uint32_t)MRG_DEFAULT) & ~a->clear_flags;
  r.limit = a->limit ? a->limit : kMrgDefaultLimit;
  r.runs = a->run_reads != 0;
  int rc = run(gsv, r);
  finish(gsv, r, rc >= 0);
  return rc < 0 ? MSG_FAIL : 0;
}
