// A template that assigns a variable its own value (or an element its own
// text) keeps the value: the store copies before it lets the old value go.
#include <string>

#include "server/tpl/tests/tpl_fixture.h"

namespace tpltest {
namespace {

TEST_F(TplTest, AVariableAssignedItsOwnValueKeepsIt) {
  EXPECT_EQ(Out("<% s = \"ab\" %><% s = s %>[<% s %>]"), "[ab]");
  EXPECT_EQ(Out("<% t = \"cd\" %><% t = t %><% t = t %>[<% t %>]"), "[cd]");
  EXPECT_EQ(Out("<% z[1] = \"x\" %><% z[2] = \"y\" %><% z[2] = z[2] %><% z[1] = z[2] %>[<% z[1] %><% z[2] %>]"),
            "[yy]");
  EXPECT_EQ(Out("<% Request.q = \"r\" %><% Request.q = Request.q %>[<% Request.q %>]"), "[r]");
}

}  // namespace
}  // namespace tpltest
