// The simple knowledge-base gateway over real files: the file format and
// its case rules, reads, writes and deletes as they land on disk, find and
// browse windows, the 30-second reload on an injected clock, changes by
// two processes, and a file the process may not write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelvgw.h"
#include "tests/support/faultfs.h"

using colltest::FakeColl;

namespace {

// Milliseconds, moved only by hand, so 30 seconds pass when a test adds 30000 and not before.
int64_t g_now = 1000000;
int64_t FakeNow() { return g_now; }

// A session and its "KB" table on `path`.
struct Kb {
  // Only borrowed: the destructor still calls f.gsv(), so the FakeColl has to outlive the Kb. The
  // tests declare it first for that reason.
  FakeColl& f;
  VgwKbOwner owner{};
  VgwSession* s = nullptr;
  VgwTable* t = nullptr;
  // -99 means not opened yet and -100 means the session opened but its table did not. Any other
  // value is the result of VgwSessionNew itself.
  int rc = -99;
  Kb(FakeColl& fc, const std::string& path) : f(fc) {
    owner.path = path.c_str();
    rc = VgwSessionNew(&f.session, &s, nullptr, kVgwSkbName, &owner, 0);
    // The test is for rc >= 0 and not rc == 0, because a read-only session answers 13 and still
    // needs its table.
    if (rc >= 0 && VgwTableNew(f.gsv(), s, &t, "KB") < 0) rc = -100;
  }
  // The table goes before the session it was made from. This also runs after a failed open, with t
  // and s still null.
  ~Kb() {
    VgwTableFree(f.gsv(), t);
    VgwSessionFree(f.gsv(), s);
  }
  // Flattens the result row by row, so the value for key k and column c is at k * ncols + c. A
  // failed call gives the single string "<failed>" and a null value gives "<null>", so a test can
  // compare everything with one vector.
  std::vector<std::string> Read(std::vector<const char*> keys, std::vector<const char*> cols) {
    _VgwReadArg a{};
    a.nkeys = uint16_t(keys.size());
    a.keys = keys.data();
    a.ncols = uint16_t(cols.size());
    a.cols = cols.data();
    VgwReadResult* r = nullptr;
    if (VgwTableRead(f.gsv(), t, &a, &r) != 0) return {"<failed>"};
    std::vector<std::string> out;
    for (int i = 0; i < r->nrows * r->ncols; i++)
      out.push_back(r->values[i] ? r->values[i] : "<null>");
    // The strings are already copied into out, so the result can be given back here, and the free
    // is checked too.
    EXPECT_EQ(VgwTableReadFree(f.gsv(), t, r), 0);
    return out;
  }
  // Index 0 exists even when the read fails, since Read then returns its one "<failed>" entry.
  std::string Expansion(const char* key) { return Read({key}, {"EXPANSION"})[0]; }
  // Sends one row of one column. The parameters serve as arrays of length one, so their addresses
  // need to hold only for the call.
  int Update(const char* key, const char* value, const char* col = "EXPANSION") {
    _VgwUpdateArg a{};
    a.nrows = 1;
    a.keys = &key;
    a.ncols = 1;
    a.cols = &col;
    a.values = &value;
    return VgwTableUpdate(f.gsv(), t, &a);
  }
  int Delete(const char* key) {
    _VgwDeleteArg a{};
    a.nkeys = 1;
    a.keys = &key;
    return VgwTableDelete(f.gsv(), t, &a);
  }
  std::vector<int> Exist(std::vector<const char*> keys) {
    // 9 is neither of the expected answers 0 and 1, so a flag the gateway did not fill in shows up
    // in the comparison.
    std::vector<uint8_t> flags(keys.size(), 9);
    _VgwExistArg a{};
    a.nkeys = uint16_t(keys.size());
    a.keys = keys.data();
    a.flags = flags.data();
    // Flags are unsigned bytes, so -2 cannot be mistaken for one of them.
    if (VgwTableExist(f.gsv(), t, &a) != 0) return {-2};
    return std::vector<int>(flags.begin(), flags.end());
  }
};

struct Window {
  int rc = -99;
  int total = 0, kind = 0, start = 0, size = 0, anchor = 0;
  std::vector<std::string> entries;
};
// Copies the window out and frees the gateway's block before returning, so a test can keep a
// Window across later calls.
Window Browse(Kb& kb, int list, const char* key, int position, int before, int wanted) {
  _VgwBrowseArg a{};
  a.list = list;
  a.key = key;
  a.position = uint16_t(position);
  a.before = before;
  a.wanted = uint16_t(wanted);
  _VgwBrowseOut* out = nullptr;
  Window w;
  w.rc = VgwTableBrowse(kb.f.gsv(), kb.t, &a, &out);
  // Without a window there is nothing to copy or free: the fields keep their defaults and the
  // caller looks at rc alone.
  if (w.rc != 0) return w;
  w.total = out->total;
  w.kind = out->kind;
  w.start = out->start;
  w.size = out->size;
  w.anchor = out->anchor_index;
  for (int i = 0; i < out->count; i++) w.entries.push_back(out->entries[i]);
  EXPECT_EQ(VgwTableBrowseFree(kb.f.gsv(), kb.t, out), 0);
  return w;
}

// Deliberately not in the form a rewrite produces: "a" occurs twice, the root is not first, and
// there are spaces around names and values.
const char kFixture[] = "  a : q1 \n$ROOT: a b\nb:q2\na:q3\n";

TEST(SimpleKbGateway, LastLineOfANameWinsAndDeleteUncoversTheEarlier) {
  FakeColl f;
  f.dir.Write("k.skb", kFixture);
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0) << f.k.log.Text();
  ASSERT_EQ(kb.t->ncols, 2);
  EXPECT_STREQ(kb.t->cols[1].name, "EXPANSION");
  EXPECT_EQ(kb.t->cols[1].maxlen, 2048);
  // Key "A" finds the entry and NAME gives back the spelling in the file, "a". Column names ignore
  // case as well. An unknown key does not fail the call: its row holds nulls.
  EXPECT_EQ(kb.Read({"A", "$ROOT", "zz"}, {"NAME", "expansion"}),
            (std::vector<std::string>{"a", "q3", "$ROOT", "a b", "<null>", "<null>"}));
  EXPECT_EQ(kb.Delete("a"), 0);
  EXPECT_EQ(kb.Expansion("a"), "q1");
  // The delete took away only a:q3. The rewrite puts the root first, trims the spaces and leaves
  // a:q1 where the first "a" line stood.
  EXPECT_EQ(f.dir.Read("k.skb"), "$ROOT:a b\na:q1\nb:q2\n");
  EXPECT_EQ(kb.Delete("not-there"), 0);
}

