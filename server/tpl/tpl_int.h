// Inside the template module: output through the run's delivery, and the
// built-in functions' names.
#ifndef QSEARCH_SERVER_TPL_TPL_INT_H
#define QSEARCH_SERVER_TPL_TPL_INT_H

#include <cstddef>

#include "server/tpl/tpl.h"

// Delivery statuses and escaping modes the templates use.
inline constexpr int TPL_DLV_ERROR = 2;
inline constexpr int TPL_DLV_LOG = 4;
inline constexpr int TPL_ESC_HTML = 1;
inline constexpr int TPL_ESC_URL = 2;

// Page bytes (nothing without a delivery).
void TplWrite(_Tpl* tpl, const char* data, size_t len);
// A text escaped for HTML (TPL_ESC_HTML) or a URL (TPL_ESC_URL).
void TplWriteSafe(_Tpl* tpl, const char* text, int mode);
// A log line under the component's name.
void TplLog(_Tpl* tpl, int status, const char* text);

// The index of a built-in function (any case), or -1: kept in the call's
// node (TplExpr::ival) when the template is parsed.
int TplFunctionIndex(const char* name);

#endif
