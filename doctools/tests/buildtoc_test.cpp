// End-to-end tests of buildtoc: the real program run over small titles and
// book files, checking the contents pages byte for byte and the symbolic
// links it makes.

#include <gtest/gtest.h>

#include <string>

#include "doctools/tests/tooltest.h"

using namespace tooltest;

namespace {

const std::string kBuildtoc = DOCTOOLS_BUILDTOC;
const std::string kNamescan = DOCTOOLS_NAMESCAN;

// Builds the page up to its first entry. The title goes in twice, in TITLE and in the heading,
// with nothing escaped. The DL opened at the end is closed by kPageTail, so an expected page needs
// both around its entries.
std::string PageHead(const std::string &title, const std::string &preface = "") {
  std::string h =
      "<HTML>\n<HEAD>\n<TITLE>" + title + "</TITLE>\n"
      "<SCRIPT LANGUAGE=\"JavaScript\">\n<!-- \n"
      "if ( parent.LeftHistory != null ) parent.LeftHistory(document.URL)\n"
      "// end of comment -->\n</SCRIPT>\n</HEAD>\n"
      "<BODY>\n<H1>";
  // The link opened here is closed by the matching test two lines down; both must use the same
  // condition or the expected heading has an unbalanced tag.
  if (!preface.empty()) h += "<A HREF=\"" + preface + "\" TARGET=node>";
  h += "<SMALL>" + title + "</SMALL>";
  if (!preface.empty()) h += "</A>";
  return h + "</H1>\n<DL COMPACT>\n";
}

const char kPageTail[] = "</DL>\n</BODY>\n</HTML>\n";

TEST(BuildtocCarda, AlphabeticalPage) {
  ScratchDir dir;
  // Plain byte order would give (Beta), Zeta, _alpha, nameonly.html. The page expects _alpha,
  // (Beta), nameonly.html, Zeta, so leading punctuation and case must not count in sorting. An
  // entry without a Title is listed under its file name, and of Zeta and ZETA the first in the
  // file stays.
  WriteFile(dir / "doc.titles",
            "zeta.html:\n  Title = Zeta\n"
            "under.html:\n  Title = _alpha <b>\n"
            "beta.html:\n  Title = (Beta) notes\n"
            "nameonly.html:\n"
            "zeta2.html:\n  Title = ZETA\n");
  Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Dictionary order; a second entry of a name already listed (case
  // ignored) is dropped; names go into the page as they are.
  EXPECT_EQ(ReadFile(dir / "toc.html"),
            PageHead("doc") +
                "<NOBR><A HREF=\"/doc/under.html\" TARGET=\"node\">_alpha <b></A></NOBR><P>\n"
                "<NOBR><A HREF=\"/doc/beta.html\" TARGET=\"node\">(Beta) notes</A></NOBR><P>\n"
                "<NOBR><A HREF=\"/doc/nameonly.html\" TARGET=\"node\">nameonly.html</A></NOBR>"
                "<P>\n"
                "<NOBR><A HREF=\"/doc/zeta.html\" TARGET=\"node\">Zeta</A></NOBR><P>\n" +
                kPageTail);
  EXPECT_FALSE(IsSymlink(dir / "toc.html"));
}

TEST(BuildtocCarda, ChapterPageFollowsWeights) {
  ScratchDir dir;
  WriteFile(dir / "doc.book",
            "doc:\n  Title = The Doc Set\n  TOCType = chapter\n"
            "  PrefaceURL = /doc/preface.html\n");
  // The weights tell numeric order from text order: as text, 10 would come before 2, but the page
  // expects 2, 10, then the non-numeric b. An entry without a weight is left out. The CTOC- entry
  // also gets an onClick that loads the name without that prefix, part2.html, into the node frame.
  WriteFile(dir / "doc.titles",
            "ch10.html:\n  Title = Tenth\n  ChapterTOCWeight = 10\n"
            "CTOC-part2.html:\n  Title = Part two\n  ChapterTOCWeight = 2\n"
            "appendix.html:\n  Title = Appendix\n  ChapterTOCWeight = b\n"
            "loose.html:\n  Title = Not in a chapter\n");
  Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "toc.html"),
            PageHead("The Doc Set", "/doc/preface.html") +
                "<NOBR><A HREF=\"/doc/CTOC-part2.html\" TARGET=\"navlist\" "
                "onClick='parent.node.location=\"/doc/part2.html\"'>Part two</A></NOBR><P>\n"
                "<NOBR><A HREF=\"/doc/ch10.html\" TARGET=\"navlist\">Tenth</A></NOBR><P>\n"
                "<NOBR><A HREF=\"/doc/appendix.html\" TARGET=\"navlist\">Appendix</A></NOBR>"
                "<P>\n" +
                kPageTail);
}