TEST(SimpleKbGateway, NewNameIsAppendedAndRootLineStaysFirst) {
  FakeColl f;
  // The comment, the blank line and the line without a colon are no entries, so the first rewrite
  // drops them. The root stands last and in lower case here to show that it is moved up and
  // written as $ROOT.
  f.dir.Write("k.skb", "# comment\nx:1\n\nno colon here\n$root : top words \n");
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0);
  EXPECT_EQ(kb.Update("c", "c text"), 0);
  // An existing name is changed in place, so x stays ahead of c, which was added before this call.
  EXPECT_EQ(kb.Update("x", "2"), 0);
  EXPECT_EQ(f.dir.Read("k.skb"), "$ROOT:top words\nx:2\nc:c text\n");
  EXPECT_EQ(kb.Update("$ROOT", ""), 0);  // an empty root is not written
  EXPECT_EQ(f.dir.Read("k.skb"), "x:2\nc:c text\n");
}

// Every change rewrites the whole file: the power lost at any point of
// it leaves the old entries or the new ones, never a shorter list.
TEST(SimpleKbGateway, PowerLostDuringARewriteLeavesTheOldOrTheNewFile) {
  zeltest::ScratchDir dir("zelskb");
  const std::string path = dir.P("k.skb");
  std::string old_text = "$ROOT:a\n";
  // 200 entries and the root line come to 4188 bytes, so a file cut short part of the way is easy
  // to tell from both full texts.
  for (int i = 0; i < 200; i++) old_text += "name" + std::to_string(i) + ":expansion " + std::to_string(i) + "\n";
  const std::string new_text = old_text + "added:new words\n";
  // The three functions put the old file in place, make the change, and judge what is left. An
  // empty string from the last one means the round passed.
  zeltest::PowerLossTable({[&](const zeltest::LossRound&) {
                             dir.Write("k.skb", old_text);
                             return dir.path();
                           },
                           [&](const zeltest::LossRound&) {
                             // A new session for each run, so the entries come from the file just
                             // put back and not from an earlier run.
                             FakeColl f;
                             Kb kb(f, path);
                             return kb.rc == 0 ? kb.Update("added", "new words") : -1;
                           },
                           [&](const zeltest::LossRound& r) -> std::string {
                             std::string got = dir.Read("k.skb");
                             // Once the update has run to its end the new text is required. The
                             // old text passes only while r.done is false.
                             if (got == new_text || (!r.done && got == old_text)) return "";
                             return "the file holds " + std::to_string(got.size()) + " bytes";
                           }});
}

