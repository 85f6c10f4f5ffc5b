// Engine messages at the interface: level masks, the log file and its date
// template, status-code priorities, the session status callback, the
// kernel class mask, the yield check.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/api/tests/api_fixture.h"
#include "engine/api/zelsearch.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"

using namespace apitest;

namespace {

struct Status {
  int calls = 0;
  int code = 0, kind = 0, size = 0;
  ZelSessionRec* session = nullptr;
};

int OnStatus(intptr_t arg, intptr_t rec) {
  auto* st = reinterpret_cast<Status*>(arg);
  auto* r = reinterpret_cast<const _ZelSessionStatusCBArg*>(rec);
  st->calls++;
  st->code = r->code;
  st->kind = r->kind;
  st->size = r->h.size;
  st->session = r->session;
  return 0;
}

class Messages : public ::testing::Test {
 protected:
  void Start(uint16_t out_mask, const char* log_file = nullptr) {
    a = NewArg(&sink);
    a.out_mask = out_mask;
    a.log_file = log_file;
    a.status_cb = reinterpret_cast<ZelAnyFn>(OnStatus);
    a.status_cb_arg = &status;
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    gsv = ZelSessionGetGsv(s);
  }
  void TearDown() override {
    if (s) {
      EXPECT_EQ(ZelSessionFree(s), 0);
    }
  }
  Sink sink;
  Status status;
  _ZelSessionNewArg a{};
  ZelSessionRec* s = nullptr;
  _GsvRec* gsv = nullptr;
};

TEST_F(Messages, FatalOnlyMaskShowsOnlyFatalLines) {
  Start(ZEL_LVL_FATAL);
  sink.shown.clear();
  MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "an error");
  MSG_message(gsv, MC_WARNING, MN_ZEL_NOT_BUILT, "a warning");
  MSG_message(gsv, MC_INFO, MN_ZEL_NOT_BUILT, "a status");
  MSG_message(gsv, MC_FATAL, MN_ZEL_NOT_BUILT, "a fatal");
  ASSERT_EQ(sink.shown.size(), 1u);
  EXPECT_EQ(sink.shown[0].level, ZEL_LVL_FATAL);
  EXPECT_EQ(sink.shown[0].text,
            "Fatal   E3-0319 (Engine environment): a fatal is not available in this build of the engine");
}

TEST_F(Messages, LinesForErrorsAndBareTextForStatus) {
  Start(0xFF);
  sink.shown.clear();
  MSG_message(gsv, MC_WARNING, MN_ZEL_NOT_BUILT, "w");
  MSG_message(gsv, MC_INFO, MN_ZEL_NOT_BUILT, "s");
  MSG_message(gsv, MC_DEBUG, MN_ZEL_NOT_BUILT, "d");
  ASSERT_EQ(sink.shown.size(), 3u);
  EXPECT_EQ(sink.shown[0].text, "Warn    E3-0319 (Engine environment): w is not available in this build of the engine");
  EXPECT_EQ(sink.shown[1].level, ZEL_LVL_STATUS);
  EXPECT_EQ(sink.shown[1].text, "s is not available in this build of the engine");
  EXPECT_EQ(sink.shown[2].text, "Dbg: d is not available in this build of the engine");
}

// Message texts go to the application in the character map of the
// session they are told to, as every other text does: a collection path
// and a query that name "cafe" with an e acute (0x82 in the engine's
// characters, 0xE9 in ISO 8859-1) come back as the session wrote them.
TEST_F(Messages, TextsGoOutInTheSessionsCharacterMap) {
  struct Case {
    const char* charmap;  // of the root session
    const char* cafe;     // the word as the application writes it
  } cases[] = {{nullptr, "caf\x82"}, {"8859", "caf\xe9"}};
  for (const Case& c : cases) {
    a = NewArg(&sink);
    a.out_mask = 0xFF;
    a.charmap = c.charmap;
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    sink.shown.clear();
    std::string path = std::string("/nonexistent/") + c.cafe;
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    o.path = path.c_str();
    ZelCollectionRec* coll = nullptr;
    EXPECT_LT(ZelCollectionOpen(s, &coll, &o), 0);
    std::string query = std::string(c.cafe) + " <and> (";
    _ZelSearchNewArg q{};
    ZelRecInit(&q);
    q.query_text = query.c_str();
    ZelSearchRec* search = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &search, &q), ZEL_ERR_QUERY);
    int path_lines = 0, query_lines = 0;
    for (const Shown& m : sink.shown) {
      path_lines += m.text.find(path) != std::string::npos;
      query_lines += m.text.find(query) != std::string::npos;
    }
    EXPECT_GT(path_lines, 0) << (c.charmap ? c.charmap : "no map");
    EXPECT_GT(query_lines, 0) << (c.charmap ? c.charmap : "no map");
    EXPECT_EQ(ZelSessionFree(s), 0);
    s = nullptr;
  }
}

