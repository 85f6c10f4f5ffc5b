// Helpers of the end-to-end engine tests: kernel records started the way a
// program starts them (installed catalogue, switches, options), a scratch
// directory, one database class with several field kinds and the values
// its records hold, and child processes that report through their exit
// status.
#ifndef ZEL_TESTS_ENGINE_ENGINE_E2E_H
#define ZEL_TESTS_ENGINE_ENGINE_E2E_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/storage_pkgs.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace e2e {

const std::string kInstall = ZEL_BUILD_INSTALL_DIR;

using zeltest::Msg;

// A kernel record whose messages are recorded (msgs, Saw, Text).
class Kernel : public zeltest::MessageLog {
 public:
  _GsvRec *gsv = nullptr;
  int rc = -99;  // result of UTL_init

  // Started with the build's install tree as the common directory, a
  // recording message handler and no preferences; `tweak` may change the
  // options, argc/argv are the command line (null: none).
  explicit Kernel(const std::function<void(UtlInitOptions &)> &tweak = {}, int *argc = nullptr,
                  char ***argv = nullptr) {
    UtlInitOptions o{};
    o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
    o.skip_prefs = 1;
    o.stop_mode = 1;
    o.common = kInstall.c_str();
    o.msg_handler = zeltest::Capture;
    o.msg_handler_arg = &msgs;
    if (tweak) tweak(o);
    ZelStoragePackages();
    rc = UTL_init(&gsv, argc, argv, nullptr, &o);
    if (gsv) MsgClassPushMask(gsv, 0x1F);
  }
  ~Kernel() {
    if (gsv) UTL_destroy(gsv, 1);
  }
  Kernel(const Kernel &) = delete;
  Kernel &operator=(const Kernel &) = delete;
};

// Scratch folders, child processes and pipes come from the test support
// library; every test that includes this header also fails when it leaves
// a descriptor open.
using Scratch = zeltest::ScratchDir;
using zeltest::ChildResult;
using zeltest::Pipe;
using zeltest::RunChild;
inline const bool kDescriptorCheck = zeltest::CheckDescriptorsAfterEachTest();

// The class of the test databases: fixed-width integers of four widths, a
// date, a portable number, a fixed-width text, a varwidth text, and in a
// table of its own an indexed varwidth key with min/max columns.
inline const char *kClassText = R"($control: 1
descriptor:
{
  data-table: rec
  {
    fixwidth: u1 1 UNSIGNED-INTEGER
    fixwidth: s2 2 SIGNED-INTEGER
    fixwidth: u3 3 UNSIGNED-INTEGER
    fixwidth: s4 4 SIGNED-INTEGER
    fixwidth: dt 4 DATE
    fixwidth: fl 8 FLOAT
    fixwidth: ft 6 TEXT
    varwidth: txt tx1
  }
  data-table: kt
  {
    varwidth: key kx1
    {
      indexed: yes
      minmax: yes
    }
  }
}
$$
)";
inline const char *kClass = "e2e";  // the descriptor file is zel10.e2e

// Writes the class descriptor into `dir`.
inline void WriteClass(const Scratch &s) { s.Write(std::string("zel10.") + kClass, kClassText); }

// The values of record r. `tag` is the first character of the fixed-width
// text, so that writers can sign their records.
struct Rec {
  long u1, s2, u3, s4, dt;
  std::string fl, ft, txt, key;
};
inline Rec Model(long r, char tag = 'a') {
  Rec v;
  uint32_t x = (uint32_t)r;
  v.u1 = r % 256;
  v.s2 = (int16_t)(uint16_t)(x * 40503u);
  v.u3 = (x * 2654435761u) & 0xFFFFFF;
  v.s4 = (int32_t)(x * 2246822519u);
  v.dt = 3000000000L + r;
  v.fl = std::to_string(r) + ".5";
  char ft[16];
  std::snprintf(ft, sizeof ft, "%c%05ld", tag, r % 100000);
  v.ft = ft;
  v.txt = "record " + std::to_string(r) + " " + std::string((size_t)(r % 97), (char)('a' + r % 26));
  char key[16];
  std::snprintf(key, sizeof key, "k%08x", x * 2654435761u);  // distinct for distinct r
  v.key = key;
  return v;
}

