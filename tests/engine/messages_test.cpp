// Messages of the storage stack reach the application's handler with the
// number, class and text of the catalogue the install-tree search found:
// the build's installed catalogue, or a changed copy found through the
// common option or the ZEL10ZELHOME environment variable; without a
// catalogue start-up warns and messages still arrive, with the text that
// names the missing one. With the default handler, a program that ends on
// an error prints the stacked storage errors in the catalogue's words.
#include "tests/engine/engine_e2e.h"
#include "engine/storage/storage_pkgs.h"

#include <algorithm>
#include <fcntl.h>

#include <cstdlib>
#include <iterator>

namespace {

using namespace e2e;

constexpr int kNoDatabase = MN_VDB_NOT_FOUND;  // E0-0801, "Cannot find the database %$1s"

// The last message with `number`, or null.
const Msg *Find(const Kernel &k, int number) {
  for (auto it = k.msgs.rbegin(); it != k.msgs.rend(); ++it)
    if (it->number == number) return &*it;
  return nullptr;
}

// Opening a database that does not exist: the handler's message.
Msg MissingDatabase(Kernel &k, const std::string &path) {
  k.msgs.clear();
  VDB *db = nullptr;
  EXPECT_LT(VDB_open(k.gsv, &db, path.c_str(), 0), 0);
  EXPECT_EQ(db, nullptr);
  const Msg *m = Find(k, kNoDatabase);
  return m ? *m : Msg{0, 0, "", "none among:\n" + k.Text()};
}

// A catalogue under root/common/english built from the installed one's
// template and entries, except that the text of `number` (facility E0) is
// `text`. The root, or empty.
std::string ChangedCatalogue(const Scratch &s, int number, const std::string &text) {
  const std::string root = s.P("inst"), lang = root + "/common/english";
  std::filesystem::create_directories(lang);
  std::filesystem::copy_file(kInstall + "/common/english/zel10.msg", lang + "/zel10.msg");
  Kernel k;
  VDB *from = nullptr, *to = nullptr;
  if (VDB_open(k.gsv, &from, (kInstall + "/common/english/zel10.rsd").c_str(), 0) != 0 ||
      VDB_open_create(k.gsv, &to, (lang + "/zel10.rsd").c_str(), 0, VDB_OPEN_RW, (lang + "/zel10.msg").c_str()) != 0) {
    ADD_FAILURE() << k.Text();
    return "";
  }
  const int bits = number & 0xFFFF, group = (bits >> 6) & 31, index = bits & 63;
  bool ok = true;
  long first = -1;
  for (int f = 0; ok && f < VDB_num_fields(k.gsv, from); f++) {
    const std::string name = VDBF_name(k.gsv, from, f);
    if (name.size() != 2 || name[0] == '_') continue;  // facility records only
    const int tf = VDBN_id(k.gsv, to, name.c_str());
    for (long r = 0; ok && r < VDBF_num_entries(k.gsv, from, f); r++) {
      long n = VDBF_entry_size(k.gsv, from, f, r);
      std::string v((size_t)std::max(n, 0L) + 1, '\0');
      ok = n >= 0 && tf >= 0 && (n == 0 || VDBF_read_entry(k.gsv, from, f, r, v.data(), n) == 0);
      v.resize((size_t)std::max(n, 0L));
      if (name == "E0" && r == group + 1) first = std::atol(v.c_str() + std::strlen(v.c_str()) + 1);
      if (name == "E0" && first > 0 && r == first + index) v = text + '\0';
      // Empty entries are left as gaps that the next write fills.
      if (ok && !v.empty())
        ok = VDBF_null_to_record(k.gsv, to, tf, r) == 0 && VDBF_write_entry(k.gsv, to, tf, r, v.data(), (long)v.size()) == 0;
    }
  }
  ok = VDB_destroy(k.gsv, from) == 0 && ok;
  ok = VDB_destroy(k.gsv, to) == 0 && ok && first > 0;
  if (!ok) ADD_FAILURE() << k.Text();
  return ok ? root : "";
}

TEST(EngineMessages, StorageErrorsCarryTheInstalledCatalogueText) {
  if (!std::filesystem::exists(kInstall + "/common/english/zel10.rsd")) GTEST_SKIP() << "catalogue not built";
  Scratch s;
  const std::string missing = s.P("nowhere.ddd");
  Kernel k;
  ASSERT_EQ(k.rc, 0) << k.Text();
  Msg m = MissingDatabase(k, missing);
  EXPECT_EQ(m.cls, MC_ERROR) << m.text;
  EXPECT_EQ(m.number, kNoDatabase);
  EXPECT_EQ(m.text, "Cannot find the database " + missing);
}

TEST(EngineMessages, AChangedCatalogueIsTheOneThatSpeaks) {
  if (!std::filesystem::exists(kInstall + "/common/english/zel10.rsd")) GTEST_SKIP() << "catalogue not built";
  Scratch s;
  const std::string root = ChangedCatalogue(s, kNoDatabase, "No database at %$1s (test catalogue)");
  ASSERT_FALSE(root.empty());
  const std::string missing = s.P("nowhere.ddd");
  {
    // Through the common option.
    Kernel k([&](UtlInitOptions &o) { o.common = root.c_str(); });
    ASSERT_EQ(k.rc, 0) << k.Text();
    Msg m = MissingDatabase(k, missing);
    EXPECT_EQ(m.cls, MC_ERROR);
    EXPECT_EQ(m.text, "No database at " + missing + " (test catalogue)");
    // Other texts are those of the installed one.
    char text[MSG_TEXT_MAX];
    ASSERT_EQ(MsgVdbRead(k.gsv, MN_VERSION, nullptr, nullptr, text), 0);
    EXPECT_STREQ(text, "1");
  }
  // Through the environment, in a child so that the variable stays there.
  EXPECT_EQ(RunChild([&] {
              setenv("ZEL10ZELHOME", root.c_str(), 1);
              char a0[] = "prog";
              char *args[] = {a0, nullptr};
              int argc = 1;
              char **argv = args;
              Kernel k([](UtlInitOptions &o) { o.common = nullptr; }, &argc, &argv);
              if (k.rc != 0) return ChildResult("start\n" + k.Text());
              Msg m = MissingDatabase(k, missing);
              return ChildResult(m.text == "No database at " + missing + " (test catalogue)" ? "" : m.text);
            }),
            0);
  // Both switches at once are refused.
  EXPECT_EQ(RunChild([&] {
              setenv("ZEL10ZELHOME", root.c_str(), 1);
              setenv("ZEL10COMMON", root.c_str(), 1);
              char a0[] = "prog";
              char *args[] = {a0, nullptr};
              int argc = 1;
              char **argv = args;
              Kernel k([](UtlInitOptions &o) { o.common = nullptr; }, &argc, &argv);
              return k.rc < 0 && !k.gsv && k.Saw(MSGH_ARGS) ? 0 : ChildResult(k.Text());
            }),
            0);
}

TEST(EngineMessages, WithoutACatalogueMessagesStillArrive) {
  Scratch s;
  std::filesystem::create_directories(s.P("empty/common/english"));
  const std::string root = s.P("empty");
  Kernel k([&](UtlInitOptions &o) { o.common = root.c_str(); });
  ASSERT_NE(k.gsv, nullptr);
  EXPECT_EQ(k.rc, 2) << k.Text();
  EXPECT_TRUE(k.Saw(MSGH_CATALOGUE)) << k.Text();
  const std::string missing = s.P("nowhere.ddd");
  Msg m = MissingDatabase(k, missing);
  EXPECT_EQ(m.cls, MC_ERROR);
  EXPECT_EQ(m.text, "Message E0-0801 Missing");
}

TEST(EngineMessages, TheDefaultHandlerShowsStackedStorageErrorsAtAFatalEnd) {
  if (!std::filesystem::exists(kInstall + "/common/english/zel10.rsd")) GTEST_SKIP() << "catalogue not built";
  Scratch s;
  const std::string out = s.P("console.txt"), missing = s.P("nowhere.ddd");
  EXPECT_EQ(RunChild([&] {
              int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) return 2;
              UtlInitOptions o{};
              o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
              o.skip_prefs = 1;
              o.common = kInstall.c_str();
              _GsvRec *gsv = nullptr;
              ZelStoragePackages();
              if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) != 0 || !gsv) return 3;
              VDB *db = nullptr;
              if (VDB_open(gsv, &db, missing.c_str(), 0) == 0) return 4;
              UTL_destroy(gsv, -1);
              std::fflush(nullptr);
              return 0;
            }),
            0);
  std::ifstream in(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Error E0-0801 (Databases): Cannot find the database " + missing), std::string::npos) << text;
}

}  // namespace
