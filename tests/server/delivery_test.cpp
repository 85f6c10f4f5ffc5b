// The delivery over an adapter: the error block (escaped), safe writes in
// both modes, headers, the message functions and their 256-byte texts,
// and the codes for a missing record or a failed adapter.
#include <gtest/gtest.h>

#include <string>

#include "engine/base/kernel/msg.h"
#include "server/adapter/nsapi_adapter.h"
#include "server/service/delivery.h"
#include "tests/server/adapter.h"
#include "tests/support/support.h"

namespace {

using qstest::TestRequest;

// The delivery functions take their text as uchar, so every literal below passes through this
// cast; it copies nothing.
const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }

// Member order matters: the adapter is built from t's pb, sn and rq, so t must come first. The
// destructor body runs before the members go, so dlv is destroyed while the adapter and the
// request still exist.
struct Delivered {
  TestRequest t{"GET"};
  CNsapiAdapter adapter{t.pb(), t.sn(), t.rq()};
  _VDelivery* dlv = nullptr;
  Delivered() { EXPECT_EQ(VDlvAdapterCreate(&dlv, &adapter), 0); }
  ~Delivered() { VDlvAdapterDestroy(dlv); }
};

TEST(Delivery, MessageBecomesAnErrorBlock) {
  zeltest::Kernel k;
  Delivered d;
  EXPECT_STREQ(d.dlv->name, "Http Delivery");
  // The numbered places pick their argument by position: %$1s takes "search" and %$2d takes -2.
  EXPECT_EQ(MsgDlvError(k.gsv, d.dlv, VDLV_ERROR, U("Service Manager"), 1, MSG_FORMAT,
                        "Action (%$1s) failed in initialization, %$2d", "search", -2),
            0);
  EXPECT_EQ(d.t.out.body, "<h3>Service Manager</h3>\n<b>Action (search) failed in initialization, -2</b>\n");
}

// Title and text often quote the request; they never become markup.
TEST(Delivery, ErrorBlocksAreEscaped) {
  zeltest::Kernel k;
  Delivered d;
  MsgDlvError(k.gsv, d.dlv, VDLV_ERROR, U("Action <b>"), 1, MSG_FORMAT, "No action (%$1s) defined", "<script>x</script>");
  // The length counts raw bytes before escaping: 4 of the 5 bytes of a"b<c are taken, so the c is
  // dropped and the rest grows to a&quot;b&lt;.
  d.dlv->WriteError(d.dlv, VDLV_FATAL, U("T&T"), U("a\"b<c"), 4, 0);
  // With MSG_TEXT the string is no format, so its bare % comes out unchanged and only the & is
  // escaped.
  MsgDlvError(k.gsv, d.dlv, VDLV_INFO, U("Text"), 1, MSG_TEXT, "50% & more");
  EXPECT_EQ(d.t.out.body,
            "<h3>Action &lt;b&gt;</h3>\n<b>No action (&lt;script&gt;x&lt;/script&gt;) defined</b>\n"
            "<h3>T&amp;T</h3>\n<b>a&quot;b&lt;</b>\n"
            "<h3>Text</h3>\n<b>50% &amp; more</b>\n");
}

TEST(Delivery, LongMessagesAreCutAt256Bytes) {
  zeltest::Kernel k;
  Delivered d;
  std::string arg(1000, 'x');
  MsgDlvError(k.gsv, d.dlv, VDLV_ERROR, U("Long"), 1, MSG_FORMAT, "%$1s", arg.c_str());
  EXPECT_EQ(d.t.out.body, "<h3>Long</h3>\n<b>" + std::string(MSG_TEXT_MAX - 1, 'x') + "</b>\n");
}