TEST(BuildtocCarda, SingleDocumentsAndFixedPagesBecomeLinks) {
  struct Case {
    // The link text is relative to the folder holding the link, not to the folder the tool runs
    // in: from toc/index.html the document is one level up, hence ../only.html.
    std::string tocName, linkText;
  } cases[] = {{"toc.html", "only.html"}, {"toc/index.html", "../only.html"}};
  for (const Case &c : cases) {
    ScratchDir dir;
    // One entry is what makes buildtoc link to the document instead of writing a page; a second
    // entry here would turn this into the page case.
    WriteFile(dir / "doc.titles", "only.html:\n  Title = The only page\n");
    WriteFile(dir / "only.html", "<title>The only page</title>\n");
    WriteFile(dir / c.tocName, "an old contents page\n");  // replaced by the link
    Env env = CardaEnv();
    env["DEFAULT_TOC_NAME"] = c.tocName;
    Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(IsSymlink(dir / c.tocName));
    EXPECT_EQ(LinkText(dir / c.tocName), c.linkText);
    // Reading through the link shows that its text really leads to the document, which the text
    // comparison alone would not.
    EXPECT_EQ(ReadFile(dir / c.tocName), "<title>The only page</title>\n");
  }

  // When the carda grows, the page replaces the link, not the document the
  // link pointed to.
  {
    ScratchDir dir;
    WriteFile(dir / "doc.titles", "only.html:\n  Title = Only\n");
    WriteFile(dir / "only.html", "<title>Only</title>\n");
    // This run sets up the link that the second run has to replace. The checks that follow mean
    // nothing without it, so its failure ends the test.
    ASSERT_EQ(RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv()).status, 0);
    ASSERT_TRUE(IsSymlink(dir / "toc.html"));
    WriteFile(dir / "doc.titles", "only.html:\n  Title = Only\nnew.html:\n  Title = New\n");
    Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(IsSymlink(dir / "toc.html"));
    // Had the tool opened toc.html for writing, the bytes would have gone through the link and
    // overwritten this document.
    EXPECT_EQ(ReadFile(dir / "only.html"), "<title>Only</title>\n");
    EXPECT_EQ(ReadFile(dir / "toc.html"),
              PageHead("doc") +
                  "<NOBR><A HREF=\"/doc/new.html\" TARGET=\"node\">New</A></NOBR><P>\n"
                  "<NOBR><A HREF=\"/doc/only.html\" TARGET=\"node\">Only</A></NOBR><P>\n" +
                  kPageTail);
  }

  // A contents page in a folder of its own: the folder is made for the
  // page as it is for a link.
  {
    ScratchDir dir;
    // Two entries call for a page rather than a link, and nothing in this block makes the toc
    // folder beforehand.
    WriteFile(dir / "doc.titles", "a.html:\n  Title = A\nb.html:\n  Title = B\n");
    Env env = CardaEnv();
    env["DEFAULT_TOC_NAME"] = "toc/index.html";
    Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(IsSymlink(dir / "toc/index.html"));
    EXPECT_NE(ReadFile(dir / "toc/index.html").find(">B</A>"), std::string::npos);
  }

  // A fixed page that exists: the contents path links to it.
  ScratchDir dir;
  // With two entries a page would normally be written at toc.html; the fixed type makes it a link
  // to TOCFilename instead, and the hand-made file must keep its bytes.
  WriteFile(dir / "doc.book", "doc:\n  TOCType = fixed\n  TOCFilename = contents.html\n");
  WriteFile(dir / "doc.titles", "a.html:\n  Title = A\nb.html:\n  Title = B\n");
  WriteFile(dir / "contents.html", "hand-made contents\n");
  Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LinkText(dir / "toc.html"), "contents.html");
  EXPECT_EQ(ReadFile(dir / "contents.html"), "hand-made contents\n");

  // A fixed page that is missing: the alphabetical page is written there.
  fs::remove(dir / "contents.html");
  // toc.html is still the link from the run before, now dangling. The page must land at
  // contents.html, with toc.html still a link to it and not a page of its own.
  r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LinkText(dir / "toc.html"), "contents.html");
  EXPECT_EQ(ReadFile(dir / "contents.html"),
            PageHead("doc") +
                "<NOBR><A HREF=\"/doc/a.html\" TARGET=\"node\">A</A></NOBR><P>\n"
                "<NOBR><A HREF=\"/doc/b.html\" TARGET=\"node\">B</A></NOBR><P>\n" +
                kPageTail);
}

