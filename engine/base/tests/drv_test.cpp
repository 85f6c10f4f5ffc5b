// Tests of the driver mechanism: linked drivers (registration, sharing,
// wanted attributes, constructor arguments, use counts), drivers loaded
// from a real shared library found under the install tree, and the
// failures that must leave nothing connected.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/msgnums.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace fs = std::filesystem;

namespace {

using zeltest::Msg;
// Capture gets this vector's address in SetUp. Tests clear it before a step, so that hasMsg
// answers for that step alone.
std::vector<Msg> g_msgs;
// With cls left at -1 the number alone decides, since a negative cls switches the class comparison
// off; hasMsg(MN_DRV_DUP, 3) needs both to match.
bool hasMsg(int number, int cls = -1) {
  for (const auto& m : g_msgs)
    if (m.number == number && (cls < 0 || m.cls == cls)) return true;
  return false;
}

// A linked driver that records its constructor calls.
struct CtorSeen {
  int calls = 0;
  int destroyed = 0;
  // Counts the entry name as well: "Svc alpha beta" gives 3.
  int nwords = 0;
  std::vector<std::string> words;
  std::vector<std::string> attr_names;
  const DriverAttr* attrs = nullptr;
  _GsvRec* gsv = nullptr;
  void* errarg = nullptr;
};
// One record serves every Svc connection, because linkCtor hands out this same address each time.
// The counters therefore add up over separate drivers, and SetUp has to reset them for each test.
CtorSeen g_seen;

// Stands in for a driver's constructor. It copies words and attribute names into strings so that
// the tests can compare them after the connect has returned. The attribute list carries no length:
// the entry with a null name ends it.
int linkCtor(void** appdata, intptr_t nwords, char** words,
             const DriverAttr* attrs) {
  g_seen.calls++;
  g_seen.nwords = (int)nwords;
  g_seen.words.assign(words, words + nwords);
  // Names are appended one by one, so without this a second constructor run would leave the list
  // doubled; words needs no such step, as assign replaces its contents.
  g_seen.attr_names.clear();
  for (const DriverAttr* a = attrs; a->name; a++) {
    g_seen.attr_names.push_back(a->name);
    if (!strcmp(a->name, "GSV")) g_seen.gsv = static_cast<_GsvRec*>(a->value);
    if (!strcmp(a->name, "ERRARG")) g_seen.errarg = a->value;
  }
  *appdata = &g_seen;
  return 0;
}
// Receives the pointer that linkCtor stored through appdata, which is how a driver gets its own
// state back when it is let go.
int linkDtor(void* appdata, intptr_t) {
  static_cast<CtorSeen*>(appdata)->destroyed++;
  return 0;
}
int runFn(int x) { return x * 2; }
int stopFn(int x) { return -x; }

// The first name is the kind that a connect asks for, and the null name ends the table.
// RegistrationRules reads positions 0 and 3 directly, so a new attribute belongs after "Run".
const DriverAttr kSvcAttrs[] = {
    {"SERVICENODE", nullptr},
    {"DriverNew", reinterpret_cast<void*>(&linkCtor)},
    {"DriverFree", reinterpret_cast<void*>(&linkDtor)},
    {"Run", reinterpret_cast<void*>(&runFn)},
    {"Stop", reinterpret_cast<void*>(&stopFn)},
    {nullptr, nullptr}};

class DrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(zeltest::StartKernel(&gsv_, zeltest::Capture, &g_msgs), 0);
    // 0x3FF sets bits 0 to 9; the highest class these tests look for is 9.
    gsv_->msg_mask = 0x3FF;  // every class
    // Drops whatever the kernel reported while starting, so that a test sees only messages it
    // caused itself.
    g_msgs.clear();
    g_seen = CtorSeen{};
    // The entry is a local that is gone once SetUp returns, yet later lookups of "Svc" must still
    // work. Registration therefore has to take over what it needs from it; the attribute table
    // itself is static.
    DriverRegistryEntry e{"Svc", kSvcAttrs};
    ASSERT_EQ(DriverRegister(gsv_, &e), 0);
  }
  // Drivers go first, while the kernel record they were given is still there; their destructors
  // may use it, as outerDtor does. The scratch tree is removed last, and only if installLib made
  // one.
  void TearDown() override {
    DRVR_destroy(gsv_);
    UTL_destroy(gsv_, 0);
    if (!tree_.empty()) fs::remove_all(tree_);
  }

  // A scratch install tree holding the test library as `name` in `dir`
  // ("dll", "lib" or "bin") of the platform folder.
  std::string installLib(const char* dir, const char* name) {
    // Only the first call makes the tree and names it as the install directory; later calls add
    // files to it, so one test can hold both a lib and a bin copy. The process id in the name
    // keeps parallel runs apart.
    if (tree_.empty()) {
      tree_ = fs::temp_directory_path() /
              ("zel_drv_" + std::to_string(getpid()));
      fs::create_directories(tree_);
      // EXPECT is needed here: a fatal ASSERT returns without a value, which a function returning
      // a string can't do.
      EXPECT_EQ(IO_set_install_dir(gsv_, tree_.c_str()), 0);
    }
    fs::path d = fs::path(tree_) / DLL_PLATFORM_DIR / dir;
    fs::create_directories(d);
    fs::copy_file(ZEL_TEST_BINDIR "/testdll/testdrv.so", d / name,
                  fs::copy_options::overwrite_existing);
    return (d / name).string();
  }
  // Asks the dynamic loader whether the file is mapped without loading it: RTLD_NOLOAD yields a
  // handle only for a library already present. That handle counts as one more reference, so it
  // must be closed again, or the probe itself would keep the library loaded and spoil later
  // checks.
  static bool loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

  _GsvRec* gsv_ = nullptr;
  // Empty until installLib runs; TearDown takes that as the sign that there is nothing to delete.
  std::string tree_;
};

