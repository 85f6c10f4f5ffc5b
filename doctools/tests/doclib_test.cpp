// Tests of the documentation tools' library: growable arrays, hash tables,
// associative arrays with duplicate decisions, version comparison, node files
// (round trip, parse errors, lines of any length), HTML element extraction,
// string and file helpers, and messages through a message catalogue.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doctools/doclib.h"
#include "doctools/tests/tooltest.h"

using namespace tooltest;

namespace {

// Shared by the tests that pass CountFree as their free function. Each of them sets it to 0 before
// the calls it counts, because the value carries over from one test to the next.
int gFreed;
void CountFree(void *) { gFreed++; }

TEST(ExArray, GrowsShrinksAndFreesElements) {
  gFreed = 0;
  int *a = (int *)newExArray(sizeof(int), 2, 3, 4, nullptr);
  ASSERT_NE(a, nullptr);
  // appendExArray returns the index of the new element, so the results run 0 to 19. It takes the
  // address of `a` because growing may move the array; an older copy of the pointer must not be
  // used afterwards.
  for (int i = 0; i < 20; i++) EXPECT_EQ(appendExArray(&a, &i), i);
  int x = 100;
  EXPECT_EQ(insertExArray(&a, &x, 0), 0);
  // There are 21 elements by now, the 20 appended and the one put in front, so position 999
  // becomes index 21.
  EXPECT_EQ(insertExArray(&a, &x, 999), 21);  // past the end: at the end
  EXPECT_EQ(lengthExArray(a), 22);
  EXPECT_EQ(a[0], 100);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(a[20], 19);
  // The array holds 100, 0, 1, ... 19, 100. Deleting index 1 eighteen times removes the values 0
  // to 17, because the rest moves down each time, and leaves 100, 18, 19, 100. The result is the
  // index that was deleted.
  for (int i = 0; i < 18; i++) EXPECT_EQ(deleteExArray(&a, 1), 1);
  EXPECT_EQ(lengthExArray(a), 4);
  EXPECT_EQ(a[1], 18);
  EXPECT_EQ(deleteExArray(&a, 4), -1);  // not below the count
  delExArray(&a);
  EXPECT_EQ(a, nullptr);

  // An element size of zero yields no array at all.
  EXPECT_EQ(newExArray(0, 0, 0, 0, nullptr), nullptr);

  // The free function gets the first word of each element.
  char **s = (char **)newExArray(sizeof(char *), 0, 0, 0, CountFree);
  for (int i = 0; i < 5; i++) {
    // The elements point at a static variable, not at heap memory. That works because CountFree
    // only counts and releases nothing.
    char *p = (char *)&gFreed;
    appendExArray(&s, &p);
  }
  deleteExArray(&s, 2);
  EXPECT_EQ(gFreed, 1);
  // Deleting one element made one call, and emptying makes one for each of the four left, 5 in
  // total. The emptied array still exists with length 0, so it needs delExArray as well.
  emptyExArray(s);
  EXPECT_EQ(gFreed, 5);
  EXPECT_EQ(lengthExArray(s), 0);
  delExArray(&s);
}

TEST(ExArrayDeathTest, DamagedOrNullArrayStops) {
  // In this style the child process starts the test program anew and runs this test up to the
  // death statement, instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Memory that carries no array header.
  std::vector<unsigned char> junk(256, 0);
  // The pointer goes to the middle of the buffer, so that a look for a header just before the
  // elements still reads memory the test owns.
  void *fake = junk.data() + 128;
  EXPECT_DEATH(lengthExArray(fake), "Assertion failed: .*exarray\\.cpp, line [0-9]+");
  EXPECT_DEATH(lengthExArray(nullptr), "Assertion failed");
  // Here the address passed is valid and the array pointer behind it is null, unlike the direct
  // null in the lengthExArray call above.
  void *none = nullptr;
  EXPECT_DEATH(appendExArray(&none, &junk[0]), "Assertion failed");
  EXPECT_DEATH(delExArray(&none), "Assertion failed");
  EXPECT_DEATH(delExArray(&fake), "Assertion failed");
}

TEST(HashTable, ChainsNewestFirstAndFoldsCaseOnRequest) {
  // The hash is the plain sum of the character codes: 65 + 98 = 163 here, and 97 + 98 = 195 once
  // case is folded. Keys made of the same letters therefore collide whatever the number of
  // buckets.
  EXPECT_EQ(hashValue("Ab", 0), (unsigned)('A' + 'b'));
  EXPECT_EQ(hashValue("Ab", HASH_NOCASE), (unsigned)('a' + 'b'));

  // A request for 3 buckets is raised to 10.
  tHashTable *t = newHashTable(3, 0, nullptr);
  EXPECT_EQ(t->NumBuckets, 10);
  EXPECT_EQ(insertHashTable(t, "key", 1), 0);
  EXPECT_EQ(insertHashTable(t, "key", 2), 0);
  EXPECT_EQ(insertHashTable(t, "yek", 3), 0);  // same bucket, other key
  // Inserting an existing key does not overwrite it. The newer value 2 hides the older 1 until
  // deleteHashTable removes it and returns it. A result of 0 means not found, so a stored 0 looks
  // the same as a missing key.
  EXPECT_EQ(searchHashTable(t, "key"), 2u);
  EXPECT_EQ(searchHashTable(t, "KEY"), 0u);
  EXPECT_EQ(deleteHashTable(t, "key"), 2u);
  EXPECT_EQ(searchHashTable(t, "key"), 1u);
  EXPECT_EQ(searchHashTable(t, "yek"), 3u);
  EXPECT_EQ(deleteHashTable(t, "none"), 0u);
  delHashTable(t);

  gFreed = 0;
  t = newHashTable(10, HASH_NOCASE, CountFree);
  insertHashTable(t, "Name", 7);
  insertHashTable(t, "zero", 0);
  EXPECT_EQ(searchHashTable(t, "nAME"), 7u);
  emptyHashTable(t);
  EXPECT_EQ(gFreed, 1);  // only nonzero values
  EXPECT_EQ(searchHashTable(t, "name"), 0u);
  delHashTable(t);
}

// Builds a node for the tests. A null version or title leaves the key out altogether, which is not
// the same as an empty value. A node that is not handed to an array has to be released with
// delNode.
tNode *NodeWith(const char *name, const char *version, const char *title) {
  tNode *n = newNode(name);
  if (version) SetKeyValue(n, "Version", version);
  if (title) SetKeyValue(n, "Title", title);
  return n;
}

TEST(AssocArray, DuplicateNodesKeepTheHigherVersion) {
  // NodeIndex supplies an element's key, NodeFree releases it, and CompareNodes decides which of
  // two nodes with the same key stays.
  tAssocArray *a = newAssocArray(0, 0, 0, 10, 0, NodeIndex, NodeFree, CompareNodes);
  // The result is the position that holds the key after the call, whether the new node won or
  // lost. The "ls" inserts therefore all give 0 and the count stays at 2.
  EXPECT_EQ(insertAssocArray(a, NodeWith("ls", nullptr, "none")), 0);
  EXPECT_EQ(insertAssocArray(a, NodeWith("cp", "1", "cp")), 1);
  EXPECT_EQ(insertAssocArray(a, NodeWith("ls", "2.9", "v2.9")), 0);    // versioned beats none
  EXPECT_EQ(insertAssocArray(a, NodeWith("ls", "2.10", "v2.10")), 0);  // 2.10 > 2.9
  EXPECT_EQ(insertAssocArray(a, NodeWith("ls", "2.9", "older")), 0);
  EXPECT_EQ(insertAssocArray(a, NodeWith("ls", "2.10", "same")), 0);  // equal: first stays
  EXPECT_EQ(insertAssocArray(a, NodeWith("ls", nullptr, "bare")), 0);
  EXPECT_EQ(lengthAssocArray(a), 2);
  EXPECT_STREQ(GetValue((tNode *)searchAssocArray(a, "ls"), "Title"), "v2.10");

  // Deleting by position and sorting leave lookups right.
  EXPECT_EQ(insertAssocArray(a, NodeWith("ar", nullptr, nullptr)), 2);
  // Removing "ls" at 0 moves "cp" to 0 and "ar" from 2 to 1. The lookup by key has to follow the
  // shift, or "ar" would still be found at its old place.
  EXPECT_EQ(deleteNumAssocArray(a, 0), 0);
  EXPECT_EQ(deleteNumAssocArray(a, 5), -1);
  int pos = -1;
  EXPECT_EQ(indexAssocArray(a, "ar", &pos), 0);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(searchAssocArray(a, "ls"), nullptr);
  // Sorting swaps the two nodes left, so "cp" goes from 0 back to 1 and the key lookup must be
  // brought up to date again.
  sortAssocArray(a, OrderNodes);
  EXPECT_STREQ(((tNode *)baseAssocArray(a)[0])->Name, "ar");
  EXPECT_EQ(indexAssocArray(a, "cp", &pos), 0);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(deleteAssocArray(a, "ar"), 0);
  EXPECT_EQ(lengthAssocArray(a), 1);
  delAssocArray(a);

  // Without a duplicate function no lookup is made: both are kept.
  a = newAssocArray(0, 0, 0, 10, 0, NodeIndex, NodeFree, nullptr);
  insertAssocArray(a, NodeWith("x", nullptr, "1"));
  insertAssocArray(a, NodeWith("x", nullptr, "2"));
  EXPECT_EQ(lengthAssocArray(a), 2);
  // With an explicit key the newest element of that key is replaced.
  EXPECT_EQ(replaceAssocArray(a, "x", NodeWith("x", nullptr, "3")), 1);
  EXPECT_STREQ(GetValue((tNode *)baseAssocArray(a)[1], "Title"), "3");
  EXPECT_EQ(lengthAssocArray(a), 2);
  delAssocArray(a);
}

TEST(Versions, CompareComponentByComponent) {
  // The sign is that of `a` against `b`. Digits compare as numbers, so 10 beats 9 and 007 equals
  // 7; the separators "." and "-" are equal; letters rank above digits, and a longer version above
  // its own beginning. The last pair has components of 20 and 21 digits, too large for a 64-bit
  // integer, and must still compare by value.
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"2.10", "2.9", 1}, {"2", "2a", -1},     {"2a", "2b", -1},     {"1.0", "1.0.1", -1},
      {"", "", 0},        {"1.0", "1-0", 0},   {"1b", "1ab", 1},     {"1a", "1", 1},
      {"a", "1", 1},      {"007", "7", 0},     {"2.x", "2.10", 1},   {"3", "", 1},
      {"1.99999999999999999999", "1.100000000000000000000", -1},
  };
  for (const Case &c : cases) {
    int r = CompareVersions(c.a, c.b);
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1. The second call, with
    // the arguments swapped, must give the opposite sign; sorting and duplicate decisions depend
    // on that.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    r = CompareVersions(c.b, c.a);
    EXPECT_EQ((r > 0) - (r < 0), -c.sign) << c.b << " vs " << c.a;
  }
  tNode *a = NodeWith("n", nullptr, nullptr), *b = NodeWith("n", "1", nullptr);
  EXPECT_EQ(CompareNodes(a, a), 0);
  EXPECT_LT(CompareNodes(a, b), 0);
  EXPECT_GT(CompareNodes(b, a), 0);
  delNode(a);
  delNode(b);
}

