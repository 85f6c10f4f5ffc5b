// End-to-end tests of namescan: the real program run over copies of the
// fixture trees in tests/fixtures/doctools, in carda and manual mode.

#include <gtest/gtest.h>

#include <string>

#include "doctools/tests/tooltest.h"

using namespace tooltest;

namespace {

const std::string kNamescan = DOCTOOLS_NAMESCAN;

// The settings of these tests' runs (tooltest.h has the ones the other
// tests of the tools share).
Env ScanCardaEnv() { return {{"BASE_PATH", "/docs"}, {"LANG", "C"}}; }

Env ScanManEnv() {
  return {{"BASE_PATH", "/docs"},          {"LANG", "C"},
          {"FALLBACK_LANG", "C"},          {"MAN_DATA_DIR", "data"},
          {"MAN_TITLES_DIR", "titles"},    {"MAN_SECT_PREFIXES", "html man cat"},
          {"MAN_IGNORE_FILES", "*.bak"},   {"NROFF", "nroff -man -Tascii"}};
}

TEST(NamescanCarda, WritesTitlesOnlyWhenTheyChange) {
  ScratchDir dir;
  CopyFixture("carda", dir.path());
  Result r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string titles = dir / "doc.titles";
  EXPECT_EQ(ReadFile(titles),
            "alpha.html:\n"
            "  Title = The Alpha Guide\n"
            "beta.html:\n"
            "  Title = Beta\n");

  AgeFile(titles);
  struct timespec before = MTime(titles);
  r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 1) << r.err;
  struct timespec after = MTime(titles);
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);

  // A changed title rewrites the file; no temporary file is left behind.
  WriteFile(dir / "beta.html", "<html><title>Beta,\n second edition</title></html>\n");
  r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(titles),
            "alpha.html:\n"
            "  Title = The Alpha Guide\n"
            "beta.html:\n"
            "  Title = Beta, second edition\n");
  int entries = 0;
  for (auto &e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "";
  EXPECT_EQ(entries, 4);  // alpha.html beta.html notes.txt doc.titles
}

TEST(NamescanCarda, NodeFilesDecideDeleteAndVersions) {
  ScratchDir dir;
  CopyFixture("carda-nodes", dir.path());
  Result r = RunTool(kNamescan, {"guide"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // old.html has "Status = Delete"; later.node's higher versions win; a node
  // without a title takes its page's; unlisted.html is not in a node file.
  EXPECT_EQ(ReadFile(dir / "guide.titles"),
            "intro.html:\n"
            "  Title = Introduction, second edition\n"
            "  Version = 2\n"
            "usage.html:\n"
            "  Version = 1.10alpha\n"
            "  Title = Using the tools\n");

  // A node whose source file is empty is dropped with a message.
  WriteFile(dir / "usage.html", "");
  r = RunTool(kNamescan, {"guide"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "namescan: C: guide: No such file: usage.html\n");
  EXPECT_EQ(ReadFile(dir / "guide.titles"),
            "intro.html:\n"
            "  Title = Introduction, second edition\n"
            "  Version = 2\n");

  // A damaged node file ends the run and leaves the titles alone.
  std::string kept = ReadFile(dir / "guide.titles");
  WriteFile(dir / "later.node", "  Title = before any name\n");
  r = RunTool(kNamescan, {"guide"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "namescan: C: guide: Invalid keyword=value before node name in file later.node at "
            "line 1.\n");
  EXPECT_EQ(ReadFile(dir / "guide.titles"), kept);
}

TEST(NamescanCarda, NothingFoundAndPagesThatAreNoMarkup) {
  ScratchDir dir;
  Result r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "namescan: C: doc: No documentation found.\n");
  EXPECT_FALSE(fs::exists(dir / "doc.titles"));

  WriteFile(dir / "text.html", "Just text, no markup.\n");
  WriteFile(dir / "notitle.html", "<html><body>x</body></html>\n");
  r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "namescan: C: doc: Skipping binary file: text.html\n");
  EXPECT_EQ(ReadFile(dir / "doc.titles"), "notitle.html:\n  Title = notitle.html\n");
}

TEST(NamescanCarda, PagesThatCannotBeReadAreDroppedAndTheOthersListed) {
  ScratchDir dir;
  WriteFile(dir / "good.html", "<title>Good</title>\n");
  fs::create_directory(dir / "dir.html");                // opens, but cannot be read
  fs::create_symlink(dir / "nowhere", dir / "gone.html");  // cannot be opened
  Result r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "namescan: C: doc: Error reading file dir.html at line 1.\n"
            "namescan: C: doc: Cannot open file: gone.html\n"
            "namescan: C: doc: No such file: dir.html\n"
            "namescan: C: doc: No such file: gone.html\n");
  EXPECT_EQ(ReadFile(dir / "doc.titles"), "good.html:\n  Title = Good\n");
}

// A named pipe among the pages or node files is never waited on: it is
// reported like any file that cannot be read.
TEST(NamescanCarda, NamedPipesAreReportedNotWaitedOn) {
  ScratchDir dir;
  WriteFile(dir / "good.html", "<title>Good</title>\n");
  ASSERT_EQ(mkfifo((dir / "pipe.html").c_str(), 0644), 0);
  Result r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "namescan: C: doc: Error reading file pipe.html at line 1.\n"
            "namescan: C: doc: No such file: pipe.html\n");
  EXPECT_EQ(ReadFile(dir / "doc.titles"), "good.html:\n  Title = Good\n");

  ASSERT_EQ(mkfifo((dir / "pipe.node").c_str(), 0644), 0);
  r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "namescan: C: doc: Error reading file pipe.node at line 1.\n");
  EXPECT_EQ(ReadFile(dir / "doc.titles"), "good.html:\n  Title = Good\n");
}