TEST(SimpleKbGateway, OnlyTheWholeNameRootIsTheRoot) {
  FakeColl f;
  // An empty name is a valid entry. $R is a shorter and $ROOTS a longer near miss of the root's
  // name, and $Root is the root in another case.
  f.dir.Write("k.skb", ":x\n$R:y\n$ROOTS:z\n$Root:r\n");
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0);
  EXPECT_EQ(kb.Expansion(""), "x");
  EXPECT_EQ(kb.Expansion("$R"), "y");
  EXPECT_EQ(kb.Expansion("$ROOTS"), "z");
  EXPECT_EQ(kb.Expansion("$ROOT"), "r");
  // Read and exist know the root by its exact spelling; delete by any.
  EXPECT_EQ(kb.Exist({"$ROOT", "$root", "$R", "nope"}), (std::vector<int>{1, 0, 1, 0}));
  // The root cannot be deleted under any spelling. Updating it to an empty value is what removes
  // its line.
  EXPECT_EQ(kb.Delete("$root"), -2);
  EXPECT_EQ(kb.Update("c", "w"), 0);
  EXPECT_EQ(f.dir.Read("k.skb"), "$ROOT:r\n:x\n$R:y\n$ROOTS:z\nc:w\n");
}

TEST(SimpleKbGateway, BadChangesLeaveTheFileAlone) {
  FakeColl f;
  f.dir.Write("k.skb", kFixture);
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0);
  // Each case would break the file or its columns: NAME and COLOUR are not columns one can set, a
  // colon would shift where the name ends, a newline would start another entry, # would read back
  // as a comment, and a leading space would be trimmed away.
  struct {
    const char* key;
    const char* value;
    const char* col;
  } cases[] = {
      {"a", "x", "NAME"},           {"a", "x", "COLOUR"},     {"a:b", "x", "EXPANSION"},
      {"a", "x\ny:z", "EXPANSION"}, {"#c", "x", "EXPANSION"}, {" a", "x", "EXPANSION"},
  };
  for (auto& c : cases) EXPECT_EQ(kb.Update(c.key, c.value, c.col), -2) << c.key << " " << c.col;
  EXPECT_EQ(kb.Delete("$ROOT"), -2);
  // Any rewrite would have tidied the spaces and the order of kFixture, so equal text shows that
  // the file was not written at all.
  EXPECT_EQ(f.dir.Read("k.skb"), kFixture);
  EXPECT_EQ(kb.Expansion("a"), "q3");
  EXPECT_EQ(kb.Read({"a"}, {"COLOUR"}), (std::vector<std::string>{"<failed>"}));
}

TEST(SimpleKbGateway, LongRootLineSurvivesARewrite) {
  FakeColl f;
  std::string root;
  // Grows the root to at least 9000 bytes, far beyond the 2048 the EXPANSION column gives as its
  // maxlen. It must still be read whole and written back whole.
  for (int i = 0; root.size() < 9000; i++) root += (i ? ", name" : "name") + std::to_string(i);
  f.dir.Write("k.skb", "$ROOT:" + root + "\n");
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0);
  EXPECT_EQ(kb.Expansion("$ROOT"), root);
  EXPECT_EQ(kb.Update("n", "q"), 0);
  EXPECT_EQ(f.dir.Read("k.skb"), "$ROOT:" + root + "\nn:q\n");
}