// A killed run leaves its temporary page (".toc.html.XXXXXX") or link
// (".toc.html.link<pid>") in the served folder; the next run removes them,
// and nothing else whose name only looks alike.
TEST(BuildtocCarda, TemporariesOfKilledRunsAreRemovedAndNothingElse) {
  ScratchDir dir;
  WriteFile(dir / "doc.titles", "a.html:\n  Title = A\nb.html:\n  Title = B\n");
  // A half-written page is a regular file with exactly six letters or digits after the output's
  // name; a leftover link is a symbolic link whose name ends in link and digits.
  WriteFile(dir / ".toc.html.Ab12Cd", "a page half written\n");
  ASSERT_EQ(symlink("a.html", (dir / ".toc.html.link4242").c_str()), 0);
  // Each name misses the pattern in some way: five characters, seven, a letter after the digits,
  // another page's name, no leading dot, and text before the dot. Each file holds its own name, so
  // the check after the run shows it is untouched.
  const std::vector<std::string> kept = {".toc.html.Ab12C", ".toc.html.Ab12Cde", ".toc.html.link12x",
                                         ".a.html.Ab12Cd", "toc.html.Ab12Cd", "x.toc.html.Ab12Cd"};
  for (const std::string &k : kept) WriteFile(dir / k, k);
  // The kind of file matters as well as the name: a symbolic link with a six-character ending, a
  // link name without digits, and a folder with a six-character ending must stay.
  ASSERT_EQ(symlink("a.html", (dir / ".toc.html.Zz99Zz").c_str()), 0);
  ASSERT_EQ(symlink("a.html", (dir / ".toc.html.link").c_str()), 0);
  fs::create_directory(dir / ".toc.html.Qq11Qq");

  Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  // a.html does not exist here, so a plain exists() would follow a leftover link and report it
  // gone. symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".toc.html.Ab12Cd")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".toc.html.link4242")));
  for (const std::string &k : kept) EXPECT_EQ(ReadFile(dir / k), k);
  EXPECT_EQ(LinkText(dir / ".toc.html.Zz99Zz"), "a.html");
  EXPECT_EQ(LinkText(dir / ".toc.html.link"), "a.html");
  EXPECT_TRUE(fs::is_directory(dir / ".toc.html.Qq11Qq"));
}

TEST(BuildtocCarda, BooksThatAreRefusedOrIgnored) {
  ScratchDir dir;
  WriteFile(dir / "doc.titles", "a.html:\n  Title = A\nb.html:\n  Title = B\n");
  WriteFile(dir / "doc.book", "doc:\n  TOCType = custom\n");
  Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "buildtoc: C: doc: Custom TOC scripts not allowed.\n");
  // The refusal must come before anything is written.
  EXPECT_FALSE(fs::exists(dir / "toc.html"));

  // A book of another set is used for nothing.
  WriteFile(dir / "doc.book", "other:\n  TOCType = custom\n  Title = Other\n");
  r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  // The wrong ID brings a warning and no failure. The custom type that was refused above has no
  // effect here, and neither has the title Other.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "buildtoc: C: doc: Warning: .book file with wrong ID: other\n");
  // Thirty characters reach past the title: 7 for the HTML line, 7 for HEAD, 7 for the TITLE tag
  // and 3 for doc make 24, so a page titled Other would differ here.
  EXPECT_EQ(ReadFile(dir / "toc.html").substr(0, 30), PageHead("doc").substr(0, 30));
  EXPECT_NE(ReadFile(dir / "toc.html").find("<TITLE>doc</TITLE>"), std::string::npos);

  // Fixed without a file name and without entries: nothing to link.
  WriteFile(dir / "doc.book", "doc:\n  TOCType = fixed\n");
  WriteFile(dir / "doc.titles", "");
  r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "buildtoc: C: doc: No path known for fixed TOC.\n");
}

