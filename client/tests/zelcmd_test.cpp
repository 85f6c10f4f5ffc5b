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
#include <cctype>
#include <cstdlib>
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
    ZelRecInit(&a);
    a.home = ZEL_BUILD_INSTALL_DIR;
    ZelSessionRec* s = nullptr;
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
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

// A run whose output is lost (a full disk) does not end as a success.
TEST_F(Zelcmd, OutputThatCannotBeWrittenEndsWithAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string cmd = "cd " + dir.path() + " && printf 'about\\nattach\\n' | " + ZELCMD_PATH + " " +
                    coll + " > /dev/full 2> err";
  int ws = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 3);
  EXPECT_EQ(Slurp(dir.path() + "/err"), "zelcmd: cannot write the standard output\n");
}

// A closed standard input is no input at all: the files the engine opens
// are never read as commands. A closed standard output still fails the
// run, and nothing meant for it lands in a file the engine opened.
TEST_F(Zelcmd, ClosedStandardStreamsAreNeverTakenByTheEnginesFiles) {
  std::string cmd = "cd " + dir.path() + " && " + ZELCMD_PATH + " " + coll + " <&- > out 2> err";
  int ws = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(Slurp(dir.path() + "/out"),
            "zq v1.5\nAttaching to collection: " + coll +
                "\nSuccessfully attached to 1 collection.\nType 'help' for a list of commands.\nZQ> ");

  cmd = "cd " + dir.path() + " && printf 'about\\n' | " + ZELCMD_PATH + " " + coll +
        " >&- 2> err";
  ws = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 3);
  EXPECT_EQ(Slurp(dir.path() + "/err"), "zelcmd: cannot write the standard output\n");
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

