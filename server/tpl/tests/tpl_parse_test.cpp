// Template scanner and parser: what a template writes, and the errors a
// malformed one reports (and that it is then refused without any of its
// body written).
#include <sys/stat.h>

#include <string>
#include <vector>

#include "server/tpl/tests/tpl_fixture.h"

namespace tpltest {
namespace {

class TplParse : public TplTest {};

TEST_F(TplParse, TextAndBlocksWriteAsScanned) {
  request.Add("name", "v");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a $$$x b", "a $$x b"},                     // "$$$" is "$$"
      {"$$1 $$(1) $$ $", "$$1 $$(1) $$ $"},        // not references
      {"[$$name] [$$(name)] [$$Request.name]", "[v] [v] [v]"},
      {"a<% 1 %>\nb", "a1b"},                      // one newline swallowed
      {"a<% 1 %>\n\nb", "a1\nb"},
      {"a<% 1 %>\r\nb", "a1\r\nb"},                // CR LF files keep theirs
      {"<!--% 2 %-->\n|", "2|"},
      {"x<%-- a comment\n over lines --%>\ny", "xy"},
      {"<% \"a\\\"b\" %>|<% \"c\\\\d\\e\" %>", "a\"b|c\\de"},
      {"<% if 1 then %>y<% ELSE %>n<% EndIf %>", "y"},
      {"<% IF 0 %>a<% ELSEIF 0 %>b<% ELSEIF 1 %>c<% ELSE %>d<% ENDIF %>", "c"},
      {"<% x = 5 %><% x %>|<% Formatter.x %>", "5|5"},
      {"<% a-b.c_d = 7 %>",  // one identifier, name space "a-b": not on the stack
       "<h3>Formatter (t.htm)</h3>\n<b>Line 1: Assignement statement failed</b>\n"},
      {"<% 0x1F %> <% 1. %> <% .5 %>", "31 1.00 0.50"},
      {"<% $$name %>|<% Request.name %>", "v|v"},
      {"<% \"abc\" = \"ABC\" %>", "1"},
      {"<% 1 + 2 * 3 %> <% (1 + 2) * 3 %> <% -2 * 3 %> <% NOT 0 = 1 %>", "7 9 -6 1"},
      {"<% 1 ? 2 : 0 ? 3 : 4 %> <% 0 ? 2 : 0 ? 3 : 4 %>", "2 4"},
      {"<% 1 || 0 && 0 %> <% 6 & 3 | 8 %> <% 6 ^ 3 %>", "1 10 5"},
      {"<% stop %>after", " "},
      // Words that start with a keyword are identifiers; "-" and "." join
      // words into one name, so a subtraction needs blanks.
      {"<% iffy = 1 %><% form = 2 %><% notx = 3 %><% ORx = 4 %><% stopper = 5 %><% endfor2 = 6 %>"
       "<% iffy %><% form %><% notx %><% ORx %><% stopper %><% endfor2 %>",
       "123456"},
      {"<% n = 5 %><% n - 1 %> <% 1-1 %> [<% n-1 %>]", "4 0 []"},
      {"<% 010 %> <% 007 %> <% 0x10 %>", "10 7 16"},  // decimal, never octal
      {"<% \"a\\\\\" %>|<% \"%>\" %>|<% \"<%\" %>", "a\\|%>|<%"},
      {"$$$$name|$$$$$name", "$$$name|$$v"},
      {"a\n<%-- <% ) %> --%>b<%-- <%-- x --%> y --%>", "a\nb y --%>"},  // comments do not nest
  };
  for (const Case& c : cases) EXPECT_EQ(Out(c.in), c.out) << c.in;
}

TEST_F(TplParse, AssignmentBindsTighterThanRelational) {
  own.Add("x", 0);
  own.Add("y", 2);
  own.Add("z", 2);
  // x < (y = z): 0 < 1; grouped the other way it would be 1 = 2.
  EXPECT_EQ(Out("<% x < y = z %>"), "1");
}

TEST_F(TplParse, LongTextIsByteExact) {
  std::string text;
  for (int i = 0; text.size() < 100 * 1024; i++) text += "line " + std::to_string(i) + " <b>$ &\n";
  text += std::string("\0\x01\xff", 3);
  EXPECT_EQ(Render(text), TPL_OK);
  EXPECT_EQ(cap.out, text);
  _Tpl t = Record();
  ASSERT_EQ(TplNewText(dir.P("t.htm").c_str(), text.data(), text.size(), &t), TPL_OK);
  ASSERT_NE(t.tree->list, nullptr);
  EXPECT_EQ(t.tree->list->next, nullptr);  // one text node
  TplFree(gsv, t.tree);
}

// The error blocks of one run: the first titled with the component and
// file, the texts escaped by the delivery.
std::string Blocks(const std::vector<std::string>& texts, const std::string& file = "t.htm") {
  std::string out;
  for (size_t i = 0; i < texts.size(); i++)
    out += (i == 0 ? "<h3>Formatter (" + file + ")</h3>\n" : std::string("<h3></h3>\n")) + "<b>" +
           HtmlEsc(texts[i]) + "</b>\n";
  return out;
}

// Each malformed template is refused, writes none of its text, and reports
// these errors.
TEST_F(TplParse, SyntaxErrorsAreReportedAndRefused) {
  struct Case {
    const char* in;
    std::vector<std::string> errors;
  } cases[] = {
      {"body<% \"abc %>\n<% 1 %>",
       {"Line 1: Unterminated String: \"abc %>", "Line 1: Syntax Error in expression"}},
      {"body<% 1 +\n 2 %>", {"Line 1: cannot break line inside <% - %>"}},
      {"body<% FOR i = 1 TO 3 %>x<% NEXT %>",
       {"Line 1: Syntax Error in expression", "FOR block starting at Line# 1 has syntax error"}},
      {"body<% x[1].y %>",
       {"Line 1 ].y: Objects cannot be accessed by [index]. Use FOREACH statement instead"}},
      {"body\n<% IF 1 %>x<% ENDIF x %>", {"Line 2: ENDIF statement has no closing %>"}},
      {"body<% IF 1 %>x", {"IF block starting at Line# 1 has syntax error"}},
      {"<% IF %><% ENDIF %>", {"Line 1: Syntax Error in IF statement"}},
      {"<% IF 1 %><% ELSEIF %><% ENDIF %>", {"Line 1: ELSEIF statement has syntax error"}},
      {"<% IF 1 %><% ELSE 2 %><% ENDIF %>", {"Line 1: ELSE statement has no closing %>"}},
      {"<% FOREACH %><% ENDFOR %>", {"Line 1: FOREACH statement has syntax error"}},
      {"<% FOR i %><% ENDFOR %>", {"Line 1: FOR statement has syntax error"}},
      {"<% FOR i = 1 TO 2 %><% ENDFOR 3 %>", {"Line 1: ENDFOR statement has no closing %>"}},
      {"<% EXITFOR 1 %>", {"Line 1: EXITFOR statement has no closing %>"}},
      {"<% EXIT 1 %>", {"Line 1: EXIT statement has no closing %>"}},
      {"<% STOP 1 %>", {"Line 1: STOP statement has no closing %>"}},
      {"<% x = %>", {"Line 1: Syntax Error in Assignement statement"}},
      {"<% x[1] = ) %>", {"Line 1: Syntax Error in Assignement statement"}},
      {"<% ENDIF %>", {"Line 1: Syntax Error in expression"}},
      {"<% f(1,,2) %>", {"Line 1: Syntax Error in expression"}},
      {"<% 1 # 2 %>",
       {"Line 1: Syntax error: unexpected character #", "Line 1: Syntax Error in expression"}},
      {"<% 1\r %>", {"Line 1: Syntax error: unexpected character \r", "Line 1: Syntax Error in expression"}},
      {"a $$x[1] b", {"Line 1: $$x[ -Identifier cannot have [] or () outside <% - %>"}},
      {"<%--#INCLUDE FILE=x.htm--%>", {"Line 1: Cannot open Server Side Include file: x.htm"}},
      {"<%--#include file=\"none.htm\"--%>", {"Line 1: Cannot open Server Side Include file: none.htm"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.in), TPL_ERR_SYNTAX) << c.in;
    EXPECT_EQ(cap.out, Blocks(c.errors)) << c.in;
  }
}

TEST_F(TplParse, AtMostNineBlocksAreWritten) {
  std::string text;
  for (int i = 0; i < 12; i++) text += "<% ) %>\n";
  EXPECT_EQ(Render(text), TPL_ERR_SYNTAX);
  size_t blocks = 0;
  for (size_t at = 0; (at = cap.out.find("<h3>", at)) != std::string::npos; at++) blocks++;
  EXPECT_EQ(blocks, 9u);
  EXPECT_NE(cap.out.find("Line 9: Syntax Error"), std::string::npos);
  EXPECT_EQ(cap.out.find("Line 10:"), std::string::npos);
}

TEST_F(TplParse, IncludesNestTenDeep) {
  dir.Write("inc.htm", "[inc <% 1 + 1 %>]");
  dir.Write("sub/x", "");
  EXPECT_EQ(Out("a<%--#INCLUDE FILE = \"inc.htm\" --%>\nb"), "a[inc 2]b");
  // i1 includes i2 ... i11 includes i12: the 11th nested include (of i11,
  // written in i10) is refused and not read.
  for (int i = 1; i <= 12; i++)
    dir.Write("i" + std::to_string(i), "<" + std::to_string(i) + "><%--#INCLUDE FILE=\"i" +
                                           std::to_string(i + 1) + "\"--%>");
  EXPECT_EQ(Render("<%--#INCLUDE FILE=\"i1\"--%>"), TPL_ERR_SYNTAX);
  EXPECT_EQ(cap.out,
            Blocks({"Line 1: Too many nested Server Side Include files. Maximum nesting: 10"}, "i10"));
  // Ten deep is fine.
  dir.Write("i10", "<10>");
  EXPECT_EQ(Out("<%--#INCLUDE FILE=\"i1\"--%>"), "<1><2><3><4><5><6><7><8><9><10>");
}

// An included file's own includes are found next to it; a block may open
// in one file and close in another.
TEST_F(TplParse, IncludesResolveNextToTheIncludingFile) {
  ASSERT_EQ(mkdir(dir.P("sub").c_str(), 0755), 0);
  dir.Write("sub/a.htm", "[a<%--#INCLUDE FILE=\"b.htm\"--%>]");
  dir.Write("sub/b.htm", "(b)");
  dir.Write("endif.htm", "in<% ENDIF %>");
  dir.Write("l2.htm", "x\ny\n");
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<%--#INCLUDE FILE=\"sub/a.htm\"--%>|", "[a(b)]|"},
      {"<%--#INCLUDE FILE=\"" + dir.P("l2.htm") + "\"--%>|", "x\ny\n|"},
      {"<% IF 0 %><%--#INCLUDE FILE=\"endif.htm\"--%>after", "after"},
      {"<% IF 1 %><%--#INCLUDE FILE=\"endif.htm\"--%>after", "inafter"},
  };
  for (const Case& c : cases) EXPECT_EQ(Out(c.in), c.out) << c.in;
  // b.htm is not next to the main file.
  EXPECT_EQ(Render("<%--#INCLUDE FILE=\"b.htm\"--%>"), TPL_ERR_SYNTAX);
  // After an include the lines are the main file's again.
  EXPECT_EQ(Render("<%--#INCLUDE FILE=\"l2.htm\"--%>\n\n<% ) %>"), TPL_ERR_SYNTAX);
  EXPECT_EQ(cap.out, Blocks({"Line 3: Syntax Error in expression"}));
}

