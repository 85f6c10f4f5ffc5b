// Template evaluation: expressions and functions (a table of exact
// outputs), loops over name spaces and counts, the run states, and that
// every way out of a run leaves the name-space stack as it found it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/tpl/tests/tpl_fixture.h"

namespace tpltest {
namespace {

class TplEval : public TplTest {
 protected:
  // "Result" with a list "Documents" of n name spaces, each with TITLE and
  // rank.
  void Results(int n) {
    for (int i = 1; i <= n; i++) {
      docs.push_back(std::make_unique<Store>("doc"));
      docs.back()->Add("TITLE", ("T" + std::to_string(i)).c_str());
      docs.back()->Add("rank", i);
      result.Add("Documents", docs.back().get());
    }
    stack.Push(result.rec(), nullptr);
  }
  Store result{"Result"};
  std::vector<std::unique_ptr<Store>> docs;
};

std::string Block(const std::string& text, bool first = true) {
  return std::string(first ? "<h3>Formatter (t.htm)</h3>\n" : "<h3></h3>\n") + "<b>" + HtmlEsc(text) + "</b>\n";
}
const std::string kIncompatible =
    "Incompatible data-types in expression. Convert datatype using Str(), Val(), etc.";

TEST_F(TplEval, ExpressionsAndFunctionsWriteExactly) {
  request.Add("q", "a b&c");
  request.Add("multi", "x");
  request.Add("multi", "y");
  own.AddDouble("d", 2.5);
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"<% 1 + \"2\" %>", "3"},
      {"<% 7 / 2 %> <% -7 / 2 %> <% 7.0 / 2 %> <% 7 % 3 %> <% -7 % 3 %>", "3 -3 3.50 1 -1"},
      {"<% \"abc\" = \"ABC\" %><% \"a\" < \"B\" %><% \"b\" <> \"B\" %>", "110"},
      {"<% 2147483647 + 1 %> <% (-2147483647 - 1) / -1 %> <% 5 % -1 %>",
       "-2147483648 -2147483648 0"},
      {"<% 65536 * 65536 %> <% -(-2147483647 - 1) %> <% ~0 %>", "0 -2147483648 -1"},
      {"<% 1 + 2.5 %> <% d * 2 %> <% 1 < 1.5 %> <% 0 + \"3\" %>", "3.50 5.00 1 3"},
      {"<% 1 + \" 2.5\" %> <% 10 - \"\" %>", "3.50 10"},
      {"[<% nothing %>]<% IF nothing %>t<% ELSE %>f<% ENDIF %>", "[]f"},
      {"<% \"ab\" + \"cd\" %> <% nothing + \"x\" %>", "abcd x"},
      {"<% 0 || 2 %> <% 0 && nothing %> <% 1 && nothing %>", "1 0 0"},
      {"<% Left(\"hello\", 2) %>|<% Left(\"hi\", 9) %>|<% Left(\"hi\", 0) %>|<% Right(\"hello\", \"3\") %>",
       "he|hi||llo"},
      {"<% Mid(\"abcdef\", 2, 3) %>|<% Mid(\"abcdef\", 4) %>|<% Mid(\"abc\", 9) %>|<% Mid(\"abc\", 2, 0) %>|<% Mid(\"abc\", 2, 9) %>",
       "bcd|def|||bc"},
      {"<% InStr(\"abcabc\", \"c\") %> <% InStr(4, \"abcabc\", \"c\") %> <% InStr(-3, \"abc\", \"a\") %> <% InStr(\"abc\", \"\") %> <% InStr(\"abc\", \"z\") %>",
       "3 6 1 0 0"},
      {"<% StrComp(\"a\", \"A\") %> <% StrComp(\"a\", \"A\", 1) %> <% StrComp(\"a\", \"b\") %>", "0 1 -1"},
      {"[<% Trim(\" \t x y \r\") %>][<% LTrim(\"  x \") %>][<% RTrim(\"  x \") %>]", "[x y][x ][  x]"},
      {"<% UrlEsc(q) %> <% UrlEscPath(\"/a b/c?d=e&f\") %> <% UrlEsc(\"\") %>|",
       "a+b%26c /a%20b/c?d=e&f |"},
      {"<% Val(\"12\") %> <% Val(\" 1.5\") %> <% Val(\"x1\") %> <% Val(\"\") %>", "12 1.50 0 0"},
      {"<% Chr(65) %><% Chr(97.9) %>[<% Chr(0) %>] <% Asc(\"A\") %> <% Asc(\"\") %> <% Asc(\"\\xff\") %>",
       "Aa[] 65 0 120"},
      {"<% IsEmpty(\"\") %><% IsEmpty(0) %><% IsEmpty(0.0) %><% IsEmpty(nothing) %><% IsEmpty(\"0\") %>",
       "11110"},
      {"<% Count(multi) %> <% Count(q) %> <% Count(nothing) %> <% Exist(nothing) %> <% Exists(q) %>",
       "2 1 0 0 1"},
      {"<% Eval(\"$$q\") %>|<% Eval(\"$$Request.q\") %>|<% Eval(\"q\") %>|<% Eval(\"$$(q)\") %>",
       "a b&c|a b&c|q|a b&c"},
      {"<% Len(\"abc\") %> <% LCase(\"AbC\") %> <% UCase(\"aBc\") %> <% Reverse(\"abc\") %>", "3 abc ABC cba"},
      {"<% Str(5) + \"x\" %> <% Int(3.9) %> <% Int(-3.9) %> <% Int(\"42\") %> <% Str(1.005) %>",
       "5x 3 -3 42 1.00"},
      {"<% Print(12) %>|<% PrintHtmlEsc(q) %>|<% PrintUrlEsc(q) %>|<% $$q %>",
       "12|a b&amp;c|a+b%26c|a b&c"},
      {"<% Date(\"7/4/1998\", \"$dd $Mon $yyyy\") %> <% Date(UnDate(\"7/4/1998\"), \"$yyyy\") %>",
       "04 Jul 1998 1998"},
      {"<% lEFT(\"abc\", 1) %>", "a"},
      // Errors: the message, and the run stops there.
      {"a<% \"1\" + 2 %>b", "a" + Block("Line 1: " + kIncompatible)},
      {"<% 1 / 0 %>", Block("Line 1: attempt to divide by zero")},
      {"<% 1.0 / 0 %>", Block("Line 1: attempt to divide by zero")},
      {"<% 5 % 0 %>", Block("Line 1: attempt to divide by zero")},
      {"<% 1.5 % 1 %>", Block("Line 1: " + kIncompatible)},
      {"<% \"a\" - \"b\" %>", Block("Line 1: " + kIncompatible)},
      {"<% nothing > 0 %>", Block("Line 1: " + kIncompatible)},
      {"<% 1 + multi %>", Block("Line 1: " + kIncompatible)},
      {"<% Left(\"a\") %>", Block("Line 1: Invalid number of arguments in Function Left")},
      {"<% Left(\"abc\", -1) %>", Block("Line 1: Invalid argument (# 2) in function: Left")},
      {"<% Mid(\"abc\", 0) %>", Block("Line 1: Invalid argument (# 2) in function: Mid")},
      {"<% Left(1, 1) %>",
       Block("Line 1: Function Left has invalid datatype argument. Convert datatype using Str(), Val(), etc.")},
      {"<% Nope(1) %>", Block("Line 1: Invalid Function: Nope")},
      {"<% Mid(\"abc\", 1, 2, 3, 4, 5) %>", Block("Line 1: Invalid number of arguments in Function Mid")},
      {"<% q[-2] %>", Block("Line 1: Invalid Index [-2] used with q")},
  };
  for (const Case& c : cases) {
    int rc = Render(c.in);
    EXPECT_EQ(cap.out, c.out) << c.in;
    bool failed = c.out.find("<h3>") != std::string::npos;
    EXPECT_EQ(rc, failed ? TPL_ERR_RUN : TPL_OK) << c.in;
  }
}