TEST(SimpleKbGateway, FindIsACaseBlindSubstringOfExpansions) {
  FakeColl f;
  f.dir.Write("k.skb", "a:Apple pie\nb:pear\nc:CRAB apple\nd:apples\n");
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0);
  _VgwFindArg a{};
  a.mode = 1;
  a.text = "APPLE";
  a.max = 2;
  _VgwFindOut* out = nullptr;
  ASSERT_EQ(VgwTableFind(f.gsv(), kb.t, &a, &out), 0);
  // total counts all matches (a, c and d) while max limits the names handed back to two, in file
  // order.
  EXPECT_EQ(out->total, 3);
  ASSERT_EQ(out->count, 2);
  EXPECT_STREQ(out->names[0], "a");
  EXPECT_STREQ(out->names[1], "c");
  EXPECT_EQ(VgwTableFindFree(f.gsv(), kb.t, out), 0);
  // Mode 2 finds nothing here but succeeds, so its empty result has to be freed like a full one.
  // Mode 3 and a null text are refused with -2.
  a.mode = 2;
  ASSERT_EQ(VgwTableFind(f.gsv(), kb.t, &a, &out), 0);
  EXPECT_EQ(out->total, 0);
  EXPECT_EQ(VgwTableFindFree(f.gsv(), kb.t, out), 0);
  a.mode = 3;
  EXPECT_EQ(VgwTableFind(f.gsv(), kb.t, &a, &out), -2);
  a.mode = 1;
  a.text = nullptr;
  EXPECT_EQ(VgwTableFind(f.gsv(), kb.t, &a, &out), -2);
}

TEST(SimpleKbGateway, BrowseWindows) {
  FakeColl f;
  std::string text = "$ROOT: r1, r2, r3\n";
  for (int i = 0; i < 10; i++) text += "n" + std::to_string(i) + ":q\n";
  f.dir.Write("k.skb", text);
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0);
  // Positions and sizes are in thousandths of the list. 500 of 10 entries is index 5, two before
  // it is 3, so start is 3 * 1000 / 10 = 300 and four entries give size 400.
  Window w = Browse(kb, 0, nullptr, 500, 2, 4);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.entries, (std::vector<std::string>{"n3", "n4", "n5", "n6"}));
  EXPECT_EQ(w.total, 10);
  EXPECT_EQ(w.kind, 10);
  EXPECT_EQ(w.start, 300);
  EXPECT_EQ(w.size, 400);
  EXPECT_EQ(w.anchor, -1);
  // A key near the end: the window shifts back, the anchor stays marked.
  w = Browse(kb, 0, "N8", 0, 1, 4);
  // N8 is index 8 and one before it is 7, but four entries from 7 would run past the end. The
  // window starts at 6 instead, which puts the anchor at 8 - 6 = 2.
  EXPECT_EQ(w.entries, (std::vector<std::string>{"n6", "n7", "n8", "n9"}));
  EXPECT_EQ(w.anchor, 2);
  w = Browse(kb, 0, "absent", 0, 3, 0);  // 0 wanted: 128, cut to the list
  EXPECT_EQ(w.entries.size(), 10u);
  EXPECT_EQ(w.anchor, -1);
  // As many entries before the anchor as wanted, or more: the window ends
  // before the anchor, which is then not in it.
  struct {
    // n5 is index 5. With before 1 the window starts at 4 and the anchor is at 1; with before 2 it
    // starts at 3 and two entries stop short of n5; with before 9 the start is held at 0.
    int before, wanted;
    std::vector<std::string> entries;
    int anchor;
  } around_n5[] = {{1, 2, {"n4", "n5"}, 1}, {2, 2, {"n3", "n4"}, -1}, {9, 2, {"n0", "n1"}, -1}};
  for (const auto& c : around_n5) {
    w = Browse(kb, 0, "n5", 0, c.before, c.wanted);
    EXPECT_EQ(w.entries, c.entries) << c.before;
    EXPECT_EQ(w.anchor, c.anchor) << c.before;
  }
  // Any other list selector browses the root words.
  w = Browse(kb, 1, "r2", 0, 5, 2);
  // r2 is index 1, so before 5 is held at the start of the list. Only one word really precedes the
  // anchor, so it stays inside the window of two although before exceeds wanted.
  EXPECT_EQ(w.entries, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(w.anchor, 1);
  EXPECT_EQ(w.total, 3);
}

TEST(SimpleKbGateway, EmptyListHasNothingToShow) {
  FakeColl f;
  f.dir.Write("k.skb", "# nothing\n");
  Kb kb(f, f.dir.P("k.skb"));
  ASSERT_EQ(kb.rc, 0);
  // 1 means there is nothing to show, which is distinct from the -2 of a refused call. A file with
  // no entries still opens normally.
  EXPECT_EQ(Browse(kb, 0, nullptr, 0, 0, 0).rc, 1);
  EXPECT_EQ(Browse(kb, 1, nullptr, 0, 0, 0).rc, 1);
}

