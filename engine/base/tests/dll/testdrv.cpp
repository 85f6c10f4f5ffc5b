// A small driver library for the driver tests: loaded with dlopen as a
// driver of kind "DLL". It offers the entry TestDrvEntry (kind "TESTKIND",
// a constructor that counts its words, a destructor, one function and one
// data attribute) and OtherKindEntry (kind "OTHERKIND").
#include <cstdlib>
#include <cstring>

#include "engine/base/drivers/drv.h"

extern "C" {
int testdrv_destroyed = 0;
}

namespace {

struct State {
  int words;
  int ctor_calls;
};

int g_answer = 42;

int testCtor(void** appdata, intptr_t nwords, char** words,
             const DriverAttr* attrs) {
  DriverMessageFn errfunc = nullptr;
  Driver* errarg = nullptr;
  bool have_gsv = false;
  for (const DriverAttr* a = attrs; a->name; a++) {
    if (!strcmp(a->name, "ERRFUNC")) errfunc = reinterpret_cast<DriverMessageFn>(a->value);
    if (!strcmp(a->name, "ERRARG")) errarg = static_cast<Driver*>(a->value);
    if (!strcmp(a->name, "GSV")) have_gsv = a->value != nullptr;
  }
  for (intptr_t i = 0; i < nwords; i++) {
    if (!strcmp(words[i], "fail")) {
      if (errfunc) errfunc(errarg, 2, "constructor refused");
      return 7;
    }
  }
  auto* st = static_cast<State*>(*appdata);
  if (!st) {
    st = static_cast<State*>(calloc(1, sizeof(State)));
    *appdata = st;
  }
  st->words = static_cast<int>(nwords);
  st->ctor_calls++;
  if (errfunc && have_gsv) errfunc(errarg, 8, "constructed");
  return 0;
}

int testDtor(void* appdata, intptr_t) {
  free(appdata);
  testdrv_destroyed++;
  return 0;
}

int hello(int x) { return x + 1; }

const DriverAttr kTest[] = {
    {"TESTKIND", nullptr},
    {"DriverNew", reinterpret_cast<void*>(&testCtor)},
    {"DriverFree", reinterpret_cast<void*>(&testDtor)},
    {"Hello", reinterpret_cast<void*>(&hello)},
    {"Answer", &g_answer},
    {nullptr, nullptr}};

const DriverAttr kOther[] = {{"OTHERKIND", nullptr},
                             {"Hello", reinterpret_cast<void*>(&hello)},
                             {nullptr, nullptr}};

}  // namespace

extern "C" {
int TestDrvEntry(const DriverAttr** out) {
  *out = kTest;
  return 0;
}
int OtherKindEntry(const DriverAttr** out) {
  *out = kOther;
  return 0;
}
}