TEST_F(TplParse, IncludeErrorNamesTheIncludedFileAndLine) {
  dir.Write("inc.htm", "one\ntwo <% ) %>");
  EXPECT_EQ(Render("a\n<%--#INCLUDE FILE=\"inc.htm\"--%>"), TPL_ERR_SYNTAX);
  EXPECT_EQ(cap.out, Blocks({"Line 2: Syntax Error in expression"}, "inc.htm"));
}

TEST_F(TplParse, MissingFileIsOpenError) {
  _Tpl t = Record();
  EXPECT_EQ(TplNew(dir.P("none.htm").c_str(), &t), TPL_ERR_OPEN);
  EXPECT_EQ(TplNew(dir.path().c_str(), &t), TPL_ERR_OPEN);  // a folder
  EXPECT_EQ(TplNew("", &t), TPL_ERR_OPEN);
  EXPECT_EQ(t.tree, nullptr);
  EXPECT_EQ(cap.out, "");
}

TEST_F(TplParse, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = "<% " + std::string(100000, '(') + "1" + std::string(100000, ')') + " %>";
  EXPECT_EQ(Render(deep), TPL_ERR_SYNTAX);
  std::string sum = "<% 1";
  for (int i = 0; i < 100000; i++) sum += "+1";
  EXPECT_EQ(Render(sum + " %>"), TPL_ERR_SYNTAX);
  // Conditionals chained in either branch nest as deeply as parentheses.
  std::string chain = "<% ", lean = "<% ";
  for (int i = 0; i < 100000; i++) chain += "1?1:";
  for (int i = 0; i < 100000; i++) lean += "1?";
  for (int i = 0; i < 100000; i++) lean += "1:1";
  EXPECT_EQ(Render(chain + "1 %>"), TPL_ERR_SYNTAX);
  EXPECT_EQ(Render(lean + " %>"), TPL_ERR_SYNTAX);
  std::string ifs;
  for (int i = 0; i < 10000; i++) ifs += "<% IF 1 %>";
  EXPECT_EQ(Render(ifs), TPL_ERR_SYNTAX);
  // Reasonable depths are fine.
  EXPECT_EQ(Out("<% " + std::string(50, '(') + "1" + std::string(50, ')') + " %>"), "1");
  std::string tern = "<% ";
  for (int i = 0; i < 50; i++) tern += "0?1:";
  EXPECT_EQ(Out(tern + "2 %>"), "2");
}

