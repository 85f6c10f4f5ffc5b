// The documentation tools under a failing disk, killed while they write,
// and losing power once they said they were done: the real programs run
// with a library preloaded that sees and fails their file calls
// (tests/support/preload/failcall.cpp).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "doctools/tests/tooltest.h"

using namespace tooltest;

namespace {

const std::string kNamescan = DOCTOOLS_NAMESCAN;
const std::string kBuildtoc = DOCTOOLS_BUILDTOC;

// One run of a tool over a state it changes.
struct Op {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  Env env;
  std::function<void(const std::string &)> setup;  // the old state
  std::vector<std::string> outputs;                 // what it writes, relative
  int unchanged = 0;  // the exit status of a run that finds nothing to write (namescan: 1)
  bool Succeeded(int status) const { return status == 0 || (unchanged && status == unchanged); }
};

std::ostream &operator<<(std::ostream &os, const Op &op) { return os << op.name; }

// What lies at a path: "none", "link -> text" or "file 0644: bytes".
std::string StateOf(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) return "link -> " + LinkText(path);
  if (S_ISDIR(st.st_mode)) return "folder";
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
  return std::string("file ") + mode + ": " + ReadFile(path);
}

std::map<std::string, std::string> States(const Op &op, const std::string &dir) {
  std::map<std::string, std::string> s;
  for (const std::string &o : op.outputs) s[o] = StateOf(dir + "/" + o);
  return s;
}

std::string RealDir(const std::string &dir) {
  char buf[PATH_MAX];
  return realpath(dir.c_str(), buf) ? buf : dir;
}

