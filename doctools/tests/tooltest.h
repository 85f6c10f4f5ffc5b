/*
** tooltest.h: helpers for the documentation tools' tests: scratch
** directories, copies of fixture trees, small file helpers, and running a
** tool in a directory with an exact environment, capturing its output.
*/
#ifndef DOCTOOLS_TESTS_TOOLTEST_H
#define DOCTOOLS_TESTS_TOOLTEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

/* A fresh directory, removed with everything in it at the end. */
class ScratchDir {
 public:
  ScratchDir() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/doctools.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    path_ = buf.data();
    chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string Fixture(const std::string &rel) {
  return std::string(ZEL_TEST_FIXTURES) + "/doctools/" + rel;
}

/* Copies a fixture tree into dir; directories get mode 0755, files 0644. */
inline void CopyFixture(const std::string &rel, const std::string &dir) {
  fs::copy(Fixture(rel), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  chmod(dir.c_str(), 0755);
  for (auto &e : fs::recursive_directory_iterator(dir))
    chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
}

inline void WriteFile(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool IsSymlink(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string LinkText(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, (size_t)n);
}

inline struct timespec MTime(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

/* Sets the modification time an hour back, so that a rewrite shows. */
inline void AgeFile(const std::string &path) {
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 3600;
  t[1] = t[0];
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

struct Result {
  int status = -1; /* exit status, or -1 when the tool did not exit */
  std::string out, err;
};

using Env = std::map<std::string, std::string>;

/* Runs program with args in dir under exactly env (plus PATH when env has
** none).  fileLimit > 0 sets RLIMIT_FSIZE for the tool (SIGXFSZ ignored). */
inline Result RunTool(const std::string &program, const std::vector<std::string> &args,
                  const std::string &dir, Env env, long fileLimit = 0) {
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (const char *asan = getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
  if (const char *ubsan = getenv("UBSAN_OPTIONS")) env.emplace("UBSAN_OPTIONS", ubsan);
  char outName[] = "/tmp/doctools-out.XXXXXX", errName[] = "/tmp/doctools-err.XXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  std::vector<std::string> envStrings;
  for (auto &kv : env) envStrings.push_back(kv.first + "=" + kv.second);
  std::vector<char *> argv{(char *)program.c_str()}, envp;
  for (auto &a : args) argv.push_back((char *)a.c_str());
  argv.push_back(nullptr);
  for (auto &e : envStrings) envp.push_back((char *)e.c_str());
  envp.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(outFd, 1);
    dup2(errFd, 2);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    alarm(60); /* a tool that hangs is stopped (the alarm outlives execve) */
    if (fileLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {(rlim_t)fileLimit, (rlim_t)fileLimit};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(outFd);
  close(errFd);
  r.out = ReadFile(outName);
  r.err = ReadFile(errName);
  unlink(outName);
  unlink(errName);
  return r;
}

/* One run of a tool and the exit status and standard error it must give. */
struct RunCase {
  std::vector<std::string> args;
  Env env;
  int status;
  std::string err;
};

inline void ExpectRuns(const std::string &program, const std::string &dir,
                       const std::vector<RunCase> &cases) {
  for (const RunCase &c : cases) {
    Result r = RunTool(program, c.args, dir, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// The settings of a run over a carda tree, and of a run in manual mode.
inline Env CardaEnv() {
  return {{"BASE_PATH", "/docs"},
          {"LANG", "C"},
          {"DEFAULT_TOC_NAME", "toc.html"},
          {"CGI_MAN", "/cgi-bin/man.cgi"}};
}

inline Env ManEnv() {
  return {{"BASE_PATH", "/docs"},       {"LANG", "C"},
          {"FALLBACK_LANG", "C"},       {"MAN_DATA_DIR", "data"},
          {"MAN_TITLES_DIR", "titles"}, {"MAN_TOC_DIR", "toc"},
          {"MAN_SECT_PREFIXES", "man"}, {"MAN_MAIN_PREFIX", "man"},
          {"DEFAULT_TOC_NAME", "toc.html"}, {"CGI_MAN", "/cgi-bin/man.cgi"}};
}

}  // namespace tooltest

#endif
