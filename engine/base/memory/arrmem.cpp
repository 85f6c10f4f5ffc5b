/*
** Reporting helpers of the in-memory containers (see arrmem.h).
*/
#include "engine/base/memory/arrmem.h"

#include "engine/base/kernel/msg.h"

void arrReport(_GsvRec *gsv, int number) {
  if (gsv) MSG_message(gsv, MC_ERROR, number);
}

void arrReportText(_GsvRec *gsv, const char *text) {
  if (gsv) UTL_internal_error(gsv, 2, "%s", text);
}

void arrPrint(_GsvRec *gsv, const char *text) {
  if (gsv) MSG_message(gsv, MC_INFO, MSG_TEXT, text);
}