TEST(Namescan, FileNamesATitlesFileCannotHoldAreSkipped) {
  // An editor's autosave file and names beginning with a blank would be
  // read back as a comment or a pair line and spoil the titles file.
  ScratchDir carda;
  WriteFile(carda / "a.html", "<title>A</title>\n");
  WriteFile(carda / "#a.html", "<title>A</title>\n");
  WriteFile(carda / " b.html", "<title>B</title>\n");
  Result r = RunTool(kNamescan, {"doc"}, carda.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "namescan: C: doc: Skipping file whose name a titles file cannot hold:  b.html\n"
            "namescan: C: doc: Skipping file whose name a titles file cannot hold: #a.html\n");
  EXPECT_EQ(ReadFile(carda / "doc.titles"), "a.html:\n  Title = A\n");
  EXPECT_EQ(RunTool(kNamescan, {"doc"}, carda.path(), ScanCardaEnv()).status, 1);

  ScratchDir man;
  CopyFixture("man", man.path());
  ASSERT_EQ(RunTool(kNamescan, {"-m", "1"}, man.path(), ScanManEnv()).status, 0);
  std::string titles = ReadFile(man / "data/titles/1");
  // A name ending in a blank would lose it as a "SourcePath" value, and the
  // titles would never read back unchanged.
  for (const char *name : {"#delta.1#", "zeta.1 ", "zeta.1\t"}) {
    fs::copy_file(man / "cat1/delta.1", man / (std::string("cat1/") + name));
    r = RunTool(kNamescan, {"-m", "1"}, man.path(), ScanManEnv());
    EXPECT_EQ(r.status, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find(std::string("Skipping file whose name a titles file cannot hold: ") +
                         name + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(man / "data/titles/1"), titles);
    fs::remove(man / (std::string("cat1/") + name));
  }
}

TEST(NamescanCarda, FailedWriteKeepsTheOldTitles) {
  ScratchDir dir;
  CopyFixture("carda", dir.path());
  ASSERT_EQ(RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv()).status, 0);
  std::string old = ReadFile(dir / "doc.titles");
  // Many pages make a titles file larger than the tool may write.
  for (int i = 0; i < 60; i++)
    WriteFile(dir / ("p" + std::to_string(i) + ".html"),
              "<title>" + std::string(100, 'a' + i % 26) + "</title>");
  Result r = RunTool(kNamescan, {"doc"}, dir.path(), ScanCardaEnv(), 2048);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("namescan: C: doc: Error writing file doc.titles at line"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(dir / "doc.titles"), old);
  for (auto &e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST(NamescanMan, ScansHtmlTroffAndFormattedPages) {
  ScratchDir dir;
  CopyFixture("man", dir.path());
  Result r = RunTool(kNamescan, {"-m", "1"}, dir.path(), ScanManEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  // zeta.1 (no troff source), empty.1 and old.1.bak are passed over quietly.
  EXPECT_EQ(r.err,
            "namescan: C: 1: Warning: manpage claims to be in section 8: html1/wrong.1.html\n"
            "namescan: C: 1: Skipping binary file: cat1/binary.1\n");
  EXPECT_EQ(ReadFile(dir / "data/titles/1"),
            "alpha.1:\n"
            "  Name = alpha(1) - first letter tool\n"
            "  Title = alpha(1)\n"
            "  SourcePath = html1/alpha.1.html\n"
            "beta.1:\n"
            "  Title = beta(1)\n"
            "  Name = beta - overridden by the node file\n"
            "  SourcePath = man1/beta.1\n"
            "delta.1:\n"
            "  Title = delta(1)\n"
            "  Name = delta - the fourth letter\n"
            "  SourcePath = cat1/delta.1\n"
            "epsilon.1:\n"
            "  Title = epsilon(1)\n"
            "  Name = epsilon, epsilonctl - the fifth letter and its control program\n"
            "  SourcePath = man1/epsilon.1\n"
            "gamma.1:\n"
            "  Title = gamma(1)\n"
            "  Name = gamma - the third letter, with a name line long enough to wrap onto a "
            "second line and a hyphen-ated word\n"
            "  SubName = gammactl, gammad - helpers of gamma\n"
            "  SourcePath = cat1/gamma.1\n"
            "wrong.1:\n"
            "  Name = wrong(8) - a page filed under the wrong section\n"
            "  Title = wrong(8)\n"
            "  SourcePath = html1/wrong.1.html\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "data/titles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  r = RunTool(kNamescan, {"-m", "1"}, dir.path(), ScanManEnv());
  EXPECT_EQ(r.status, 1);
}

TEST(NamescanMan, NewerFallbackTitlesForceARewrite) {
  ScratchDir root;
  std::string dir = root / "site/de";
  fs::create_directories(dir);
  CopyFixture("man", dir);
  Env env = ScanManEnv();
  env["LANG"] = "de";
  ASSERT_EQ(RunTool(kNamescan, {"-m", "1"}, dir, env).status, 0);
  std::string titles = dir + "/data/titles/1";
  AgeFile(titles);
  EXPECT_EQ(RunTool(kNamescan, {"-m", "1"}, dir, env).status, 1);
  // The fallback language's titles changed after ours: ours are rewritten.
  WriteFile(root / "C/data/titles/1", "ls.1:\n  Title = ls(1)\n");
  Result r = RunTool(kNamescan, {"-m", "1"}, dir, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(MTime(titles).tv_sec, MTime(root / "C/data/titles/1").tv_sec - 5);
  AgeFile(root / "C/data/titles/1");
  EXPECT_EQ(RunTool(kNamescan, {"-m", "1"}, dir, env).status, 1);
}

TEST(NamescanMan, FailingFormatterSkipsThePageAndGoesOn) {
  ScratchDir dir;
  CopyFixture("man", dir.path());
  Env env = ScanManEnv();
  env["NROFF"] = "false -man";
  Result r = RunTool(kNamescan, {"-m", "1"}, dir.path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("namescan: C: 1: Cannot format troff source file: man1/epsilon.1\n"),
            std::string::npos)
      << r.err;
  std::string titles = ReadFile(dir / "data/titles/1");
  EXPECT_EQ(titles.find("epsilon.1:"), std::string::npos);
  EXPECT_NE(titles.find("gamma.1:"), std::string::npos);

  // A formatter that cannot be started is reported once; without NROFF
  // troff sources are skipped without a word.
  WriteFile(dir / "man1/omega.1", ".TH OMEGA 1\n.SH NAME\nomega \\- last\n.SH SEE ALSO\n");
  env["NROFF"] = "/nonexistent/formatter";
  r = RunTool(kNamescan, {"-m", "1"}, dir.path(), env);
  EXPECT_EQ(r.status, 1) << r.err;
  size_t first = r.err.find("Cannot format troff source file: man1/epsilon.1");
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("omega"), std::string::npos) << r.err;
  env.erase("NROFF");
  r = RunTool(kNamescan, {"-m", "1"}, dir.path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("troff"), std::string::npos) << r.err;
}

// Started with its standard output and error closed (as from a daemon),
// namescan still formats every troff page: the formatter's pipes never
// take the places of the closed streams.
TEST(NamescanMan, ClosedStandardStreamsLoseNoPage) {
  ScratchDir dir;
  CopyFixture("man", dir.path());
  std::string cmd = "cd " + dir.path() + " && env -i";
  for (auto &kv : ScanManEnv()) cmd += " " + kv.first + "='" + kv.second + "'";
  cmd += " PATH=/usr/local/bin:/usr/bin:/bin " + kNamescan + " -m 1 <&- >&- 2>&-";
  int ws = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  std::string titles = ReadFile(dir / "data/titles/1");
  EXPECT_NE(titles.find("epsilon.1:\n  Title = epsilon(1)\n"), std::string::npos) << titles;
}

TEST(Namescan, UsageAndEnvironment) {
  ScratchDir dir;
  ExpectRuns(kNamescan, dir.path(), {
      {{}, ScanCardaEnv(), 1, "usage: namescan carda-id\n   or: namescan -m man-section\n"},
      {{"a", "b"}, ScanCardaEnv(), 1, "usage: namescan carda-id\n   or: namescan -m man-section\n"},
      {{"doc"}, {{"LANG", "C"}}, 1, "namescan: C: doc: Configuration parameters not in environment.\n"},
      {{"-m", "1"}, {}, 1, "namescan: 1: Configuration parameters not in environment.\n"},
      {{"-m", "1"}, ScanCardaEnv(), 255, "namescan: C: 1: Configuration parameters not in environment.\n"},
  });
  Result r = RunTool(kNamescan, {"-x", "doc"}, dir.path(), ScanCardaEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("usage: namescan carda-id\n   or: namescan -m man-section\n"),
            std::string::npos);
}

}  // namespace