TEST(BuildtocMan, SectionPageWithEscapedLinks) {
  ScratchDir dir;
  // Four entries give nine lines. Commas and a colon both separate names, the (1) after gcc-cpp is
  // dropped, a SubName adds a line that opens its parent's page, and x-win, having no Name, is
  // listed by its title without the section and with an empty description.
  WriteFile(dir / "data/titles/1",
            "cpp.1:\n  Title = CPP(1)\n"
            "  Name = cpp, c++filt, gcc-cpp (1) - the C preprocessor\n"
            "intro.1:\n  Title = intro(1)\n  Name = intro - introduction to user commands\n"
            "ls.1:\n  Title = ls(1)\n  Name = ls, dir: vdir - list directory contents\n"
            "  SubName = lsattr - list file attributes\n"
            "x-win.1:\n  Title = x-win(1)\n");
  Result r = RunTool(kBuildtoc, {"-m", "1"}, dir.path(), ManEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // path is the manual page the link opens and name is the text shown. They differ for aliases:
  // c++filt and gcc-cpp both open cpp.
  auto entry = [](const std::string &path, const std::string &name, const std::string &desc) {
    return "<DT><A HREF=\"/cgi-bin/man.cgi?" + path +
           "+1\" TARGET=\"node\" onClick=\"parent.ShowIntro=1\"><B>" + name + "</B></A><DD>" +
           desc + "\n";
  };
  // intro comes first, out of alphabetical order; the rest are sorted by the name shown. The
  // hyphen of x-win is escaped as %2D in the link but not in the visible text.
  EXPECT_EQ(ReadFile(dir / "data/toc/1"),
            PageHead("1") + entry("intro", "intro", "introduction to user commands") +
                entry("cpp", "c++filt", "the C preprocessor") +
                entry("cpp", "cpp", "the C preprocessor") +
                entry("ls", "dir", "list directory contents") +
                entry("cpp", "gcc-cpp", "the C preprocessor") +
                entry("ls", "ls", "list directory contents") +
                entry("ls", "lsattr", "list file attributes") +
                entry("ls", "vdir", "list directory contents") +
                entry("x%2Dwin", "x-win", "") + kPageTail);
  // The section's default contents path links to the page.
  EXPECT_EQ(LinkText(dir / "man1/toc.html"), "../data/toc/1");
  EXPECT_EQ(ReadFile(dir / "man1/toc.html"), ReadFile(dir / "data/toc/1"));

  // A fixed page of the section is kept and linked to; only when it is
  // missing does the written page stand in for it.
  WriteFile(dir / "man.1.book", "man.1:\n  TOCType = fixed\n  TOCFilename = fixed.html\n");
  WriteFile(dir / "man1/fixed.html", "hand-made section contents\n");
  // With the old page gone, the check below can tell that a run which finds a fixed page does not
  // write data/toc/1 at all.
  fs::remove(dir / "data/toc/1");
  r = RunTool(kBuildtoc, {"-m", "1"}, dir.path(), ManEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(IsSymlink(dir / "man1/fixed.html"));
  EXPECT_EQ(ReadFile(dir / "man1/fixed.html"), "hand-made section contents\n");
  EXPECT_EQ(LinkText(dir / "man1/toc.html"), "../man1/fixed.html");
  EXPECT_FALSE(fs::exists(dir / "data/toc/1"));
  fs::remove(dir / "man1/fixed.html");
  // Now there is a chain of two links: man1/toc.html leads to man1/fixed.html, which leads to
  // data/toc/1. The last read of the page goes through both.
  r = RunTool(kBuildtoc, {"-m", "1"}, dir.path(), ManEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LinkText(dir / "man1/fixed.html"), "../data/toc/1");
  EXPECT_EQ(LinkText(dir / "man1/toc.html"), "../man1/fixed.html");
  EXPECT_NE(ReadFile(dir / "man1/toc.html").find("<B>intro</B>"), std::string::npos);

  // Chapter contents are not made for manual sections.
  WriteFile(dir / "man.1.book", "man.1:\n  TOCType = chapter\n");
  // This is refused even though the titles file is still good, so the book's type alone decides
  // it.
  r = RunTool(kBuildtoc, {"-m", "1"}, dir.path(), ManEnv());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "buildtoc: C: 1: Chapter TOC not implemented for manual sections.\n");
}

TEST(BuildtocMan, TheContentsLinkReachesThePageFromWhereverItLies) {
  ScratchDir dir;
  // The expected link texts below contain this path. If the scratch folder is reached through a
  // symbolic link, dir.path() could differ from what the tool gets from getcwd.
  const std::string abs = fs::canonical(dir.path()).string();  // as getcwd names it
  // link is where the contents link should appear, relative to the scratch folder, and text is
  // what it should hold. Relative names give relative links: a doubled slash counts once, so
  // man1/toc/index.html climbs two levels, and a leading ./ adds none. An absolute data folder, an
  // absolute contents name or one starting with .. gives an absolute text.
  struct Case {
    std::string dataDir, mainPrefix, tocName, link, text;
  } cases[] = {
      {"data", "man", "toc.html", "man1/toc.html", "../data/toc/1"},
      {abs + "/data", "man", "toc.html", "man1/toc.html", abs + "/data/toc/1"},
      {"data", "", "./toc.html", "toc.html", "data/toc/1"},
      {"data", "man", "toc//index.html", "man1/toc/index.html", "../../data/toc/1"},
      {"data", "", abs + "/top.html", "top.html", abs + "/data/toc/1"},
      {"data", "", "../" + fs::path(abs).filename().string() + "/up.html", "up.html",
       abs + "/data/toc/1"},
  };
  WriteFile(dir / "data/titles/1", "ls.1:\n  Title = ls(1)\n  Name = ls - list directory\n");
  for (const Case &c : cases) {
    Env env = ManEnv();
    env["MAN_DATA_DIR"] = c.dataDir;
    env["DEFAULT_TOC_NAME"] = c.tocName;
    // mainPrefix is not passed on: an empty value removes the variable, and any other leaves what
    // ManEnv set. Putting a different prefix in the table would change nothing.
    if (c.mainPrefix.empty()) env.erase("MAN_MAIN_PREFIX");
    Result r = RunTool(kBuildtoc, {"-m", "1"}, dir.path(), env);
    EXPECT_EQ(r.status, 0) << c.tocName << ": " << r.err;
    EXPECT_EQ(LinkText(dir / c.link), c.text) << c.dataDir << " " << c.tocName;
    EXPECT_NE(ReadFile(dir / c.link).find("<B>ls</B>"), std::string::npos) << c.link;
  }
}

// A fixed or default contents path that names the section's page itself
// keeps the page: it is not replaced by a link to itself.
TEST(BuildtocMan, ThePageIsNeverMadeALinkToItself) {
  // other is a second path that must show the same page. It is empty when the contents path is the
  // page itself, as there is then no link to follow.
  struct Case {
    std::string book, tocName, other;
  } cases[] = {
      {"man.1:\n  TOCType = fixed\n  TOCFilename = data/toc/1\n", "toc.html", "toc.html"},
      {"", "data/toc/1", ""},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    WriteFile(dir / "data/titles/1", "ls.1:\n  Title = ls(1)\n  Name = ls - list directory\n");
    if (!c.book.empty()) WriteFile(dir / "man.1.book", c.book);
    Env env = ManEnv();
    // Without the prefix, contents names count from the folder of the run and not from man1, so
    // data/toc/1 names the very page being written.
    env.erase("MAN_MAIN_PREFIX");
    env["DEFAULT_TOC_NAME"] = c.tocName;
    Result r = RunTool(kBuildtoc, {"-m", "1"}, dir.path(), env);
    EXPECT_EQ(r.status, 0) << c.tocName << ": " << r.err;
    // A link to itself could not be opened, and the page's content would be lost.
    EXPECT_FALSE(IsSymlink(dir / "data/toc/1")) << c.tocName;
    EXPECT_NE(ReadFile(dir / "data/toc/1").find("<B>ls</B>"), std::string::npos) << c.tocName;
    if (!c.other.empty()) {
      EXPECT_EQ(ReadFile(dir / c.other), ReadFile(dir / "data/toc/1"));
    }
  }
}

TEST(BuildtocMan, FallbackLanguageFillsGaps) {
  ScratchDir root;
  std::string dir = root / "site/de";
  // The gaps are chosen one by one: ls has a title but no Name, lsattr is described in both
  // languages, and lsblk and cp exist only in the fallback file under C/man, two folders above
  // this one.
  WriteFile(dir + "/data/titles/1",
            "ls.1:\n  Title = ls(1)\n  SubName = lsattr - Dateiattribute\n");
  WriteFile(root / "C/man/data/titles/1",
            "ls.1:\n  Name = ls - list directory contents\n"
            "  SubName = lsattr - list file attributes\n  SubName = lsblk - list block devices\n"
            "cp.1:\n  Name = cp - copy files\n");
  Env env = ManEnv();
  env["LANG"] = "de";
  env["MAN_DIR"] = "man";
  Result r = RunTool(kBuildtoc, {"-m", "1"}, dir, env);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string page = ReadFile(dir + "/data/toc/1");
  EXPECT_NE(page.find("<B>cp</B></A><DD>copy files\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<B>ls</B></A><DD>list directory contents\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<B>lsattr</B></A><DD>Dateiattribute\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<B>lsblk</B></A><DD>list block devices\n"), std::string::npos) << page;
  // The fallback adds what is missing but must not add a second description for lsattr, which the
  // German file already has.
  EXPECT_EQ(page.find("list file attributes"), std::string::npos) << page;

  // The same tree worked with MAN_DIR set, so the refusal comes from the missing variable alone.
  env.erase("MAN_DIR");
  r = RunTool(kBuildtoc, {"-m", "1"}, dir, env);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "buildtoc: de: 1: Configuration parameters not in environment.\n");
}