TEST_F(DrvTest, LinkDriverConnectsSharesAndFrees) {
  // Slots follow this list by position, and the null pointer ends it. "Missing" sits in the middle
  // to show that an absent name leaves its own slot null without shifting "Stop" out of slot 2.
  const char* wanted[] = {"Run", "Missing", "Stop", nullptr};
  Driver* d1 = nullptr;
  ASSERT_EQ(DRVR_connect(gsv_, "Svc alpha beta", "SERVICENODE", wanted, &d1),
            0);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->slots[0], reinterpret_cast<void*>(&runFn));
  EXPECT_EQ(d1->slots[1], nullptr);  // a wanted name the driver lacks
  EXPECT_EQ(d1->slots[2], reinterpret_cast<void*>(&stopFn));
  EXPECT_EQ(d1->appdata, &g_seen);
  EXPECT_STREQ(d1->kind, "SERVICENODE");
  EXPECT_STREQ(d1->entry, "Svc");
  // The constructor sees the words and the fixed attribute list.
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.words, (std::vector<std::string>{"Svc", "alpha", "beta"}));
  // The vectors are compared whole, so the order of the fixed attributes is pinned too, and adding
  // one means changing this list.
  EXPECT_EQ(g_seen.attr_names,
            (std::vector<std::string>{"ERRFUNC", "ERRARG", "YieldFunc",
                                      "YieldArg", "DriverInfo", "CollGetInfo",
                                      "CollGetInfoFree", "VgwDocRead",
                                      "GSV"}));
  EXPECT_EQ(g_seen.gsv, gsv_);
  // ERRARG is the driver itself, which is what DriverMessageCB takes as its first argument when a
  // driver reports something.
  EXPECT_EQ(g_seen.errarg, d1);

  // The same specification again: the same driver, constructor run again.
  Driver* d2 = nullptr;
  ASSERT_EQ(DRVR_connect(gsv_, "Svc alpha beta", "SERVICENODE", wanted, &d2),
            0);
  EXPECT_EQ(d2, d1);
  EXPECT_EQ(g_seen.calls, 2);
  // Both connects returned one driver, so it now takes two disconnects to release it.
  EXPECT_EQ(d1->uses, 2);
  // The explicit form names the same entry but is another connection.
  Driver* d3 = nullptr;
  ASSERT_EQ(DRVR_connect(gsv_, "LINK:0:Svc", "SERVICENODE", nullptr, &d3), 0);
  EXPECT_NE(d3, d1);

  // Uses drop from 2 to 1, so the destructor must not run yet; the next disconnect reaches 0 and
  // runs it.
  EXPECT_EQ(DRVR_disconnect(gsv_, d1), 0);
  EXPECT_EQ(g_seen.destroyed, 0);
  EXPECT_EQ(DRVR_disconnect(gsv_, d1), 0);
  EXPECT_EQ(g_seen.destroyed, 1);
  EXPECT_EQ(DRVR_disconnect(gsv_, d3), 0);
  // One destructor run per driver, not per connect: d1 was connected twice and freed once, and d3
  // adds the second.
  EXPECT_EQ(g_seen.destroyed, 2);
}

