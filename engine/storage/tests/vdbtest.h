// Shared set-up of the database tests: a kernel record whose messages are
// collected, a fresh temporary directory, and small file helpers.
#ifndef ZEL_ENGINE_STORAGE_TESTS_VDBTEST_H
#define ZEL_ENGINE_STORAGE_TESTS_VDBTEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/storage_pkgs.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

using VdbMsg = zeltest::Msg;

// Each test runs in a session and scratch directory made by SetUp and dropped by TearDown. The
// session reports through Handler, which fills msgs; Saw and Msgs then read that list, so a failed
// assertion can print what the engine said. P turns a bare file name into a path in the directory.
// A derived fixture that overrides SetUp or TearDown has to call the one here too, and must
// destroy its open databases before this TearDown ends the session.
class VdbTest : public ::testing::Test {
 protected:
  _GsvRec *gsv = nullptr;
  std::string dir;
  std::vector<VdbMsg> msgs;

  // When set, each message records the state of the file-existence cache
  // at the time it was reported.
  bool probe_cache = false;
  // Gets one entry per message only while probe_cache is set, so its indexes match those of msgs
  // only if the flag was on from the first message kept.
  std::vector<int> cache_states;

  static void Handler(_GsvRec *gsv, void *arg, MessageClass cls, int number, const char *group,
                      const char *text) {
    VdbTest *t = static_cast<VdbTest *>(arg);
    zeltest::Capture(gsv, &t->msgs, cls, number, group, text);
    if (t->probe_cache) {
      // Asking for the state also switches the cache on, so a cache found off is switched off
      // again below.
      int was = IO_isfile_cache(gsv, 1);
      if (!was) IO_isfile_cache(gsv, 0);
      t->cache_states.push_back(was);
    }
  }

  void SetUp() override {
    dir = zeltest::MakeScratchDir("vdbtest");
    ASSERT_FALSE(dir.empty());
    UtlInitOptions o{};
    o.debug = 8;
    o.skip_prefs = 1;
    o.msg_handler = Handler;
    o.msg_handler_arg = this;
    ZelStoragePackages();
    ASSERT_GE(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
    ASSERT_NE(gsv, nullptr);
    MsgClassPushMask(gsv, 0x1F);
    // Start-up messages are dropped, so Saw and Msgs cover only what the test itself causes.
    msgs.clear();
  }

  void TearDown() override {
    // gsv is still null when SetUp stopped at the directory check.
    if (gsv) UTL_destroy(gsv, 1);
    zeltest::RemoveScratchDir(dir);
  }

  std::string P(const std::string &name) const { return dir + "/" + name; }

  void Write(const std::string &name, const std::string &text) {
    std::ofstream f(P(name), std::ios::binary);
    f << text;
  }

  // Takes a full path, unlike Write; a file that cannot be opened reads as an empty string.
  std::string Read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  bool Saw(int number) const {
    for (const VdbMsg &m : msgs)
      if (m.number == number) return true;
    return false;
  }

  std::string Msgs() const {
    std::string s;
    for (const VdbMsg &m : msgs) s += std::to_string(m.number) + " " + m.text + "\n";
    return s;
  }

  // The raw bytes of member `name` of a packed file (no decoding).
  std::string Member(const std::string &path, const char *name) {
    VctHandle pf = 0, m = 0;
    if (VCT_open(gsv, VCT_CLASS_VDEV, &pf, path.c_str(), VCT_ACC_READ, VCT_FL_RDONLY, nullptr) < 0) return "<no file>";
    VctAttr a[2] = {{VCT_ATTR_VDIR, (int64_t)pf}, {VCT_ATTR_END, 0}};
    std::string out;
    if (VCT_open(gsv, VCT_CW_VDIR, &m, name, VCT_ACC_READ, VCT_FL_RDONLY, a) >= 0 && m) {
      int32_t n = VCT_getsize(gsv, m);
      out.resize(n > 0 ? (size_t)n : 0);
      if (n > 0) VCT_read(gsv, m, 0, n, out.data());
      VCT_close(gsv, m, 0);
    } else {
      out = "<no member>";
    }
    VCT_close(gsv, pf, 0);
    return out;
  }
  // Writes `bytes` at offset 0 of member `name` of a packed file; with
  // `create` the member is emptied first.
  bool PutMember(const std::string &path, const char *name, const std::string &bytes, bool create = false) {
    VctHandle pf = 0, m = 0;
    if (VCT_open(gsv, VCT_CLASS_VDEV, &pf, path.c_str(), VCT_ACC_RDWR, 0, nullptr) < 0) return false;
    VctAttr a[2] = {{VCT_ATTR_VDIR, (int64_t)pf}, {VCT_ATTR_END, 0}};
    // The && chain writes only through a member that did open, and a short write counts as
    // failure.
    bool ok = VCT_open(gsv, VCT_CW_VDIR, &m, name, create ? VCT_ACC_CREATE : VCT_ACC_RDWR, 0, a) >= 0 && m &&
              VCT_write(gsv, m, 0, (int32_t)bytes.size(), bytes.data()) == (int32_t)bytes.size();
    if (m) VCT_close(gsv, m, 4);
    VCT_close(gsv, pf, 4);
    return ok;
  }
};

inline std::string Hex(const std::string &s, size_t from = 0, size_t n = std::string::npos) {
  static const char *d = "0123456789abcdef";
  std::string o;
  // Comparing i - from with n avoids the overflow that from + n would have at the default npos.
  for (size_t i = from; i < s.size() && i - from < n; i++) {
    // Unsigned, so a byte such as 0xA5 indexes digits 10 and 5, giving "a5", never a negative
    // place.
    unsigned char c = (unsigned char)s[i];
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

#endif
