// Assist objects: the sources of an assist (knowledge bases, then the
// word list of the first collection that has one and its case, stem and
// sound-alike clusters), browsing a word list or a knowledge base, and
// finding names.
//
// Browsing a word list by position shows at most max words (0: 128) from
// the word asked for (or the position in per mille), moved back by the
// words to show before it and clamped so that max words fit; words go
// into one block of max(1024, min(16 * max, 8192)) bytes and a word that
// does not fit ends the list.  "FWWORD" is sorted, so the place of a word
// is a binary search.
#include <algorithm>
#include <cstring>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/query/assist.h"
#include "engine/query/kb.h"
#include "engine/query/wordlist.h"
#include "engine/storage/vdb.h"

namespace {

constexpr int kDefaultMax = 128;
constexpr long kBlockMin = 1024, kBlockMax = 8192, kBlockPerWord = 16;
constexpr int kWordRoom = 260;
constexpr int kPerMille = 1000;

std::string wordAt(_GsvRec* gsv, ZelIdxQWord* wl, long i) {
  char buf[kWordRoom];
  std::memset(buf, 0, sizeof buf);
  if (VDBF_read_entry(gsv, wl->db, wl->fwword, i, buf, kWordRoom - 1) < 0) return "";
  return buf;
}

// The first entry not below word, in the order the word index keeps:
// the character set's sort table, then byte by byte (capitals sit beside
// their small letters there, "Apple" before "abc", so a case-blind
// compare would search a list it does not order).  *exact: that entry is
// the word itself.
long lowerBound(_GsvRec* gsv, ZelIdxQWord* wl, const std::string& word, bool* exact) {
  long lo = 0, hi = wl->count;
  while (lo < hi) {
    long mid = lo + (hi - lo) / 2;
    std::string w = wordAt(gsv, wl, mid);
    int c = STR_strcmp(gsv, w.c_str(), word.c_str());
    if (c == 0) c = std::strcmp(w.c_str(), word.c_str());
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *exact = lo < wl->count && wordAt(gsv, wl, lo) == word;
  return lo;
}

bool addWord(std::vector<std::string>* out, long* used, long block, const std::string& w) {
  if (*used + (long)w.size() + 1 > block) return false;
  *used += (long)w.size() + 1;
  out->push_back(w);
  return true;
}

int browseWords(_GsvRec* gsv, ZelAssist* a, const AssistBrowse& req, AssistBrowseOut* out) {
  ZelIdxQWord* wl = a->wordList;
  // A list that no longer reads fails; one that is gone is an empty list.
  if (wl && ZelIdxQWordRefresh(gsv, wl) < 0) return MSG_FAIL;
  if (!wl || !wl->db) return 0;
  long n = wl->count;
  long m = req.max > 0 ? req.max : kDefaultMax;
  if (m > n) m = n;
  out->total = n;
  long block = std::max(kBlockMin, std::min(kBlockPerWord * m, kBlockMax)), used = 0;
  bool wild =
      req.mode == ASSIST_MODE_WILDCARD ||
      (req.mode == 0 && !req.start.empty() && STR_wildcard_test(gsv, req.start.c_str(), -1) > 0);
  if (wild) {
    out->mode = ASSIST_MODE_WILDCARD;
    out->span = kPerMille;
    for (long i = 0; i < n && (long)out->words.size() < m; i++) {
      std::string w = wordAt(gsv, wl, i);
      if (STR_wildcard_match(gsv, req.start.c_str(), w.c_str(), -1, 1) == 1 &&
          !addWord(&out->words, &used, block, w))
        break;
    }
    return 0;
  }
  bool exact = false;
  long at = req.start.empty() ? (long)req.position * n / kPerMille
                              : lowerBound(gsv, wl, req.start, &exact);
  long start = std::max(0L, at - std::max(0, req.before));
  if (start + m > n) start = n - m;
  if (start < 0) start = 0;
  out->mode = ASSIST_MODE_POSITION;
  for (long i = start; i < start + m; i++)
    if (!addWord(&out->words, &used, block, wordAt(gsv, wl, i))) break;
  out->position = (int)(start * kPerMille / n);
  out->span = (int)((long)out->words.size() * kPerMille / n);
  out->exact = exact && at - start < (long)out->words.size() ? (int)(at - start) : -1;
  return 0;
}

bool isKb(ZelAssist* a, intptr_t source) {
  return std::find(a->kbs.begin(), a->kbs.end(), reinterpret_cast<KbObject*>(source)) !=
         a->kbs.end();
}

}  // namespace

int IZelAssistSetInfo(_GsvRec* gsv, ZelAssist* a, const std::vector<ZelIdxQWord*>& lists,
                      const std::vector<KbObject*>& kbs) {
  a->lists = lists;
  a->kbs = kbs;
  a->wordList = nullptr;
  for (ZelIdxQWord* wl : lists)
    if (wl && ZelIdxQWordRefresh(gsv, wl) == 0 && wl->db) {
      a->wordList = wl;
      break;
    }
  a->sources.clear();
  for (KbObject* kb : kbs) a->sources.push_back(reinterpret_cast<intptr_t>(kb));
  if (ZelIdxQWord* wl = a->wordList) {
    a->sources.push_back(ASSIST_SRC_WORDS);
    if (wl->casedex >= 0) a->sources.push_back(ASSIST_SRC_CASE);
    if (wl->stemdex >= 0) a->sources.push_back(ASSIST_SRC_STEM);
    if (wl->soundex >= 0) a->sources.push_back(ASSIST_SRC_SOUND);
  }
  return 0;
}

int IZelAssistBrowse(_GsvRec* gsv, ZelAssist* a, const AssistBrowse& req, AssistBrowseOut* out) {
  *out = AssistBrowseOut{};
  if (!req.source) return -13;
  if (req.source == ASSIST_SRC_WORDS) return browseWords(gsv, a, req, out);
  if (!isKb(a, req.source)) return ASSIST_ERR_ARGS;
  int max = req.max > 0 ? req.max : kDefaultMax;
  return IZelKBBrowse(gsv, reinterpret_cast<KbObject*>(req.source), req.start.c_str(), req.before,
                      max, &out->words, &out->exact);
}

int IZelAssistFind(_GsvRec* gsv, ZelAssist* a, const char* query, int max,
                   std::vector<std::string>* names, std::vector<intptr_t>* sources) {
  names->clear();
  sources->clear();
  if (!query || !*query) return -13;
  int mode = 1;
  if (query[0] && query[1] == ':') {
    switch (query[0]) {
      case 'N':
      case 'n':
        mode = 1;
        break;
      case 'C':
      case 'c':
        mode = 2;
        break;
      case 'P':
      case 'p':
        mode = 3;
        break;
      default:
        return ASSIST_ERR_ARGS;
    }
    query += 2;
  }
  bool looked = false, inList = false;
  for (intptr_t src : a->sources) {
    if ((int)names->size() >= max) break;
    if (src < 0) {
      if (mode != 1 || !a->wordList) continue;
      if (!looked) {
        looked = true;
        bool exact = false;
        if (ZelIdxQWordRefresh(gsv, a->wordList) < 0) {
          names->clear();
          sources->clear();
          return MSG_FAIL;
        }
        if (a->wordList->db) {
          lowerBound(gsv, a->wordList, query, &exact);
          inList = exact;
        }
      }
      if (inList) names->push_back(query), sources->push_back(src);
      continue;
    }
    auto* kb = reinterpret_cast<KbObject*>(src);
    if (mode == 1) {
      if (ZelKBKeyExists(gsv, kb, query) == 0) names->push_back(query), sources->push_back(src);
      continue;
    }
    std::vector<std::string> found;
    if (IZelKBFind(gsv, kb, query, mode, max - (int)names->size(), &found) < 0) continue;
    for (const std::string& f : found) names->push_back(f), sources->push_back(src);
  }
  return 0;
}