// A driver that connects another one in its constructor and lets it go
// in its destructor, as a filter built over another filter does.
struct Nested {
  // Kept because a destructor is handed only its appdata and an integer, while DRVR_disconnect
  // needs the kernel record.
  _GsvRec* gsv = nullptr;
  Driver* inner = nullptr;
};
int g_inner_freed = 0;
int innerDtor(void*, intptr_t) {
  g_inner_freed++;
  return 0;
}
// Runs inside the DRVR_connect of the outer driver and calls DRVR_connect again, so connecting has
// to be re-entrant. If the inner connect fails, the state is deleted, appdata stays unset and the
// nonzero result reports the failure.
int outerCtor(void** appdata, intptr_t, char**, const DriverAttr* attrs) {
  auto* n = new Nested;
  for (const DriverAttr* a = attrs; a->name; a++)
    if (!strcmp(a->name, "GSV")) n->gsv = static_cast<_GsvRec*>(a->value);
  if (DRVR_connect(n->gsv, "Inner", "FILTER", nullptr, &n->inner) != 0) {
    delete n;
    return 1;
  }
  *appdata = n;
  return 0;
}
int g_inner_gone_first = 0;  // an outer driver outlived its inner one
// Looks at g_inner_freed before touching n->inner, because an inner driver freed earlier would
// leave that pointer dangling. The disconnect must come before the delete, as it reads both fields
// of n.
int outerDtor(void* appdata, intptr_t) {
  auto* n = static_cast<Nested*>(appdata);
  if (g_inner_freed) g_inner_gone_first++;
  int rc = DRVR_disconnect(n->gsv, n->inner);
  delete n;
  return rc == 0 ? 0 : 1;
}
// Has no DriverNew, so a driver without a constructor must connect too.
const DriverAttr kInnerAttrs[] = {
    {"FILTER", nullptr}, {"DriverFree", reinterpret_cast<void*>(&innerDtor)}, {nullptr, nullptr}};
const DriverAttr kOuterAttrs[] = {{"FILTER", nullptr},
                                  {"DriverNew", reinterpret_cast<void*>(&outerCtor)},
                                  {"DriverFree", reinterpret_cast<void*>(&outerDtor)},
                                  {nullptr, nullptr}};

