// The plug-in's configuration: INI files, the hive over them, and where the
// configuration is found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "server/config/cfghive.h"
#include "server/config/cfgpath.h"
#include "server/config/ini.h"
#include "tests/support/faultfs.h"
#include "tests/support/support.h"

namespace {

using zeltest::ScratchDir;
using zeltest::Slurp;
namespace fs = std::filesystem;

// Comments, blanks around "=", CRLF ends, a continuation and a first
// section holding only a comment.
const char kFixture[] =
    "; tarnlow configuration\r\n"
    "\r\n"
    "[Common]\r\n"
    "charmap = 8859\r\n"
    "  # indented comment\r\n"
    "Banner=line one\r\n"
    ".  line two  \r\n"
    "\r\n"
    "\r\n"
    "[KVAPP\\2.0.0\\Collections(1)]\r\n"
    "Path   =   /data/news\r\n"
    "Alias=News\r\n";

// What saving makes of kFixture: ends become LF, the comment loses its indent, the continuation
// its outer blanks, and each run of blank lines becomes one. The spacing around "=" stays, and
// every section ends in a blank line.
const char kFixtureWritten[] =
    "; tarnlow configuration\n"
    "\n"
    "[Common]\n"
    "charmap = 8859\n"
    "# indented comment\n"
    "Banner=line one\n"
    ".line two\n"
    "\n"
    "[KVAPP\\2.0.0\\Collections(1)]\n"
    "Path   =   /data/news\n"
    "Alias=News\n"
    "\n";

// Opens a file for the length of a scope. The code is kept in rc, because a constructor cannot
// return it and each test checks it first.
struct Ini {
  _IniFile* p = nullptr;
  int rc;
  Ini(const std::string& path, int writable) { rc = IniNew(&p, path.c_str(), writable); }
  ~Ini() { IniFree(p); }
};

// An unchanged inode number shows that the file was not replaced by a new one; 0 stands for a file
// that cannot be read.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(IniFile, RoundTripKeepsLayoutAndIsStableTheSecondTime) {
  ScratchDir d;
  d.Write("t.ini", kFixture);
  {
    Ini ini(d.P("t.ini"), 1);
    ASSERT_EQ(ini.rc, INI_OK);
    const char* v;
    // Section and entry names are found in any letter case, and a continuation line is joined to
    // its value with CR LF.
    ASSERT_EQ(IniGetString(ini.p, "common", "BANNER", &v), INI_OK);
    EXPECT_STREQ(v, "line one\r\nline two");
    ASSERT_EQ(IniGetString(ini.p, nullptr, "path", &v), INI_OK);  // any section
    EXPECT_STREQ(v, "/data/news");
    // A missing section and a missing entry have different codes.
    EXPECT_EQ(IniGetString(ini.p, "Nope", "path", &v), INI_NO_SECTION);
    EXPECT_EQ(IniGetString(ini.p, "", "path", &v), INI_NO_ENTRY);  // the unnamed section: only a comment
    EXPECT_EQ(IniGetString(ini.p, "Common", "nope", &v), INI_NO_ENTRY);
    // A change and its undoing make the model dirty: the file is rewritten.
    ASSERT_EQ(IniSetString(ini.p, "Common", "x", "1"), INI_OK);
    ASSERT_EQ(IniDeletePair(ini.p, "Common", "x"), INI_OK);
    ASSERT_EQ(IniFlush(ini.p), INI_OK);
  }
  EXPECT_EQ(d.Read("t.ini"), kFixtureWritten);
  // The second round reads the text just written and must produce it again unchanged, so repeated
  // saves do not drift.
  Ini again(d.P("t.ini"), 0);
  ASSERT_EQ(again.rc, INI_OK);
  EXPECT_EQ(IniText(again.p), kFixtureWritten);
  // The unnamed section at the top, which holds only a comment, is not counted.
  EXPECT_EQ(IniSectCount(again.p), 2);
  int n;
  ASSERT_EQ(IniPairCount(again.p, "Common", &n), INI_OK);
  // charmap, the comment and Banner: a comment counts as a pair, a continuation line does not.
  EXPECT_EQ(n, 3);
  const char *k, *v;
  // Pairs count from 0, so 1 is the comment, which has a null key and its whole line as value; 3
  // is one past the end.
  ASSERT_EQ(IniPairNth(again.p, "Common", 1, &k, &v), INI_OK);
  EXPECT_EQ(k, nullptr);
  EXPECT_STREQ(v, "# indented comment");
  EXPECT_EQ(IniPairNth(again.p, "Common", 3, &k, &v), INI_NO_ENTRY);
}