TEST(Nodes, KeysRepeatAndLookupsIgnoreCase) {
  tNode *n = newNode("page");
  // SetKeyValue adds a pair even if the key is there already, and returns its index, counted from
  // 1. GetKeyIndex finds the first match, and GetNextKeyIndex goes on after the index it is given.
  EXPECT_EQ(SetKeyValue(n, "SubName", "a"), 1);
  EXPECT_EQ(SetKeyValue(n, "Title", "T"), 2);
  EXPECT_EQ(SetKeyValue(n, "subname", "b"), 3);
  EXPECT_EQ(GetKeyIndex(n, "SUBNAME"), 1);
  EXPECT_EQ(GetNextKeyIndex(n, "SubName", 1), 3);
  EXPECT_EQ(GetNextKeyIndex(n, "SubName", 3), -1);
  EXPECT_STREQ(GetValueAtIndex(n, 3), "b");
  EXPECT_EQ(GetValueAtIndex(n, 4), nullptr);
  EXPECT_STREQ(ReplaceKeyValue(n, "title", "U"), "U");
  EXPECT_STREQ(GetValue(n, "Title"), "U");
  // ReplaceKeyValue adds the pair when the key is missing, which brings the three pairs to four;
  // the call for "title" changed an existing pair and added none.
  ReplaceKeyValue(n, "Version", "1");
  EXPECT_EQ(NumKeywords(n), 4);

  tNode *m = newNode("page");
  SetKeyValue(m, "SubName", "a");
  SetKeyValue(m, "Title", "U");
  SetKeyValue(m, "subname", "b");
  // EqualNodes returns -1 when the names or the numbers of pairs differ, 1 when these agree but a
  // pair does not, and 0 for equal nodes.
  EXPECT_EQ(EqualNodes(n, m), -1);  // one list longer
  SetKeyValue(m, "Version", "2");
  EXPECT_EQ(EqualNodes(n, m), 1);  // a pair differs
  ReplaceKeyValue(m, "Version", "1");
  EXPECT_EQ(EqualNodes(n, m), 0);
  nameNode(m, "other");
  EXPECT_EQ(EqualNodes(n, m), -1);
  delNode(n);
  delNode(m);
}