// The number options fill 16-bit fields of the session record: anything
// but a plain number up to 65535 is named, with the usage, and nothing runs.
TEST_F(Zelcmd, BadNumberOptionsAreRefused) {
  for (const char* opt : {"-maxfiles", "-numpages", "-loglevel"})
    for (const char* bad : {"-1", "ten", "8x", " 8", "0x10", "65536", "99999999999999999999", ""}) {
      Outcome r = Zel({opt, bad, coll}, "search alpha\n");
      EXPECT_EQ(r.status, 1) << opt << " " << bad;
      EXPECT_EQ(r.err.rfind(std::string("Bad number for ") + opt + ": \"" + bad +
                                "\".\nUsage: zelcmd [-options] [collection ...]\n",
                            0),
                0u)
          << r.err;
      EXPECT_EQ(r.out, "zq v1.5\n");
    }
  Outcome r = Zel({"-maxfiles", "0", "-numpages", "065535", "-loglevel", "15", coll}, "q\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Bad number"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Successfully attached to 1 collection.\n"), std::string::npos) << r.out;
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

// A collection that cannot be attached is named, the others are attached
// all the same, the session goes on, and the exit status says so.
TEST_F(Zelcmd, AttachFailuresAreReportedAndTheSessionGoesOn) {
  std::string missing = dir.path() + "/nothere", plain = dir.path() + "/plain";
  fs::create_directory(plain);  // a folder, but no collection
  Outcome r = Zel({missing, coll}, "a " + plain + "\nattach\nx\n");
  EXPECT_EQ(r.status, 2) << r.out;
  InOrder(r.out, {"Attaching to collection: " + missing + "\n",
                  "Error attaching to collection: " + missing + "\n",
                  "Attaching to collection: " + coll + "\n",
                  "Successfully attached to 1 collection.\n",
                  "1 of 2 collections could not be attached.\n",
                  "Type 'help' for a list of commands.\n", "Attaching to collection: " + plain + "\n",
                  ">> error (-31): in ZEL.\n", "Error attaching to collection: " + plain + "\n",
                  "Attached collections [1]:\n", " Enabled: " + coll + "\n",
                  "Expert mode enabled\n"});
  EXPECT_EQ(r.out.find("Successfully attached to 2"), std::string::npos) << r.out;
  // "quit" after a failed attach ends with the same status; a clean run with 0.
  EXPECT_EQ(Zel({}, "a " + plain + "\nquit\n").status, 2);
  EXPECT_EQ(Zel({coll}, "quit\n").status, 0);
}

// "about": the release from the interface version (342 = 0x156), the
// engine's release lines, and the delay the engine last asked for before
// its next service step (none before the first service step; 30000 ms
// once it is idle).
TEST_F(Zelcmd, AboutShowsTheReleaseAndTheServiceDelay) {
  Outcome r = Zel({}, "about\nabout\n");
  EXPECT_EQ(r.status, 0);
  InOrder(r.out, {"ZQ> About ZEL:\nRelease: 1.5.6, patchlevel: 0\n", "interface 342\n",
                  "Service ZEL in 0 milliseconds.\nZQ> ", "About ZEL:\nRelease: 1.5.6, patchlevel: 0\n",
                  "Service ZEL in 30000 milliseconds.\n"});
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
  Outcome r = Zel({coll}, "results\nview 1\n\nsearch -z x\nsearch - x\nsearch -s\n"
                          "search -# 5 -o \"SCORE desc\" alpha\nresults\nview 0\n1\n\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\0'), std::string::npos) << "a lone - is named, not written as a NUL";
  InOrder(r.out, {"No search available to display results!\n", "No search available to display document from.\n",
                  "No more documents available in current search.\n", "Unknown option: z.\n",
                  "Unknown option: -.\n", "Missing parameter to -s.\n", "\rSearch update: finished (100%).  Retrieved: 0(0)/0.\n",
                  "Retrieved: 0(0)/0\nNumber\tSCORE ZelVgwKey", "Empty results.  No documents to display.\n",
                  "Empty results.  No documents to display.\n",
                  "No more documents available in current search.\n"});
}

// "-#" takes a plain number of documents (0: the engine's default); any
// other value is named and nothing is searched, as with a missing one.
TEST_F(Zelcmd, BadNumbersOfDocumentsAreRefused) {
  for (const char* bad : {"-5", "ten", "5x", "0x10", "99999999999", "4294967296", "\"\"", "+"}) {
    Outcome r = Zel({coll}, std::string("search -# ") + bad + " alpha\nresults\n");
    EXPECT_EQ(r.status, 0) << bad;
    std::string shown = bad[0] == '"' ? "" : bad;
    InOrder(r.out, {"ZQ> Bad number of documents for -#: \"" + shown + "\".\n",
                    "ZQ> No search available to display results!\n"});
    EXPECT_EQ(r.out.find("Search update"), std::string::npos) << bad << ":\n" << r.out;
  }
  Outcome r = Zel({coll}, "search -# 0 alpha\nsearch -# 4294967295 alpha\nsearch -# 007 alpha\n");
  EXPECT_EQ(r.out.find("Bad number"), std::string::npos) << r.out;
  InOrder(r.out, {"Search update: finished", "Search update: finished", "Search update: finished"});
}

TEST_F(Zelcmd, ExpertCommandsAreUnknownInNoviceMode) {
  Outcome r = Zel({}, "fields\nx\nfields\n");
  InOrder(r.out, {"fields: Command not found.\n", "Expert mode enabled\n", "Results fields:\n"});
}

// ---- a collection of documents ---------------------------------------------------

const std::string kDocs = std::string(ZEL_TEST_FIXTURES) + "/client/docs";

// The fixture documents made into a collection "docs" through the work
// machinery (mkcoll): "apple" twice in pie.txt (four words) and in
// apples.html, twice in orchard.txt (41 lines); not in bananas.txt;
// skipped.bin is no text and stays out. The scripts address documents by
// their place in the results, and pie.txt and apples.html score alike: the
// collections are made by one service process, whose one partition keeps
// documents of equal score in the order they were listed.
class ZelcmdDocs : public Zelcmd {
 protected:
  std::string docs = dir.path() + "/docs";
  // The fixture documents copied into the scratch folder: their keys are
  // their paths, which a short folder keeps inside the listing's key
  // column whatever the path of the source tree.
  std::string source = dir.path() + "/d";

  void SetUp() override {
    Zelcmd::SetUp();
    fs::copy(kDocs, source);
    std::string cmd = std::string(ZELCMD_MKCOLL) + " -q -j 1 " + docs + " " + ZELCMD_DOCSTYLE +
                      " " + source + " > " + dir.path() + "/mkcoll.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(dir.path() + "/mkcoll.out");
  }
  // A collection `name` made by mkcoll from the files of `tree`
  // ({name, text}), written into the folder name-tree.
  std::string MakeFrom(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& tree) {
    std::string top = dir.path() + "/" + name + "-tree", path = dir.path() + "/" + name;
    fs::create_directories(top);
    for (const auto& [file, text] : tree) std::ofstream(top + "/" + file, std::ios::binary) << text;
    std::string cmd = std::string(ZELCMD_MKCOLL) + " -q -j 1 " + path + " " + ZELCMD_DOCSTYLE +
                      " " + top + " > " + dir.path() + "/mkcoll.out 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Slurp(dir.path() + "/mkcoll.out");
    return path;
  }
  // A document of one line of `width` characters between a first line
  // "apple wide" and lines "row 1" to "row 30".
  static std::string WideDocument(int width) {
    std::string text = "apple wide\n" + std::string(size_t(width), 'w') + "\n";
    for (int i = 1; i <= 30; i++) text += "row " + std::to_string(i) + "\n";
    return text;
  }
  // Result row `n` (from 1) of a "results" listing in `out`: its key.
  static std::string RowKey(const std::string& out, int n) {
    std::string tag = "\n" + std::to_string(n) + ":\t";
    size_t at = out.find(tag);
    if (at == std::string::npos) return "";
    std::string row = out.substr(at + tag.size(), out.find('\n', at + 1) - at - tag.size());
    size_t slash = row.rfind('/');
    row = row.substr(slash == std::string::npos ? 0 : slash + 1);
    return row.substr(0, row.find(' '));
  }
};

TEST_F(ZelcmdDocs, MkcollIndexesTheTextAndHtmlFilesAndRefusesAnExistingCollection) {
  std::string out = Slurp(dir.path() + "/mkcoll.out");
  EXPECT_EQ(out.substr(0, out.find("seconds")),
            "mkcoll: skipped 1 file: 1 binary (-v names them)\ndocs\t4\n");
  EXPECT_FALSE(fs::exists(docs + ".bulk"));
  std::string cmd = std::string(ZELCMD_MKCOLL) + " -q " + docs + " " + ZELCMD_DOCSTYLE + " " +
                    source + " > /dev/null 2>&1";
  int ws = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(ws), 2);
  EXPECT_TRUE(fs::exists(docs + "/style"));  // the collection is left as it was
}

TEST_F(ZelcmdDocs, SearchListsRankedResultsAndViewsADocumentWithItsHits) {
  Outcome r = Zel({"-expert", docs},
                  "search apple\nresults\nview 1\nfields TITLE 25 SCORE 5\n"
                  "results\nview 0\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out, {"Successfully attached to 1 collection.\n",
                  "\rSearch update: finished (100%).  Retrieved: 3(3)/", "Retrieved: 3(3)/",
                  "\nNumber\tSCORE ZelVgwKey", "\n1:\t", "\n2:\t", "\n3:\t",
                  // the document: its result line, then its text with the hits marked
                  "1:\t", ">>Apple<< pie, >>apple<< tart.\nZQ> ",
                  "Number\tTITLE                     SCORE \n", "Apples of the North",
                  "Selection (0) out-of-range: 1-3\n"});
  EXPECT_EQ(RowKey(r.out, 1), "pie.txt") << "listed before apples.html, of the same score";
  std::vector<std::string> rest = {RowKey(r.out, 2), RowKey(r.out, 3)};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"apples.html", "orchard.txt"})) << r.out;
  EXPECT_EQ(r.out.find("bananas"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
}

// A document number for "results" or "view" is a plain number; any other
// word is named and nothing is listed or shown, not even the numbers
// before it on the line.
TEST_F(ZelcmdDocs, BadDocumentNumbersAreRefused) {
  for (std::string bad : {"-1", "x", "2x", "0x1", "+2", "4294967296", "99999999999999999999"}) {
    std::string script = "search apple\nresults\nresults " + bad + "\nview " + bad + "\nview 1 " +
                         bad + "\n";
    std::string want = "ZQ> Bad document number for results: \"" + bad + "\".\n" +
                       "ZQ> Bad document number for view: \"" + bad + "\".\n" +
                       "ZQ> Bad document number for view: \"" + bad + "\".\n";
    if (isdigit((unsigned char)bad[0])) {  // a number alone on a line views it
      script += bad + "\n";
      want += "ZQ> Bad document number for view: \"" + bad + "\".\n";
    }
    Outcome r = Zel({docs}, script);
    EXPECT_EQ(r.status, 0) << r.out;
    size_t at = r.out.find("ZQ> Bad document number");
    ASSERT_NE(at, std::string::npos) << bad << ":\n" << r.out;
    EXPECT_EQ(r.out.substr(at), want + "ZQ> ") << bad;
  }
  Outcome r = Zel({docs}, "search apple\nresults 0\nview 4294967295\nview 003\n");
  InOrder(r.out, {"Search update: finished", "ZQ> Retrieved: 3(3)/4\nNumber\t", "\n1:\t",
                  "ZQ> Selection (4294967295) out-of-range: 1-3\n", "ZQ> 3:\t"});
  EXPECT_EQ(r.out.find("Bad"), std::string::npos) << r.out;
}

// Only the listed documents (the first -# of those found) can be listed
// and viewed; the message says how many are listed and how to list them
// all.
TEST_F(ZelcmdDocs, PositionsPastTheListedDocumentsAreRefusedWithAHint) {
  const std::string hint =
      "2 of the 3 documents found are listed; search again with \"-# 3\" to list them all.\n";
  Outcome r = Zel({docs}, "search -# 2 apple\nr 3\nv 3\n3\nv 2\n\nsearch -# 3 apple\nv 3\n\n\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out, {"Retrieved: 2(3)/", "ZQ> Result (3) out-of-range: 1-2\n" + hint,
                  "Retrieved: 2(3)/4\n", "\n2:\t", "ZQ> Selection (3) out-of-range: 1-2\n" + hint,
                  "ZQ> Selection (3) out-of-range: 1-2\n" + hint, "ZQ> 2:\t",
                  "ZQ> No more documents available in current search.\n" + hint,
                  "Retrieved: 3(3)/", "ZQ> 3:\t", "Press Return to continue: ",
                  "ZQ> No more documents available in current search.\nZQ> "});
  EXPECT_EQ(r.out.find("\n3:\t"), r.out.rfind("\n3:\t")) << "document 3 only once listed:\n"
                                                          << r.out;
  EXPECT_EQ(r.out.find("opening document"), std::string::npos) << r.out;
}

