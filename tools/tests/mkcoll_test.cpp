// mkcoll end to end: the real program on small trees made in a scratch
// folder. Checks the counts it reports (documents indexed, failed and
// skipped, with their names), its exit status, names that need escapes in
// the bulk file, and a run that was cut short and is continued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class Mkcoll : public ::testing::Test {
 protected:
  zeltest::ScratchDir dir{"mkcoll"};
  std::string tree = dir.path() + "/tree";
  std::string coll = dir.path() + "/coll";

  void SetUp() override { fs::create_directories(tree); }

  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(tree + "/" + name).parent_path());
    std::ofstream(tree + "/" + name, std::ios::binary) << text;
  }
  // Starts mkcoll with `args`; its pid.
  pid_t Start(const std::vector<std::string>& args) {
    std::string out = dir.path() + "/out", err = dir.path() + "/err";
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(120);
      std::vector<char*> argv{const_cast<char*>(MKCOLL_PATH)};
      for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      execv(MKCOLL_PATH, argv.data());
      _exit(122);
    }
    return pid;
  }
  Outcome Wait(pid_t pid) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    Outcome r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    r.out = dir.Read("out");
    r.err = dir.Read("err");
    return r;
  }
  Outcome Run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {coll, MKCOLL_STYLE, tree});
    return Wait(Start(args));
  }
  // A file whose path is longer than a document's file name may be (1024
  // bytes): the engine refuses it by name.
  std::string LongName(int i) {
    std::string dirs;
    for (int d = 0; d < 4; d++) dirs += std::string(250, char('a' + d)) + "/";
    return dirs + std::to_string(i) + ".txt";
  }
};

// A path of 300 bytes and more, which the engine once cut at 259, is
// indexed like any other.
TEST_F(Mkcoll, LongPathsAreIndexed) {
  Write("good.txt", "apple\n");
  Write(std::string(250, 'p') + "/" + std::string(40, 'q') + ".txt", "apple\n");
  Outcome r = Run();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t2\n") << r.out << r.err;
}