tAssocArray *NewNodes() {
  return newAssocArray(0, 0, 0, 10, 0, NodeIndex, NodeFree, CompareNodes);
}

TEST(NodeFile, RoundTripKeepsNamesPairsAndOrder) {
  ScratchDir dir;
  std::string longValue(5000, 'x');  // far beyond any line buffer
  // Indentation marks a pair line, and a line that starts at the margin names a node. Only the
  // last colon is cut off, so "colons::" gives the name "colons:", and only the first "=" splits a
  // pair, so "a = b" survives as a value. Blanks at the ends and carriage returns go, while those
  // inside a value stay.
  WriteFile(dir / "in.node",
            "# comment\n"
            "\n"
            "   \t \r\n"
            "first:\n"
            "  Title = The first  page  \n"
            "\tEmpty =\n"
            "  SubName = a = b\n"
            "  SubName   =   second\r\n"
            "colons::   \n"
            "  Long = " + longValue + "\n"
            "bare\n");
  tAssocArray *a = NewNodes();
  ASSERT_EQ(ReadNodeFile((dir / "in.node").c_str(), a, nullptr, nullptr), 0);
  ASSERT_EQ(lengthAssocArray(a), 3);
  tNode *first = (tNode *)searchAssocArray(a, "first");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(GetValue(first, "Title"), "The first  page");
  EXPECT_STREQ(GetValue(first, "Empty"), "");
  // Both pairs have the key "SubName", and a lookup by key gives just the first, so they are read
  // by index, after Title at 1 and Empty at 2.
  EXPECT_STREQ(GetValueAtIndex(first, 3), "a = b");
  EXPECT_STREQ(GetValueAtIndex(first, 4), "second");
  tNode *colons = (tNode *)searchAssocArray(a, "colons:");
  ASSERT_NE(colons, nullptr);
  EXPECT_EQ(std::string(GetValue(colons, "Long")), longValue);
  EXPECT_NE(searchAssocArray(a, "bare"), nullptr);

  ASSERT_EQ(WriteNodeFile((dir / "out.node").c_str(), a), 0);
  // Writing puts the file into one form: comments and blank lines are gone, each pair is indented
  // by two blanks with " = " between key and value, and a name gets its colon even if the input
  // had none.
  std::string expected =
      "first:\n"
      "  Title = The first  page\n"
      "  Empty = \n"
      "  SubName = a = b\n"
      "  SubName = second\n"
      "colons::\n"
      "  Long = " + longValue + "\n"
      "bare:\n";
  EXPECT_EQ(ReadFile(dir / "out.node"), expected);

  // Reading the output back must give equal nodes at the same positions, which shows that the
  // written form loses neither pairs nor order.
  tAssocArray *b = NewNodes();
  ASSERT_EQ(ReadNodeFile((dir / "out.node").c_str(), b, nullptr, nullptr), 0);
  ASSERT_EQ(lengthAssocArray(b), 3);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(EqualNodes((tNode *)baseAssocArray(a)[i], (tNode *)baseAssocArray(b)[i]), 0);
  delAssocArray(a);
  delAssocArray(b);
}

