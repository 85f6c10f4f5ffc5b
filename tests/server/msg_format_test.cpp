// Request threads of the plug-in format message texts on one kernel
// record at once: each call keeps its own system error number, and the
// texts come out whole (run under ThreadSanitizer by scripts/tsan.sh).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "tests/support/support.h"

namespace {

int Format(_GsvRec* gsv, char* buf, int msg, ...) {
  va_list ap;
  va_start(ap, msg);
  int rc = MSG_vsprintf(gsv, buf, msg, ap);
  va_end(ap);
  return rc;
}

TEST(MessageFormat, SixteenThreadsOnOneKernelRecord) {
  zeltest::Kernel k;
  ASSERT_NE(k.gsv, nullptr);
  constexpr int kThreads = 16, kRounds = 2000;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        char buf[MSG_TEXT_MAX];
        errno = t + 1;  // each thread's own error number
        Format(k.gsv, buf, MSG_FORMAT, "thread %$1d round %$2d errno %$$d", t, i);
        if (std::string(buf) != "thread " + std::to_string(t) + " round " + std::to_string(i) + " errno " +
                                    std::to_string(t + 1))
          ++wrong[t];
        Format(k.gsv, buf, MSG_TEXT, "plain text");
        if (std::string(buf) != "plain text") ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
