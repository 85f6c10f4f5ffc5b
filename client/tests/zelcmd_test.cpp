// zelcmd end to end: the real program run on a script of commands (its
// standard input) in a scratch folder, against a collection made through
// the public interface. Checks the banner, the prompt, help, the command
// tables, errors for bad options, commands and arguments, collections and
// settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/cmdline.h"
#include "engine/api/zel.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

const std::string kStyle = std::string(ZEL_TEST_FIXTURES) + "/collections/style";

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A scratch folder holding the help file and one empty collection "coll".
class Zelcmd : public ::testing::Test {
 protected:
  zeltest::ScratchDir dir{"zelcmd"};
  std::string coll = dir.path() + "/coll";

  void SetUp() override {
    fs::copy_file(ZELCMD_HELP, dir.path() + "/zelcmd.hlp");
    MakeCollection(coll);
  }

  static void MakeCollection(const std::string& path) {
    _ZelSessionNewArg a{};
    a.h = {uint16_t(sizeof a), ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.home = ZEL_BUILD_INSTALL_DIR;
    ZelSessionRec* s = nullptr;
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    _ZelCollectionOpenArg o{};
    o.h = {uint16_t(sizeof o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
    o.path = path.c_str();
    o.style_dir = kStyle.c_str();
    o.create = ZEL_YES;
    o.reserved = ZEL_NO;
    ZelCollectionRec* c = nullptr;
    EXPECT_GE(ZelCollectionOpen(s, &c, &o), 0);
    EXPECT_EQ(ZelSessionFree(s), 0);
  }

  // Runs zelcmd with `args` on `script` in the scratch folder.
  Outcome Zel(const std::vector<std::string>& args, const std::string& script,
              const char* term = "dumb") {
    std::string in = dir.path() + "/script", out = dir.path() + "/out", err = dir.path() + "/err";
    std::ofstream(in, std::ios::binary) << script;
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      int fi = open(in.c_str(), O_RDONLY),
          fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
          fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fi < 0 || fo < 0 || fe < 0) _exit(121);
      dup2(fi, 0), dup2(fo, 1), dup2(fe, 2);
      std::vector<char*> argv{const_cast<char*>(ZELCMD_PATH)};
      for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      if (term) setenv("TERM", term, 1);
      execv(ZELCMD_PATH, argv.data());
      _exit(122);
    }
    Outcome r;
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
};

// Lines of `text` in order, each found after the one before.
void InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    size_t f = text.find(p, at);
    ASSERT_NE(f, std::string::npos) << "missing, or out of order: " << p << "\n--- output:\n"
                                    << text;
    at = f + p.size();
  }
}

