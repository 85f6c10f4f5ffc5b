// The HTTP delivery: every function forwards to the request's adapter.
#include "server/service/delivery.h"

#include <cstring>
#include <new>

#include "engine/base/kernel/msg.h"
#include "server/adapter/http_adapter.h"

namespace {

// Carries component output to the HTTP adapter through a table of plain functions, each taking the
// record as its first argument. VDlvAdapterCreate fills the table, and Result turns the adapter's
// success flag into a delivery code. The message functions format into a local buffer and then
// call through the record's pointers, so an error message passes WriteErrorStr and WriteError
// before it is escaped and written.
const char* Text(const uchar* s) { return reinterpret_cast<const char*>(s); }

// The senses are opposite: nonzero from the adapter means success, while VDLV_OK is 0.
int Result(int ok) { return ok ? VDLV_OK : VDLV_FAILED; }

int DlvWrite(_VDelivery* dlv, const uchar* data, int len) {
  if (!dlv || !dlv->adapter) return VDLV_NO_DELIVERY;
  // A negative length must stop here: cast to unsigned long, -1 would become a huge count.
  if (!data || len <= 0) return VDLV_OK;
  return Result(dlv->adapter->Write(data, static_cast<unsigned long>(len)));
}

int DlvWriteStr(_VDelivery* dlv, const uchar* text) {
  if (!dlv || !dlv->adapter) return VDLV_NO_DELIVERY;
  if (!text) return VDLV_OK;
  return Result(dlv->adapter->Write(Text(text)));
}

int DlvWriteSafe(_VDelivery* dlv, const uchar* data, int len, int mode) {
  if (!dlv || !dlv->adapter) return VDLV_NO_DELIVERY;
  if (!data || len <= 0) return VDLV_OK;
  unsigned long n = static_cast<unsigned long>(len);
  return Result(mode == 2 ? dlv->adapter->WriteUrlSafe(data, n) : dlv->adapter->WriteHtmlSafe(data, n));
}

int DlvWriteSafeStr(_VDelivery* dlv, const uchar* text, int mode) {
  if (!dlv || !dlv->adapter) return VDLV_NO_DELIVERY;
  if (!text) return VDLV_OK;
  unsigned long n = std::strlen(Text(text));
  return Result(mode == 2 ? dlv->adapter->WriteUrlSafe(text, n) : dlv->adapter->WriteHtmlSafe(text, n));
}

// The error block. Title and text are escaped: they often quote the
// request (an action name, a query), which must not become markup.
int DlvWriteError(_VDelivery* dlv, VDlvStatus, const uchar* title, const uchar* data, int len, int) {
  if (!dlv || !dlv->adapter) return VDLV_NO_DELIVERY;
  CHttpAdapter* a = dlv->adapter;
  const char* t = title ? Text(title) : "";
  // Null data or a length of 0 or less counts as empty text; the block is still written.
  unsigned long n = data && len > 0 ? static_cast<unsigned long>(len) : 0;
  // The chain stops at the first failing write, and pieces already sent stay sent.
  bool ok = a->Write("<h3>") && a->WriteHtmlSafe(t, std::strlen(t)) && a->Write("</h3>\n<b>") &&
            a->WriteHtmlSafe(data, n) && a->Write("</b>\n");
  return Result(ok);
}

int DlvWriteErrorStr(_VDelivery* dlv, VDlvStatus status, const uchar* title, const uchar* text,
                     int flag) {
  int len = text ? int(std::strlen(Text(text))) : 0;
  return DlvWriteError(dlv, status, title, text, len, flag);
}

int DlvWriteControl(_VDelivery* dlv, const uchar* name, const uchar* value) {
  if (!dlv || !dlv->adapter) return VDLV_NO_DELIVERY;
  // Text only casts, so a null name reaches the adapter as null and selects the status line.
  return Result(dlv->adapter->SetResponseHeader(Text(name), Text(value)));
}

// This delivery has no log.
int DlvLogMsg(_VDelivery*, VDlvStatus, const uchar*, const uchar*, int) { return VDLV_NO_DELIVERY; }
int DlvLogMsgStr(_VDelivery*, VDlvStatus, const uchar*, const uchar*) { return VDLV_NO_DELIVERY; }

}  // namespace

int VDlvAdapterCreate(_VDelivery** out, CHttpAdapter* adapter) {
  if (!out) return VDLV_FAILED;
  // Filled by position, so the order must match the fields of _VDelivery. A null adapter is
  // accepted; the write functions then answer VDLV_NO_DELIVERY.
  _VDelivery* d = new (std::nothrow) _VDelivery{adapter,        "Http Delivery", DlvWrite,
                                                DlvWriteStr,    DlvWriteSafe,    DlvWriteSafeStr,
                                                DlvWriteError,  DlvWriteErrorStr, DlvWriteControl,
                                                DlvLogMsg,      DlvLogMsgStr};
  *out = d;
  return d ? VDLV_OK : VDLV_FAILED;
}

int VDlvAdapterDestroy(_VDelivery* dlv) {
  delete dlv;
  return VDLV_OK;
}

int vMsgDlvError(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int flag,
                 int msg, va_list ap) {
  if (!dlv) return VDLV_NO_DELIVERY;
  char text[MSG_TEXT_MAX];
  // Keeps the buffer a valid empty string should the formatter write nothing.
  text[0] = 0;
  MSG_vsprintf(gsv, text, msg, ap);
  // Goes through the pointer, so a record with another WriteErrorStr uses its own.
  return dlv->WriteErrorStr(dlv, status, title, reinterpret_cast<const uchar*>(text), flag);
}

int MsgDlvError(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int flag,
                int msg, ...) {
  va_list ap;
  va_start(ap, msg);
  // The result is held so that va_end runs before the return.
  int rc = vMsgDlvError(gsv, dlv, status, title, flag, msg, ap);
  va_end(ap);
  return rc;
}

int vMsgDlvLog(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int msg,
               va_list ap) {
  if (!dlv) return VDLV_NO_DELIVERY;
  char text[MSG_TEXT_MAX];
  text[0] = 0;
  MSG_vsprintf(gsv, text, msg, ap);
  // In a record from VDlvAdapterCreate this is DlvLogMsgStr, so the formatted text is dropped and
  // the result is VDLV_NO_DELIVERY.
  return dlv->LogMsgStr(dlv, status, title, reinterpret_cast<const uchar*>(text));
}

int MsgDlvLog(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int msg, ...) {
  va_list ap;
  va_start(ap, msg);
  int rc = vMsgDlvLog(gsv, dlv, status, title, msg, ap);
  va_end(ap);
  return rc;
}