// Writes records [from, to) with `tag`. Empty, or what failed.
inline std::string WriteRecords(_GsvRec *gsv, VDB *db, long from, long to, char tag = 'a') {
  for (long r = from; r < to; r++) {
    Rec v = Model(r, tag);
    const struct {
      const char *name;
      long value;
    } ints[] = {{"u1", v.u1}, {"s2", v.s2}, {"u3", v.u3}, {"s4", v.s4}, {"dt", v.dt}};
    for (auto &i : ints)
      if (VDBN_write_integer(gsv, db, i.name, r, i.value) != 0) return "write " + std::string(i.name) + " " + std::to_string(r);
    if (VDBN_write_printed(gsv, db, "fl", r, v.fl.c_str()) != 0) return "write fl " + std::to_string(r);
    if (VDBN_write_entry(gsv, db, "ft", r, v.ft.data(), (long)v.ft.size()) != 0) return "write ft " + std::to_string(r);
    if (VDBN_write_string(gsv, db, "txt", r, v.txt.c_str()) != 0) return "write txt " + std::to_string(r);
    if (VDBN_write_string(gsv, db, "key", r, v.key.c_str()) != 0) return "write key " + std::to_string(r);
  }
  return "";
}

// Reads records [from, to) back; the tag of each record goes to `tags`
// when given (the tag is then not checked). Empty, or the first difference.
inline std::string CheckRecords(_GsvRec *gsv, VDB *db, long from, long to, char tag = 'a',
                                std::string *tags = nullptr) {
  char buf[512];
  for (long r = from; r < to; r++) {
    const std::string at = " of record " + std::to_string(r);
    Rec v = Model(r, tag);
    const struct {
      const char *name;
      long value;
    } ints[] = {{"u1", v.u1}, {"s2", v.s2}, {"u3", v.u3}, {"s4", v.s4}, {"dt", v.dt}};
    for (auto &i : ints) {
      long got = -1;
      if (VDBN_read_integer(gsv, db, i.name, r, &got) != 0) return "cannot read " + std::string(i.name) + at;
      if (got != i.value)
        return std::string(i.name) + at + " is " + std::to_string(got) + ", not " + std::to_string(i.value);
    }
    if (VDBN_read_printed(gsv, db, "fl", r, buf, sizeof buf, 0) != 0) return "cannot read fl" + at;
    if (v.fl != buf) return "fl" + at + " is " + buf;
    std::memset(buf, 0, sizeof buf);
    if (VDBN_read_entry(gsv, db, "ft", r, buf, 6) != 0) return "cannot read ft" + at;
    std::string ft(buf, 6);
    if (tags) {
      *tags += ft[0];
      ft[0] = v.ft[0];
    }
    if (ft != v.ft) return "ft" + at + " is " + ft;
    for (auto [name, want] : {std::pair<const char *, const std::string &>{"txt", v.txt}, {"key", v.key}}) {
      std::memset(buf, 0, sizeof buf);
      if (VDBN_read_entry(gsv, db, name, r, buf, sizeof buf - 1) != 0) return "cannot read " + std::string(name) + at;
      if (want != buf) return std::string(name) + at + " is '" + buf + "'";
    }
  }
  return "";
}

// Opens `path` and checks that it holds exactly records [0, n) (tag
// `tag`). Empty, or what is wrong.
inline std::string CheckDatabase(_GsvRec *gsv, const std::string &path, long n, char tag = 'a',
                                 std::string *tags = nullptr) {
  VDB *db = nullptr;
  if (VDB_open(gsv, &db, path.c_str(), 0) != 0 || !db) return "cannot open " + path;
  std::string err;
  long count = VDBN_num_entries(gsv, db, "u1");
  if (count != n) err = "holds " + std::to_string(count) + " records, not " + std::to_string(n);
  if (err.empty()) err = CheckRecords(gsv, db, 0, n, tag, tags);
  if (VDB_destroy(gsv, db) != 0 && err.empty()) err = "close failed";
  return err;
}

// Creates the database `path` (class in its directory) with records
// [0, n). Empty, or what failed.
inline std::string MakeDatabase(_GsvRec *gsv, const std::string &path, long n, uint32_t flags = 0, char tag = 'a') {
  VDB *db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW | flags, kClass) != 0 || !db) return "cannot create " + path;
  std::string err = WriteRecords(gsv, db, 0, n, tag);
  if (VDB_destroy(gsv, db) != 0 && err.empty()) err = "close failed";
  return err;
}

}  // namespace e2e

#endif  // ZEL_TESTS_ENGINE_ENGINE_E2E_H