// `user` is the prefix to put before the name. The new name is built in a separate string, since
// nameNode replaces the very name it is made from.
int RenameFixup(tNode *node, void *user) {
  std::string name = std::string((const char *)user) + node->Name;
  return nameNode(node, name.c_str());
}
int FailingFixup(tNode *, void *) { return -1; }

TEST(NodeFile, FixupRunsBeforeInsertion) {
  ScratchDir dir;
  WriteFile(dir / "f.node", "a:\n  K = 1\nb:\n");
  tAssocArray *a = NewNodes();
  ASSERT_EQ(ReadNodeFile((dir / "f.node").c_str(), a, RenameFixup, (void *)"x-"), 0);
  EXPECT_NE(searchAssocArray(a, "x-a"), nullptr);
  EXPECT_NE(searchAssocArray(a, "x-b"), nullptr);
  testing::internal::CaptureStderr();
  // A fixup result of -1 ends the reading, and the reader reports it as lack of memory, whatever
  // the fixup's own reason was.
  EXPECT_EQ(ReadNodeFile((dir / "f.node").c_str(), a, FailingFixup, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not enough memory to run this program.\n");
  delAssocArray(a);
}

TEST(NodeFile, ParseErrorsNameThePathAndLine) {
  ScratchDir dir;
  struct Case {
    const char *text, *message;
  } cases[] = {
      {"a:\n  x = 1\n:\n", "Missing node name in file %s at line 3."},
      {"a:\n  = 1\n", "Missing keyword in file %s at line 2."},
      {"# c\na:\n\n  novalue\n", "Missing keyword=value separator in file %s at line 4."},
      {"\n  x = 1\na:\n", "Invalid keyword=value before node name in file %s at line 2."},
  };
  std::string path = dir / "bad.node";
  for (const Case &c : cases) {
    WriteFile(path, c.text);
    tAssocArray *a = NewNodes();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadNodeFile(path.c_str(), a, nullptr, nullptr), -1) << c.text;
    char expected[512];
    snprintf(expected, sizeof expected, c.message, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(expected) + "\n");
    delAssocArray(a);
  }
  // A file that cannot be opened fails without a message.
  tAssocArray *a = NewNodes();
  testing::internal::CaptureStderr();
  // The result is -1 as for a parse error, so a caller cannot tell the two apart by the return
  // value; only the missing message differs.
  EXPECT_EQ(ReadNodeFile((dir / "missing").c_str(), a, nullptr, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Writing where no file can be made reports -200.
  testing::internal::CaptureStderr();
  EXPECT_EQ(WriteNodeFile((dir / "no/such/dir/x").c_str(), a), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot open file: " + (dir / "no/such/dir/x") + "\n");
  delAssocArray(a);
}

TEST(HTMLTag, FindsTheElementWhereverItLies) {
  ScratchDir dir;
  std::string filler(6000, 'y');
  // The result is 0 when the element is found, 1 when it is missing or never closed, and 2 when
  // text comes before the first markup. An empty file counts as 1. The filler of 6000 characters
  // puts a title far into the file, and "titles" must not pass for "title".
  struct Case {
    std::string text, tag;
    int rc;
    std::string found;
  } cases[] = {
      {"<html><head><title>Hello</title></head></html>", "title", 0, "Hello"},
      {"\n  <HTML>\n<TITLE lang=en>Two\nlines</ TITLE >", "title", 0, "Two\nlines"},
      {"<html><titles>no</titles><title>yes</title>", "title", 0, "yes"},
      {"<html>< title\n>late</title>", "title", 0, "late"},
      {"<html><body>" + filler + "<title>far</title>", "title", 0, "far"},
      {"<html><title>open", "title", 1, ""},
      {"<html><body></body></html>", "title", 1, ""},
      {"", "title", 1, ""},
      {"plain text <title>x</title>", "title", 2, ""},
      {"plain text\n", "title", 2, ""},
      // a byte-order mark before the markup is no text; alone it is not markup
      {"\xEF\xBB\xBF<html><title>Marked</title>", "title", 0, "Marked"},
      {"\xEF\xBB\xBF\n<title>Marked</title>", "title", 0, "Marked"},
      {"\xEF\xBB\xBFplain text", "title", 2, ""},
      {"\xEF\xBB<title>half a mark</title>", "title", 2, ""},
  };
  std::string path = dir / "page.html";
  for (const Case &c : cases) {
    WriteFile(path, c.text);
    // Reset for each case, so that the free below gets either the string handed over by GetHTMLTag
    // or null. The caller owns that string.
    char *text = nullptr;
    EXPECT_EQ(GetHTMLTag(path.c_str(), c.tag.c_str(), &text), c.rc) << c.text;
    if (c.rc == 0) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), c.found);
    }
    free(text);
  }
  char *text = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetHTMLTag((dir / "none.html").c_str(), "title", &text), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot open file: " + (dir / "none.html") + "\n");
}

TEST(Strings, CompareCondenseAndSplit) {
  EXPECT_EQ(stricmp("ABC", "abc"), 0);
  EXPECT_LT(stricmp("abc", "abd"), 0);
  // Null compares like an empty string.
  EXPECT_EQ(stricmp(nullptr, ""), 0);
  EXPECT_GT(stricmp("a", nullptr), 0);
  EXPECT_EQ(strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(strnicmp("ABCx", "abcy", 4), 0);
  // Dictionary order skips punctuation and case, so both sides read "beta notes". By character
  // codes "_alpha" would come after "Beta"; with the underscore skipped it comes before.
  EXPECT_EQ(strdictcmp("(Beta) notes", "beta NOTES!"), 0);
  EXPECT_LT(strdictcmp("_alpha", "Beta"), 0);
  EXPECT_LT(strdictcmp("a b", "ab"), 0);  // blanks count

  // This is a writable array because both functions change the text in place. CondenseWhitespace
  // turns each run of white space into one blank, also at the ends, and StripWhitespace then takes
  // the ends off.
  char s[] = " \t a  b\n\r c \n";
  CondenseWhitespace(s);
  EXPECT_STREQ(s, " a b c ");
  StripWhitespace(s);
  EXPECT_STREQ(s, "a b c");

  char *t = newString(nullptr);
  EXPECT_STREQ(t, "");
  // The string may move as it grows, so the result has to replace the old pointer. Appending null
  // adds nothing, and appending to null starts a new string.
  t = appendString(t, "ab");
  t = appendString(t, nullptr);
  t = appendString(t, "cd");
  EXPECT_STREQ(t, "abcd");
  free(t);
  t = appendString(nullptr, "x");
  EXPECT_STREQ(t, "x");
  free(t);

  // White space of any kind separates the patterns, which are numbered 0 to 3. The last one is
  // \*star, whose backslash makes the star literal: it matches "*star" but not "xstar".
  char **list = ListFromString("  *.bak\t core \n [!a-c]?.tmp  \\*star ");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(lengthExArray(list), 4);
  EXPECT_STREQ(list[2], "[!a-c]?.tmp");
  int index = -1;
  EXPECT_EQ(MatchList("page.bak", list, &index), 1);
  EXPECT_EQ(index, 0);
  // "d" lies outside the excluded range a-c and "?" takes the "x", so pattern 2 matches; "ax.tmp"
  // fails on its first letter.
  EXPECT_EQ(MatchList("dx.tmp", list, &index), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(MatchList("ax.tmp", list, &index), 0);
  EXPECT_EQ(MatchList("*star", list, &index), 1);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(MatchList("xstar", list, &index), 0);
  delExArray(&list);
  // A string of blanks gives an empty array, not null, and it still has to be freed.
  list = ListFromString("   ");
  EXPECT_EQ(lengthExArray(list), 0);
  delExArray(&list);
}

TEST(Files, ExistenceByPermissionBitsAndListings) {
  ScratchDir dir;
  WriteFile(dir / "full", "x");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "closed", "x");
  chmod((dir / "closed").c_str(), 0);
  EXPECT_EQ(FileExists((dir / "full").c_str()), 1);
  // An empty file counts as not there, and so does a directory.
  EXPECT_EQ(FileExists((dir / "empty").c_str()), 0);
  EXPECT_EQ(FileExists((dir / "closed").c_str()), 0);  // owner bits decide, even for root
  EXPECT_EQ(FileExists(dir.path().c_str()), 0);
  EXPECT_EQ(FileExists((dir / "none").c_str()), 0);

  EXPECT_EQ(DirExists(dir.path().c_str()), 1);
  mkdir((dir / "private").c_str(), 0700);
  EXPECT_EQ(DirExists((dir / "private").c_str()), 0);  // no other-execute bit
  EXPECT_EQ(DirExists((dir / "full").c_str()), 0);

  EXPECT_GT(LastModified((dir / "full").c_str()), 0);
  EXPECT_EQ(LastModified((dir / "none").c_str()), 0);

  // Missing parents are created on the way. The second path fails because "full" is a regular file
  // and cannot hold a directory.
  EXPECT_EQ(MakeDirPath((dir / "a/b/c").c_str()), 0);
  EXPECT_EQ(DirExists((dir / "a/b/c").c_str()), 1);
  EXPECT_EQ(MakeDirPath((dir / "full/x").c_str()), -1);

  WriteFile(dir / ".hidden.node", "x");
  WriteFile(dir / "b.node", "x");
  WriteFile(dir / "a.node", "x");
  char **names = ReadDirectory(dir.path().c_str(), "*.node");
  ASSERT_NE(names, nullptr);
  // The pattern does not pick up the hidden file, and the names come sorted although "b.node" was
  // written first.
  ASSERT_EQ(lengthExArray(names), 2);
  EXPECT_STREQ(names[0], "a.node");
  EXPECT_STREQ(names[1], "b.node");
  delExArray(&names);
  names = ReadDirectory(dir.path().c_str(), nullptr);
  // Without a pattern directories are listed too: a, a.node, b.node, closed, empty, full and
  // private make 7, and ".hidden.node" stays out.
  EXPECT_EQ(lengthExArray(names), 7);
  delExArray(&names);
  EXPECT_EQ(ReadDirectory((dir / "none").c_str(), nullptr), nullptr);
}

TEST(Messages, PrefixesAndCatalogueTexts) {
  ScratchDir dir;
  // Set 5 of a catalogue: message -code replaces the built-in format when it
  // takes the same arguments.
  WriteFile(dir / "msgs.txt",
            "$set 5\n"
            "200 Datei nicht zu oeffnen: %s\n"
            "201 Lesefehler %d\n");
  std::string cat = dir / "msgs.cat";
  std::string cmd = "gencat " + cat + " " + (dir / "msgs.txt");
  ASSERT_EQ(system(cmd.c_str()), 0);

  unsetenv("MSG_CATALOG_NAME");
  // Each of the three names that is set goes before the message, followed by a colon and a blank,
  // in the order program, language, current name. A null one is left out.
  ProgName = "prog";
  Language = "de";
  CurrName = "doc";
  testing::internal::CaptureStderr();
  Error(ERR_OPEN, MSG_OPEN, "a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: de: doc: Cannot open file: a\n");

  setenv("MSG_CATALOG_NAME", cat.c_str(), 1);
  ProgName = nullptr;
  Language = nullptr;
  testing::internal::CaptureStderr();
  Error(ERR_OPEN, MSG_OPEN, "a");
  // The catalogue's text 201 expects a single number, while this call passes a string and a long.
  // Printing with that text would misread the arguments, so the built-in format is used.
  Error(ERR_READ, MSG_READ, "f", 3L);       // catalogue text takes other arguments
  Error(ERR_NOMEM, MSG_NOMEM);              // not in the catalogue
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "doc: Datei nicht zu oeffnen: a\n"
            "doc: Error reading file f at line 3.\n"
            "doc: Not enough memory to run this program.\n");

  // USER_LANG stands in for LANG during the message only: a catalogue
  // found by language through NLSPATH is the USER_LANG one.
  fs::create_directories(dir / "xx_XX");
  fs::copy_file(cat, dir / "xx_XX/msgs");
  // catopen replaces %L with the language and %N with the catalogue name, so "msgs" is looked for
  // in xx_XX only when that is the language. Earlier the name was a full path, which is opened
  // without this search.
  setenv("NLSPATH", (dir.path() + "/%L/%N").c_str(), 1);
  setenv("MSG_CATALOG_NAME", "msgs", 1);
  setenv("LANG", "C", 1);
  testing::internal::CaptureStderr();
  Error(ERR_OPEN, MSG_OPEN, "b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "doc: Cannot open file: b\n");
  setenv("USER_LANG", "xx_XX", 1);
  testing::internal::CaptureStderr();
  Error(ERR_OPEN, MSG_OPEN, "b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "doc: Datei nicht zu oeffnen: b\n");
  EXPECT_STREQ(getenv("LANG"), "C");
  // With LANG unset beforehand, the call must remove it again afterwards instead of leaving the
  // USER_LANG value or an empty string behind.
  unsetenv("LANG");
  testing::internal::CaptureStderr();
  Error(ERR_OPEN, MSG_OPEN, "b");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(getenv("LANG"), nullptr);
  // The environment and the name variables belong to the whole process. Left set, they would
  // change the messages that other tests compare word for word.
  unsetenv("USER_LANG");
  unsetenv("MSG_CATALOG_NAME");
  unsetenv("NLSPATH");
  CurrName = nullptr;
}

}  // namespace