// An IF with many ELSEIFs is one flat block however long its chain: it is
// parsed and run without going deeper at each branch.
TEST_F(TplParse, LongElseifChainsParseAndRun) {
  const int n = 150000;
  std::string text = "<% IF x = 0 %>if";
  for (int k = 1; k <= n; k++) text += "<% ELSEIF x = " + std::to_string(k) + " %>" + std::to_string(k);
  text += "<% ELSE %>else<% ENDIF %>|";
  _Tpl t = Record();
  ASSERT_EQ(TplNewText(dir.P("t.htm").c_str(), text.data(), text.size(), &t), TPL_OK);
  struct Case {
    int x;  // the branch whose condition holds: 0 the IF, past n none
    std::string out;
  } cases[] = {{0, "if"}, {n / 2, std::to_string(n / 2)}, {n, std::to_string(n)}, {n + 1, "else"}};
  for (const Case& c : cases) {
    _NsProp x{};
    x.type = NSPROP_INT;
    x.value.i = c.x;
    _SetNsPropArg replace{NS_INDEX_NONE, 1, 1, 1};
    ASSERT_EQ(own.SetProp("x", &x, &replace), 0);
    cap.out.clear();
    _Tpl r = Record();
    r.tree = t.tree;
    EXPECT_EQ(TplEvalDlv(&r), TPL_OK) << c.x;
    EXPECT_EQ(cap.out, c.out + "|") << c.x;
  }
  TplFree(gsv, t.tree);
}

}  // namespace
}  // namespace tpltest