// Drivers still connected when the kernel record goes are freed once each,
// and a driver held by another one only after its holder: a destructor may
// still use and then disconnect what its constructor connected.
TEST_F(DrvTest, DriversLeftConnectedAreFreedHoldersFirst) {
  DriverRegistryEntry inner{"Inner", kInnerAttrs}, outer{"Outer", kOuterAttrs};
  ASSERT_EQ(DriverRegister(gsv_, &inner), 0);
  ASSERT_EQ(DriverRegister(gsv_, &outer), 0);
  // Shape 0 leaves one holder of the inner driver; shape 1 leaves two holders and a direct
  // connection, so that its count is above one when everything is torn down.
  for (int shape : {0, 1}) {
    SCOPED_TRACE(shape);
    g_inner_freed = g_inner_gone_first = 0;
    // The first outer driver makes the inner one; in the second shape the
    // inner one is then held here as well, and by a second outer driver.
    Driver* d = nullptr;
    ASSERT_EQ(DRVR_connect(gsv_, "Outer one", "FILTER", nullptr, &d), 0);
    if (shape == 1) {
      Driver* shared = nullptr;
      ASSERT_EQ(DRVR_connect(gsv_, "Inner", "FILTER", nullptr, &shared), 0);
      // Different words make this a second driver, whereas repeating "Outer one" would have shared
      // the first. Reusing d loses the pointer to the first one, which then has to be found
      // through the kernel record's list.
      ASSERT_EQ(DRVR_connect(gsv_, "Outer two", "FILTER", nullptr, &d), 0);
      // Three uses: the constructor of "Outer one", the direct connect above and the constructor
      // of "Outer two".
      EXPECT_EQ(shared->uses, 3);
    }
    // Called here and not left to TearDown, so that the counters can be read afterwards. TearDown
    // calls it once more.
    DRVR_destroy(gsv_);
    EXPECT_EQ(g_inner_freed, 1);
    EXPECT_EQ(g_inner_gone_first, 0);
    EXPECT_EQ(gsv_->drivers, nullptr);
    // Destroying drops the registered entries as well. A result of 0 shows it, since a name still
    // present would give 1; the next shape needs both entries back.
    ASSERT_EQ(DriverRegister(gsv_, &inner), 0);
    ASSERT_EQ(DriverRegister(gsv_, &outer), 0);
  }
}

TEST_F(DrvTest, RegistrationRules) {
  DriverRegistryEntry again{"svc", kSvcAttrs};  // names match in any case
  // A duplicate gives 1 plus a message, which sets it apart from the -2 for an entry lacking its
  // name or attributes.
  EXPECT_EQ(DriverRegister(gsv_, &again), 1);
  EXPECT_TRUE(hasMsg(MN_DRV_DUP, 3));
  DriverRegistryEntry noname{nullptr, kSvcAttrs};
  EXPECT_EQ(DriverRegister(gsv_, &noname), -2);
  DriverRegistryEntry noattrs{"X", nullptr};
  EXPECT_EQ(DriverRegister(gsv_, &noattrs), -2);
  const DriverAttr* attrs = nullptr;
  // The entry from SetUp is still in place after the refused duplicate.
  ASSERT_EQ(DriverRegistryGetEntry(gsv_, "Svc", &attrs), 0);
  EXPECT_STREQ(attrs[0].name, "SERVICENODE");
  EXPECT_STREQ(attrs[3].name, "Run");
  EXPECT_EQ(DriverRegistryGetEntry(gsv_, "Nope", &attrs), -2);
  const DriverAttr plain[] = {{nullptr, nullptr}, {nullptr, nullptr}};
  // The duplicate "Svc" in second place doesn't end the run, since A2 after it is registered. The
  // null name in fourth place does, so A3 is not reached and A2 stays registered despite the -2.
  DriverRegistryEntry arr[] = {{"A1", plain}, {"Svc", kSvcAttrs}, {"A2", plain},
                               {nullptr, plain}, {"A3", plain}};
  EXPECT_EQ(DriverRegisterArray(gsv_, arr, 5), -2);  // stops at the 4th
  EXPECT_EQ(DriverRegistryGetEntry(gsv_, "A2", &attrs), 0);
  EXPECT_EQ(DriverRegistryGetEntry(gsv_, "A3", &attrs), -2);
}

