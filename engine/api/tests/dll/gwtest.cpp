// A gateway driver in a shared library, for the gateway tests: the entry
// GwTestEntry hands out a driver of kind "Vgw" with a stream only, whose
// every document reads as one text token "from the library".
#include <cstring>

#include "engine/api/zelvgw.h"

namespace {

const char kText[] = "from the library";
_ZelToken g_token = {VGW_TOKEN_TEXT, {intptr_t(sizeof kText - 1), intptr_t(kText), 0, 0}};
_VgwStreamReadOut g_out = {{sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION},
                           sizeof(_ZelToken),
                           1,
                           &g_token};
_VgwStreamReadOut g_end = {
    {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, sizeof(_ZelToken), 0, nullptr};

// The handle counts the reads made.
int StreamNew(intptr_t, intptr_t, intptr_t stream, intptr_t) {
  reinterpret_cast<VgwStream*>(stream)->handle = new int(0);
  return 0;
}
int StreamRead(intptr_t, intptr_t handle, intptr_t out) {
  int* reads = reinterpret_cast<int*>(handle);
  *reinterpret_cast<_VgwStreamReadOut**>(out) = (*reads)++ ? &g_end : &g_out;
  return 0;
}
int StreamFree(intptr_t, intptr_t handle) {
  delete reinterpret_cast<int*>(handle);
  return 0;
}

const DriverAttr kAttrs[] = {{"Vgw", nullptr},
                             {"StreamNew", reinterpret_cast<void*>(StreamNew)},
                             {"StreamRead", reinterpret_cast<void*>(StreamRead)},
                             {"StreamFree", reinterpret_cast<void*>(StreamFree)},
                             {nullptr, nullptr}};

}  // namespace

extern "C" int GwTestEntry(const DriverAttr** out) {
  *out = kAttrs;
  return 0;
}
