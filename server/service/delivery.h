// Delivery of a request's output: a small table of functions over one HTTP
// adapter, through which components write the body, escaped text, error
// blocks and response headers. Message functions format a text with the
// engine's positional formatter and write it as an error block.
#ifndef ZEL_SERVER_SERVICE_DELIVERY_H
#define ZEL_SERVER_SERVICE_DELIVERY_H

#include <cstdarg>

class CHttpAdapter;
struct _GsvRec;

typedef unsigned char uchar;

// The level of a written message; this delivery writes every level alike.
enum VDlvStatus : int { VDLV_FATAL = 1, VDLV_ERROR = 2, VDLV_INFO = 5 };

// Results of the delivery functions.
inline constexpr int VDLV_OK = 0;
inline constexpr int VDLV_FAILED = -2;       // the adapter reported a failure
inline constexpr int VDLV_NO_DELIVERY = -3001;  // no record, or no adapter / log

struct _VDelivery {
  CHttpAdapter* adapter;  // not owned
  const char* name;       // "Http Delivery"
  int (*Write)(_VDelivery* dlv, const uchar* data, int len);
  int (*WriteStr)(_VDelivery* dlv, const uchar* text);
  // mode 2 URL-safe, any other mode HTML-safe.
  int (*WriteSafe)(_VDelivery* dlv, const uchar* data, int len, int mode);
  int (*WriteSafeStr)(_VDelivery* dlv, const uchar* text, int mode);
  // "<h3>title</h3>\n<b>text</b>\n", title and text HTML-escaped.
  int (*WriteError)(_VDelivery* dlv, VDlvStatus status, const uchar* title, const uchar* data,
                    int len, int flag);
  int (*WriteErrorStr)(_VDelivery* dlv, VDlvStatus status, const uchar* title, const uchar* text,
                       int flag);
  // A response header (null or empty name: the status line text).
  int (*WriteControl)(_VDelivery* dlv, const uchar* name, const uchar* value);
  int (*LogMsg)(_VDelivery* dlv, VDlvStatus status, const uchar* title, const uchar* text, int len);
  int (*LogMsgStr)(_VDelivery* dlv, VDlvStatus status, const uchar* title, const uchar* text);
};

// A new record over `adapter` in *out: 0, or -2 (null out, no memory).
int VDlvAdapterCreate(_VDelivery** out, CHttpAdapter* adapter);
// Frees the record; a null record is accepted. 0.
int VDlvAdapterDestroy(_VDelivery* dlv);

// Formats message `msg` into 256 bytes (-3: the first argument is the
// format; -4: the text "%$1s"; else a catalogue number) and writes it as an
// error block / hands it to the log. The result of WriteErrorStr/LogMsgStr.
int vMsgDlvError(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int flag,
                 int msg, va_list ap);
int MsgDlvError(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int flag,
                int msg, ...);
int vMsgDlvLog(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int msg,
               va_list ap);
int MsgDlvLog(_GsvRec* gsv, _VDelivery* dlv, VDlvStatus status, const uchar* title, int msg, ...);

#endif  // ZEL_SERVER_SERVICE_DELIVERY_H