TEST_F(Messages, LogTemplateIsExpandedWhenTheOutputIsSet) {
  Scratch dir;
  std::string tmpl = dir.P("engine$yyyy.log");
  Start(ZEL_LVL_FATAL, tmpl.c_str());
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string name = dir.P("engine" + std::to_string(tm.tm_year + 1900) + ".log");
  EXPECT_STREQ(s->engine->log_name, name.c_str());
  MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "first");
  MSG_message(gsv, MC_DEBUG, MN_ZEL_NOT_BUILT, "not logged");
  MSG_message(gsv, MC_WARNING, MN_ZEL_NOT_BUILT, "second");
  OSTR_flush(gsv, s->engine->log);
  std::string log = dir.Read(name);
  EXPECT_NE(log.find("Error   E3-0319 (Engine environment): first is not available in this build of the engine\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Warn    E3-0319 (Engine environment): second"), std::string::npos) << log;
  EXPECT_EQ(log.find("not logged"), std::string::npos);
  EXPECT_EQ(log.find("\n\n"), std::string::npos);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
}

// Setting the output again keeps what the log holds when the log stays
// the same file: a new log mask, or the same log file named again. A log
// file of another name starts afresh.
TEST_F(Messages, SettingTheOutputAgainKeepsTheLogsLines) {
  Scratch dir;
  std::string name = dir.P("engine.log"), other = dir.P("other.log");
  Start(ZEL_LVL_FATAL, name.c_str());
  struct Case {
    const char* what;
    uint16_t log_mask;
    const char* log_file;
  } cases[] = {
      {"mask", ZEL_LVL_ERROR | ZEL_LVL_WARN, nullptr},
      {"same file", 0, name.c_str()},
      {"mask and same file", 0xFF, name.c_str()},
  };
  MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "before");
  for (const Case& c : cases) {
    _ZelSessionSetInfoArg si{};
    ZelRecInit(&si);
    si.log_mask = c.log_mask;
    si.log_file = c.log_file;
    ASSERT_EQ(ZelSessionSetInfo(s, &si), 0) << c.what;
    MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, c.what);
  }
  OSTR_flush(gsv, s->engine->log);
  std::string log = dir.Read(name);
  for (const char* line : {"before", "mask", "same file", "mask and same file"})
    EXPECT_NE(log.find(std::string(": ") + line + " is not"), std::string::npos) << line << "\n" << log;
  _ZelSessionSetInfoArg si{};
  ZelRecInit(&si);
  si.log_file = other.c_str();
  ASSERT_EQ(ZelSessionSetInfo(s, &si), 0);
  MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "elsewhere");
  OSTR_flush(gsv, s->engine->log);
  EXPECT_EQ(dir.Read(other).find("before"), std::string::npos);
  EXPECT_NE(dir.Read(other).find("elsewhere"), std::string::npos);
}

TEST_F(Messages, RecordedCodesFollowPriorityAndTellTheStatusCallbackOnce) {
  Start(ZEL_LVL_FATAL);
  UtlTaskRec* t = UTL_task_rec(gsv);
  t->code = t->told_code = 0;
  status = Status{};
  MSG_message(gsv, MC_ERROR, MSGH_OUT_OF_MEMORY);
  EXPECT_EQ(ZelSysRecordedError(gsv), -22);
  EXPECT_EQ(status.calls, 1);
  EXPECT_EQ(status.code, -22);
  EXPECT_EQ(status.kind, ZEL_STATUS_ERROR);
  EXPECT_EQ(status.size, (int)sizeof(_ZelSessionStatusCBArg));
  EXPECT_EQ(status.session, s);
  MSG_message(gsv, MC_ERROR, -32490);  // file handles: lower priority
  EXPECT_EQ(ZelSysRecordedError(gsv), -22);
  MSG_message(gsv, MC_ERROR, MSGH_OUT_OF_MEMORY);
  EXPECT_EQ(status.calls, 1);  // the code did not change
  MSG_message(gsv, MC_ERROR, MSGH_CATALOGUE);  // higher priority
  EXPECT_EQ(ZelSysRecordedError(gsv), -20);
  EXPECT_EQ(status.calls, 2);
  EXPECT_EQ(status.code, -20);

  // A failed system call records by its error number.
  struct {
    int err, code;
  } cases[] = {{ENOMEM, -22}, {ENOSPC, -23}, {EMFILE, -24}, {EACCES, -32}, {ENOENT, 0}};
  for (auto c : cases) {
    t->code = 0;
    errno = c.err;
    MSG_message(gsv, MC_ERROR, MN_GUIO_OPEN, "x", "y", "r");
    EXPECT_EQ(ZelSysRecordedError(gsv), c.code) << c.err;
  }
  // A public call hands the recorded code out and clears it.
  t->code = 0;
  MSG_message(gsv, MC_ERROR, MSGH_OUT_OF_MEMORY);
  EXPECT_EQ(ZelSysErrorX(s->engine, -2), -22);
  EXPECT_EQ(ZelSysRecordedError(gsv), 0);
}