TEST_F(TplEval, ForeachOverNameSpacesPushesAndPops) {
  Results(3);
  size_t depth = Depth();
  EXPECT_EQ(Out("<% FOREACH d IN Result.Documents %><% d.rank %>:$$d.TITLE,<% ENDFOR %>end"),
            "1:T1,2:T2,3:T3,end");
  EXPECT_EQ(Depth(), depth);
  // EXITFOR in row 2 leaves the loop, also from inside an IF with text
  // after it in the body; the text after ENDFOR is written.
  EXPECT_EQ(Out("<% FOREACH d IN Result.Documents %>[$$d.TITLE<% IF d.rank = 2 %><% EXITFOR %><% "
                "ENDIF %>]<% ENDFOR %>after"),
            "[T1][T2after");
  EXPECT_EQ(Depth(), depth);
  // An inner loop over the same list under the same name hides the outer
  // element for its body only; under another name both are seen.
  EXPECT_EQ(Out("<% FOREACH d IN Result.Documents %><% FOREACH d IN Result.Documents %>$$d.TITLE,<% ENDFOR %>"
                "$$d.TITLE;<% ENDFOR %>"),
            "T1,T2,T3,T1;T1,T2,T3,T2;T1,T2,T3,T3;");
  EXPECT_EQ(Out("<% FOREACH d IN Result.Documents %><% FOREACH e IN Result.Documents %><% IF e.rank = 2 %>"
                "$$d.TITLE$$e.TITLE <% ENDIF %><% ENDFOR %><% ENDFOR %>"),
            "T1T2 T2T2 T3T2 ");
  // Values become the loop variable.
  request.Add("v", "a");
  request.Add("v", "b");
  EXPECT_EQ(Out("<% FOREACH x IN v %>(<% x %>)<% ENDFOR %><% FOREACH x IN none %>-<% ENDFOR %>"),
            "(a)(b)");
}

