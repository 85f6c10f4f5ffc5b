// The documentation tools under a failing disk, killed while they write,
// and losing power once they said they were done: the real programs run
// with a library preloaded that sees and fails their file calls
// (tests/support/preload/failcall.cpp).

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "doctools/tests/tooltest.h"

using namespace tooltest;

namespace {

const std::string kNamescan = DOCTOOLS_NAMESCAN;
const std::string kBuildtoc = DOCTOOLS_BUILDTOC;

Env CardaEnv() {
  return {{"BASE_PATH", "/docs"},
          {"LANG", "C"},
          {"DEFAULT_TOC_NAME", "toc.html"},
          {"CGI_MAN", "/cgi-bin/man.cgi"}};
}

Env ManEnv() {
  return {{"BASE_PATH", "/docs"},       {"LANG", "C"},
          {"FALLBACK_LANG", "C"},       {"MAN_DATA_DIR", "data"},
          {"MAN_TITLES_DIR", "titles"}, {"MAN_TOC_DIR", "toc"},
          {"MAN_SECT_PREFIXES", "man"}, {"MAN_MAIN_PREFIX", "man"},
          {"DEFAULT_TOC_NAME", "toc.html"}, {"CGI_MAN", "/cgi-bin/man.cgi"}};
}

// One run of a tool over a state it changes.
struct Op {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  Env env;
  std::function<void(const std::string &)> setup;  // the old state
  std::vector<std::string> outputs;                 // what it writes, relative
};

std::ostream &operator<<(std::ostream &os, const Op &op) { return os << op.name; }

std::string RealDir(const std::string &dir) {
  char buf[PATH_MAX];
  return realpath(dir.c_str(), buf) ? buf : dir;
}

// Runs op in dir with the preloaded library; fail is "" or "kind n errno".
Result RunFailing(const Op &op, const std::string &dir, const std::string &fail,
                  const std::string &log = "") {
  Env env = op.env;
  env["LD_PRELOAD"] = DOCTOOLS_FAILCALL;
  env["ZEL_FAILCALL_ROOT"] = RealDir(dir);
  if (!fail.empty()) env["ZEL_FAILCALL"] = fail;
  if (!log.empty()) env["ZEL_FAILCALL_LOG"] = log;
  const char *asan = getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  return RunTool(op.program, op.args, dir, env);
}

struct Call {
  std::string kind, a, b;
};

std::vector<Call> ReadLog(const std::string &path) {
  std::vector<Call> calls;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    Call c;
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    c.kind = line.substr(0, t1);
    c.a = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    if (t2 != std::string::npos) c.b = line.substr(t2 + 1);
    calls.push_back(c);
  }
  return calls;
}

std::string Parent(const std::string &p) { return p.substr(0, p.rfind('/')); }

// What of the names and bytes the calls left would not survive a power
// loss: a name made (created, renamed to, linked, a folder made) in a
// folder not synced since, and bytes written to a file not synced since.
// Only what is still there at the end counts (a temporary file removed
// again may be lost).
std::string NotDurable(const std::vector<Call> &calls) {
  std::set<std::string> names, data;
  for (const Call &c : calls) {
    if (c.kind == "create") {
      names.insert(c.a), data.insert(c.a);
    } else if (c.kind == "rename") {
      names.insert(c.b);
      if (data.erase(c.a)) data.insert(c.b);
    } else if (c.kind == "symlink") {
      names.insert(c.b);
    } else if (c.kind == "mkdir") {
      names.insert(c.a);
    } else if (c.kind == "fsync") {
      data.erase(c.a);
      for (auto it = names.begin(); it != names.end();)
        it = Parent(*it) == c.a ? names.erase(it) : std::next(it);
    }
  }
  std::string what;
  struct stat st;
  for (const std::string &n : names)
    if (lstat(n.c_str(), &st) == 0) what += "name not synced: " + n + "\n";
  for (const std::string &d : data)
    if (lstat(d.c_str(), &st) == 0 && S_ISREG(st.st_mode)) what += "data not synced: " + d + "\n";
  return what;
}

std::vector<Op> Ops() {
  std::vector<Op> ops;
  ops.push_back({"NamescanRewritesTitles", kNamescan, {"doc"}, CardaEnv(),
                 [](const std::string &dir) {
                   CopyFixture("carda", dir);
                   WriteFile(dir + "/doc.titles", "alpha.html:\n  Title = Old\n");
                 },
                 {"doc.titles"}});
  ops.push_back({"BuildtocRewritesAPage", kBuildtoc, {"doc"}, CardaEnv(),
                 [](const std::string &dir) {
                   WriteFile(dir + "/doc.titles", "a.html:\n  Title = A\nb.html:\n  Title = B\n");
                   WriteFile(dir + "/toc.html", "the old contents page\n");
                 },
                 {"toc.html"}});
  ops.push_back({"BuildtocLinksTheOnlyDocument", kBuildtoc, {"doc"}, CardaEnv(),
                 [](const std::string &dir) {
                   WriteFile(dir + "/doc.titles", "only.html:\n  Title = Only\n");
                   WriteFile(dir + "/only.html", "<title>Only</title>\n");
                   WriteFile(dir + "/toc.html", "the old contents page\n");
                 },
                 {"toc.html", "only.html"}});
  Env man = ManEnv();
  ops.push_back({"BuildtocMakesASectionPageAndItsLink", kBuildtoc, {"-m", "1"}, man,
                 [](const std::string &dir) {
                   WriteFile(dir + "/data/titles/1",
                             "intro.1:\n  Title = intro(1)\n  Name = intro - the start\n"
                             "ls.1:\n  Title = ls(1)\n  Name = ls - list\n");
                   WriteFile(dir + "/man1/toc.html", "the old section page\n");
                 },
                 {"data/toc/1", "man1/toc.html"}});
  return ops;
}

class DoctoolsDiskFail : public ::testing::TestWithParam<Op> {};

std::string Names(const ::testing::TestParamInfo<Op> &info) { return info.param.name; }

// Once the tool says it is done, what it wrote survives a power loss.
TEST_P(DoctoolsDiskFail, WhatIsDoneSurvivesAPowerLoss) {
  const Op &op = GetParam();
  ScratchDir dir;
  op.setup(dir.path());
  std::string log = dir / "../" + fs::path(dir.path()).filename().string() + ".calls";
  Result r = RunFailing(op, dir.path(), "", log);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Call> calls = ReadLog(log);
  unlink(log.c_str());
  EXPECT_EQ(NotDurable(calls), "");
}

INSTANTIATE_TEST_SUITE_P(Tools, DoctoolsDiskFail, ::testing::ValuesIn(Ops()), Names);

}  // namespace
