// msauto02: a stand-in for the outside document converter that the "auto"
// and "autoicf" filters load. It is a filter driver of kind "IOFILTER" with
// the entries "msauto" and "icf": it reads the document text from the
// filter's input and delivers it with every control byte other than TAB,
// LF and CR turned into a blank (tokens of the input are skipped).
#include <cstdint>
#include <new>

#include "engine/base/drivers/drv.h"

namespace {

typedef int (*InputFn)(intptr_t stream);

struct State {
  InputFn input = nullptr;
  intptr_t stream = 0;
};

int drv_new(void** appdata, intptr_t, char**, const DriverAttr*) {
  *appdata = new (std::nothrow) State;
  return *appdata ? 0 : 1;
}

int drv_free(void* appdata, intptr_t) {
  delete static_cast<State*>(appdata);
  return 0;
}

int flt_init(intptr_t appdata, intptr_t input, intptr_t stream) {
  auto* s = reinterpret_cast<State*>(appdata);
  s->input = reinterpret_cast<InputFn>(input);
  s->stream = stream;
  return 0;  // reads the text, not a file name
}

int flt_getc(intptr_t appdata, intptr_t value) {
  auto* s = reinterpret_cast<State*>(appdata);
  *reinterpret_cast<void**>(value) = nullptr;
  for (;;) {
    int c = s->input ? s->input(s->stream) : -1;
    if (c > 255) continue;
    if (c >= 0 && c < 32 && c != '\t' && c != '\n' && c != '\r') c = ' ';
    return c;
  }
}

const DriverAttr kAttrs[] = {
    {"IOFILTER", nullptr},
    {"DriverNew", reinterpret_cast<void*>(drv_new)},
    {"DriverFree", reinterpret_cast<void*>(drv_free)},
    {"INIT", reinterpret_cast<void*>(flt_init)},
    {"GETC", reinterpret_cast<void*>(flt_getc)},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int msauto(const DriverAttr** out) {
  *out = kAttrs;
  return 0;
}

extern "C" int icf(const DriverAttr** out) {
  *out = kAttrs;
  return 0;
}