TEST_F(TplEval, EveryWayOutOfALoopPopsItsElement) {
  Results(3);
  size_t depth = Depth();
  struct Case {
    const char* body;
    int rc;
  } cases[] = {
      {"<% IF d.rank = 2 %><% EXIT %><% ENDIF %>", TPL_OK},
      {"<% IF d.rank = 2 %><% STOP %><% ENDIF %>", TPL_STOPPED},
      {"<% IF d.rank = 2 %><% 1 / 0 %><% ENDIF %>", TPL_ERR_RUN},
      {"<% FOREACH e IN Result.Documents %><% IF e.rank = 3 %><% STOP %><% ENDIF %><% ENDFOR %>",
       TPL_STOPPED},
  };
  for (const Case& c : cases) {
    std::string text = std::string("<% FOREACH d IN Result.Documents %>") + c.body + "<% ENDFOR %>tail";
    EXPECT_EQ(Render(text), c.rc) << c.body;
    EXPECT_EQ(Depth(), depth) << c.body;
    EXPECT_EQ(cap.out.find("tail"), std::string::npos) << c.body;
  }
}

TEST_F(TplEval, CountedLoopsEnd) {
  EXPECT_EQ(Out("<% FOR i = 1 TO 3 %><% i %>,<% ENDFOR %><% FOR i = 3 TO 1 %>x<% ENDFOR %>"), "1,2,3,");
  EXPECT_EQ(Out("<% FOREACH i IN 2 TO \"3\" %><% i %><% ENDFOR %>"), "23");
  // A 16-bit counter would wrap here and never end.
  EXPECT_EQ(Out("<% n = 0 %><% FOR i = 32760 TO 32767 %><% n = n + 1 %><% ENDFOR %><% n %> <% i %>"),
            "8 32767");
  EXPECT_EQ(Out("<% n = 0 %><% FOR i = 32767 TO 32768 %><% n = n + 1 %><% ENDFOR %><% n %>"), "2");
  EXPECT_EQ(Out("<% FOR i = 1 TO 5 %><% i %><% IF i = 2 %><% EXITFOR %><% ENDIF %>.<% ENDFOR %>!"),
            "1.2!");
  EXPECT_EQ(Render("<% FOR i = 1 TO \"x\" %>a<% ENDFOR %>"), TPL_ERR_RUN_BOUND);
  EXPECT_EQ(cap.out, Block("Line 1: " + kIncompatible));
  EXPECT_EQ(Render("<% FOR i = \"x\" TO 3 %>a<% ENDFOR %>"), TPL_ERR_RUN_BOUND);
  EXPECT_EQ(cap.out, Block("Line 1: " + kIncompatible));
}

// Text a run makes or takes is bounded: a string doubled or grown at each
// turn of a loop, or a long value handed to a function at each turn, ends
// the run with an error instead of taking the memory or the time of the
// server; an ordinary page stays well inside the bound.
TEST_F(TplEval, TextWorkIsBounded) {
  max_text = 1000000;
  request.Add("q", std::string(100000, 'q').c_str());
  const char* heavy[] = {
      "<% s = \"ab\" %><% FOR i = 1 TO 64 %><% s = s + s %><% ENDFOR %>done",
      "<% FOR i = 1 TO 1000000 %><% s = s + \"x\" %><% ENDFOR %>done",
      "<% FOR i = 1 TO 1000000 %><% n = Len(q) %><% ENDFOR %>done",
      "<% FOR i = 1 TO 1000000 %><% IF q = \"q\" %><% ENDIF %><% ENDFOR %>done",
      "<% FOR i = 1 TO 1000000 %><% s = q %><% ENDFOR %>done",
  };
  for (const char* text : heavy) {
    EXPECT_EQ(Render(text), TPL_ERR_RUN) << text;
    EXPECT_EQ(cap.out, Block("Line 1: The template handled more than 1000000 bytes of text")) << text;
  }
  EXPECT_EQ(Out("<% s = \"\" %><% FOR i = 1 TO 100 %><% s = s + Str(i) + \",\" %><% ENDFOR %><% Len(s) %> "
                "<% Len(q) %>"),
            "292 100000");
}

