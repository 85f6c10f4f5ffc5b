// Two processes creating one collection at the same moment, many times:
// both opens succeed (the one that loses the race opens the winner's
// collection), the collection is whole, and no copy folder stays behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/api/tests/coll_open.h"

namespace fs = std::filesystem;
using namespace colltest;

namespace {

// A child that makes its engine, says it is ready, waits for the start and
// creates `path`: 0 when the open succeeded.
pid_t Creator(const std::string& path, int ready, int go) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int code = 1;
  {
    Engine e;
    char b = 'r';
    if (write(ready, &b, 1) == 1 && read(go, &b, 1) == 1) {
      _ZelCollectionOpenArg a = OpenArg(path, true);
      ZelCollectionRec* c = nullptr;
      code = ZelCollectionOpen(e.s, &c, &a) >= 0 && c ? 0 : 1;
    }
    if (code)
      for (const apitest::Shown& m : e.sink.shown) fprintf(stderr, "child: %s\n", m.text.c_str());
  }
  _exit(code);
}

TEST(CreateRace, TwoProcessesCreatingOneCollectionBothOpenIt) {
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    apitest::Scratch s;
    std::string path = s.P("c");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t a = Creator(path, ready[1], go[0]), b = Creator(path, ready[1], go[0]);
    char buf[2];
    ASSERT_EQ(read(ready[0], buf, 1), 1);
    ASSERT_EQ(read(ready[0], buf + 1, 1), 1);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
    for (const char* f : {"style.ddd", "style.did", "style.pdd"})
      EXPECT_EQ(fs::file_size(path + "/style/" + f), fs::file_size(kStyle + "/" + f)) << f;
    for (const auto& f : fs::directory_iterator(path))
      EXPECT_EQ(f.path().filename().string().rfind("style.new", 0), std::string::npos)
          << f.path();
    Engine r;
    _ZelCollectionOpenArg oa = OpenArg(path);
    ZelCollectionRec* c = nullptr;
    EXPECT_EQ(ZelCollectionOpen(r.s, &c, &oa), 0);
  }
}

}  // namespace
