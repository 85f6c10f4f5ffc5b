// Work files and the transaction file byte for byte: what a submit writes,
// a transaction file read and written back unchanged (seconds and the date
// form of older collections), the item rule, and bad transaction lines.
#include <regex>

#include "tests/work/work_support.h"

namespace {

using namespace worktest;

// Both reading tests below share this text, and the plain one compares it byte for byte. Its
// uneven spacing therefore matters: the blank before the line end on each START line, and the two
// blanks before the 0 of the bulk2.txt line. The item of the last SUBMIT line is itself a date,
// and the plain form must leave it as it is.
const char kGolden[] =
    "LAST LOGCHECK \"1700000000\"\n"
    "LAST CLEAN \"0\"\n"
    "LAST OPTIMIZE \"1700000100\"\n"
    "LAST MAINTENANCE \"1700000200\"\n"
    "START 0 7 MRG 0000012 \"1700000300\" \"1700000600\" 450 \n"
    "MRG 0 \"/c/parts/00000003\"\n"
    "MRG 0 \"/c/parts/00000004\"\n"
    "END\n"
    "START 1 8 BULKADD 0000013 \"1700000300\" \"1700000600\" \n"
    "BULKADD 2 \"/data/bulk one.txt\" 4001 5999 1\n"
    "END\n"
    "START 0 9 CLEAN - \"1700000300\" \"1700000600\" \n"
    "END\n"
    "START 0 10 ADD 0000014 \"1700000300\" \"1700000600\" \n"
    "ADD 1 \"k1\"\n"
    "ADD 0 \"k 2\"\n"
    "END\n"
    "SUBMIT 0 ADD \"doc a.txt\" t0001234 \"1700000010\"\n"
    "SUBMIT 3 DEL \"b\"\n"
    "SUBMIT 0 BULKADD \"bulk.txt\" 0 0 1 t0001235 \"1700000011\"\n"
    "SUBMIT 1 BULKUPDATE \"bulk2.txt\" 10 20  0 \n"
    "SUBMIT 0 CLEAN \"Sat Dec 12 21:31:45 2026\"\n";

TEST(WorkFormats, SubmitWritesPlainAndBulkLinesAndEos) {
  Coll k;
  ASSERT_TRUE(k.c);
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"a", "b"}), 0);
  const char* bulk[] = {"/data/f.blk"};
  // The numbers 7 and 8 and the flag, written as 1, follow the path on the one BULKADD line.
  ASSERT_EQ(ZelSubmitWork(k.e.s->engine, k.c, TRN_S_BULKADD, bulk, 1, 7, 8, TRN_BULK_DELETE_FILE),
            0);
  std::vector<std::string> w = Files(k.P("work"), ".wrk");
  ASSERT_EQ(w.size(), 2u);
  std::vector<std::string> texts = {Slurp(w[0]), Slurp(w[1])};
  // Sorting the texts frees the checks from the order in which the two files are listed. The ADD
  // text comes first because it has a second blank where the other has the B of BULKADD.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], "SUBMIT 0  ADD \"a\"\nSUBMIT 0  ADD \"b\"\nSUBMIT 0  EOS \"\"\n");
  EXPECT_EQ(texts[1], "SUBMIT 0 BULKADD \"/data/f.blk\" 7 8 1\nSUBMIT 0  EOS \"\"\n");
  EXPECT_EQ(fs::path(w[0]).stem().string().size(), 8u);
  EXPECT_TRUE(Files(k.P("work"), ".tmp").empty());
  // Zero items: no work file at all.
  EXPECT_EQ(k.Submit(TRN_S_ADD, {}), 0);
  EXPECT_EQ(Files(k.P("work"), ".wrk").size(), 2u);
}