// Detaching the searched collection takes its documents out of the result
// list: nothing is left to view, and searching again with "-#" would not
// bring them back, so no such hint is given.
TEST_F(ZelcmdDocs, ResultsEmptiedByADetachAreEmptyWithoutAHint) {
  Outcome r = Zel({docs}, "search apple\ndetach docs\nview 1\n\nresults 2\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out, {"Successfully detached from 1 collection.\n",
                  "ZQ> Empty results.  No documents to display.\n",
                  "ZQ> No more documents available in current search.\nZQ> "});
  EXPECT_EQ(r.out.find("-# "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("out-of-range: 1-0"), std::string::npos) << r.out;
}

// A bad query: the engine's messages, one status line after them, the
// client's line. A bad sort names the word that is wrong.
TEST_F(ZelcmdDocs, BadQueriesAndSortsSayWhatIsWrongOnce) {
  Outcome r = Zel({"-expert", docs},
                  "s ((apple\nsearch -o \"SCORE sideways\" apple\nsearch -o TITLE apple\n"
                  "sort TITLE asc SCORE\ns apple\nsort -r\nsearch -o \"TITLE desc\" apple\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out, {"ZQ> >> ", "((apple\n", ">> ", ">> error (-40): in ZEL.\nError (-40) starting search.\nZQ> ",
                  "Error (-14) starting search: bad sort \"SCORE sideways\": \"sideways\" after the "
                  "field SCORE is no order (asc or desc).\n",
                  "Error (-14) starting search: bad sort \"TITLE\": the field TITLE has no order "
                  "(asc or desc).\n",
                  "Error (-14) starting search: bad sort \"TITLE asc SCORE\": the field SCORE has no "
                  "order (asc or desc).\n",
                  "Sort reset.\n", "Search update: finished (100%).  Retrieved: 3(3)/"});
  size_t first = r.out.find(">> error (-40)");
  EXPECT_EQ(r.out.find(">> error", first + 1), std::string::npos) << "once:\n" << r.out;
}

// The pager counts screen rows: a line of 400 characters takes 5 rows of
// 80 columns when the output is no terminal (24 rows: the first line, 5,
// then 18 rows).
TEST_F(ZelcmdDocs, ThePagerCountsScreenRowsOfLongLines) {
  std::string wide = MakeFrom("wide", {{"wide.txt", WideDocument(400)}});
  Outcome r = Zel({wide}, "search apple\n1\nq\n");
  EXPECT_EQ(r.status, 0) << r.out;
  size_t start = r.out.find("apple<< wide\n"), pause = r.out.find("Press Return to continue: ");
  ASSERT_NE(start, std::string::npos) << r.out;
  ASSERT_NE(pause, std::string::npos) << r.out;
  std::string page = r.out.substr(start, pause - start);
  EXPECT_NE(page.find("\nrow 18\n"), std::string::npos) << page;
  EXPECT_EQ(r.out.find("row 19"), std::string::npos) << r.out;
}

// Words with "-", "'", "_" and accented letters find the documents they
// were copied from, and only those.
TEST_F(ZelcmdDocs, WordsWithPunctuationAndAccentsFindTheirDocuments) {
  std::string words = MakeFrom("words", {{"mail.txt", "Send an e-mail to the list.\n"},
                                         {"dont.txt", "We don't panic here.\n"},
                                         {"arch.txt", "Built for x86_64 machines only.\n"},
                                         {"cafe.txt", "A caf\xc3\xa9 in the old town.\n"},
                                         {"plain.txt", "mail dont x86 cafe panic town\n"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"e-mail", "mail.txt"}, {"don't", "dont.txt"}, {"x86_64", "arch.txt"},
      {"caf\xc3\xa9", "cafe.txt"}};
  for (const auto& [word, file] : cases) {
    Outcome r = Zel({words}, "search " + word + "\nresults\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Retrieved: 1(1)/5\n"), std::string::npos) << word << "\n" << r.out;
    EXPECT_EQ(RowKey(r.out, 1), file) << word << "\n" << r.out;
  }
}

// The SCORE column holds each result's score (0..100), best first.
TEST_F(ZelcmdDocs, TheScoreColumnShowsEachResultsScore) {
  Outcome r = Zel({docs}, "search apple\nresults\n");
  EXPECT_EQ(r.status, 0) << r.out;
  int last = 101;
  for (int n = 1; n <= 3; n++) {
    std::string tag = "\n" + std::to_string(n) + ":\t";
    size_t at = r.out.find(tag);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string cell = r.out.substr(at + tag.size(), 6);  // "%-5.5s "
    ASSERT_TRUE(isdigit((unsigned char)cell[0])) << "blank score in: " << r.out;
    int score = atoi(cell.c_str());
    EXPECT_GE(score, 1) << cell;
    EXPECT_LE(score, last) << cell;
    last = score;
  }
}

// "search -s": the source query picks the documents, the words rank them.
TEST_F(ZelcmdDocs, TheSourceOptionAndDefaultSourceNarrowTheSearch) {
  Outcome r = Zel({"-expert", docs},
                  "search -s tart apple\nresults\nsource orchard\nsearch apple\nresults\n"
                  "source -r\nsearch apple\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out, {"Retrieved: 1(1)/", "\n1:\t", "pie.txt", "Retrieved: 1(1)/", "\n1:\t",
                  "orchard.txt", "Source reset.\n", "Retrieved: 3(3)/"});
  EXPECT_EQ(r.out.find("\n2:\t"), std::string::npos) << r.out;
}

