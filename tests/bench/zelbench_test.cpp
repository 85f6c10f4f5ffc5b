// The benchmark program's own correctness: zelbench indexes a small tree of
// HTML and plain-text files and runs "word" and "and" queries over it; the
// count of every query must equal the number of files that contain the
// words, found by a plain scan of the same files (the text outside tags
// for HTML, every word in any case). The vocabulary has no word that is
// another's inflection, so stemming cannot widen a match.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

const std::vector<std::string> kVocab = {"kavo", "mirt", "polk", "dunz", "zebu", "quor", "tilb",
                                         "vang", "wix",  "yolt", "brap", "cund", "fip",  "gromp"};

struct Lcg {
  uint32_t s;
  uint32_t Next(uint32_t n) {
    s = s * 1103515245u + 12345u;
    return (s >> 16) % n;
  }
};

// The words of a text, lower case, as a set.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char ch : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      w += char(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!w.empty()) {
      out.insert(w);
      w.clear();
    }
  }
  return out;
}

// The text of an HTML page outside its tags.
std::string StripTags(const std::string& html) {
  std::string t;
  bool in_tag = false;
  for (char ch : html) {
    if (ch == '<') in_tag = true;
    if (!in_tag) t += ch;
    if (ch == '>') {
      in_tag = false;
      t += ' ';
    }
  }
  return t;
}

// Random lines of vocabulary words and fillers, some capitalised.
std::string Body(Lcg* r, int lines) {
  std::string s;
  for (int l = 0; l < lines; l++) {
    int n = 3 + int(r->Next(8));
    for (int i = 0; i < n; i++) {
      std::string w = r->Next(3) ? "filler" : kVocab[r->Next(uint32_t(kVocab.size()))];
      if (r->Next(5) == 0) w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
      s += (i ? " " : "") + w;
    }
    s += r->Next(4) ? ".\n" : "\n\n";
  }
  return s;
}

struct Fixture {
  zeltest::ScratchDir dir{"zelbench"};
  std::vector<std::set<std::string>> docs;  // words of each file

  // Half the files HTML (vocabulary words also inside tags, where they
  // must not count), half plain text, in nested folders.
  void Make() {
    Lcg r{7};
    std::filesystem::create_directories(dir.P("tree/a/b"));
    for (int i = 0; i < 24; i++) {
      std::string body = Body(&r, 2 + int(r.Next(30)));
      std::string name = (i % 3 ? "tree/a/" : "tree/a/b/") + std::to_string(i);
      if (i % 2) {
        std::string tagged = kVocab[r.Next(uint32_t(kVocab.size()))];
        std::string page = "<html><head><title>Page " + std::to_string(i) +
                           "</title></head><body class=\"" + tagged + "\"><p>" + body +
                           "</p></body></html>\n";
        dir.Write(name + ".html", page);
        docs.push_back(Words(StripTags(page)));
      } else {
        dir.Write(name + ".txt", body);
        docs.push_back(Words(body));
      }
    }
  }

  long Scan(const std::vector<std::string>& words) const {
    long n = 0;
    for (const auto& d : docs) {
      bool all = true;
      for (const auto& w : words) all = all && d.count(w);
      n += all;
    }
    return n;
  }
};

int Zelbench(const std::string& args) {
  return std::system((std::string(ZEL_ZELBENCH) + " " + args).c_str());
}