TEST(Delivery, WritesSafeTextAndHeaders) {
  Delivered d;
  // An empty name sets the status line instead of a header.
  EXPECT_EQ(d.dlv->WriteControl(d.dlv, U(""), U("404 Not Found")), 0);
  EXPECT_EQ(d.dlv->WriteControl(d.dlv, U("Content-Type"), U("text/plain")), 0);
  // A value with a line break is refused whole, as it could start a header of its own; the 404 and
  // text/plain set before stay in force.
  EXPECT_EQ(d.dlv->WriteControl(d.dlv, nullptr, U("200 OK\r\nSet-Cookie: a=b")), VDLV_FAILED);
  EXPECT_EQ(d.dlv->WriteControl(d.dlv, U("Content-Type"), U("text/html\nX: y")), VDLV_FAILED);
  // Mode 2 encodes for a URL (space to +, & to %26), while mode 1 below escapes for HTML and
  // leaves the space alone.
  EXPECT_EQ(d.dlv->WriteSafeStr(d.dlv, U("x y&z"), 2), 0);
  d.dlv->WriteStr(d.dlv, U("|"));
  EXPECT_EQ(d.dlv->WriteSafeStr(d.dlv, U("x y&z"), 1), 0);
  // Only 2 of the 3 bytes are written, so the b never shows in the body.
  d.dlv->Write(d.dlv, U("|ab"), 2);
  d.dlv->WriteSafe(d.dlv, U("<>"), 1, 0);
  EXPECT_EQ(d.dlv->WriteSafeStr(d.dlv, nullptr, 1), 0);
  EXPECT_EQ(d.t.out.status, 404);
  EXPECT_EQ(d.t.out.headers["content-type"], "text/plain");
  EXPECT_EQ(d.t.out.body, "x+y%26z|x y&amp;z|a&lt;");
  // The header has gone out with the body: what is set now is never sent.
  EXPECT_EQ(d.dlv->WriteControl(d.dlv, U(""), U("206 Partial Content")), VDLV_FAILED);
  EXPECT_EQ(d.dlv->WriteControl(d.dlv, U("Content-Type"), U("application/pdf")), VDLV_FAILED);
  EXPECT_EQ(d.dlv->WriteControl(d.dlv, U("Accept-Ranges"), U("bytes")), VDLV_FAILED);
  EXPECT_EQ(d.t.out.starts, 1);
  EXPECT_EQ(d.t.out.status, 404);
  EXPECT_EQ(d.t.out.headers.count("accept-ranges"), 0u);
}

TEST(Delivery, NoLogNoRecordAndFailedWrites) {
  zeltest::Kernel k;
  Delivered d;
  EXPECT_EQ(d.dlv->LogMsgStr(d.dlv, VDLV_INFO, U("t"), U("text")), VDLV_NO_DELIVERY);
  EXPECT_EQ(MsgDlvLog(k.gsv, d.dlv, VDLV_INFO, U("t"), MSG_TEXT, "text"), VDLV_NO_DELIVERY);
  EXPECT_EQ(d.t.out.starts, 0) << "the log writes nothing";

  // A shallow copy, so clearing its adapter leaves d's record whole for its destructor; the copy
  // itself must not be destroyed.
  _VDelivery orphan = *d.dlv;
  orphan.adapter = nullptr;
  EXPECT_EQ(orphan.WriteStr(&orphan, U("x")), VDLV_NO_DELIVERY);
  EXPECT_EQ(orphan.WriteErrorStr(&orphan, VDLV_ERROR, U("t"), U("x"), 0), VDLV_NO_DELIVERY);
  EXPECT_EQ(MsgDlvError(k.gsv, nullptr, VDLV_ERROR, U("t"), 0, MSG_TEXT, "x"), VDLV_NO_DELIVERY);
  EXPECT_EQ(VDlvAdapterCreate(nullptr, &d.adapter), VDLV_FAILED);
  EXPECT_EQ(VDlvAdapterDestroy(nullptr), 0);

  // One write succeeds and later ones fail, so the body ends as "kept" with no part of the error
  // block.
  d.t.out.fail_after = 1;
  EXPECT_EQ(d.dlv->WriteStr(d.dlv, U("kept")), 0);
  EXPECT_EQ(d.dlv->WriteErrorStr(d.dlv, VDLV_ERROR, U("t"), U("lost"), 0), VDLV_FAILED);
  EXPECT_EQ(d.dlv->WriteStr(d.dlv, U("lost")), VDLV_FAILED);
  EXPECT_EQ(d.t.out.body, "kept");
}

}  // namespace