TEST(IniFile, EqualValueLeavesTheFileAloneAndOtherLetterCaseIsSaved) {
  ScratchDir d;
  d.Write("t.ini", "[A]\nPath=/Data\n");
  Ini ini(d.P("t.ini"), 1);
  ASSERT_EQ(ini.rc, INI_OK);
  ino_t before = Inode(d.P("t.ini"));
  // The names differ only in letter case and the value is equal, so the model stays clean and the
  // flush writes nothing.
  ASSERT_EQ(IniSetString(ini.p, "a", "PATH", "/Data"), INI_OK);
  ASSERT_EQ(IniFlush(ini.p), INI_OK);
  EXPECT_EQ(Inode(d.P("t.ini")), before);  // not rewritten
  ASSERT_EQ(IniSetString(ini.p, "a", "PATH", "/data"), INI_OK);
  ASSERT_EQ(IniFlush(ini.p), INI_OK);
  // The value is compared with letter case, so "/data" is a change. The key keeps its spelling in
  // the file, "Path", though it was set as "PATH". The blank line at the top stands for the empty
  // unnamed section.
  EXPECT_EQ(d.Read("t.ini"), "\n[A]\nPath=/data\n\n");
  // A key made in memory is written with a bare "=", in a new section.
  ASSERT_EQ(IniSetString(ini.p, "B", "k", nullptr), INI_OK);
  ASSERT_EQ(IniFlush(ini.p), INI_OK);
  EXPECT_EQ(d.Read("t.ini"), "\n[A]\nPath=/data\n\n[B]\nk=\n\n");
}

// One bad line fails the whole load. The limit is 2047 bytes without the line end: "a=" and 2045
// characters pass even with CR LF, "a=" and 2046 do not.
TEST(IniFile, BadFilesFailWhole) {
  struct Case {
    const char* name;
    std::string text;
    int rc;
  } cases[] = {
      {"line without =", "[A]\na=1\njunk\nb=2\n", INI_SYNTAX},
      {"header without ]", "[A\n", INI_SYNTAX},
      {"line of 2048 bytes", "[A]\na=" + std::string(2046, 'x') + "\nb=2\n", INI_SYNTAX},
      {"line of 3000 bytes", "[A]\na=" + std::string(2998, 'x') + "\nb=2\n", INI_SYNTAX},
      {"NUL byte", std::string("[A]\na=1\0b\n", 10), INI_SYNTAX},
      {"line of 2047 bytes", "[A]\na=" + std::string(2045, 'x') + "\r\n", INI_OK},
      {"continuation after a comment is dropped", "[A]\n;c\n.x\n", INI_OK},
      {"empty key", "=v\n", INI_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _IniFile* ini;
    // The size is passed along because one case holds a NUL byte, which would otherwise end the
    // text early.
    EXPECT_EQ(IniNewFromText(&ini, c.text.data(), c.text.size()), c.rc);
    // A failed load must set the pointer to null; the IniFree below then gets null.
    EXPECT_EQ(ini == nullptr, c.rc != INI_OK);
    IniFree(ini);
  }
  _IniFile* ini;
  EXPECT_EQ(IniNew(&ini, "/nonexistent/t.ini", 0), INI_OPEN_READ);
}

// The setter refuses what a later read would change or reject: line feeds in names, a trailing
// carriage return, outer blanks, and keys that would read as a comment, header or continuation. A
// carriage return inside is allowed.
TEST(IniFile, RefusesWhatWouldNotReadBack) {
  _IniFile* ini;
  ASSERT_EQ(IniNewFromText(&ini, "", 0), INI_OK);
  // With "k=" before it this makes a line of 2048 bytes, one too many.
  std::string long_value(2046, 'x');
  struct Case {
    const char *section, *key, *value;
    int rc;
  } cases[] = {
      {"A", "k", "a\nb", INI_BADARG},         {"A", "k", "a\rb", INI_OK},
      {"A", "k", "a\r", INI_BADARG},          {"A", "k\r", "v", INI_BADARG},
      {"B", "k\rx", "v", INI_OK},             {"B\rC", "k", "v", INI_OK},
      {"A", "k=1", "v", INI_BADARG},          {"A", ";k", "v", INI_BADARG},
      {"A", "[k", "v", INI_BADARG},           {"A", ".k", "v", INI_BADARG},
      {"A", " k", "v", INI_BADARG},           {"A\nB", "k", "v", INI_BADARG},
      {"A", "k", long_value.c_str(), INI_BADARG},
      {"A", "k", long_value.c_str() + 2, INI_OK},  // "k=" + 2044: 2047 bytes
      {"A", "k", "one\r\ntwo", INI_OK},
      {"A", "k", " padded", INI_BADARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value).substr(0, 20));
    EXPECT_EQ(IniSetString(ini, c.section, c.key, c.value), c.rc);
  }
  // Of the accepted values for k only the last is left, and the refused ones after it changed
  // nothing. Its second line is written as a continuation.
  EXPECT_EQ(IniText(ini), "\n[A]\nk=one\n.two\n\n[B]\nk\rx=v\n\n[B\rC]\nk=v\n\n");
  IniFree(ini);
}

