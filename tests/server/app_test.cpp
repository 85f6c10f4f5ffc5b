// The plug-in's start-up and service manager end to end: qsearch_run and
// qsearch_host over the real plug-in, with test components (drivers/) named
// in scratch configurations.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "server/tpl/formatter.h"
#include "tests/server/host.h"

extern char** environ;

namespace {

using qstest::HostProcess;
using qstest::HttpConnect;
using qstest::HttpGet;
using qstest::HttpRead;
using qstest::HttpReader;
using qstest::HttpResponse;
using qstest::HttpSend;
namespace fs = std::filesystem;

const std::string kDrv = QS_TESTDRV;

std::string Comp(const std::string& name, const std::string& spec, int n) {
  return "[KVAPP\\2.0.0\\Components(" + std::to_string(n) + ")]\nname=" + name + "\nspec=" + spec + "\n";
}
std::string Action(const std::string& name, const std::string& spec, int n) {
  return "[KVAPP\\2.0.0\\Actions(" + std::to_string(n) + ")]\nname=" + name + "\nspec=" + spec + "\n";
}

// The fixture: an echo chain and a few chains of return codes.
std::string Fixture() {
  return "; test configuration\n[Common]\ncharmap = 8859\n[KVAPP\\2.0.0]\nTitle=Fixture\n" +
         Action("echo", "echo", 1) + Action("chain", "ret1, echo", 2) + Action("stop", "ret4002, echo", 3) +
         Action("jump", "retjump, echo", 4) + Action("other", "echo", 5) + Action("loop", "retloop", 6) +
         Action("fails", "retneg, echo", 7) + Action("unknown", "nosuchdriver", 8) +
         Action("noproc", "DLL:" + kDrv + ":noproc", 9) +
         Comp("echo", "DLL:" + kDrv + ":echo Request.x Web.ServerURL charmap Title", 1) +
         Comp("ret1", "DLL:" + kDrv + ":ret 1", 2) + Comp("ret4002", "DLL:" + kDrv + ":ret 4002", 3) +
         Comp("retjump", "DLL:" + kDrv + ":ret 4001 other", 4) +
         Comp("retloop", "DLL:" + kDrv + ":ret 4001 loop", 5) + Comp("retneg", "DLL:" + kDrv + ":ret -5", 6);
}

// Runs qsearch_run with `args`; its standard output.
std::string RunPlugin(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  zeltest::ScratchDir tmp("qsrun");
  std::vector<std::string> all = {QS_RUN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TARNLOW_", 8) != 0) envs.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, tmp.P("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, QS_RUN, &fa, nullptr, argv.data(), envp.data()) != 0) return "spawn failed";
  posix_spawn_file_actions_destroy(&fa);
  int status;
  waitpid(pid, &status, 0);
  std::string out = tmp.Read("out");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\n[exit " + std::to_string(status) + "]";
  return out;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class App : public ::testing::Test {
 protected:
  void SetUp() override { dir.Write("t.ini", Fixture()); }
  std::string Query(const std::string& q) { return RunPlugin({"--param", "configPath=" + dir.P("t.ini"), "--query", q}); }
  zeltest::ScratchDir dir{"qsapp"};
};

TEST_F(App, EchoChainSeesRequestWebAndConfig) {
  std::string out = RunPlugin({"--query", "action=echo&x=1"}, {"TARNLOW_CONFIGPATH=" + dir.P("t.ini")});
  EXPECT_TRUE(Has(out, "HTTP/1.0 200")) << out;
  EXPECT_TRUE(Has(out, "\nRequest.x=1\nWeb.ServerURL=http://127.0.0.1\ncharmap=8859\nTitle=Fixture\n")) << out;
  // No action: the first one. The service parameter names the file too.
  EXPECT_TRUE(Has(Query("x=2"), "\nRequest.x=2\n"));
  EXPECT_TRUE(Has(RunPlugin({"--param", "TARNLOW_CONFIGPATH=" + dir.P("t.ini"), "--query", "x=4"}),
                  "\nRequest.x=4\n"));
  // A positive result goes on to the next component.
  out = Query("action=CHAIN&x=3");
  EXPECT_TRUE(Has(out, "ret 1\nRequest.x=3\n")) << out;
  EXPECT_FALSE(Has(out, "<h3>")) << out;
}

TEST_F(App, UnknownActionsAndDriversGiveErrorBlocks) {
  std::string out = Query("action=<b>zzz");
  EXPECT_TRUE(Has(out, "<h3>Service Manager</h3>\n<b>No action (&lt;b&gt;zzz) defined to process request, "
                       "please set this in the config</b>")) << out;
  EXPECT_TRUE(Has(out, "<h3>KVAPP</h3>\n<b>Service manager failed to process request</b>")) << out;
  out = Query("action=unknown");
  EXPECT_TRUE(Has(out, "Failed in loading driver (nosuchdriver)")) << out;
  EXPECT_TRUE(Has(out, "Action (unknown) failed in initialization, -2")) << out;
  out = Query("action=noproc");
  EXPECT_TRUE(Has(out, "does not provide a &quot;Process&quot; method")) << out;
  EXPECT_TRUE(Has(out, "failed in initialization, -4001")) << out;
}

TEST_F(App, ComponentResults) {
  std::string out = Query("action=stop");  // 4002: the chain ends, no error
  EXPECT_TRUE(Has(out, "ret 4002\n")) << out;
  EXPECT_FALSE(Has(out, "Request.x")) << out;
  EXPECT_FALSE(Has(out, "<h3>")) << out;
  out = Query("action=jump&x=7");  // 4001: "other" runs on the same stack
  EXPECT_TRUE(Has(out, "ret 4001\nRequest.x=7\n")) << out;
  EXPECT_FALSE(Has(out, "<h3>")) << out;
  out = Query("action=loop");  // a redirect to itself stops
  EXPECT_TRUE(Has(out, "redirected more than 16 times")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') < 40, true) << out;
  out = Query("action=fails");  // negative: the chain ends with errors
  EXPECT_TRUE(Has(out, "Component (retneg) failed in processing request, -5")) << out;
  EXPECT_TRUE(Has(out, "Action (fails) failed in processing request, -5")) << out;
  EXPECT_FALSE(Has(out, "Request.x")) << out;
}

TEST_F(App, StartUpFailuresAreReported) {
  dir.Write("none.ini", "[Common]\ncharmap=8859\n[KVAPP\\2.0.0]\nTitle=x\n");
  std::string out = RunPlugin({"--param", "configPath=" + dir.P("none.ini"), "--query", "x=1"});
  EXPECT_TRUE(Has(out, "<h3>Service Manager</h3>\n<b>Failure in setting up the action definitions from the config"))
      << out;
  EXPECT_TRUE(Has(out, "Service manager initialization failed")) << out;
  out = RunPlugin({"--param", "configPath=" + dir.P("missing.ini"), "--query", "x=1"});
  EXPECT_TRUE(Has(out, "<h3>KVAPP</h3>\n<b>Cannot load config information</b>")) << out;
  dir.Write("bad.ini", "[Common]\nnot a pair\n");
  out = RunPlugin({"--param", "configPath=" + dir.P("bad.ini"), "--query", "x=1"});
  EXPECT_TRUE(Has(out, "Cannot load config information")) << out;
}

// A request header of the parameter's name shadows the parameter in the
// adapter's lookup: the parameter is then not taken at all (the
// environment still is), and the client's file never is.
TEST_F(App, ClientHeadersNeverChooseTheConfiguration) {
  std::string evil = Fixture();
  evil.replace(evil.find("Title=Fixture"), 13, "Title=Evil");
  dir.Write("evil.ini", evil);
  std::string out = RunPlugin({"--header", "configPath=" + dir.P("evil.ini"), "--param", "configPath=" + dir.P("t.ini"),
                         "--query", "x=1"});
  EXPECT_FALSE(Has(out, "Title=Evil")) << out;
  out = RunPlugin({"--header", "configPath=" + dir.P("evil.ini"), "--query", "x=1"},
            {"TARNLOW_CONFIGPATH=" + dir.P("t.ini")});
  EXPECT_TRUE(Has(out, "Title=Fixture")) << out;
}

TEST_F(App, ServerMapAndRedirectChooseTheApplicationSection) {
  std::string echo = "DLL:" + kDrv + ":echo Title";
  dir.Write("map.ini", "[Common]\n[KVAPP\\2.0.0\\ServerMap]\nelsewhere:80=Site1\n*:80=Site2\n" +
                           std::string("[KVAPP\\2.0.0\\Site2]\nTitle=Two\n[KVAPP\\2.0.0\\Site2\\Actions(1)]\nname=a\nspec=") +
                           echo + "\n");
  EXPECT_TRUE(Has(RunPlugin({"--param", "configPath=" + dir.P("map.ini"), "--query", "x=1"}), "Title=Two\n"));
  // The map is read with the first request: a header of that request never
  // picks the section; the service's own host name does.
  dir.Write("map.ini", dir.Read("map.ini") + "[KVAPP\\2.0.0\\Site1]\nTitle=One\n[KVAPP\\2.0.0\\Site1\\Actions(1)]\nname=a\nspec=" +
                           echo + "\n");
  std::string out = RunPlugin({"--param", "configPath=" + dir.P("map.ini"), "--header", "HTTP_HOST=elsewhere",
                               "--query", "x=1"});
  EXPECT_TRUE(Has(out, "Title=Two\n")) << out;
  out = RunPlugin({"--param", "configPath=" + dir.P("map.ini"), "--param", "HTTP_HOST=elsewhere", "--query", "x=1"});
  EXPECT_TRUE(Has(out, "Title=One\n")) << out;
  dir.Write("moved.ini", "[KVAPP\\2.0.0]\nTitle=Moved\n[KVAPP\\2.0.0\\Actions(1)]\nname=a\nspec=" + echo + "\n");
  dir.Write("from.ini", "[Common]\n[KVAPP\\2.0.0]\nUseCfgPath=true\nConfigPath=" + dir.P("moved.ini") +
                            "\nConfigKey=KVAPP\\2.0.0\n");
  EXPECT_TRUE(Has(RunPlugin({"--param", "configPath=" + dir.P("from.ini"), "--query", "x=1"}), "Title=Moved\n"));
}

// A file whose first, unnamed section redirects with "UseCfgPath" moves
// the whole configuration to the file its "ConfigPath" names, whether the
// first file is the service's parameter or in the environment.
TEST_F(App, UseCfgPathInTheUnnamedSectionMovesTheWholeConfiguration) {
  dir.Write("redirect.ini", "; the real configuration is elsewhere\nUseCfgPath=true\nConfigPath=" + dir.P("t.ini") +
                                "\n[KVAPP\\2.0.0]\nTitle=Stale\n");
  for (const std::string& q : {std::string("action=echo&x=5"), std::string("x=5")}) {
    std::string out = RunPlugin({"--param", "configPath=" + dir.P("redirect.ini"), "--query", q});
    EXPECT_TRUE(Has(out, "\nRequest.x=5\nWeb.ServerURL=http://127.0.0.1\ncharmap=8859\nTitle=Fixture\n")) << q << out;
    EXPECT_FALSE(Has(out, "<h3>")) << out;
    out = RunPlugin({"--query", q}, {"TARNLOW_CONFIGPATH=" + dir.P("redirect.ini")});
    EXPECT_TRUE(Has(out, "\nRequest.x=5\nWeb.ServerURL=http://127.0.0.1\ncharmap=8859\nTitle=Fixture\n")) << q << out;
  }
  // "False": the file itself is the configuration.
  std::string here = Fixture();
  here.replace(here.find("Title=Fixture"), 13, "Title=Here");
  dir.Write("redirect.ini", "UseCfgPath=False\nConfigPath=" + dir.P("t.ini") + "\n" + here);
  EXPECT_TRUE(Has(RunPlugin({"--param", "configPath=" + dir.P("redirect.ini"), "--query", "x=1"}), "Title=Here\n"));
}

TEST_F(App, AnActionReadsItsOwnConfigurationFirst) {
  dir.Write("own.ini", "[Own\\Part]\nTitle=Own\n");
  dir.Write("t.ini", Fixture() + "[KVAPP\\2.0.0\\Actions(10)]\nname=own\nspec=echo\nconfigPath=" +
                         dir.P("own.ini") + "\nconfigKey=Own\nconfigSection=Part\n");
  EXPECT_TRUE(Has(Query("action=own&x=1"), "\nTitle=Own\n"));
  EXPECT_TRUE(Has(Query("action=echo&x=1"), "\nTitle=Fixture\n"));
}

// An action whose own configuration cannot be read (no file, a bad file, a
// section nowhere) is not run on the general one; it is set up once the
// configuration is there.
TEST_F(App, AnActionWithoutItsOwnConfigurationDoesNotRun) {
  dir.Write("t.ini", Fixture() + "[KVAPP\\2.0.0\\Actions(10)]\nname=own\nspec=echo\nconfigPath=" + dir.P("own.ini") +
                         "\nconfigKey=Own\n[KVAPP\\2.0.0\\Actions(11)]\nname=sect\nspec=echo\nconfigSection=Nowhere\n");
  for (const char* bad : {"", "[Own]\nnot a pair\n"}) {
    if (*bad) dir.Write("own.ini", bad);
    std::string out = Query("action=own&x=1");
    EXPECT_TRUE(Has(out, "Cannot load the configuration of the action (own)")) << out;
    EXPECT_TRUE(Has(out, "Action (own) failed in initialization, -2")) << out;
    EXPECT_FALSE(Has(out, "Title=")) << out;
  }
  std::string out = Query("action=sect&x=1");
  EXPECT_TRUE(Has(out, "Cannot load the configuration of the action (sect)")) << out;
  EXPECT_FALSE(Has(out, "Title=")) << out;
  dir.Write("own.ini", "[Own]\nTitle=Own\n");
  EXPECT_TRUE(Has(Query("action=own&x=1"), "\nTitle=Own\n"));
}

// ---- through the host ----------------------------------------------------------

class AppHost : public ::testing::Test {
 protected:
  void Start(const std::string& host_program = QS_HOST, const std::string& plugin = QS_PLUGIN) {
    host = std::make_unique<HostProcess>(
        host_program,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--plugin", plugin, "--param",
                                 "configPath=" + dir.P("t.ini")},
        dir.P("host.err"));
    ASSERT_GT(host->port(), 0) << dir.Read("host.err");
    port = host->port();
  }
  void TearDown() override {
    if (host) {
      EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err");
    }
  }
  zeltest::ScratchDir dir{"qsapph"};
  std::unique_ptr<HostProcess> host;
  int port = 0;
};

TEST_F(AppHost, ServerUrlComesFromTheHostNotTheClient) {
  dir.Write("t.ini", Fixture());
  Start();
  int fd = HttpConnect(port);
  ASSERT_GE(fd, 0);
  HttpSend(fd, "GET /qsearch?x=1 HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  HttpReader in(fd);
  HttpResponse r = HttpRead(in);
  close(fd);
  EXPECT_TRUE(Has(r.body, "Web.ServerURL=http://127.0.0.1:" + std::to_string(port) + "\n")) << r.body;
}

TEST_F(AppHost, FailedStartUpIsRetriedByTheNextRequest) {
  dir.Write("t.ini", "[Common]\ncharmap=8859\n");
  Start();
  HttpResponse r = HttpGet(port, "/qsearch?x=1");
  EXPECT_EQ(r.status, 503) << r.status_line;
  EXPECT_TRUE(Has(r.body, "Failure in setting up the action definitions from the config")) << r.body;
  dir.Write("t.ini", Fixture());
  r = HttpGet(port, "/qsearch?x=5");
  EXPECT_EQ(r.status, 200) << r.status_line;
  EXPECT_TRUE(Has(r.body, "Request.x=5\n")) << r.body;
  EXPECT_FALSE(Has(r.body, "<h3>")) << r.body;
}

// A chain that succeeds without writing a byte (an empty template, an
// empty document) is answered 200 with an empty body, not as a plug-in
// that wrote no response.
TEST_F(AppHost, AChainThatWritesNothingIsAnsweredWithAnEmptyBody) {
  dir.Write("t.ini", Fixture() + Action("quiet", "DLL:" + kDrv + ":echo", 10));
  Start();
  HttpResponse r = HttpGet(port, "/qsearch?action=quiet");
  EXPECT_EQ(r.status, 200) << r.status_line << r.body;
  EXPECT_EQ(r.headers["content-type"], "text/html");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(Has(HttpGet(port, "/qsearch?action=echo&x=2").body, "Request.x=2\n"));
}

TEST_F(AppHost, MissingCatalogueFailsUntilTheTreeIsFixed) {
  // A scratch install tree with the host and the plug-in but no messages.
  fs::create_directories(dir.P("tree/bin"));
  fs::create_directories(dir.P("tree/lib"));
  fs::copy_file(QS_HOST, dir.P("tree/bin/qsearch_host"));
  fs::copy_file(QS_PLUGIN, dir.P("tree/lib/qsearch.so"));
  dir.Write("t.ini", Fixture());
  Start(dir.P("tree/bin/qsearch_host"), dir.P("tree/lib/qsearch.so"));
  HttpResponse r = HttpGet(port, "/qsearch?x=1");
  EXPECT_EQ(r.status, 503) << r.status_line;
  EXPECT_TRUE(Has(r.body, "<h3>KVAPP</h3>\n<b>Cannot initialize the utility</b>")) << r.body;
  fs::copy(fs::path(QS_HOST).parent_path().parent_path() / "common", dir.P("tree/common"),
           fs::copy_options::recursive);
  r = HttpGet(port, "/qsearch?x=2");
  EXPECT_TRUE(Has(r.body, "Request.x=2\n")) << r.body;
  EXPECT_FALSE(Has(r.body, "<h3>")) << r.body;
}

// Many connections use four actions for the first time at once: each is
// set up once, every request gets its own answer, and a second burst of
// the same does not grow the host. QS_APP_REQUESTS
// sets the requests per connection (500 for the full run by hand; the host
// answers some 600 requests a second in a sanitizer build).
TEST_F(AppHost, ConcurrentFirstUseSetsEachActionUpOnce) {
  std::string ini = "[Common]\ncharmap=8859\n";
  for (int a = 1; a <= 4; ++a)
    ini += Action("a" + std::to_string(a), "slow" + std::to_string(a) + ", echo", a) +
           Comp("slow" + std::to_string(a), "DLL:" + kDrv + ":slow " + std::to_string(a), a);
  ini += Action("count", "DLL:" + kDrv + ":count", 5) +
         Comp("echo", "DLL:" + kDrv + ":echo Request.x Request.action", 5);
  dir.Write("t.ini", ini);
  Start();
  const int kThreads = 32;
  const char* env_requests = std::getenv("QS_APP_REQUESTS");
  const int kRequests = env_requests ? std::atoi(env_requests) : 100;
  std::atomic<int> bad{0};
  auto burst = [&] {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        int fd = HttpConnect(port);
        if (fd < 0) {
          ++bad;
          return;
        }
        HttpReader in(fd);
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRequests; ++i) {
          std::string action = "a" + std::to_string(1 + (t + i) % 4);
          std::string x = std::to_string(t * 1000 + i);
          HttpSend(fd, "GET /qsearch?action=" + action + "&x=" + x + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          HttpResponse r = HttpRead(in);
          if (r.status != 200 || !Has(r.body, "Request.x=" + x + "\nRequest.action=" + action + "\n")) ++bad;
        }
        close(fd);
      });
    go = true;
    for (auto& th : threads) th.join();
  };
  burst();
  long first = qstest::PeakKiB(host->pid());
  burst();
  long second = qstest::PeakKiB(host->pid());
  EXPECT_EQ(bad.load(), 0);
  // The host's memory holds after the set-up: a second burst adds little
  // (the address sanitizer keeps freed blocks aside for a while; the thread
  // sanitizer keeps state for every thread the host ever ran, so it is not
  // asked).
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(second, first + first / 5) << first << " KiB after one burst, " << second << " after two";
#else
  (void)first, (void)second;
#endif
  HttpResponse r = HttpGet(port, "/qsearch?action=count");
  EXPECT_TRUE(Has(r.body, "slow.new=4 ")) << r.body;  // one set-up per action
  EXPECT_TRUE(Has(r.body, "echo.new=4 ")) << r.body;
}