// A document that cannot be indexed is counted, named, and the exit status
// is 3; beyond 20 the rest are counted.
TEST_F(Mkcoll, DocumentsThatFailAreCountedAndNamed) {
  Write("good.txt", "apple\n");
  Write(LongName(0), "apple\n");
  Outcome r = Run();
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t1\nfailed\t1\n") << r.out;
  EXPECT_NE(r.err.find("mkcoll: 1 of 2 documents could not be indexed:\n  " + tree + "/" +
                       LongName(0) + "\n"),
            std::string::npos)
      << r.err;
  // The engine's own message names the path whole, not cut.
  EXPECT_NE(r.err.find("\"" + tree + "/" + LongName(0) + "\""), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(coll)) << "the collection is kept";
  EXPECT_FALSE(fs::exists(coll + ".bulk"));

  fs::remove_all(coll);
  for (int i = 1; i <= 21; i++) Write(LongName(i), "apple\n");
  r = Run();
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("docs\t1\nfailed\t22\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("mkcoll: 22 of 23 documents could not be indexed:\n"), std::string::npos);
  EXPECT_EQ(Count(r.err, "\n  " + tree + "/"), 20) << r.err;
  EXPECT_NE(r.err.find("\n  ... and 2 more\n"), std::string::npos) << r.err;
}

// A file reached through trees that overlap, or through a path spelled
// with "." or extra slashes, is one document: listed once, indexed once.
TEST_F(Mkcoll, AFileListedTwiceIsIndexedOnce) {
  Write("a.txt", "apple one\n");
  Write("sub/b.txt", "apple two\n");
  Outcome r = Wait(Start({"-q", coll, MKCOLL_STYLE, tree, tree + "/", tree + "/./sub",
                          tree + "//a.txt", tree}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t2\n") << r.out << r.err;
}

// A collection named with a slash at its end is the folder of that name,
// its bulk file beside it: made, and then left alone as made.
TEST_F(Mkcoll, ACollectionNamedWithATrailingSlash) {
  Write("a.txt", "apple one\n");
  Outcome r = Wait(Start({"-q", coll + "/", MKCOLL_STYLE, tree}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t1\n") << r.out << r.err;
  EXPECT_FALSE(fs::exists(coll + ".bulk"));
  r = Wait(Start({"-q", coll + "//", MKCOLL_STYLE, tree}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mkcoll: " + coll + " already exists; to make it afresh, remove it first (rm -r " +
                       coll + ")\n");
}

// A folder whose path is longer than the system takes whole cannot be
// read; it is there, so it is not called missing.
TEST_F(Mkcoll, AFolderPastTheLongestPathIsUnreadableNotMissing) {
  Write("a.txt", "apple\n");
  const std::string part(200, 'x');
  std::string deep = tree;
  std::vector<int> fds{open(tree.c_str(), O_RDONLY | O_DIRECTORY)};
  while (deep.size() <= PATH_MAX && fds.back() >= 0) {
    mkdirat(fds.back(), part.c_str(), 0755);
    fds.push_back(openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
    deep += "/" + part;
  }
  ASSERT_GE(fds.back(), 0);
  int f = openat(fds.back(), "f.txt", O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(write(f, "apple\n", 6), 6);
  close(f);

  Outcome r = Run({"-v"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t1\n") << r.out << r.err;
  EXPECT_EQ(Count(r.err, "(missing)"), 0) << r.err;
  EXPECT_NE(r.err.find("mkcoll: skipped (unreadable): " + deep + "\n"), std::string::npos)
      << r.err;

  // Removed from the bottom up, as no path reaches it whole.
  unlinkat(fds.back(), "f.txt", 0);
  for (size_t k = fds.size() - 1; k > 0; k--) {
    close(fds[k]);
    unlinkat(fds[k - 1], part.c_str(), AT_REMOVEDIR);
  }
  close(fds[0]);
}

// Files that are no documents are counted by reason, and named with -v;
// names with quotes, backslashes, control characters and non-ASCII bytes
// are indexed.
TEST_F(Mkcoll, SkippedFilesAreCountedAndOddNamesIndexed) {
  const std::vector<std::string> odd = {"dq\"uote.txt", "back\\slash.txt", "ta\tb.txt",
                                        "new\nline.txt", "caf\xc3\xa9.txt", "lat\xe9.txt",
                                        "sq'uote \\\" mix.txt"};
  for (const std::string& name : odd) Write(name, "apple\n");
  Write("empty.txt", "");
  Write("bin.dat", std::string("ab\0cd", 5));
  fs::create_symlink(tree + "/empty.txt", tree + "/link.txt");
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
  fs::resize_file((Write("big.txt", "apple\n"), tree + "/big.txt"), (4u << 20) + 1);

  Outcome r = Run();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("docs\t" + std::to_string(odd.size()) + "\nseconds\t"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.err,
            "mkcoll: skipped 5 files: 1 empty, 1 larger than 4 MiB, 1 binary, 1 symbolic link, "
            "1 special file (-v names them)\n");

  fs::remove_all(coll);
  r = Run({"-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& [why, name] : std::vector<std::pair<std::string, std::string>>{
           {"empty", "empty.txt"},
           {"larger than 4 MiB", "big.txt"},
           {"binary", "bin.dat"},
           {"symbolic link", "link.txt"},
           {"special file", "fifo"}})
    EXPECT_NE(r.err.find("mkcoll: skipped (" + why + "): " + tree + "/" + name + "\n"),
              std::string::npos)
        << why << "\n" << r.err;
  EXPECT_NE(r.err.find("mkcoll: skipped 5 files: 1 empty, 1 larger than 4 MiB, 1 binary, 1 "
                       "symbolic link, 1 special file\n"),
            std::string::npos)
      << r.err;
}

// Whether process `pid` is blocked writing to its standard error stream.
bool BlockedOnStderr(pid_t pid) {
  std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr, fd;
  if (sc >> nr >> fd) return nr == std::to_string(SYS_write) && fd == "0x2";
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string w;
  return std::getline(wchan, w) && w.find("pipe") != std::string::npos;
}

// Files that change between the listing and the indexing: one removed, one
// replaced by a FIFO, one by a loop of symbolic links. Each is reported by
// the engine, counted as failed and named; the exit status is 3, and the
// FIFO holds nothing up. mkcoll writes nothing to its error stream until the
// indexing is about to start (the progress line, written by mkcoll itself
// before any service process starts): a full pipe holds it there while the
// tree changes. One service process, and three over runs of the listing.
TEST_F(Mkcoll, FilesChangedBeforeTheyAreIndexedAreCountedAndNamed) {
  const std::vector<std::string> bad = {tree + "/fifo.txt", tree + "/gone.txt",
                                        tree + "/loop.txt"};
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all(tree);
    fs::remove_all(coll);
    Write("good.txt", "apple good\n");
    for (const std::string& b : bad) std::ofstream(b) << "apple " << b << "\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    char fill[4096];
    std::memset(fill, '.', sizeof fill);
    size_t filled = 0;
    for (ssize_t n; (n = write(fds[1], fill, sizeof fill)) > 0;) filled += size_t(n);
    for (; write(fds[1], fill, 1) == 1;) filled++;
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    std::string out = dir.path() + "/out";
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(out.c_str(), "w", stdout) || dup2(fds[1], 2) < 0) _exit(120);
      close(fds[0]);
      close(fds[1]);
      execl(MKCOLL_PATH, MKCOLL_PATH, "-j", jobs, coll.c_str(), MKCOLL_STYLE, tree.c_str(),
            (char*)nullptr);
      _exit(122);
    }
    close(fds[1]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!BlockedOnStderr(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool held = BlockedOnStderr(pid);
    EXPECT_TRUE(held) << "mkcoll did not stop at its first message";
    EXPECT_TRUE(fs::exists(coll + ".bulk"));
    fs::remove(bad[0]);
    EXPECT_EQ(mkfifo(bad[0].c_str(), 0600), 0);
    fs::remove(bad[1]);
    fs::remove(bad[2]);
    fs::create_symlink(bad[2], bad[2]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
    close(fds[0]);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_GE(err.size(), filled);
    err.erase(0, filled);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 3) << err;
    std::string printed = dir.Read("out");
    EXPECT_EQ(printed.substr(0, printed.find("seconds")), "docs\t1\nfailed\t3\n") << printed << err;
    EXPECT_NE(err.find("mkcoll: 3 of 4 documents could not be indexed:\n  " + bad[0] + "\n  " +
                       bad[1] + "\n  " + bad[2] + "\n"),
              std::string::npos)
        << err;
    // Each is named by the engine's own message too.
    for (const std::string& b : bad) EXPECT_EQ(Count(err, b), 2) << b << "\n" << err;
    EXPECT_FALSE(fs::exists(coll + ".bulk"));
  }
}

// A collection made (or filled) by hand through the interface, as a run
// cut short leaves it: the bulk file written, the collection created, and
// the work submitted: none (`records` 0), the whole file (-1), or only a
// run of its first `records` records (a run over several processes cut
// between its submits).
void LeaveACutRun(const std::string& coll, const std::string& bulk, int records) {
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.home = ZEL_BUILD_INSTALL_DIR;
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = coll.c_str();
  o.style_dir = MKCOLL_STYLE;
  o.create = ZEL_YES;
  o.reserved = ZEL_NO;
  ZelCollectionRec* c = nullptr;
  ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
  if (records != 0) {
    const char* items[] = {bulk.c_str()};
    _ZelCollectionSubmitArg w{};
    ZelRecInit(&w);
    w.type = ZEL_SUBMIT_BULK_INSERT;
    w.count = 1;
    w.items = items;
    w.queue_only = ZEL_YES;
    if (records > 0) w.extra2 = uint32_t(records);  // from the first record
    EXPECT_EQ(ZelCollectionSubmit(c, &w), 0);
  }
  EXPECT_EQ(ZelSessionFree(s), 0);
}

TEST_F(Mkcoll, ARunCutShortIsContinuedOnTheNextRun) {
  for (int submitted : {0, -1, 1}) {
    SCOPED_TRACE(submitted < 0 ? "work submitted"
                 : submitted   ? "first record submitted"
                               : "nothing submitted");
    fs::remove_all(coll);
    std::string bulk = coll + ".bulk", listed;
    for (const char* name : {"a.txt", "b \"x\".txt", "c.txt"}) {
      Write(name, std::string("apple ") + name + "\n");
      std::string key = tree + "/" + name;
      size_t q = key.find('"');
      if (q != std::string::npos) key = key.substr(0, q) + "\\\"x\\\".txt";
      listed += "ZelVgwKey: \"" + key + "\"\nTITLE: \"t\"\n<<EOD>>\n";
    }
    std::ofstream(bulk) << listed;
    LeaveACutRun(coll, bulk, submitted);
    Write("d.txt", "apple, not listed by the run that was cut\n");
    Outcome r = Run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("mkcoll: " + coll +
                         " was left by a run that did not finish; continuing it with the "
                         "documents listed in " + bulk + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("docs\t3\nseconds"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(bulk));
    // Finished: the next run leaves it alone and says how to start afresh.
    r = Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mkcoll: " + coll + " already exists; to make it afresh, remove it first (rm -r " +
                         coll + ")\n");
    fs::remove(tree + "/d.txt");
  }
}

// A run killed while the collection was being made leaves the bulk file
// and a collection folder without its style, or without the folders of
// its layout: the next run finishes making it and indexes every document.
TEST_F(Mkcoll, ARunKilledWhileMakingTheCollectionIsFinishedByTheNext) {
  Write("a.txt", "apple one\n");
  Write("b.txt", "apple two\n");
  std::string bulk;
  for (const char* f : {"a.txt", "b.txt"})
    bulk += "ZelVgwKey: \"" + tree + "/" + f + "\"\nTITLE: \"" + f + "\"\n<<EOD>>\n";
  for (const std::string& left : {std::string("style"), std::string("pdd")}) {
    SCOPED_TRACE(left);
    fs::remove_all(coll);
    std::ofstream(coll + ".bulk", std::ios::binary) << bulk;
    if (left == "style") {
      fs::create_directories(coll + "/style.new.999999.0");  // a dead creator's copies
    } else {
      ASSERT_EQ(Run().status, 0);  // a collection, then all of it but its style gone
      for (const auto& e : fs::directory_iterator(coll))
        if (e.path().filename() != "style") fs::remove_all(e.path());
      std::ofstream(coll + ".bulk", std::ios::binary) << bulk;
    }
    Outcome r = Run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t2\n") << r.out << r.err;
    EXPECT_FALSE(fs::exists(coll + ".bulk"));
  }
}

// A run that continues a folder it did not make never removes it when the
// collection cannot be finished: here a folder of someone's files that
// holds a "style" folder of its own, beside a bulk file of that name.
TEST_F(Mkcoll, AContinuedRunThatFailsLeavesTheFolder) {
  Write("a.txt", "apple one\n");
  fs::create_directories(coll + "/style");
  std::ofstream(coll + "/keep.txt") << "kept\n";
  std::ofstream(coll + "/style/notes") << "kept\n";
  std::ofstream(coll + ".bulk", std::ios::binary)
      << "ZelVgwKey: \"" + tree + "/a.txt\"\nTITLE: \"a\"\n<<EOD>>\n";
  Outcome r = Run();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(dir.Read("coll/keep.txt"), "kept\n") << r.err;
  EXPECT_EQ(dir.Read("coll/style/notes"), "kept\n") << r.err;
  EXPECT_TRUE(fs::exists(coll + ".bulk")) << "kept for the run that finishes it";
  EXPECT_NE(r.err.find("mkcoll: " + coll + " could not be finished"), std::string::npos) << r.err;
}

// Each query's count and its results' scores, sorted (documents of equal
// score may come in another order), over the collection at `path`.
std::vector<std::string> Answers(const std::string& path, const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.home = ZEL_BUILD_INSTALL_DIR;
  ZelSessionRec* s = nullptr;
  if (ZelSessionNew(&s, &a) != 0) return {"no session"};
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.join = ZEL_YES;
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(s, &c, &o) != 0) out.push_back("not opened");
  for (const std::string& q : queries) {
    _ZelSearchNewArg sa{};
    ZelRecInit(&sa);
    sa.query_text = q.c_str();
    sa.max_docs = ZEL_MAX_ALL;
    ZelSearchRec* r = nullptr;
    if (ZelSearchNew(s, &r, &sa) != 0) {
      out.push_back(q + ": failed");
      continue;
    }
    std::vector<int> scores;
    uint32_t id = 0;
    uint8_t score = 0;
    while (ZelSearchNthToDocId(r, int32_t(scores.size()), &id, &score) == 0) scores.push_back(score);
    std::sort(scores.begin(), scores.end());
    std::string line = q + ": " + std::to_string(scores.size());
    for (int v : scores) line += " " + std::to_string(v);
    out.push_back(line);
    ZelSearchFree(r);
  }
  ZelSessionFree(s);
  return out;
}

// Four service processes make the collection one process makes: every
// document once, every query finding as many with the same scores.
TEST_F(Mkcoll, FourProcessesIndexWhatOneIndexes) {
  const char* const kWords[] = {"apple", "pear", "plum", "quince", "cherry", "fig"};
  const int kDocs = 40;
  for (int i = 0; i < kDocs; i++) {
    // Words of each kind 0-4 times among 0-39 lines of filler: the
    // scores spread with the density.
    std::string text = "orchard note " + std::to_string(i) + "\n";
    for (int w = 0; w < 6; w++)
      for (int r = 0; r < (i * (w + 2) + w) % 5; r++) text += std::string(kWords[w]) + " tree\n";
    for (int f = 0; f < (i * 7) % 40; f++) text += "filler words of a longer text\n";
    Write((i % 2 ? "a/" : "b/") + std::to_string(i) + (i % 3 ? ".txt" : ".html"),
          i % 3 ? text : "<html><title>page " + std::to_string(i) + "</title><p>" + text + "</p>");
  }
  std::vector<std::string> queries = {"apple", "pear <And> plum", "quince <Or> fig",
                                      "cherry tree", "orchard", "TITLE <Contains> page"};
  std::vector<std::string> answers[2];
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(coll);
    Outcome r = Run({"-j", std::to_string(jobs)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t" + std::to_string(kDocs) + "\n")
        << r.out << r.err;
    answers[jobs > 1] = Answers(coll, queries);
    // A partition for each process's work (the default mode merges none).
    int parts = 0;
    for (const auto& e : fs::directory_iterator(coll + "/parts")) parts += e.path().extension() == ".ddd";
    EXPECT_EQ(parts, jobs);
  }
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_NE(answers[0][0].find("apple: 32 "), std::string::npos) << answers[0][0];
}

// -j takes a plain number of processes up to 256 (0: one for each core);
// any other value is named with the usage, exit 1, and nothing is made.
TEST_F(Mkcoll, BadNumbersOfProcessesAreRefused) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-j", "-1"}, {"-j", "-0"}, {"-j", "+4"}, {"-j", " 4"},
                                             {"-j", "four"}, {"-j", "4x"}, {"-j", "257"},
                                             {"-j", "99999999999999999999"}, {"-j", ""}, {"-j4x"}}) {
    std::string value = args.size() > 1 ? args[1] : args[0].substr(2);
    Outcome r = Run(args);
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.err, "mkcoll: bad number for -j: \"" + value +
                         "\"\nusage: mkcoll [-q] [-v] [-j N] COLLECTION STYLE TREE...\n")
        << value;
    EXPECT_FALSE(fs::exists(coll)) << value;
  }
}

// Killed at any moment, a run is finished by the next one with every
// document indexed once (one service process; the next test kills runs
// while they hold work).
TEST_F(Mkcoll, AKilledRunIsFinishedByTheNext) {
  const int kDocs = 300;
  for (int i = 0; i < kDocs; i++)
    Write("d" + std::to_string(i) + ".txt", "apple document " + std::to_string(i) + "\n");
  for (int delay_ms : {150, 400, 800, 1500}) {
    SCOPED_TRACE(delay_ms);
    fs::remove_all(coll);
    fs::remove(coll + ".bulk");
    pid_t pid = Start({"-q", "-j", "1", coll, MKCOLL_STYLE, tree});
    usleep(useconds_t(delay_ms) * 1000);
    kill(pid, SIGKILL);
    Outcome first = Wait(pid);
    // It ended before the kill, or was killed after its work was done and
    // its bulk file removed (only the counts were left to print).
    if (first.status == 0 || (fs::exists(coll) && !fs::exists(coll + ".bulk"))) continue;
    Outcome r = Run({"-j", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("docs\t" + std::to_string(kDocs) + "\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(fs::exists(coll + ".bulk"));
  }
}

// The lines of the transaction file that begin a unit of bulk work.
std::vector<std::string> BulkUnits(const std::string& coll) {
  std::ifstream in(coll + "/trans/data.trn");
  std::vector<std::string> units;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("START ", 0) == 0 && line.find(" BULKADD ") != std::string::npos)
      units.push_back(line);
  return units;
}

// Kills mkcoll (`pid`; its service processes end with it) while it holds a
// unit of bulk work: as soon as the transaction file shows a unit that
// was not there when it started (`before`). Whether it was killed so.
bool KillWhileAUnitIsHeld(pid_t pid, const std::string& coll,
                          const std::vector<std::string>& before) {
  auto fresh = [&] {
    for (const std::string& u : BulkUnits(coll))
      if (std::find(before.begin(), before.end(), u) == before.end()) return true;
    return false;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool held = false;
  while (!(held = fresh()) && std::chrono::steady_clock::now() < until &&
         waitpid(pid, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Its service processes end a moment later: until then their units'
  // locks are held.
  auto locked = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(coll + "/trans", ec)) {
      if (e.path().extension() != ".lck") continue;
      int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
      if (fd >= 0) close(fd);
      if (held) return true;
    }
    return false;
  };
  while (locked() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return held && fresh();
}

// Puts the estimated end of every unit of the transaction file in the
// past, as the machine's clock would after the policy's work length.
void ExpireUnits(const std::string& coll) {
  std::string path = coll + "/trans/data.trn", text;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t q = line.rfind('"'), p = q == std::string::npos ? q : line.rfind('"', q - 1);
    if (line.rfind("START ", 0) == 0 && p != std::string::npos)
      line = line.substr(0, p + 1) + "1" + line.substr(q);
    text += line + "\n";
  }
  in.close();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A run killed while it holds a unit, a rerun killed the same way, and a
// third run once the units' estimated ends have passed: every document is
// in the collection once, and no unit of the cut runs is left to index its
// documents again later.
TEST_F(Mkcoll, RunsKilledWhileTheyHoldWorkIndexEachDocumentOnce) {
  const int kDocs = 300;
  for (int i = 0; i < kDocs; i++)
    Write("d" + std::to_string(i) + ".txt", "apple document " + std::to_string(i) + "\n");
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all(coll);
    fs::remove(coll + ".bulk");
    for (int cut = 0; cut < 2; cut++) {
      std::vector<std::string> before = BulkUnits(coll);
      ASSERT_TRUE(
          KillWhileAUnitIsHeld(Start({"-q", "-j", jobs, coll, MKCOLL_STYLE, tree}), coll, before))
          << "run " << cut + 1 << " was not killed while it held a unit";
      ASSERT_TRUE(fs::exists(coll + ".bulk"));
    }
    ExpireUnits(coll);
    Outcome r = Run({"-j", jobs});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("seconds")), "docs\t" + std::to_string(kDocs) + "\n")
        << r.out << r.err;
    // Each query's count (its scores cut off).
    std::vector<std::string> found = Answers(coll, {"apple", "document <And> 17"});
    for (std::string& f : found) f = f.substr(0, f.find(' ', f.find(": ") + 2));
    EXPECT_EQ(found, (std::vector<std::string>{"apple: " + std::to_string(kDocs),
                                               "document <And> 17: 1"}));
    EXPECT_TRUE(BulkUnits(coll).empty());
    EXPECT_FALSE(fs::exists(coll + ".bulk"));
  }
}

}  // namespace