TEST_F(DrvTest, RefusedConnectionsLeaveNothingConnected) {
  struct Case {
    const char* spec;
    const char* kind;
    int message;
  } cases[] = {
      {"LINK:1:Svc", "SERVICENODE", MN_DRV_BADLINK},
      {"FOO:0:Svc", "SERVICENODE", MN_DRV_BADKIND},
      {"Svc", "OTHERKIND", MN_DRV_KIND},
      {"LINK:0:Nope", nullptr, MN_DRV_NOENTRY},
      {"   ", nullptr, MN_DRV_NOWORDS},
      {"Svc 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 "
       "25 26 27 28 29 30 31 32", "SERVICENODE", MN_DRV_TOOMANY},
      {"NotRegisteredAnywhere", nullptr, MN_DLL_SYSERR},
  };
  // Each row fails for a different reason and must name it by its own message. The long row has
  // "Svc" plus 32 numbers, 33 words, one above the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    g_msgs.clear();
    // Starts as a non-null value, so the check below proves that a failed connect writes null and
    // doesn't merely leave the pointer alone.
    Driver* d = reinterpret_cast<Driver*>(1);
    EXPECT_EQ(DRVR_connect(gsv_, c.spec, c.kind, nullptr, &d), -2);
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(hasMsg(c.message));
  }
  // Each spec was refused before any constructor ran, so there was nothing for a destructor to
  // undo.
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(g_seen.destroyed, 0);
  // A later good connection is the only one.
  Driver* d = nullptr;
  ASSERT_EQ(DRVR_connect(gsv_, "Svc", "SERVICENODE", nullptr, &d), 0);
  EXPECT_EQ(d->uses, 1);
  // A driver left in the list by a refused connect would show up here or in the use count.
  EXPECT_EQ(d->next, nullptr);
  EXPECT_EQ(DRVR_disconnect(gsv_, d), 0);
  // Thirty-two words in all are the most, with blanks around them.
  std::string full = " Svc";
  // Adds w1 to w31; with "Svc" as word 0 that makes exactly DRV_MAX_WORDS.
  for (int i = 1; i < DRV_MAX_WORDS; i++) full += " w" + std::to_string(i);
  ASSERT_EQ(DRVR_connect(gsv_, (full + "  ").c_str(), "SERVICENODE", nullptr,
                         &d), 0);
  EXPECT_EQ(g_seen.nwords, DRV_MAX_WORDS);
  EXPECT_EQ(g_seen.words.back(), "w31");
  EXPECT_EQ(DRVR_disconnect(gsv_, d), 0);
}

TEST_F(DrvTest, DllDriverFoundUnderInstallTreeAndBound) {
  std::string path = installLib("dll", "testdrv.so");
  const char* wanted[] = {"Hello", "Answer", nullptr};
  Driver* d = nullptr;
  // The spec gives library, entry and words, separated by colons and blanks. "testdrv" has neither
  // folder nor extension: the search adds both.
  ASSERT_EQ(DRVR_connect(gsv_, "DLL:testdrv:TestDrvEntry x y", "TESTKIND",
                         wanted, &d),
            0);
  EXPECT_TRUE(loaded(path));
  auto hello = reinterpret_cast<int (*)(int)>(d->slots[0]);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello(41), 42);
  // A slot may also hold the address of data: "Answer" is an int in the library, read through the
  // pointer and not called.
  EXPECT_EQ(*static_cast<int*>(d->slots[1]), 42);
  // Three words: the entry part, x and y.
  EXPECT_EQ(*static_cast<int*>(d->appdata), 3);  // words seen by the ctor
  // The constructor talked back through ERRFUNC (flags 8: class 4).
  EXPECT_TRUE(hasMsg(MN_DRV_INFO, 4));
  EXPECT_EQ(g_msgs.back().text.find("constructed"), 0u);

  // A second entry of the same library shares it.
  Driver* other = nullptr;
  ASSERT_EQ(DRVR_connect(gsv_, "DLL:testdrv:OtherKindEntry", "OTHERKIND",
                         nullptr, &other),
            0);
  EXPECT_EQ(other->lib, d->lib);
  // The use count of the library is kept apart from that of the drivers: two drivers, one use
  // each, make 2 here.
  EXPECT_EQ(d->lib->uses, 2);
  void* counter = nullptr;
  // The counter lives in the library's own data, so this pointer is valid only while the library
  // stays loaded. It is read below after the first disconnect and must not be touched after the
  // second.
  ASSERT_EQ(DLL_symbol(gsv_, d->lib->handle, "testdrv_destroyed", &counter, 1),
            0);
  EXPECT_EQ(DRVR_disconnect(gsv_, d), 0);
  EXPECT_EQ(*static_cast<int*>(counter), 1);
  // The other driver still holds the library; only its disconnect brings the count to 0 and
  // unloads the file.
  EXPECT_TRUE(loaded(path));
  EXPECT_EQ(DRVR_disconnect(gsv_, other), 0);
  EXPECT_FALSE(loaded(path));
}