TEST(WorkFormats, TransactionFileReadsAndWritesBackUnchanged) {
  Coll k(0);
  TrnFile f;
  ASSERT_EQ(zelTrnFileParse(k.gsv(), kGolden, strlen(kGolden), &f), 0);
  EXPECT_EQ(f.units.size(), 4u);
  // The highest id is taken over the START lines, here 7, 8, 9 and 10.
  EXPECT_EQ(f.highest_id, 10);
  EXPECT_EQ(f.counts[TRN_T_MRG], 1);
  EXPECT_EQ(f.units[0]->second, 450);
  EXPECT_EQ(f.units[1]->bulk1, 4001);
  EXPECT_EQ(f.units[1]->items[0], "/data/bulk one.txt");
  EXPECT_EQ(f.submits.size(), 5u);
  std::string out;
  zelTrnDumpZelTrnFile(k.gsv(), f, ZEL_ACCESS_PLAIN, &out);
  EXPECT_EQ(out, kGolden);
}

TEST(WorkFormats, OlderCollectionsWriteDatesThatReadBackToTheSameTimes) {
  Coll k(0);
  TrnFile f;
  ASSERT_EQ(zelTrnFileParse(k.gsv(), kGolden, strlen(kGolden), &f), 0);
  std::string dated;
  zelTrnDumpZelTrnFile(k.gsv(), f, ZEL_ACCESS_ZEL10, &dated);
  // The older form has no MAINTENANCE line, so that time is lost on the way through g. This is why
  // the second dump is compared with the first one and not with kGolden.
  EXPECT_EQ(dated.find("MAINTENANCE"), std::string::npos);
  std::regex shape("LAST LOGCHECK \"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{1,2} \\d\\d:\\d\\d:\\d\\d \\d{4}\"\n.*");
  EXPECT_TRUE(std::regex_search(dated, shape)) << dated;
  // A time of zero stays a plain 0 and is not turned into a date.
  EXPECT_NE(dated.find("LAST CLEAN \"0\"\n"), std::string::npos);
  TrnFile g;
  ASSERT_EQ(zelTrnFileParse(k.gsv(), dated.data(), dated.size(), &g), 0) << dated;
  EXPECT_EQ(g.last[TRN_LAST_LOGCHECK], 1700000000);
  EXPECT_EQ(g.units[0]->end, 1700000600);
  std::string again;
  zelTrnDumpZelTrnFile(k.gsv(), g, ZEL_ACCESS_ZEL10, &again);
  EXPECT_EQ(again, dated);
  // Times from 2038 on are written as dates too, and read back; one the
  // date form cannot hold (past 2040-02-06) is written in seconds.
  for (int64_t t : {int64_t(2147483000), int64_t(2147483648), int64_t(2212122495)}) {
    // The first two values lie on either side of 2^31 (2147483648), and the third is the last
    // second the date form can hold.
    g.last[TRN_LAST_LOGCHECK] = t;
    std::string late;
    zelTrnDumpZelTrnFile(k.gsv(), g, ZEL_ACCESS_ZEL10, &late);
    // Finding no quoted seconds shows that the date form was used; reading the time back alone
    // would pass for either form.
    EXPECT_EQ(late.find("LAST LOGCHECK \"" + std::to_string(t) + "\"\n"), std::string::npos)
        << late;
    TrnFile h;
    ASSERT_EQ(zelTrnFileParse(k.gsv(), late.data(), late.size(), &h), 0) << late;
    EXPECT_EQ(h.last[TRN_LAST_LOGCHECK], t);
  }
  // One second past the last value of the loop.
  g.last[TRN_LAST_LOGCHECK] = 2212122496;
  std::string past;
  zelTrnDumpZelTrnFile(k.gsv(), g, ZEL_ACCESS_ZEL10, &past);
  EXPECT_NE(past.find("LAST LOGCHECK \"2212122496\"\n"), std::string::npos) << past;
}