TEST_F(Zelcmd, StartsAttachesPromptsAndEndsAtEndOfInput) {
  Outcome r = Zel({coll}, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(
      r.out,
      "zq v1.5\nAttaching to collection: " + coll +
          "\nSuccessfully attached to 1 collection.\nType 'help' for a list of commands.\nZQ> ");
  EXPECT_EQ(r.err, "");
}

TEST_F(Zelcmd, QuitEndsWithTheCommandsStatusAndNothingAfterItRuns) {
  Outcome r = Zel({}, "q\nexpert\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("mode enabled"), std::string::npos) << r.out;
}

TEST_F(Zelcmd, HelpListsNineOrSeventeenCommandsInTableOrder) {
  const std::vector<std::string> novice = {"search", "results", "view", "attach", "detach",
                                           "quit",   "about",   "help", "expert"};
  const std::vector<std::string> expert = {"source", "sort",      "disable", "debug",
                                           "fields", "highlight", "hlmode",  "markup"};
  for (bool exp : {false, true}) {
    Outcome r =
        Zel(exp ? std::vector<std::string>{"-expert"} : std::vector<std::string>{}, "help\n");
    std::string list = r.out.substr(r.out.find("Available commands:\n") + 20);
    list = list.substr(0, list.find("ZQ> "));
    std::istringstream lines(list);
    std::vector<std::string> names;
    for (std::string l; std::getline(lines, l);) names.push_back(l.substr(0, l.find(' ')));
    std::vector<std::string> want = novice;
    if (exp) want.insert(want.end(), expert.begin(), expert.end());
    EXPECT_EQ(names, want) << r.out;
  }
  Outcome r = Zel({}, "?\n");
  EXPECT_NE(r.out.find("search       s  Search documents.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("about           Display ZEL 'About' info.\n"), std::string::npos) << r.out;
}

TEST_F(Zelcmd, HelpSectionsByNameShortcutAndDashQuestion) {
  const std::string section = "search [-s source] [-o sort] [-# max] [query words ...]";
  for (const char* line : {"help s\n", "s -?\n", "help search\n", "? search\n"}) {
    Outcome r = Zel({}, line);
    EXPECT_NE(r.out.find(section), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("%results%"), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("results [n]"), std::string::npos) << "section ran on\n" << r.out;
  }
  Outcome r = Zel({}, "help nosuch\nhelp fields\n");
  EXPECT_NE(r.out.find("No help available for 'nosuch'.\n"), std::string::npos) << r.out;
  // "fields" is an expert command: in novice mode its name is looked up as typed.
  EXPECT_NE(r.out.find("fields [name width ...]"), std::string::npos) << r.out;
}

TEST_F(Zelcmd, HelpFileInTheCurrentFolderFirstThenBesideTheProgram) {
  std::ofstream(dir.path() + "/zelcmd.hlp") << "%quit%\nlocal quit text\n%end%\n";
  Outcome r = Zel({}, "help q\n");
  EXPECT_NE(r.out.find("local quit text\n"), std::string::npos) << r.out;
  fs::remove(dir.path() + "/zelcmd.hlp");
  r = Zel({}, "help q\n");
  EXPECT_NE(r.out.find("Leave zelcmd."), std::string::npos) << r.out;  // the installed copy
}

TEST_F(Zelcmd, BadOptionsPrintUsageAndExitOne) {
  for (auto args : std::vector<std::vector<std::string>>{{"-debug", "-debug"},
                                                         {"-maxfiles"},
                                                         {"-help"},
                                                         {"-zelhome"},
                                                         {"-expert", "-expert", coll}}) {
    Outcome r = Zel(args, "");
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("Usage: zelcmd [-options] [collection ...]\nOptions:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -maxfiles     Number  Max. # of files ZEL may use."), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "zq v1.5\n");
  }
}

TEST_F(Zelcmd, UnknownCommandsAndOverlongLinesRunNothing) {
  // A 3000-character line whose tail would read as "q" and "expert".
  std::string longline =
      "attach " + std::string(1017, 'x') + "\nq\n" + std::string(1000, 'y') + "\nexpert";
  longline.erase(std::remove(longline.begin(), longline.end(), '\n'), longline.end());
  longline.resize(3000, 'z');
  Outcome r = Zel({}, "frobnicate now\n" + longline + "\nxyzzy\n");
  EXPECT_EQ(r.status, 0);
  InOrder(r.out, {"frobnicate: Command not found.\n",
                  "Command line too long (more than 1023 characters); ignored.\n",
                  "xyzzy: Command not found.\n"});
  EXPECT_EQ(r.out.find("mode enabled"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Attaching"), std::string::npos) << r.out;
  // A line of exactly 1023 characters is still a command.
  r = Zel({}, "x" + std::string(1022, ' ') + "\n");
  EXPECT_NE(r.out.find("Expert mode enabled\n"), std::string::npos) << r.out;
}

TEST_F(Zelcmd, CollectionsAttachListDisableAndDetach) {
  std::string c2 = dir.path() + "/coll2";
  MakeCollection(c2);
  Outcome r = Zel({"-expert", coll}, "attach " + c2 + "\nattach\ndisable " + coll +
                                         "\nattach show\ndisable " + coll + "\ndisable " + c2 +
                                         "\ndisable " + coll + "\nattach\ndisable\ndetach " + coll +
                                         "\nd\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out,
          {"Successfully attached to 1 collection.\n",
           "Attaching to collection: " + c2 + "\nSuccessfully attached to 1 collection.\n",
           "Attached collections [2]:\n", " Enabled: " + coll + "\n", " Enabled: " + c2 + "\n",
           coll + " is now disabled for searching.\n", "Attached collections [2]:\n",
           "Disabled: " + coll + "\n", " Enabled: " + c2 + "\n",
           coll + " is now enabled for searching.\n", c2 + " is now disabled for searching.\n",
           // with nothing left enabled the set really is empty
           coll + " is now disabled for searching.\n", "Attached collections [2]:\n",
           "Disabled: " + coll + "\n", "Disabled: " + c2 + "\n",
           "Specify collection(s) to disable/enable.\n",
           "Detaching from collection: " + coll + "\nSuccessfully detached from 1 collection.\n",
           "Attached collections [1]:\n", c2 + "\n"});
}

TEST_F(Zelcmd, CollectionErrors) {
  std::string missing = dir.path() + "/nothere";
  Outcome r =
      Zel({"-expert"}, "attach " + missing + "\ndetach " + coll + "\ndisable " + missing + "\n");
  InOrder(r.out, {"Attaching to collection: " + missing + "\n",
                  "Error attaching to collection: " + missing + "\n",
                  "Detaching from collection: " + coll + "\n",
                  coll + " is a valid collection, but is not attached.\n",
                  "Error detaching from collection: " + coll + "\n",
                  "Unknown collection: " + missing + ".\n",
                  "Error disabling/enabling collection: " + missing + "\n"});
  // A missing collection on the command line: the client starts anyway.
  r = Zel({missing, coll}, "attach\n");
  InOrder(r.out, {"Error attaching to collection: " + missing + "\n",
                  "Type 'help' for a list of commands.\n"});
}

TEST_F(Zelcmd, SettingsShowSetAndRefuseBadValues) {
  Outcome r =
      Zel({"-expert"},
          "fields\nfields a 5 b\nfields a -3\nfields a 0\nfields a 99999\nfields a 7x\nfields\n"
          "fields TITLE 30 SCORE 4\nfields\nsource\nsource title <contains> x\nsource\nsource "
          "-r\nsource\n"
          "sort\nsort SCORE desc\nsort\nsort -r\nhighlight\nhighlight [\nhighlight\nhighlight < "
          ">\nhighlight\n"
          "highlight " +
              std::string(257, 'm') +
              "\nhighlight\n"
              "expert\nexpert\ndebug\ndebug\nhlmode\nhlmode\nmarkup\nmarkup\nabout\n");
  EXPECT_EQ(r.status, 0);
  InOrder(r.out, {"Results fields:\n  5  SCORE\n 60  ZelVgwKey\n",
                  "Not enough args.\n",
                  "Bad width for field a: -3 (1-4096).\n",
                  "Bad width for field a: 0 (1-4096).\n",
                  "Bad width for field a: 99999 (1-4096).\n",
                  "Bad width for field a: 7x (1-4096).\n",
                  "Results fields:\n  5  SCORE\n 60  ZelVgwKey\n",
                  "Results fields:\n 30  TITLE\n  4  SCORE\n",
                  "No source set.\n",
                  "Current source:\ntitle <contains> x\n",
                  "Source reset.\n",
                  "No source set.\n",
                  "No sort set.\n",
                  "Current sort:\nSCORE desc\n",
                  "Sort reset.\n",
                  "Current >>highlight<< mode.\n",
                  "Current h[i[g[h[l[i[g[h[t[ mode.\n",
                  "Current <highlight> mode.\n",
                  "Highlight mark too long (more than 256 characters).\n",
                  "Current <highlight> mode.\n",
                  "Novice mode enabled\n",
                  "Expert mode enabled\n",
                  "Debug mode enabled\n",
                  "Debug mode disabled\n",
                  "Highlighting mode: stream-based\n",
                  "Highlighting mode: index-based\n",
                  "Don't show markup when streaming\n",
                  "Show markup when streaming\n",
                  "About ZEL:\n"});
  // An ANSI terminal gets reverse video.
  r = Zel({"-expert"}, "highlight\n", "xterm");
  EXPECT_NE(r.out.find("Current \x1b[7mhighlight\x1b[0m mode.\n"), std::string::npos) << r.out;
}

TEST_F(Zelcmd, SearchOptionsResultsAndViewingWithoutDocuments) {
  Outcome r = Zel({coll}, "results\nview 1\n\nsearch -z x\nsearch -s\nsearch -# 5 -o \"SCORE desc\" alpha\n"
                          "results\nview 0\n1\n\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out, {"No search available to display results!\n", "No search available to display document from.\n",
                  "No more documents available in current search.\n", "Unknown option: z.\n",
                  "Missing parameter to -s.\n", "\rSearch update: finished (100%).  Retrieved: 0(0)/0.\n",
                  "Retrieved: 0(0)/0\nNumber\tSCORE ZelVgwKey", "Empty results.  No documents to display.\n",
                  "Empty results.  No documents to display.\n",
                  "No more documents available in current search.\n"});
}

TEST_F(Zelcmd, ExpertCommandsAreUnknownInNoviceMode) {
  Outcome r = Zel({}, "fields\nx\nfields\n");
  InOrder(r.out, {"fields: Command not found.\n", "Expert mode enabled\n", "Results fields:\n"});
}

// ---- the splitter, on its own -------------------------------------------------

TEST(SplitWords, QuotesBackslashesAndCountsMatchTheSplit) {
  const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"search alpha beta", {"search", "alpha", "beta"}},
      {"s \"two words\" x", {"s", "two words", "x"}},
      {"s 'a \"b' c", {"s", "a \"b", "c"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"\"\"", {""}},
      {"a\\ b c", {"a\\ b", "c"}},
      {"\"a\\\"b\" c", {"a\\\"b", "c"}},
      {"\"open quote", {"open quote"}},
      {"trailing\\", {"trailing\\"}},
      {"abc\"def\"", {"abc\"def\""}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    int n = SplitWords(text.data(), nullptr, 0);
    EXPECT_EQ(text, c.text) << "counting changed the text";
    std::vector<char*> words(size_t(n) + 1, reinterpret_cast<char*>(1));
    EXPECT_EQ(SplitWords(text.data(), words.data(), n), n) << c.text;
    std::vector<std::string> got(words.begin(), words.begin() + n);
    EXPECT_EQ(got, c.words) << c.text;
    EXPECT_EQ(words[size_t(n)], nullptr);
  }
}

}  // namespace