TEST(Buildtoc, UsageEnvironmentAndMissingInput) {
  ScratchDir dir;
  Env noCgi = CardaEnv();
  noCgi.erase("CGI_MAN");
  // Each row gives arguments, environment, exit status and error text. The last row needs
  // doc.titles to be absent, so these runs must stay ahead of the WriteFile below. The message
  // about missing parameters comes with status 1 when just LANG is set, but with 255 further down,
  // where CGI_MAN alone is missing.
  ExpectRuns(kBuildtoc, dir.path(), {
      {{}, CardaEnv(), 1, "usage: buildtoc carda-id\n   or: buildtoc -m man-section\n"},
      {{"doc"}, {{"LANG", "C"}}, 1, "buildtoc: C: doc: Configuration parameters not in environment.\n"},
      {{"doc"}, CardaEnv(), 255, "buildtoc: C: doc: Cannot open file: doc.titles\n"},
  });
  WriteFile(dir / "doc.titles", "a.html:\n  Title = A\nb.html:\n  Title = B\n");
  Result r = RunTool(kBuildtoc, {"doc"}, dir.path(), noCgi);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "buildtoc: C: doc: Configuration parameters not in environment.\n");

  // A carda with an index page and node files is left alone.
  WriteFile(dir / "index.html", "<title>Index</title>\n");
  // doc.titles still holds two good entries from above, so what stops the run is index.html
  // together with a .node file.
  WriteFile(dir / "doc.node", "a.html:\n");
  r = RunTool(kBuildtoc, {"doc"}, dir.path(), CardaEnv());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "buildtoc: C: doc: TOC not made: index.html and .node files found.\n");
  EXPECT_FALSE(fs::exists(dir / "toc.html"));
}