TEST(WorkFormats, ItemRuleOnSubmit) {
  Coll k;
  ASSERT_TRUE(k.c);
  std::string longest(TRN_ITEM_MAX, 'x'), too_long(TRN_ITEM_MAX + 1, 'y');
  std::string path_long = "/" + std::string(500, 'p') + "/" + std::string(500, 'q') + ".txt";
  // A message of 0 means that no message is looked for. The path_long item has 1006 characters,
  // though neither of its long names exceeds 504. The literal with \x1a is split in two because b
  // is a hex digit and would otherwise become part of the escape.
  struct Case {
    std::string item;
    bool written;
    int message;
  } cases[] = {
      {longest, true, 0},
      {too_long, false, MN_ZEL_ITEM_LONG},
      {path_long, false, MN_ZEL_ITEM_LONG},
      {"a\rb", false, MN_ZEL_ITEM_CHARS},
      {"a\nb", false, MN_ZEL_ITEM_CHARS},
      {"a\x1a" "b", false, MN_ZEL_ITEM_CHARS},
      {"say \"hi\".txt", false, MN_ZEL_ITEM_CHARS},
      {"", true, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.item.substr(0, 20));
    // Each case starts with an empty work folder, so the single file counted below is its own.
    fs::remove_all(k.P("work"));
    fs::create_directory(k.P("work"));
    k.e.sink.shown.clear();
    // A refused item is only left out: the submit still returns 0 and the item after it is still
    // written.
    ASSERT_EQ(k.Submit(TRN_S_UPDATE, {t.item, "next"}), 0);
    std::vector<std::string> w = Files(k.P("work"), ".wrk");
    ASSERT_EQ(w.size(), 1u);
    std::string text = Slurp(w[0]);
    EXPECT_EQ(text.find("\"" + t.item + "\"") != std::string::npos, t.written);
    EXPECT_NE(text.find("\"next\""), std::string::npos);
    if (t.message) {
      EXPECT_TRUE(k.Saw(t.message));
    }
    if (t.message == MN_ZEL_ITEM_LONG) {  // the message names the item whole
      bool whole = false;
      for (const apitest::Shown& m : k.e.sink.shown)
        whole = whole || m.text.find("skipped: " + t.item) != std::string::npos;
      EXPECT_TRUE(whole);
    }
  }
}

TEST(WorkFormats, LongestItemIsMergedOnTheNextPassWithoutBadMarker) {
  Coll k(0x10);  // cleaning only: the ADD stays pending
  ASSERT_TRUE(k.c);
  std::string longest(TRN_ITEM_MAX, 'z');
  ASSERT_EQ(k.Submit(TRN_S_ADD, {longest}), 0);
  // Starting work moves the waiting work files into the transaction file, even when no pending
  // submit may run at this service level.
  k.Start();
  EXPECT_TRUE(Files(k.P("work"), ".bad").empty());
  EXPECT_TRUE(Files(k.P("work"), ".wrk").empty());
  TrnFile f = k.Parsed();
  ASSERT_EQ(f.submits.size(), 1u);
  EXPECT_EQ(f.submits[0].item, longest);
  EXPECT_EQ(f.submits[0].file, 0);
}

TEST(WorkFormats, UnknownFirstWordIsRefusedAndTheFileKept) {
  Coll k;
  ASSERT_TRUE(k.c);
  // In order: an unknown first word, an unknown LAST name, an unknown submit type, a START without
  // its END, a submit number that is no number, and a quote left open.
  const std::vector<std::string> bad = {
      "BOGUS 1 2\n", "LAST NEVER \"0\"\n", "SUBMIT 0 ADDX \"a\"\n", "START 0 1 ADD - \"1\" \"2\" \n",
      "SUBMIT x ADD \"a\"\n", "SUBMIT 0 ADD \"open\n"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    Spit(k.P("trans/data.trn"), text);
    k.e.sink.shown.clear();
    int rc = 0;
    EXPECT_FALSE(k.Start(&rc));
    EXPECT_EQ(rc, ZEL_WORK_REPAIR);
    EXPECT_TRUE(k.Saw(MN_ZEL_TRN_BAD_LINE));
    // The refused file must stay byte for byte as it was, since a rewrite would lose what a repair
    // has to work from.
    EXPECT_EQ(k.Trn(), text);
  }
}

}  // namespace