TEST_F(Messages, LevelMasksSetTheKernelClassMask) {
  Start(ZEL_LVL_FATAL);
  struct {
    uint16_t out, log;
    unsigned cls;
  } cases[] = {
      {0x0001, 0x0000, 0x0002},
      {0x0001, 0x000F, 0x001E},
      {0x0040, 0x8000, 0x0182},
      {0x4000, 0x0020, 0x0242},
  };
  for (auto c : cases) {
    ZelMsgSetMask(gsv, c.out, c.log);
    EXPECT_EQ(gsv->msg_mask, c.cls) << c.out << " " << c.log;
  }
}

TEST_F(Messages, YieldCheckAsksTheApplicationEvery100ms) {
  Start(ZEL_LVL_FATAL);
  static int answer = 0, calls = 0, elapsed = 0;
  ZelEngineRec* e = s->engine;
  e->create->yield_cb = reinterpret_cast<ZelAnyFn>(+[](intptr_t, intptr_t rec) {
    calls++;
    elapsed = reinterpret_cast<const _ZelYieldCBArg*>(rec)->ms;
    return answer;
  });
  EXPECT_EQ(ZelTaskYield(gsv), 0);  // not inside ZelService
  e->busy = 1;
  e->last_yield = ZelSteadyMs();
  EXPECT_EQ(ZelTaskYield(gsv), 0);  // under 100 ms
  EXPECT_EQ(calls, 0);
  e->last_yield = ZelSteadyMs() - 250;
  answer = 1;
  EXPECT_EQ(ZelTaskYield(gsv), -2);
  EXPECT_GE(elapsed, 250);
  answer = 0;
  EXPECT_EQ(ZelTaskYield(gsv), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ZelTaskYield(gsv), 0);  // accepted: the clock restarted
  EXPECT_EQ(calls, 2);
  e->create->yield_cb = nullptr;
  e->last_yield = ZelSteadyMs() - 250;
  EXPECT_EQ(ZelTaskYield(gsv), -2);  // no callback: the slice stops
  e->busy = 0;
}

TEST_F(Messages, SearchCodesGoToTheCurrentSearchsStatusCallback) {
  Start(0xFF);
  static int calls = 0, code = 0, kind = 0;
  auto* q = static_cast<ZelSearchRec*>(ZelObjAllocX(gsv, sizeof(ZelSearchRec), ZEL_H_SEARCH));
  q->session = s;
  q->status_flags = 1;
  q->status_cb = reinterpret_cast<ZelAnyFn>(+[](intptr_t, intptr_t rec) {
    // The head of a search's status record: header, session, search, code,
    // kind.
    struct Head {
      ZelRecHeader h;
      void* session;
      void* search;
      int16_t code, kind;
    };
    auto* r = reinterpret_cast<const Head*>(rec);
    calls++;
    code = r->code;
    kind = r->kind;
    return 0;
  });
  UtlTaskRec* t = UTL_task_rec(gsv);
  t->code = t->told_code = 0;
  t->search = q;
  status = Status{};
  sink.shown.clear();
  MSG_message(gsv, MC_ERROR, -28201, "w", 10000L, "Word");  // the query is too complex
  t->search = nullptr;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, 11);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(status.calls, 0);  // not the session's
  ASSERT_EQ(sink.shown.size(), 1u);
  EXPECT_EQ(sink.shown[0].code, 11);
  ZelObjFreeX(gsv, q);
}

}  // namespace