TEST(Zelbench, WordAndAndCountsEqualAPlainScan) {
  Fixture f;
  ASSERT_FALSE(f.dir.path().empty());
  f.Make();
  std::string queries;
  std::vector<std::vector<std::string>> asked;
  for (size_t i = 0; i < kVocab.size(); i++) {
    queries += "word\t" + kVocab[i] + "\n";
    asked.push_back({kVocab[i]});
  }
  for (size_t i = 0; i + 2 < kVocab.size(); i += 2) {
    queries += "and\t" + kVocab[i] + " " + kVocab[i + 1] + "\n";
    asked.push_back({kVocab[i], kVocab[i + 1]});
  }
  queries += "and\tkavo mirt polk\n";
  asked.push_back({"kavo", "mirt", "polk"});
  f.dir.Write("q.txt", queries);
  ASSERT_EQ(Zelbench("index " + f.dir.P("db") + " " + f.dir.P("tree") + " > " + f.dir.P("ix.out") +
                     " 2> " + f.dir.P("ix.err")),
            0)
      << f.dir.Read("ix.err");
  EXPECT_NE(f.dir.Read("ix.out").find("docs\t24\n"), std::string::npos) << f.dir.Read("ix.out");
  EXPECT_FALSE(std::filesystem::exists(f.dir.P("db") + ".zelbench-bulk"))
      << "the work machinery deletes the bulk file once its work is installed";
  ASSERT_EQ(Zelbench("query " + f.dir.P("db") + " " + f.dir.P("q.txt") + " 1 top10 " +
                     f.dir.P("q.tsv") + " > " + f.dir.P("q.out") + " 2> " + f.dir.P("q.err")),
            0)
      << f.dir.Read("q.err");
  std::istringstream tsv(f.dir.Read("q.tsv"));
  std::string line;
  std::getline(tsv, line);
  EXPECT_EQ(line, "idx\tkind\twords\tcount\tcount_reported\tms_median\tms_runs");
  size_t row = 0;
  long total = 0;
  while (std::getline(tsv, line)) {
    ASSERT_LT(row, asked.size());
    std::vector<std::string> cols;
    std::istringstream cs(line);
    for (std::string c; std::getline(cs, c, '\t');) cols.push_back(c);
    ASSERT_EQ(cols.size(), 7u) << line;
    EXPECT_EQ(std::stol(cols[3]), f.Scan(asked[row])) << line;
    total += std::stol(cols[3]);
    row++;
  }
  EXPECT_EQ(row, asked.size());
  EXPECT_GT(total, 0) << "the fixture finds nothing: the check would prove nothing";
  EXPECT_NE(f.dir.Read("q.out").find("p50_ms\t"), std::string::npos);
}

// Each query's answer in a results dump as its count line and its
// results' score and title, sorted: documents of equal score may come in
// another order, and their ids differ with the partitions that hold them.
std::vector<std::string> Answers(const std::string& dump) {
  std::vector<std::string> out, hits;
  std::istringstream in(dump);
  auto flush = [&] {
    std::sort(hits.begin(), hits.end());
    out.insert(out.end(), hits.begin(), hits.end());
    hits.clear();
  };
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::istringstream cs(line);
    for (std::string c; std::getline(cs, c, '\t');) cols.push_back(c);
    if (cols.size() == 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
        cols[1].find_first_not_of("0123456789") == std::string::npos) {
      hits.push_back(cols[2] + "\t" + cols[3]);  // position, id, score, title
    } else {
      flush();
      out.push_back(line);  // the query, or its count
    }
  }
  flush();
  return out;
}

// Four service processes fill the collection as one does: every document
// once, and every query finds the same documents with the same scores.
TEST(Zelbench, FourProcessesIndexWhatOneIndexes) {
  Fixture f;
  ASSERT_FALSE(f.dir.path().empty());
  f.Make();
  std::string queries;
  for (const std::string& w : kVocab) queries += "word\t" + w + "\n";
  queries += "and\tkavo mirt\nor\tpolk dunz\nphrase\tfiller kavo\nnear\tzebu quor\n";
  queries += "prefix\tf\nword\tfiller\n";
  f.dir.Write("q.txt", queries);
  std::vector<std::string> answers[2];
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    std::string db = f.dir.P("db" + std::to_string(jobs));
    ASSERT_EQ(Zelbench("index -j " + std::to_string(jobs) + " " + db + " " + f.dir.P("tree") +
                       " > " + f.dir.P("ix.out") + " 2> " + f.dir.P("ix.err")),
              0)
        << f.dir.Read("ix.err");
    EXPECT_NE(f.dir.Read("ix.out").find("docs\t24\n"), std::string::npos) << f.dir.Read("ix.out");
    EXPECT_FALSE(std::filesystem::exists(db + ".zelbench-bulk"));
    ASSERT_EQ(Zelbench("results " + db + " " + f.dir.P("q.txt") + " " + f.dir.P("r.txt") + " 2> " +
                       f.dir.P("r.err")),
              0)
        << f.dir.Read("r.err");
    answers[jobs > 1] = Answers(f.dir.Read("r.txt"));
  }
  EXPECT_EQ(answers[1], answers[0]);
  // The four built a partition each, which the policy then merged into
  // one; the ones merged wait on disk, marked, for housekeeping.
  auto count = [&](const std::string& db, const char* ext) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.dir.P(db + "/parts")))
      n += e.path().extension() == ext;
    return n;
  };
  for (const char* db : {"db1", "db4"}) EXPECT_EQ(count(db, ".ddd") - count(db, ".mrg"), 1u) << db;
  EXPECT_GE(count("db4", ".mrg"), 3u);
}