TEST(SimpleKbGateway, ReadersLookAgainEveryThirtySecondsWritersAlways) {
  // Set ahead of the open, so that the time of the first load is taken from the same clock the
  // test moves.
  VgwSkbSetClock(FakeNow);
  FakeColl f;
  std::string path = f.dir.P("k.skb");
  f.dir.Write("k.skb", "a:1\n");
  Kb kb(f, path);
  ASSERT_EQ(kb.rc, 0);
  f.dir.Write("k.skb", "a:2\nb:9\n");  // another writer, same second
  EXPECT_EQ(kb.Expansion("a"), "1");   // within 30 s: the loaded contents
  g_now += 30000;
  EXPECT_EQ(kb.Expansion("a"), "2");
  f.dir.Write("k.skb", "a:3\n");
  EXPECT_EQ(kb.Update("c", "x"), 0);  // a change looks at once
  // a:3 shows that the update loaded the file again before changing it, although no time had
  // passed. From the contents loaded earlier it would have written a:2 and b:9 back.
  EXPECT_EQ(f.dir.Read("k.skb"), "a:3\nc:x\n");
  unlink(path.c_str());
  EXPECT_EQ(kb.Expansion("a"), "3");  // missing, but not looked at yet
  g_now += 30000;
  // The failed look is reported once. The old entries are kept and the 30 seconds start over,
  // which is why the next read answers 3.
  EXPECT_EQ(kb.Expansion("a"), "<failed>");
  EXPECT_EQ(kb.Expansion("a"), "3");  // fails at most once per 30 s
  // The clock is set for the whole process, so it is put back for the tests that follow.
  VgwSkbSetClock(nullptr);
}

TEST(SimpleKbGateway, MissingFileFailsTheSession) {
  FakeColl f;
  Kb kb(f, f.dir.P("none.skb"));
  EXPECT_EQ(kb.rc, -2);
  EXPECT_EQ(kb.s, nullptr);
}

TEST(SimpleKbGateway, TwoProcessesAddingNamesLoseNothing) {
  FakeColl f;
  std::string path = f.dir.P("k.skb");
  f.dir.Write("k.skb", "$ROOT:a\na:1\n");
  Kb kb(f, path);  // loaded before the other process writes
  ASSERT_EQ(kb.rc, 0);
  // The child opens its own session and finishes its update before the parent goes on, so the
  // order of the two new names is fixed.
  int child = zeltest::RunChild([&] {
    FakeColl g;
    Kb other(g, path);
    if (other.rc != 0) return zeltest::ChildResult("open failed");
    return zeltest::ChildResult(other.Update("from_child", "c") == 0 ? "" : "update failed");
  });
  ASSERT_EQ(child, 0);
  // The parent's loaded entries lack from_child. The update has to take in the file as it is now,
  // or the rewrite would drop that line.
  EXPECT_EQ(kb.Update("from_parent", "p"), 0);
  std::string text = f.dir.Read("k.skb");
  EXPECT_EQ(text, "$ROOT:a\na:1\nfrom_child:c\nfrom_parent:p\n");
}

TEST(SimpleKbGateway, FileThatCannotBeWrittenOpensReadOnly) {
  FakeColl f;
  std::string path = f.dir.P("k.skb");
  f.dir.Write("k.skb", kFixture);
  chmod(path.c_str(), 0444);
  // Others may enter the folder and read the file, but only the owner may create or replace files
  // in it.
  chmod(f.dir.path().c_str(), 0755);
  // The superuser may write anything: check as an ordinary user.
  int rc = zeltest::RunChild([&] {
    // The group is changed first, because a process that has given up user 0 may no longer change
    // its group. Doing it in a child leaves the parent's rights as they were for cleaning up.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      return zeltest::ChildResult("cannot drop privileges");
    FakeColl g;
    Kb kb(g, path);
    // 13 is a successful open that allows reading only. Reads work as usual and both kinds of
    // change answer -2.
    if (kb.rc != 13) return zeltest::ChildResult("session result " + std::to_string(kb.rc));
    if (kb.Update("c", "x") != -2) return zeltest::ChildResult("update allowed");
    if (kb.Delete("a") != -2) return zeltest::ChildResult("delete allowed");
    if (kb.Expansion("a") != "q3") return zeltest::ChildResult("read failed");
    return zeltest::ChildResult("");
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(f.dir.Read("k.skb"), kFixture);
}

}  // namespace
