// Template output: page bytes, escaped values, log lines and the error
// blocks of ScriptError, all through the run's delivery.
//
// Error blocks are counted per run (the _Tpl record is the caller's, one
// per request, also when the tree is cached): the first block of a run is
// titled "component (file)", later ones have an empty title, and blocks
// after the ninth are counted but not written. Texts are formatted with the
// engine formatter's positional conversions into a bounded buffer; the
// formatter keeps no state in the kernel record, so request threads may
// format at once.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "server/service/delivery.h"
#include "server/tpl/tpl_int.h"

namespace {
const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }
}  // namespace

namespace {

// Counts bytes against the run's bound: false (and a run-time error, once)
// when they pass it.
bool WithinOutputBound(_Tpl* tpl, size_t len) {
  if (tpl->max_output <= 0) return true;
  if (tpl->state == TPL_STATE_ERROR) return false;
  if (len <= size_t(tpl->max_output - tpl->output)) {
    tpl->output += long(len);
    return true;
  }
  ScriptError(tpl, MSG_FORMAT, "The template wrote more than %$1d bytes",
              int(tpl->max_output > INT32_MAX ? INT32_MAX : tpl->max_output));
  tpl->state = TPL_STATE_ERROR;
  return false;
}

}  // namespace

void TplWrite(_Tpl* tpl, const char* data, size_t len) {
  _VDelivery* d = tpl->dlv;
  if (!d || len == 0 || !WithinOutputBound(tpl, len)) return;
  while (len > 0) {  // the delivery takes an int length
    int n = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    d->Write(d, U(data), n);
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void TplWriteSafe(_Tpl* tpl, const char* text, int mode) {
  _VDelivery* d = tpl->dlv;
  if (d && text && WithinOutputBound(tpl, std::strlen(text))) d->WriteSafeStr(d, U(text), mode);
}

void TplLog(_Tpl* tpl, int status, const char* text) {
  _VDelivery* d = tpl->dlv;
  if (d) d->LogMsgStr(d, static_cast<VDlvStatus>(status), U(tpl->component), U(text));
}

int ScriptErrora(_Tpl* tpl, int code, const char* format, const StrArg* args, int nargs) {
  int count = ++tpl->errors;
  if (count > TPL_MAX_ERROR_BLOCKS || !tpl->dlv) return code;
  std::string title;
  if (count == 1) {
    title = tpl->component ? tpl->component : "";
    title += " (";
    title += tpl->file ? tpl->file : "";
    title += ")";
  }
  char text[MSG_TEXT_MAX];
  if (STR_format(tpl->gsv, text, sizeof text, format, args, nargs) < 0) text[0] = 0;
  _VDelivery* d = tpl->dlv;
  d->WriteErrorStr(d, static_cast<VDlvStatus>(TPL_DLV_ERROR), U(title.c_str()), U(text), 1);
  return code;
}