// `zelbench scale` over one corpus, then over another in the same work
// folder: the second indexes its own files only, not the links the first
// left (one of them where the second has a folder of the same name).
TEST(Zelbench, ScaleIndexesOnlyThisRunsCorpus) {
  zeltest::ScratchDir dir{"zelbench"};
  ASSERT_FALSE(dir.path().empty());
  for (const char* d : {"one/x", "two/d.txt"}) std::filesystem::create_directories(dir.P(d));
  for (const char* f : {"one/x/a.txt", "one/b.txt", "one/d.txt", "one/e.txt"}) dir.Write(f, "kavo\n");
  for (const char* f : {"two/b.txt", "two/d.txt/f.txt"}) dir.Write(f, "mirt\n");
  // The docs column of the one row of a scale run with one copy.
  auto docs = [&](const std::string& corpus) {
    std::string cmd = "BENCH_WORK=" + dir.P("work") + " " + ZEL_ZELBENCH + " scale " +
                      dir.P(corpus) + " 1 > " + dir.P("scale.out") + " 2> " + dir.P("scale.err");
    if (std::system(cmd.c_str()) != 0) return "failed: " + dir.Read("scale.err");
    std::istringstream out(dir.Read("scale.out"));
    std::string header, copies, n;
    std::getline(out, header);
    out >> copies >> n;
    return copies == "1" ? n : "no row: " + dir.Read("scale.out");
  };
  EXPECT_EQ(docs("one"), "4");
  EXPECT_EQ(docs("two"), "2");
  EXPECT_EQ(docs("one"), "4");
}

// The index/input column of `zelbench scale` counts the collection as it
// stands: the partitions its merge replaced, still on disk and marked for
// housekeeping, are left out.
TEST(Zelbench, ScaleLeavesOutThePartitionsAMergeReplaced) {
  Fixture f;
  ASSERT_FALSE(f.dir.path().empty());
  f.Make();
  ASSERT_EQ(std::system(("BENCH_WORK=" + f.dir.P("work") + " " + ZEL_ZELBENCH + " scale " +
                         f.dir.P("tree") + " 1 > " + f.dir.P("scale.out") + " 2> " +
                         f.dir.P("scale.err"))
                            .c_str()),
            0)
      << f.dir.Read("scale.err");
  std::istringstream out(f.dir.Read("scale.out"));
  std::string header, copies, docs, mb, secs, rate, rss;
  double ratio = 0;
  std::getline(out, header);
  out >> copies >> docs >> mb >> secs >> rate >> rss >> ratio;
  ASSERT_EQ(copies, "1") << f.dir.Read("scale.out");
  namespace fs = std::filesystem;
  double input = 0, kept = 0, replaced = 0;
  for (const auto& e : fs::recursive_directory_iterator(f.dir.P("tree")))
    if (e.is_regular_file()) input += double(e.file_size());
  for (const auto& e : fs::recursive_directory_iterator(f.dir.P("work/zelbench-scale/db1"))) {
    if (!e.is_regular_file()) continue;
    fs::path marker = e.path().parent_path() / e.path().stem();
    marker += ".mrg";
    (e.path().parent_path().filename() == "parts" && fs::exists(marker) ? replaced : kept) +=
        double(e.file_size());
  }
  // With more than one processor the documents went to several processes
  // whose partitions were merged.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1) {
    EXPECT_GT(replaced, 0.0);
  }
  EXPECT_NEAR(ratio, kept / input, 0.01) << f.dir.Read("scale.out");
}

TEST(Zelbench, RefusesToOverwriteWhatIsNoCollection) {
  zeltest::ScratchDir dir{"zelbench"};
  std::filesystem::create_directories(dir.P("db"));
  std::filesystem::create_directories(dir.P("tree"));
  dir.Write("db/keep.txt", "mine\n");
  dir.Write("tree/a.txt", "kavo\n");
  EXPECT_NE(Zelbench("index " + dir.P("db") + " " + dir.P("tree") + " > /dev/null 2>&1"), 0);
  EXPECT_EQ(dir.Read("db/keep.txt"), "mine\n");
  EXPECT_NE(Zelbench("query " + dir.P("db") + " > /dev/null 2>&1"), 0) << "usage";
}

}  // namespace