// ---- hive -----------------------------------------------------------------

const char kHiveFixture[] =
    "[Common]\n"
    "charmap=8859\n"
    "[KVAPP\\2.0.0]\n"
    "Title=x\n"
    "Opt(1)=a\n"
    "Opt(3)=c\n"
    "[KVAPP\\2.0.0\\Collections\\News]\n"
    "Path=/news\n"
    "[KVAPP\\2.0.0\\Collections\\News\\Deep]\n"
    "x=1\n"
    "[Other]\n"
    "y=2\n";

TEST(ConfigHive, ReadsNestedSectionsAsKeys) {
  ScratchDir d;
  d.Write("t.ini", kHiveFixture);
  // The root key is "KVAPP" and -1 reads every level below it; the type is worked out from the
  // path.
  CConfigHive h(d.P("t.ini").c_str(), "KVAPP", -1, CFG_READ, CFG_TYPE_UNDECIDED);
  ASSERT_EQ(h.Status(), 0);
  EXPECT_EQ(h.GetType(), CFG_TYPE_INI);
  EXPECT_STREQ(h.GetName(), "KVAPP");
  const char* v;
  // The last part of the path is the value's name, the parts before it are keys, all found in any
  // letter case.
  ASSERT_EQ(h.GetValue("2.0.0\\collections\\NEWS\\path", &v), 0);
  EXPECT_STREQ(v, "/news");
  ASSERT_EQ(h.GetValue("2.0.0\\Collections\\News\\Deep\\x", &v), 0);
  // A path that ends in a backslash names no value and is refused, although Title exists.
  EXPECT_EQ(h.GetValue("2.0.0\\Title\\", &v), CFG_BADARG);
  EXPECT_EQ(h.GetValue("2.0.0\\Nope", &v), CFG_NOTFOUND);
  CConfigHive* k;
  ASSERT_EQ(h.GetKey("2.0.0", &k), 0);
  // The count is the highest index: Opt(1) and Opt(3) give 3, with element 2 free.
  EXPECT_EQ(k->GetArrayValueCount("opt"), 3);
  // Title, Opt(1) and Opt(3): here each stored element counts by itself.
  EXPECT_EQ(k->GetNumOfValues(), 3);
  // Only Collections; News lies one level further down.
  EXPECT_EQ(k->GetNumOfKeys(), 1);
  char small[3];
  unsigned long size = sizeof small;
  EXPECT_EQ(k->GetValue("Title", small, &size), 0);
  // "a" needs two bytes with its terminator, so a size of 1 fails and is set to the 2 that would
  // do.
  size = 1;
  EXPECT_EQ(k->GetValue("Opt(1)", small, &size), CFG_SMALL);
  EXPECT_EQ(size, 2u);
  // Depth 1: values and the names of the keys, nothing below them.
  CConfigHive shallow(d.P("t.ini").c_str(), "KVAPP\\2.0.0", 1, CFG_READ, CFG_TYPE_UNDECIDED);
  ASSERT_EQ(shallow.GetKey("Collections", &k), 0);
  // News exists in the file but lies below the depth read, so the key looks empty.
  EXPECT_EQ(k->GetNumOfKeys(), 0);
  // A file that fails to parse fails the hive.
  d.Write("bad.ini", "[A]\nnoequals\n");
  CConfigHive bad(d.P("bad.ini").c_str(), "A", -1, CFG_READ, CFG_TYPE_UNDECIDED);
  EXPECT_EQ(bad.Status(), CFG_SYNTAX);
}