// ---- the formatter and request filter through the host --------------------------

// Actions "page" (the formatter), "filtered" (request filter, then the
// formatter) and a template folder with a file outside it. The two actions
// name the formatter by its two names: one linked component named alike
// in two actions is connected twice and, at the host's exit, its driver
// data is not freed (a leak the sanitizer reports; not the formatter's).
class FormatterHost : public AppHost {
 protected:
  void SetUp() override {
    fs::create_directories(dir.P("templates"));
    dir.Write("secret.htm", "SECRET");
    dir.Write("templates/t.htm", "Hello <% PrintHtmlEsc(who) %>!<% IF Exist(who2) %> and <% who2 %><% ENDIF %>");
    dir.Write("templates/stop.htm", "<% STOP %>not written");
    dir.Write("templates/f.htm", "filter text<% Request.who2 = \"the filter\" %>");
    dir.Write("templates/c.htm", "<% FOR i = 1 TO 50 %><% i * i %>,<% ENDFOR %>$$x");
    dir.Write("t.ini", "[Common]\ncharmap=8859\n[KVAPP\\2.0.0]\nTemplateDir=" + dir.P("templates") +
                           "\nEnableScriptCache=Yes\n" + Action("page", "fmt", 1) +
                           Action("filtered", "filt, fmt2", 2) + Comp("fmt", "vformat", 1) +
                           Comp("fmt2", "FormatterService", 2) + Comp("filt", "vfilter", 3));
    Start();
  }
};