TEST_F(DrvTest, DllFailuresCloseTheLibrary) {
  std::string path = installLib("dll", "testdrv.so");
  struct Case {
    const char* spec;
    const char* kind;
    int message;
  } cases[] = {
      {"DLL:testdrv:OtherKindEntry", "TESTKIND", MN_DRV_KIND},
      {"DLL:testdrv:NoSuchEntry", nullptr, MN_DRV_NOENTRY},
      {"DLL:testdrv:TestDrvEntry fail", "TESTKIND", MN_DRV_MSG},
      {"DLL:nolib:TestDrvEntry", nullptr, MN_DLL_OPEN},
  };
  // The first three rows fail at different points after the library is found: wrong kind, unknown
  // entry, and a constructor that refuses. Each has to give the library back, which the loaded
  // check confirms; the last row finds no library at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    g_msgs.clear();
    Driver* d = nullptr;
    EXPECT_EQ(DRVR_connect(gsv_, c.spec, c.kind, nullptr, &d), -2);
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(hasMsg(c.message));
    EXPECT_FALSE(loaded(path));
  }
}

TEST_F(DrvTest, DllSearchOrderAndNames) {
  std::string inlib = installLib("lib", "alt.so");
  std::string inbin = installLib("bin", "alt.so");
  char out[IO_PATH_SIZE];
  EXPECT_EQ(DLL_resolve(gsv_, "alt", out), 0);
  EXPECT_EQ(std::string(out), inlib);  // lib before bin
  // With the lib copy gone, the same name must fall through to the bin copy.
  fs::remove(inlib);
  EXPECT_EQ(DLL_resolve(gsv_, "alt", out), 0);
  EXPECT_EQ(std::string(out), inbin);
  // A name that already contains .so is kept as it is, while "none" below gets the extension
  // added. Neither exists in the tree, and the result is still 0: resolving doesn't require the
  // file to exist.
  EXPECT_EQ(DLL_resolve(gsv_, "libnothere.so.1", out), 0);
  EXPECT_STREQ(out, "libnothere.so.1");  // left to the system's search
  EXPECT_EQ(DLL_resolve(gsv_, "none", out), 0);
  EXPECT_STREQ(out, "none.so");
  // A name too long for a path is refused, never cut to another name.
  std::string longname = std::string(IO_PATH_SIZE - 2, 'a');
  // IO_PATH_SIZE - 2 characters and a terminator would fit, but three more for ".so" exceed the
  // buffer by two.
  EXPECT_EQ(DLL_resolve(gsv_, longname.c_str(), out), -2);  // no room for .so
  EXPECT_EQ(DLL_resolve(gsv_, (longname + "bbbb.so").c_str(), out), -2);
  g_msgs.clear();
  // Non-null at first, so that the null expected below must have been written by the connect.
  Driver* cut = reinterpret_cast<Driver*>(1);
  EXPECT_EQ(DRVR_connect(gsv_, ("DLL:" + longname + ".so:TestDrvEntry").c_str(),
                         nullptr, nullptr, &cut), -2);
  EXPECT_EQ(cut, nullptr);
  EXPECT_TRUE(hasMsg(MN_DLL_OPEN));
  EXPECT_EQ(DLL_support(), 1);
  EXPECT_STREQ(DLL_extension(), ".so");
  // An absolute file name in the driver spec string.
  Driver* d = nullptr;
  std::string spec = "DLL:" + inbin + ":TestDrvEntry";
  ASSERT_EQ(DRVR_connect(gsv_, spec.c_str(), "TESTKIND", nullptr, &d), 0);
  EXPECT_EQ(DRVR_disconnect(gsv_, d), 0);
  // Symbol tables: all found, or the load fails.
  struct Syms {
    void* entry;
    void* counter;
  } syms{};
  // Each row pairs a symbol with the offset in Syms where DLL_open stores its address, so the
  // table and the struct must change together. The null name ends the table.
  const DllSymbol table[] = {{"TestDrvEntry", offsetof(Syms, entry)},
                             {"testdrv_destroyed", offsetof(Syms, counter)},
                             {nullptr, 0}};
  void* h = nullptr;
  ASSERT_EQ(DLL_open(gsv_, inbin.c_str(), table, &h, &syms), 0);
  EXPECT_NE(syms.entry, nullptr);
  EXPECT_NE(syms.counter, nullptr);
  EXPECT_EQ(DLL_close(gsv_, h), 0);
  const DllSymbol bad[] = {{"NoSuchSymbol", 0}, {nullptr, 0}};
  g_msgs.clear();
  // h still holds the handle closed above, so the null below shows that the failed open overwrote
  // it. The library had to be opened to look for the symbol, hence the check that it was closed
  // again.
  EXPECT_EQ(DLL_open(gsv_, inbin.c_str(), bad, &h, &syms), -2);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(hasMsg(MN_DLL_OPEN));
  EXPECT_FALSE(loaded(inbin));
}