TEST(ConfigHive, EditsAreWrittenByFlushAndOnDestruction) {
  ScratchDir d;
  d.Write("t.ini", kHiveFixture);
  {
    CConfigHive h(d.P("t.ini").c_str(), "KVAPP\\2.0.0", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    ASSERT_EQ(h.Status(), 0);
    ASSERT_EQ(h.PutArrayValue(nullptr, "Opt", "b", -1), 0);  // the free element 2
    ASSERT_EQ(h.PutArrayValue(nullptr, "Opt", "d", -1), 0);  // then 4
    // Elements count from 1, and -1 asks for the first free one, so 0 is no valid index.
    EXPECT_EQ(h.PutArrayValue(nullptr, "Opt", "x", 0), CFG_BADARG);
    ASSERT_EQ(h.RemoveKey("Collections\\News"), 0);
    ASSERT_EQ(h.PutValue("New\\Sub", "k", "v"), 0);  // keys made on the way
    ASSERT_EQ(h.RemoveValue("Title"), 0);
    const char* v;
    EXPECT_EQ(h.GetValue("Title", &v), CFG_NOTFOUND);
    CConfigValue* obj;
    // Until the flush a removed value can still be reached as an object, though GetValue no longer
    // finds it.
    EXPECT_EQ(h.GetValueObject("Title", &obj), 0);
    ASSERT_EQ(h.Flush(0), 0);
  }
  std::string text = Slurp(d.P("t.ini"));
  EXPECT_NE(text.find("Opt(2)=b\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Opt(4)=d\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Title"), std::string::npos) << text;
  // The removed key's section and the sections below it are gone.
  EXPECT_EQ(text.find("News"), std::string::npos) << text;
  EXPECT_NE(text.find("[KVAPP\\2.0.0\\New\\Sub]\nk=v\n"), std::string::npos) << text;
  // The key on the way has no values: its section is kept, empty.
  EXPECT_NE(text.find("[KVAPP\\2.0.0\\New]\n\n"), std::string::npos) << text;
  // A section outside the hive's root key survives the rewrite.
  EXPECT_NE(text.find("[Other]\ny=2\n"), std::string::npos) << text;
  // Destruction of a writable hive saves what is dirty.
  {
    CConfigHive h(d.P("t.ini").c_str(), "Other", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    // There is no Flush here: the destructor alone has to save the change.
    ASSERT_EQ(h.PutValue(nullptr, "y", "3"), 0);
  }
  EXPECT_NE(Slurp(d.P("t.ini")).find("[Other]\ny=3\n"), std::string::npos);
  // Read-only hives refuse changes.
  CConfigHive ro(d.P("t.ini").c_str(), "Other", -1, CFG_READ, CFG_TYPE_UNDECIDED);
  EXPECT_EQ(ro.PutValue(nullptr, "y", "4"), CFG_NOACCESS);
  EXPECT_EQ(ro.Flush(1), CFG_NOACCESS);
}

TEST(ConfigHive, AFileReadInPartIsNeverRewritten) {
  ScratchDir d;
  // The line of b has 3000 bytes, over the limit, while a before it is valid. Saving only what was
  // read up to there would lose b and c.
  std::string text = "[A]\na=1\nb=" + std::string(2998, 'x') + "\nc=3\n";
  d.Write("t.ini", text);
  {
    CConfigHive h(d.P("t.ini").c_str(), "A", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    EXPECT_EQ(h.Status(), CFG_SYNTAX);
    // The error of the load is returned by every later change and flush.
    EXPECT_EQ(h.PutValue(nullptr, "a", "2"), CFG_SYNTAX);
    EXPECT_EQ(h.Flush(1), CFG_SYNTAX);
  }
  EXPECT_EQ(Slurp(d.P("t.ini")), text);
  d.Write("t.ini", "[A]\nnoequals\n");
  {
    CConfigHive h(d.P("t.ini").c_str(), "A", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    // The writable hive is destroyed here without an edit, and that must not write either.
    EXPECT_EQ(h.Status(), CFG_SYNTAX);
  }
  EXPECT_EQ(Slurp(d.P("t.ini")), "[A]\nnoequals\n");
}

TEST(ConfigHive, RegistryPathsReadNothingAndCannotWrite) {
  CConfigHive h("HKEY_LOCAL_MACHINE\\Software\\Korvel", "Common", -1, CFG_READWRITE,
                CFG_TYPE_UNDECIDED);
  ASSERT_EQ(h.Status(), 0);
  EXPECT_EQ(h.GetType(), CFG_TYPE_REGISTRY);
  // The path is split at its first backslash: the first part is the path, and the rest joined with
  // the key asked for is the root key.
  EXPECT_STREQ(h.GetPath(), "HKEY_LOCAL_MACHINE");
  EXPECT_STREQ(h.GetRootKey(), "Software\\Korvel\\Common");
  EXPECT_EQ(h.GetNumOfValues(), 0);
  // Changes are accepted in memory; only the flush reports that they cannot be stored.
  ASSERT_EQ(h.PutValue(nullptr, "a", "1"), 0);
  EXPECT_EQ(h.Flush(0), CFG_UNSUPPORTED);
}

// Whatever the hive read it can write back: a section whose path holds a
// key name that is no entry name ("a=b" of "[a=b\c]"), names and values
// with a carriage return inside. Flushing everything changes nothing but
// the empty section of the key on the way, and an edit is saved.
TEST(ConfigHive, EveryNameReadIsWrittenBack) {
  ScratchDir d;
  const std::string text =
      "[a=b\\c]\nk=v\n\n[s]\na\rb=1\nv=x\ry\n\n[t\ru]\nw=2\n\n";
  d.Write("t.ini", text);
  {
    // A null root key opens the whole file, so each section is a key of the hive.
    CConfigHive h(d.P("t.ini").c_str(), nullptr, -1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    ASSERT_EQ(h.Status(), 0);
    ASSERT_EQ(h.Flush(1), 0);
    // The key "a=b" had no section of its own, only one below it, so the full flush adds an empty
    // one at the end.
    EXPECT_EQ(Slurp(d.P("t.ini")), "\n" + text + "[a=b]\n\n");
    ASSERT_EQ(h.PutValue("s", "a\rb", "2"), 0);
    ASSERT_EQ(h.PutValue("a=b\\c", "k", "w"), 0);
    ASSERT_EQ(h.Flush(0), 0);
  }
  std::string now = Slurp(d.P("t.ini"));
  EXPECT_NE(now.find("[s]\na\rb=2\nv=x\ry\n"), std::string::npos) << now;
  EXPECT_NE(now.find("[a=b\\c]\nk=w\n"), std::string::npos) << now;
  EXPECT_NE(now.find("[t\ru]\nw=2\n"), std::string::npos) << now;
}

// A key read without its values (below the depth asked for) keeps them
// when flushed: its section is kept as it is, no entry put or removed.
TEST(ConfigHive, KeyReadWithoutItsValuesKeepsThem) {
  ScratchDir d;
  d.Write("t.ini", "[A]\nx=1\n[A\\B]\nB=keep\nz=2\n");
  {
    // Depth 1 reads the values of A but only the name of its key B.
    CConfigHive h(d.P("t.ini").c_str(), "A", 1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    ASSERT_EQ(h.Status(), 0);
    ASSERT_EQ(h.PutValue(nullptr, "x", "3"), 0);
    ASSERT_EQ(h.Flush(0), 0);
  }
  // x is changed and both entries of B are still there, although the hive never held them.
  EXPECT_EQ(Slurp(d.P("t.ini")), "\n[A]\nx=3\n\n[A\\B]\nB=keep\nz=2\n\n");
}

TEST(ConfigHive, EmptyKeyFlushedLeavesItsSection) {
  ScratchDir d;
  d.Write("t.ini", "[A]\nx=1\n");
  {
    CConfigHive h(d.P("t.ini").c_str(), "Empty", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    // The key "Empty" is not in the file; opening the hive on it and flushing everything makes its
    // section.
    ASSERT_EQ(h.Flush(1), 0);
  }
  EXPECT_EQ(Slurp(d.P("t.ini")), "\n[A]\nx=1\n\n[Empty]\n\n");
}

TEST(ConfigHive, LockFileBesideTheIniFile) {
  ScratchDir d;
  d.Write("tarnlow.ini", "[A]\nx=1\n");
  zeltest::Kernel k;
  ASSERT_EQ(k.rc, 0);
  {
    // The last argument asks for the lock.
    CConfigHive h(k.gsv, d.P("tarnlow.ini").c_str(), "A", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED, 1);
    ASSERT_EQ(h.Status(), 0);
    EXPECT_TRUE(h.IsLocked());
    std::string lck = d.P("tarnlow.lck");
    // The lock file takes the INI file's name with the ending "lck" and holds its own path
    // followed by a NUL byte.
    EXPECT_EQ(Slurp(lck), lck + std::string(1, '\0'));
    // The same kernel record does not wait for itself: the second fails.
    CConfigHive again(k.gsv, d.P("tarnlow.ini").c_str(), "A", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED, 1);
    EXPECT_FALSE(again.IsLocked());
  }
  // The first hive is gone by now and its lock with it, so the same kernel record can take it
  // again.
  CConfigHive later(k.gsv, d.P("tarnlow.ini").c_str(), "A", -1, CFG_READWRITE, CFG_TYPE_UNDECIDED, 1);
  EXPECT_TRUE(later.IsLocked());
}

// ---- a rewrite against crashes ---------------------------------------------

const char kOld[] = "[A]\nx=1\n";
// The saved form of kOld with x set to 2, with the blank lines that saving adds around the
// section.
const char kNewText[] = "\n[A]\nx=2\n\n";

// One full load, change and flush. The first failing code is returned, and the model is freed even
// when the flush fails.
int Rewrite(const std::string& path) {
  _IniFile* ini;
  int rc = IniNew(&ini, path.c_str(), 1);
  if (rc) return rc;
  rc = IniSetString(ini, "A", "x", "2");
  if (rc == 0) rc = IniFlush(ini);
  IniFree(ini);
  return rc;
}

// Only the old or the new file, whole, and no other file beside it.
std::string CheckOldOrNew(const std::string& dir) {
  std::string text = Slurp(dir + "/t.ini");
  // An empty answer means success; any other is the text the failed expectation shows.
  if (text != kOld && text != kNewText) return "torn file: [" + text + "]";
  return "";
}

TEST(IniFile, PowerLossAtEveryStepOfARewriteLeavesOldOrNew) {
  long steps;
  {
    // A first run without faults counts the calls that change the file system; the loop below then
    // stops after each of them in turn.
    ScratchDir d;
    d.Write("t.ini", kOld);
    zeltest::FaultFs f(d.path());
    ASSERT_EQ(Rewrite(d.P("t.ini")), 0);
    steps = f.Mutations();
  }
  // Guards the loop: with hardly any calls counted it would prove nothing.
  ASSERT_GT(steps, 2);
  for (long n = 1; n <= steps; ++n) {
    SCOPED_TRACE("power lost after mutating call " + std::to_string(n));
    ScratchDir d;
    d.Write("t.ini", kOld);
    {
      zeltest::FaultFs f(d.path());
      f.CrashAfter(n);
      int rc = Rewrite(d.P("t.ini"));
      // Stopped before its last step the rewrite has to report an error. At the last step either
      // result is accepted.
      if (n < steps) {
        EXPECT_NE(rc, 0);
      }
      f.PowerLoss();
    }
    // Checked with the fault layer gone, on the files as the power loss left them.
    EXPECT_EQ(CheckOldOrNew(d.path()), "");
  }
}

TEST(IniFile, FailedWriteLeavesTheOldFileAndTheModelDirty) {
  ScratchDir d;
  d.Write("t.ini", kOld);
  _IniFile* ini;
  ASSERT_EQ(IniNew(&ini, d.P("t.ini").c_str(), 1), 0);
  ASSERT_EQ(IniSetString(ini, "A", "x", "2"), 0);
  {
    zeltest::FaultFs f(d.path());
    // The first write of the flush fails.
    f.FailNth(zeltest::FaultFs::kWrite, 1);  // disk full
    EXPECT_EQ(IniFlush(ini), INI_WRITE);
  }
  EXPECT_EQ(d.Read("t.ini"), kOld);
  // One entry means that no half-written second file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
  // The failed flush must not mark the model as saved, or this call would write nothing and lose
  // the change.
  EXPECT_EQ(IniFlush(ini), INI_OK);  // still dirty: the next flush writes
  EXPECT_EQ(d.Read("t.ini"), kNewText);
  IniFree(ini);
}

TEST(IniFile, KilledWritersLeaveOldOrNew) {
  ScratchDir d;
  for (int round = 0; round < 20; ++round) {
    // Each round starts from the old text again.
    d.Write("t.ini", kOld);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this branch, so it cannot go on to run the parent's checks or other
    // tests.
    if (pid == 0) {
      for (;;) Rewrite(d.P("t.ini"));  // until killed
    }
    ::usleep(useconds_t(500 + round * 300));
    ::kill(pid, SIGKILL);
    // The child is waited for before the check, so no writer is left. The kill comes after 500
    // microseconds in the first round and 6200 in the last, to hit different moments.
    int status;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(CheckOldOrNew(d.path()), "");
  }
}

// ---- where the configuration is found -------------------------------------

TEST(ConfigPath, ParseIndexFromName) {
  // Only a number from 1 up, in brackets after a name, counts as an index and is cut off. An empty
  // name, 0, no digits, other characters or a number too large leave the text whole and give -1.
  struct Case {
    const char* in;
    int index;
    const char* out;
  } cases[] = {
      {"Collections(12)", 12, "Collections"}, {"abc", -1, "abc"},   {"a(1)", 1, "a"},
      {"(3)", -1, "(3)"},                     {"x(0)", -1, "x(0)"}, {"x()", -1, "x()"},
      {"x(1a)", -1, "x(1a)"},                 {"xy(99999999999)", -1, "xy(99999999999)"},
  };
  for (const Case& c : cases) {
    char buf[64];
    // Copied because the function shortens the name in place.
    std::strcpy(buf, c.in);
    EXPECT_EQ(ParseIndexFromName(buf), c.index) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(ConfigPath, AppendSectionToPath) {
  // The parts are joined by exactly one backslash, whether neither, one or both bring their own,
  // and an empty path gets none.
  EXPECT_EQ(AppendSectionToPath(std::string(""), "Common"), "Common");
  EXPECT_EQ(AppendSectionToPath(std::string("a"), "b"), "a\\b");
  EXPECT_EQ(AppendSectionToPath(std::string("a\\"), "\\b"), "a\\b");
  EXPECT_EQ(AppendSectionToPath(std::string("a\\"), "b"), "a\\b");
  char buf[6] = "abc";
  // "abc\de" needs 7 bytes with its terminator and the buffer has 6, so it is refused and left as
  // it was; "abc\d" fits exactly.
  EXPECT_EQ(AppendSectionToPath(buf, sizeof buf, "de"), CFG_BADARG);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(AppendSectionToPath(buf, sizeof buf, "d"), 0);
  EXPECT_STREQ(buf, "abc\\d");
}

// Sets an environment variable for one scope and removes it afterwards, so that it does not reach
// later tests. A value it had before is not restored.
struct EnvGuard {
  std::string name;
  explicit EnvGuard(const char* n, const std::string& v) : name(n) { ::setenv(n, v.c_str(), 1); }
  ~EnvGuard() { ::unsetenv(name.c_str()); }
};

CfgVarLookup Vars(std::map<std::string, std::string> m) {
  // The map is captured by value, so the lookup stays valid after Vars returns.
  return [m](const char* name, char* buf, unsigned long* size) {
    auto it = m.find(name);
    if (it == m.end()) return false;
    // Too small a buffer counts as not found, but the size needed, terminator included, is handed
    // back.
    if (it->second.size() + 1 > *size) {
      *size = it->second.size() + 1;
      return false;
    }
    std::strcpy(buf, it->second.c_str());
    return true;
  };
}

// The order shown here: the command line, then the server's variables, then the environment. Each
// call leaves out the source that won before.
TEST(ConfigPath, SearchOrder) {
  ScratchDir d;
  d.Write("a.ini", "[A]\n");
  d.Write("b.ini", "[A]\n");
  char path[CFG_PATH_SIZE], key[CFG_PATH_SIZE];
  std::string a = d.P("a.ini"), b = d.P("b.ini");
  // The first option is in capitals on purpose: option names are taken in any letter case.
  char* argv[] = {(char*)"prog", (char*)"-CONFIGPATH", a.data(), (char*)"-configKey", (char*)"K", nullptr};
  EnvGuard env("TARNLOW_CONFIGPATH", d.P("env.ini"));
  EnvGuard env_key("TARNLOW_CONFIGKEY", "EnvKey");
  ASSERT_EQ(GetConfigPathFrom(5, argv, Vars({{"configPath", b}}), path, key), 0);
  EXPECT_STREQ(path, a.c_str());
  EXPECT_STREQ(key, "K");
  ASSERT_EQ(GetConfigPathFrom(0, nullptr, Vars({{"configPath", b}}), path, key), 0);
  EXPECT_STREQ(path, b.c_str());
  // Path and key are looked up separately: here the path comes from a variable and the key from
  // the environment.
  EXPECT_STREQ(key, "EnvKey");
  ASSERT_EQ(GetConfigPathFrom(0, nullptr, Vars({{"TARNLOW_CONFIGPATH", b}, {"TARNLOW_CONFIGKEY", "VarKey"}}),
                              path, key), 0);
  EXPECT_STREQ(path, b.c_str());
  EXPECT_STREQ(key, "VarKey");
  ASSERT_EQ(GetConfigPathFrom(0, nullptr, nullptr, path, key), 0);
  // env.ini was never made, so the path is returned without a test that the file exists.
  EXPECT_EQ(std::string(path), d.P("env.ini"));
  // Too long a value is refused, not cut.
  std::string long_path(300, 'p');
  EXPECT_EQ(GetConfigPathFrom(0, nullptr, Vars({{"configPath", long_path}}), path, key), CFG_BADARG);
}

// With no option, variable or environment setting the file beside the program is taken.
// TARNLOW_CONFIGPATH must be unset for this, which EnvGuard sees to after the test above.
TEST(ConfigPath, DefaultFileBesideTheProgram) {
  ScratchDir d;
  d.Write("tarnlow.ini", "[A]\n");
  std::string prog = d.P("prog");
  char* argv[] = {prog.data(), nullptr};
  char path[CFG_PATH_SIZE], key[CFG_PATH_SIZE];
  ASSERT_EQ(GetConfigPathFrom(1, argv, nullptr, path, key), 0);
  EXPECT_EQ(std::string(path), d.P("tarnlow.ini"));
}

TEST(ConfigPath, RedirectMovesToAnotherFile) {
  ScratchDir d;
  d.Write("a.ini", "[Site]\nUseCfgPath=true\nConfigPath=" + d.P("b.ini") + "\nConfigKey=Other\n");
  char path[CFG_PATH_SIZE], key[CFG_PATH_SIZE] = "Site";
  std::strcpy(path, d.P("a.ini").c_str());
  // Path and key are both replaced in place.
  ASSERT_EQ(GetRedirectedPath(path, key), 0);
  EXPECT_EQ(std::string(path), d.P("b.ini"));
  EXPECT_STREQ(key, "Other");
  d.Write("a.ini", "[Site]\nUseCfgPath=false\nConfigPath=/x\n");
  std::strcpy(path, d.P("a.ini").c_str());
  std::strcpy(key, "Site");
  ASSERT_EQ(GetRedirectedPath(path, key), 0);
  // With UseCfgPath false the ConfigPath beside it is ignored.
  EXPECT_EQ(std::string(path), d.P("a.ini"));
  // At the file's root (the empty key): the values before the first header.
  d.Write("a.ini", "UseCfgPath=True\nConfigPath=" + d.P("b.ini") + "\n[Site]\nx=1\n");
  std::strcpy(path, d.P("a.ini").c_str());
  key[0] = 0;
  ASSERT_EQ(GetRedirectedPath(path, key), 0);
  EXPECT_EQ(std::string(path), d.P("b.ini"));
  // The redirect names no ConfigKey, so the key stays as it was.
  EXPECT_STREQ(key, "");
}

// An exact host and port come first, then any host with the port, then the host with any port,
// then "*:*", except that a named host beats a named port: beta on 8080 gets Site3, not Site2.
TEST(ConfigPath, ServerMapPicksASectionByHostAndPort) {
  ScratchDir d;
  d.Write("t.ini",
          "[KVAPP\\ServerMap]\n"
          "alpha:80=Site1\n"
          "*:8080=Site2\n"
          "beta:*=Site3\n"
          "*:*=Site4\n");
  struct Case {
    std::map<std::string, std::string> vars;
    const char* key;
  } cases[] = {
      {{{"HTTP_HOST", "alpha"}, {"SERVER_PORT", "80"}}, "KVAPP\\Site1"},
      {{{"HTTP_HOST", "alpha"}, {"SERVER_PORT", "8080"}}, "KVAPP\\Site2"},
      {{{"SERVER_NAME", "gamma"}, {"SERVER_PORT", "8080"}}, "KVAPP\\Site2"},
      {{{"SERVER_NAME", "beta"}, {"SERVER_PORT", "8080"}}, "KVAPP\\Site3"},
      {{{"SERVER_NAME", "gamma"}, {"SERVER_PORT", "81"}}, "KVAPP\\Site4"},
  };
  for (const Case& c : cases) {
    char path[CFG_PATH_SIZE], key[CFG_PATH_SIZE] = "KVAPP";
    std::strcpy(path, d.P("t.ini").c_str());
    ASSERT_EQ(FindServerInitPathFrom(Vars(c.vars), path, key), 0);
    // The section found is appended to the key the search started from.
    EXPECT_STREQ(key, c.key);
  }
  char path[CFG_PATH_SIZE], key[CFG_PATH_SIZE] = "Nothing";
  std::strcpy(path, d.P("t.ini").c_str());
  // "Nothing" has no ServerMap below it, so nothing is found.
  EXPECT_EQ(FindServerInitPathFrom(Vars({}), path, key), CFG_NOTFOUND);
}

}  // namespace