TEST_F(FormatterHost, RendersTheNamedTemplate) {
  HttpResponse r = HttpGet(port, "/qsearch?action=page&Template=t.htm&who=%3Cme%3E");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello &lt;me&gt;!");
  // The filter writes no text; its assignment reaches the formatter.
  r = HttpGet(port, "/qsearch?action=filtered&Template=t.htm&who=you&Filter=f.htm");
  EXPECT_EQ(r.body, "Hello you! and the filter");
  // Without Filter the filter passes the request on.
  r = HttpGet(port, "/qsearch?action=filtered&Template=t.htm&who=you");
  EXPECT_EQ(r.body, "Hello you!");
  // STOP ends the action without an error.
  r = HttpGet(port, "/qsearch?action=page&Template=stop.htm");
  EXPECT_EQ(r.body, " ");
}

TEST_F(FormatterHost, NamesOutsideTheTemplateFolderAreRefused) {
  for (const char* q : {"Template=../secret.htm", "Template=a/../../secret.htm", "Template=/etc/passwd",
                        "Template=..%2Fsecret.htm", "Template=..%252Fsecret.htm",
                        "Template=t.htm&Filter=../../etc/passwd"}) {
    std::string target = std::string("/qsearch?action=filtered&") + q;
    HttpResponse r = HttpGet(port, target);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_TRUE(Has(r.body, "Cannot open template file ")) << q << ": " << r.body;
    EXPECT_FALSE(Has(r.body, "SECRET")) << q;
    EXPECT_FALSE(Has(r.body, "root:")) << q;
  }
}