TEST_F(DrvTest, DriverMessagesMapFlagsToClasses) {
  Driver* d = nullptr;
  ASSERT_EQ(DRVR_connect(gsv_, "Svc", "SERVICENODE", nullptr, &d), 0);
  struct Case {
    int flags, cls, number;
  } cases[] = {{1, 1, MN_DRV_MSG},     {4, 3, MN_DRV_MSG},     {8, 4, MN_DRV_INFO},
               {16, 5, MN_DRV_INFO},    {32, 6, MN_DRV_INFO},    {64, 7, MN_DRV_MSG},
               {4096, 8, MN_DRV_INFO},  {8192, 8, MN_DRV_INFO},  {32768, 8, MN_DRV_INFO},
               {16384, 9, MN_DRV_INFO}, {2, 2, MN_DRV_MSG},     {0, 2, MN_DRV_MSG}};
  for (const auto& c : cases) {
    g_msgs.clear();
    EXPECT_EQ(DriverMessageCB(d, c.flags, "note"), 0);
    // Must be fatal, because the lines below index g_msgs[0], which doesn't exist if nothing was
    // reported.
    ASSERT_EQ(g_msgs.size(), 1u) << c.flags;
    EXPECT_EQ(g_msgs[0].cls, c.cls) << c.flags;
    EXPECT_EQ(g_msgs[0].number, c.number) << c.flags;
    EXPECT_NE(g_msgs[0].text.find("note"), std::string::npos);
    EXPECT_NE(g_msgs[0].text.find("Svc"), std::string::npos);
  }
  EXPECT_EQ(DriverYieldCB(d), 0);
  EXPECT_EQ(DRVR_disconnect(gsv_, d), 0);
}

// Only its address matters here; the test checks that the pointer reaches the kernel record.
int appYield(void*, int) { return 0; }

TEST_F(DrvTest, KernelDriverRegisterTakesUtlFncsAndRegistersTheRest) {
  int yarg = 0;
  const DriverAttr utl[] = {{"YieldFnc", reinterpret_cast<void*>(&appYield)},
                            {"YieldArg", &yarg},
                            {nullptr, nullptr}};
  const DriverAttr plain[] = {{"APPKIND", nullptr}, {nullptr, nullptr}};
  DriverRegistryEntry table[] = {{"UtlFncs", utl}, {"AppDrv", plain}};
  // The "UtlFncs" entry is consumed: its values go into the kernel record and it can't be looked
  // up later, while "AppDrv" becomes an ordinary registered entry.
  ASSERT_EQ(zelKernelDriverRegister(gsv_, table, 2), 0);
  EXPECT_EQ(gsv_->yield_fn, &appYield);
  EXPECT_EQ(gsv_->yield_arg, &yarg);
  const DriverAttr* attrs = nullptr;
  EXPECT_EQ(DriverRegistryGetEntry(gsv_, "AppDrv", &attrs), 0);
  EXPECT_EQ(DriverRegistryGetEntry(gsv_, "UtlFncs", &attrs), -2);
  const DriverAttr badutl[] = {{"Other", nullptr}, {nullptr, nullptr}};
  // The lower-case name must still be taken as the special entry. As an ordinary one it would
  // simply have been registered with 0, but here its unknown attribute is refused.
  DriverRegistryEntry bad[] = {{"utlfncs", badutl}};
  EXPECT_EQ(zelKernelDriverRegister(gsv_, bad, 1), -2);
}

}  // namespace