// Runs op in dir with the preloaded library; fail is "" or "kind n errno".
Result RunFailing(const Op &op, const std::string &dir, const std::string &fail,
                  const std::string &log = "", long fileLimit = 0) {
  Env env = op.env;
  env["LD_PRELOAD"] = DOCTOOLS_FAILCALL;
  env["ZEL_FAILCALL_ROOT"] = RealDir(dir);
  if (!fail.empty()) env["ZEL_FAILCALL"] = fail;
  if (!log.empty()) env["ZEL_FAILCALL_LOG"] = log;
  const char *asan = getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  return RunTool(op.program, op.args, dir, env, fileLimit);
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

const char *const kKinds[] = {"create", "flush", "fsync", "close", "rename", "mkdir", "symlink", "fchmod"};

// The calls of a run that failed its `n`th call of `kind`, without that
// call (the log holds every call, the failed one too); kind "kill" drops
// nothing, as the call killed before is not logged.
std::vector<Call> WithoutFailed(std::vector<Call> calls, const std::string &kind, long n) {
  for (size_t i = 0; i < calls.size(); i++)
    if (calls[i].kind == kind && --n == 0) {
      calls.erase(calls.begin() + (long)i);
      break;
    }
  return calls;
}

// A failed or killed run and the next one, both logged in `dir`: once the
// next run says it is done, whatever either left is durable, even when the
// next run finds its outputs already as it would write them.
void ExpectDurableAfterNextRun(const Op &op, const std::string &dir, const std::string &fail,
                               const std::string &failLog) {
  std::istringstream f(fail);
  std::string kind;
  long n = 0;
  f >> kind >> n;
  std::vector<Call> calls = WithoutFailed(ReadLog(failLog), kind, n);
  unlink(failLog.c_str());
  std::string log = failLog + ".next";
  Result r = RunFailing(op, dir, "", log);
  EXPECT_TRUE(op.Succeeded(r.status)) << r.status << " " << r.err;
  for (const Call &c : ReadLog(log)) calls.push_back(c);
  unlink(log.c_str());
  EXPECT_EQ(NotDurable(calls), "");
}
const int kErrnos[] = {ENOSPC, EIO, EDQUOT};

// The temporaries of the tools' naming anywhere under dir: ".name.XXXXXX"
// (a page or titles file being written) and ".name.link<pid>" (a link).
std::string Temporaries(const std::string &dir) {
  static const std::regex temp(R"(\..+\.([A-Za-z0-9]{6}|link[0-9]+))");
  std::string found;
  for (auto &e : fs::recursive_directory_iterator(dir))
    if (std::regex_match(e.path().filename().string(), temp)) found += e.path().string() + "\n";
  return found;
}

std::vector<Op> Ops() {
  std::vector<Op> ops;
  ops.push_back({"NamescanRewritesTitles", kNamescan, {"doc"}, CardaEnv(),
                 [](const std::string &dir) {
                   CopyFixture("carda", dir);
                   WriteFile(dir + "/doc.titles", "alpha.html:\n  Title = Old\n");
                 },
                 {"doc.titles"},
                 1});
  Env manScan = ManEnv();
  manScan["MAN_SECT_PREFIXES"] = "html";
  ops.push_back({"NamescanMakesASectionsTitlesAndTheirFolders", kNamescan, {"-m", "1"}, manScan,
                 [](const std::string &dir) {
                   WriteFile(dir + "/html1/ls.1.html", "<title>ls(1) - list directory contents</title>\n");
                   WriteFile(dir + "/html1/cp.1.html", "<title>cp(1) - copy files</title>\n");
                 },
                 {"data/titles/1"},
                 1});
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

// Every call that changes the disk failing in turn, with each errno: the
// tool says so (a non-zero exit and a message naming what it wrote), each
// output is left as it was or as a run that succeeds leaves it, and the
// next run succeeds once the disk is well and leaves it all durable.
TEST_P(DoctoolsDiskFail, EachFailingCallIsReportedAndLosesNothing) {
  const Op &op = GetParam();
  std::map<std::string, std::string> before, after;
  std::map<std::string, long> counts;
  {
    ScratchDir dir;
    op.setup(dir.path());
    before = States(op, dir.path());
    std::string log = dir / "../" + fs::path(dir.path()).filename().string() + ".calls";
    Result r = RunFailing(op, dir.path(), "", log);
    ASSERT_EQ(r.status, 0) << r.err;
    after = States(op, dir.path());
    for (const Call &c : ReadLog(log)) counts[c.kind]++;
    unlink(log.c_str());
  }
  ASSERT_NE(before, after);
  for (const char *kind : kKinds) {
    for (long n = 1; n <= counts[kind]; n++) {
      for (int e : kErrnos) {
        std::string fail = std::string(kind) + " " + std::to_string(n) + " " + std::to_string(e);
        SCOPED_TRACE(fail);
        ScratchDir dir;
        op.setup(dir.path());
        std::string log = dir / "../" + fs::path(dir.path()).filename().string() + ".calls";
        Result r = RunFailing(op, dir.path(), fail, log);
        EXPECT_FALSE(op.Succeeded(r.status)) << r.status << " " << r.err;
        // The message names an output or a folder on its way.
        bool named = false;
        for (const std::string &o : op.outputs)
          for (size_t end = 0; !named && end != std::string::npos; end = o.find('/', end + 1))
            named = r.err.find(o.substr(0, end == 0 ? std::string::npos : end)) != std::string::npos;
        EXPECT_TRUE(named) << r.err;
        std::map<std::string, std::string> now = States(op, dir.path());
        for (const std::string &o : op.outputs)
          EXPECT_TRUE(now[o] == before[o] || now[o] == after[o]) << o << ": " << now[o];
        ExpectDurableAfterNextRun(op, dir.path(), fail, log);
        EXPECT_EQ(States(op, dir.path()), after);
      }
    }
  }
}

// A run that finds its outputs already as it would write them still syncs
// the folders that hold them (an earlier run may have failed to), and a
// failure of each of those syncs is reported; the next run succeeds.
TEST_P(DoctoolsDiskFail, AnUnchangedRunReportsAFailedFolderSync) {
  const Op &op = GetParam();
  if (!op.unchanged) GTEST_SKIP() << "always writes";
  long syncs = 0;
  {
    ScratchDir dir;
    op.setup(dir.path());
    ASSERT_EQ(RunFailing(op, dir.path(), "").status, 0);
    std::string log = dir / "../" + fs::path(dir.path()).filename().string() + ".calls";
    ASSERT_EQ(RunFailing(op, dir.path(), "", log).status, op.unchanged);
    for (const Call &c : ReadLog(log)) syncs += c.kind == "fsync";
    unlink(log.c_str());
  }
  ASSERT_GT(syncs, 0);
  for (long n = 1; n <= syncs; n++) {
    SCOPED_TRACE("fsync " + std::to_string(n));
    ScratchDir dir;
    op.setup(dir.path());
    ASSERT_EQ(RunFailing(op, dir.path(), "").status, 0);
    Result r = RunFailing(op, dir.path(), "fsync " + std::to_string(n) + " 5");
    EXPECT_FALSE(op.Succeeded(r.status)) << r.status << " " << r.err;
    bool named = false;
    for (const std::string &o : op.outputs)
      for (size_t end = 0; !named && end != std::string::npos; end = o.find('/', end + 1))
        named = r.err.find(o.substr(0, end == 0 ? std::string::npos : end)) != std::string::npos;
    EXPECT_TRUE(named) << r.err;
    EXPECT_EQ(RunFailing(op, dir.path(), "").status, op.unchanged);
  }
}

// A disk that fills up in the middle of the largest file written: the
// write comes back short, then fails.
TEST_P(DoctoolsDiskFail, AShortWriteIsReportedAndLosesNothing) {
  const Op &op = GetParam();
  std::map<std::string, std::string> before, after;
  long largest = 0;
  {
    ScratchDir dir;
    op.setup(dir.path());
    before = States(op, dir.path());
    ASSERT_TRUE(op.Succeeded(RunFailing(op, dir.path(), "").status));
    after = States(op, dir.path());
    for (const std::string &o : op.outputs)
      if (!IsSymlink(dir / o) && before[o] != after[o])
        largest = std::max(largest, (long)ReadFile(dir / o).size());
  }
  if (largest < 2) GTEST_SKIP() << "writes no file";
  ScratchDir dir;
  op.setup(dir.path());
  Result r = RunFailing(op, dir.path(), "", "", largest / 2);
  EXPECT_FALSE(op.Succeeded(r.status)) << r.status << " " << r.err;
  EXPECT_NE(r.err, "");
  std::map<std::string, std::string> now = States(op, dir.path());
  for (const std::string &o : op.outputs)
    EXPECT_TRUE(now[o] == before[o] || now[o] == after[o]) << o << ": " << now[o];
  r = RunFailing(op, dir.path(), "");
  EXPECT_TRUE(op.Succeeded(r.status)) << r.status << " " << r.err;
  EXPECT_EQ(States(op, dir.path()), after);
}

// A kill before each call that changes the disk: each output is whole, old
// or new, and the next run finishes the work, leaves it durable and removes
// the temporary file or link the killed run left beside an output.
TEST_P(DoctoolsDiskFail, AKillAtEachStepLeavesOldOrNew) {
  const Op &op = GetParam();
  std::map<std::string, std::string> before, after;
  long steps = 0;
  {
    ScratchDir dir;
    op.setup(dir.path());
    before = States(op, dir.path());
    std::string log = dir / "../" + fs::path(dir.path()).filename().string() + ".calls";
    ASSERT_EQ(RunFailing(op, dir.path(), "", log).status, 0);
    after = States(op, dir.path());
    steps = (long)ReadLog(log).size();
    unlink(log.c_str());
  }
  ASSERT_GT(steps, 0);
  for (long n = 1; n <= steps; n++) {
    SCOPED_TRACE("killed before call " + std::to_string(n));
    ScratchDir dir;
    op.setup(dir.path());
    std::string log = dir / "../" + fs::path(dir.path()).filename().string() + ".calls";
    std::string kill = "kill " + std::to_string(n) + " 0";
    Result r = RunFailing(op, dir.path(), kill, log);
    EXPECT_EQ(r.status, -1) << r.err;
    std::map<std::string, std::string> now = States(op, dir.path());
    for (const std::string &o : op.outputs)
      EXPECT_TRUE(now[o] == before[o] || now[o] == after[o]) << o << ": " << now[o];
    ExpectDurableAfterNextRun(op, dir.path(), kill, log);
    EXPECT_EQ(States(op, dir.path()), after);
    EXPECT_EQ(Temporaries(dir.path()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, DoctoolsDiskFail, ::testing::ValuesIn(Ops()), Names);

}  // namespace