TEST(Tools, NamescanThenBuildtocOverAManualTree) {
  ScratchDir dir;
  // Here the titles file is not written by hand: namescan makes it from the copied tree and
  // buildtoc reads it, so the test fails if the two disagree on its place or format.
  CopyFixture("man", dir.path());
  Env env = ManEnv();
  env["MAN_SECT_PREFIXES"] = "html man cat";
  env["MAN_IGNORE_FILES"] = "*.bak";
  env["NROFF"] = "nroff -man -Tascii";
  Result r = RunTool(kNamescan, {"-m", "1"}, dir.path(), env);
  // buildtoc depends on what namescan wrote, so there is no point in going on after a failure
  // here.
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunTool(kBuildtoc, {"-m", "1"}, dir.path(), env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = ReadFile(dir / "data/toc/1");
  // Just the presence of each name is checked; order, links and descriptions are compared in full
  // by the section page test.
  for (const char *name : {"alpha", "beta", "gamma", "gammactl", "gammad", "delta", "epsilon",
                           "epsilonctl", "wrong"})
    EXPECT_NE(page.find(std::string("<B>") + name + "</B>"), std::string::npos) << name;
  EXPECT_EQ(LinkText(dir / "man1/toc.html"), "../data/toc/1");
}

}  // namespace