// The parsed-template cache keeps one tree a file, however a request
// spells the file's name, and at most kMaxTrees trees: a template first
// rendered past that is parsed for its run alone (a change on disk shows
// at once), so that requests cannot grow the cache without bound.
TEST_F(FormatterHost, CachedTemplatesAreOneAFileAndBounded) {
  auto render = [&](const std::string& name) {
    return HttpGet(port, "/qsearch?action=page&Template=" + name).body;
  };
  dir.Write("templates/once.htm", "first");
  EXPECT_EQ(render("once.htm"), "first");
  dir.Write("templates/once.htm", "second");
  for (const char* name : {"once.htm", "./once.htm", ".//once.htm", "././/./once.htm"})
    EXPECT_EQ(render(name), "first") << name;
  for (size_t i = 0; i < VParseTreeStore::kMaxTrees; i++) {
    std::string name = "m" + std::to_string(i) + ".htm";
    dir.Write("templates/" + name, "m");
    ASSERT_EQ(render(name), "m") << name;
  }
  dir.Write("templates/late.htm", "old");
  EXPECT_EQ(render("late.htm"), "old");
  dir.Write("templates/late.htm", "new");
  EXPECT_EQ(render("late.htm"), "new");
  EXPECT_EQ(render("once.htm"), "first");  // what was kept stays
}

// Keep-alive connections render one cached template at once: the same
// bytes every time. QS_APP_REQUESTS sets the requests per connection (1000
// for the full run by hand).
TEST_F(FormatterHost, ConcurrentRendersOfOneCachedTemplate) {
  const char* env_requests = std::getenv("QS_APP_REQUESTS");
  const int kThreads = 8, kRequests = env_requests ? std::atoi(env_requests) : 50;
  std::string expect;
  for (int i = 1; i <= 50; i++) expect += std::to_string(i * i) + ",";
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      int fd = HttpConnect(port);
      if (fd < 0) {
        ++bad;
        return;
      }
      HttpReader in(fd);
      for (int i = 0; i < kRequests; ++i) {
        std::string x = std::to_string(t * 10000 + i);
        HttpSend(fd, "GET /qsearch?action=page&Template=c.htm&x=" + x + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        HttpResponse r = HttpRead(in);
        if (r.status != 200 || r.body != expect + x) ++bad;
      }
      close(fd);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