// Markup (the tags of an HTML document) shows by default; "markup" and
// "-nomarkup" turn it off.
TEST_F(ZelcmdDocs, MarkupShownUntilTurnedOff) {
  const std::string words = "An >>apple<< and another >>apple<< fell";
  Outcome r = Zel({"-expert", docs}, "search -s fell apple\n1\nmarkup\n1\nmarkup\n1\n");
  EXPECT_EQ(r.status, 0) << r.out;
  InOrder(r.out, {"<p>" + words, "Don't show markup when streaming\n", "\n" + words,
                  "Show markup when streaming\n", "<p>" + words});
  size_t off = r.out.find("Don't show markup");
  size_t on = r.out.find("Show markup when");
  EXPECT_EQ(r.out.substr(off, on - off).find("</"), std::string::npos) << r.out;
  r = Zel({"-nomarkup", docs}, "search -s fell apple\n1\n");
  EXPECT_NE(r.out.find(words), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<p>"), std::string::npos) << r.out;
}

TEST_F(ZelcmdDocs, LongDocumentsPauseEveryPageAndQStopsThem) {
  // Only orchard.txt holds "begins": view it, go on at the first pause,
  // then view it again and stop at the first pause.
  std::string find = "search begins\n";
  Outcome r = Zel({docs}, find + "1\n\n1\nq\nabout\n\n");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string pause = "Press Return to continue: ";
  size_t first = r.out.find("One apple >>begins<< this long plain text.\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  size_t p1 = r.out.find(pause, first);
  ASSERT_NE(p1, std::string::npos) << r.out;
  // a page is 24 lines of text
  EXPECT_EQ(std::count(r.out.begin() + long(first), r.out.begin() + long(p1), '\n'), 23);
  InOrder(r.out.substr(first),
          {pause, "Line 40 names the apple once more.\nZQ> ", ">>begins<<", pause,
           "ZQ> About ZEL:\n", "No more documents available in current search.\n"});
  size_t second = r.out.find("One apple >>begins<<", first + 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Line 40", second), std::string::npos) << "q ends the document";
}

TEST_F(ZelcmdDocs, TheNextDocumentOnReturnAndHighlightMarks) {
  Outcome r = Zel({"-expert", docs},
                  // the third document pauses once: one more Return
                  "search apple\nhighlight *\n\n\n\n\n1\nhighlight [ ]\n1\n", "xterm");
  EXPECT_EQ(r.status, 0) << r.out;
  // apples.html reads through the style's HTML description, as it was
  // indexed: the hits fall on the words that were found.
  InOrder(r.out, {"ZQ> 2:\t", "An a*p*p*l*e* and another a*p*p*l*e* fell", "ZQ> 3:\t",
                  "No more documents available in current search.\n",
                  "A*p*p*l*e* pie, a*p*p*l*e* tart.\n", "[Apple] pie, [apple] tart.\n"});
  // Without a highlight command an ANSI terminal gets reverse video.
  r = Zel({docs}, "search apple\n1\n", "xterm");
  EXPECT_NE(r.out.find("\x1b[7mApple\x1b[0m pie, \x1b[7mapple\x1b[0m tart.\n"), std::string::npos)
      << r.out;
}

// ---- at a terminal ----------------------------------------------------------------

// zelcmd at a real terminal (a tmux pane): the prompt, a search typed at
// it, and a long document that pauses until Return is pressed.
class ZelcmdTerminal : public ZelcmdDocs {
 protected:
  std::string socket = "zelcmd" + std::to_string(getpid());

  void SetUp() override {
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
    ZelcmdDocs::SetUp();
  }
  void TearDown() override { Tmux("kill-server"); }
  int Tmux(const std::string& args) {
    return std::system(("tmux -L " + socket + " " + args + " > /dev/null 2>&1").c_str());
  }
  std::string Screen() {
    std::string file = dir.path() + "/screen";
    if (std::system(("tmux -L " + socket + " capture-pane -p -t zq > " + file).c_str()) != 0)
      return "";
    return Slurp(file);
  }
  // Waits up to 30 s for `text` on the screen (whose lines lose their
  // trailing blanks).
  bool Shows(const std::string& text) {
    for (int i = 0; i < 300; i++) {
      if (Screen().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
};

TEST_F(ZelcmdTerminal, PromptSearchAndPagerAtATerminal) {
  std::string cmd =
      "cd " + dir.path() + " && TERM=dumb " + ZELCMD_PATH + " " + docs + "; echo exit=$?; sleep 30";
  ASSERT_EQ(Tmux("new-session -d -s zq -x 120 -y 50 '" + cmd + "'"), 0);
  ASSERT_TRUE(Shows("Type 'help' for a list of commands.\nZQ>")) << Screen();
  Tmux("send-keys -t zq 'search begins' Enter");
  ASSERT_TRUE(Shows("Search update: finished (100%).  Retrieved: 1(1)/")) << Screen();
  Tmux("send-keys -t zq 1 Enter");
  ASSERT_TRUE(Shows("Press Return to continue:")) << Screen();
  EXPECT_EQ(Screen().find("Line 40"), std::string::npos) << "the pager waits";
  Tmux("send-keys -t zq Enter");
  ASSERT_TRUE(Shows("Line 40 names the apple once more.\nZQ>")) << Screen();
  Tmux("send-keys -t zq quit Enter");
  EXPECT_TRUE(Shows("exit=0")) << Screen();
}

// At a terminal 60 columns wide the same 400 characters take 7 rows.
// Ctrl-C ends the page and returns to the prompt; at the prompt it gives
// a new prompt; the session goes on.
TEST_F(ZelcmdTerminal, CtrlCReturnsToThePromptAndPagesFitTheWindow) {
  std::string wide = MakeFrom("wide", {{"wide.txt", WideDocument(400)}});
  std::string cmd = "cd " + dir.path() + " && TERM=dumb " + ZELCMD_PATH + " " + wide +
                    "; echo exit=$?; sleep 30";
  ASSERT_EQ(Tmux("new-session -d -s zq -x 60 -y 60 '" + cmd + "'"), 0);
  ASSERT_TRUE(Shows("Type 'help' for a list of commands.\nZQ>")) << Screen();
  Tmux("send-keys -t zq 'search apple' Enter");
  ASSERT_TRUE(Shows("Retrieved: 1(1)/1")) << Screen();
  Tmux("send-keys -t zq 1 Enter");
  ASSERT_TRUE(Shows("row 16\nPress Return to continue:")) << Screen();
  Tmux("send-keys -t zq C-c");
  ASSERT_TRUE(Shows("Press Return to continue: ^C\nZQ>")) << Screen();
  Tmux("send-keys -t zq 'about'");
  ASSERT_TRUE(Shows("ZQ> about")) << Screen();
  Tmux("send-keys -t zq C-c");
  ASSERT_TRUE(Shows("ZQ> about^C\nZQ>")) << Screen();
  Tmux("send-keys -t zq 'about' Enter");
  ASSERT_TRUE(Shows("Release: 1.5.6, patchlevel: 0")) << Screen();
  Tmux("send-keys -t zq r Enter");  // the search is still there
  ASSERT_TRUE(Shows("Retrieved: 1(1)/1\nNumber")) << Screen();
  EXPECT_EQ(Screen().find("row 17"), std::string::npos) << Screen();
  Tmux("send-keys -t zq quit Enter");
  EXPECT_TRUE(Shows("exit=0")) << Screen();
}

// Ctrl-D at the pager ends the document only: the terminal is still there,
// and the next command runs.
TEST_F(ZelcmdTerminal, CtrlDAtThePagerEndsTheDocumentNotTheSession) {
  std::string cmd =
      "cd " + dir.path() + " && TERM=dumb " + ZELCMD_PATH + " " + docs + "; echo exit=$?; sleep 30";
  ASSERT_EQ(Tmux("new-session -d -s zq -x 120 -y 50 '" + cmd + "'"), 0);
  ASSERT_TRUE(Shows("Type 'help' for a list of commands.\nZQ>")) << Screen();
  Tmux("send-keys -t zq 'search begins' Enter");
  ASSERT_TRUE(Shows("Retrieved: 1(1)/")) << Screen();
  Tmux("send-keys -t zq 1 Enter");
  ASSERT_TRUE(Shows("Press Return to continue:")) << Screen();
  Tmux("send-keys -t zq C-d");
  ASSERT_TRUE(Shows("Press Return to continue:\nZQ>")) << Screen();
  Tmux("send-keys -t zq about Enter");
  ASSERT_TRUE(Shows("Release: 1.5.6, patchlevel: 0")) << Screen();
  EXPECT_EQ(Screen().find("Line 40"), std::string::npos) << Screen();
  EXPECT_EQ(Screen().find("exit="), std::string::npos) << Screen();
  Tmux("send-keys -t zq C-d");  // at the prompt it ends the program
  EXPECT_TRUE(Shows("exit=0")) << Screen();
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

// A line of any length is read to its end, but no more of it is held than
// the limit: input without line ends (a binary file, /dev/zero) cannot
// fill the memory. The next line reads as usual.
TEST(ReadWholeLine, OverlongLinesAreRefusedWithoutBeingHeld) {
  const size_t huge = size_t(8) << 20;
  std::string input(huge, 'a');
  input += "\nnext\nlast";
  FILE* in = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(in, nullptr);
  std::string line;
  EXPECT_EQ(ReadWholeLine(in, line, 1023), LINE_TOO_LONG);
  EXPECT_LT(line.capacity(), size_t(64) << 10) << "the whole line was held";
  EXPECT_EQ(ReadWholeLine(in, line, 1023), LINE_OK);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(ReadWholeLine(in, line, 1023), LINE_OK);  // no line end at the end of input
  EXPECT_EQ(line, "last");
  EXPECT_EQ(ReadWholeLine(in, line, 1023), LINE_EOF);
  fclose(in);
}

}  // namespace