// Every element a FOREACH visits is a turn of the run's bound, also the
// gaps of an array set at a high index, which have nothing to run.
TEST_F(TplEval, LoopTurnsAreBounded) {
  max_loops = 1000;
  EXPECT_EQ(Render("<% FOR i = 1 TO 2000 %><% ENDFOR %>done"), TPL_ERR_RUN);
  EXPECT_EQ(cap.out, Block("Line 1: The template ran more than 1000 loop turns"));
  EXPECT_EQ(Render("<% x[32767] = 1 %><% FOREACH v IN x %><% ENDFOR %>done"), TPL_ERR_RUN);
  EXPECT_EQ(cap.out, Block("Line 1: The template ran more than 1000 loop turns"));
  EXPECT_EQ(Out("<% y[500] = 1 %><% n = 0 %><% FOREACH v IN y %><% n = n + v %><% ENDFOR %><% n %>"), "1");
}

// A request value used as a date format is formatted in one pass, however
// many codes it holds: each code read the whole rest of the format again,
// so a format of 60000 bytes held the worker for many seconds at each call.
TEST_F(TplEval, DateFormatsOfManyCodesTakeOnePass) {
  std::string codes;
  for (int i = 0; i < 10000; i++) codes += "$yyyy-";
  request.Add("f", codes.c_str());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Out("<% s = Date(\"7/4/1998\", f) %><% Len(s) %> <% Left(s, 10) %> <% Right(s, 5) %>"),
            "50000 1998-1998- 1998-");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 3.0);
}

TEST_F(TplEval, RunStates) {
  EXPECT_EQ(Render("a<% STOP %>b"), TPL_STOPPED);
  EXPECT_EQ(cap.out, "a ");
  EXPECT_EQ(Render("a<% IF 1 %><% EXIT %><% ENDIF %>b"), TPL_OK);
  EXPECT_EQ(cap.out, "a");
  EXPECT_EQ(Render("a<% EXITFOR %>b"), TPL_ERR_RUN);
  EXPECT_EQ(cap.out, "a" + Block("Line 1: previous EXITFOR statement is outside FOR loop"));
  EXPECT_EQ(Render("a<% EXITFOR %>"), TPL_OK);  // nothing follows it
  // Literal text only is suppressed in a request filter.
  EXPECT_EQ(Render("text<% x = 1 %><% x %><% Print(\"p\") %>", 1), TPL_OK);
  EXPECT_EQ(cap.out, "1p");
}

TEST_F(TplEval, AssignmentsGoToTheirNameSpace) {
  EXPECT_EQ(Out("<% x = \"a\" %><% Request.y = 2 %><% x %><% y %>"), "a2");
  EXPECT_EQ(own.Text("x"), "a");
  EXPECT_EQ(request.Text("y"), "2");
  EXPECT_EQ(Out("<% z = 1 %><% z[3] = 5 %><% z[1] %>,<% z[3] %>,<% Count(z) %>"), "1,5,3");
  EXPECT_EQ(Out("<% Nowhere.x = 1 %>"), Block("Line 1: Assignement statement failed"));
  // The value is a copy: the variable keeps it after the expression's
  // strings are gone.
  EXPECT_EQ(Out("<% s = \"a\" %><% FOR i = 1 TO 3 %><% s = s + Str(i) %><% ENDFOR %><% s %>"), "a123");
}

TEST_F(TplEval, ErrorsAreReportedOnEveryRunOfOneTree) {
  _Tpl t = Record();
  std::string text = "x<% 1 / 0 %>";
  ASSERT_EQ(TplNewText(dir.P("t.htm").c_str(), text.data(), text.size(), &t), TPL_OK);
  for (int run = 0; run < 12; run++) {
    cap.out.clear();
    _Tpl r = Record();
    r.tree = t.tree;
    EXPECT_EQ(TplEvalDlv(&r), TPL_ERR_RUN);
    EXPECT_EQ(cap.out, "x" + Block("Line 1: attempt to divide by zero")) << run;
  }
  TplFree(gsv, t.tree);
}

}  // namespace
}  // namespace tpltest
