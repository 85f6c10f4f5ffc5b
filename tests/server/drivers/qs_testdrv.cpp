// Components for the plug-in's tests, loaded as a shared library named by
// absolute path in a test configuration ("DLL:<file>:echo a b"). The words
// after the driver's name are its arguments.
//   echo NAME...   writes "NAME=value" for each property (NS.prop asks
//                  the name space NS first; a list prints its elements
//                  joined by ","), HTML-escaped; returns 0
//   ret CODE [ACTION]  sets Request's "action" to ACTION when given and
//                  returns CODE
//   slow MS        sleeps MS milliseconds; returns 0
//   count          writes how often New and Free ran per entry
//   noproc         has New and Free but no Process
// Nothing here links the plug-in: the records carry every function used.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/drivers/drv.h"
#include "server/namesp/namespace.h"
#include "server/service/delivery.h"
#include "server/service/servicenode.h"

namespace {

enum Kind { kEcho, kRet, kSlow, kCount, kNoProc, kKinds };
const char* const kNames[kKinds] = {"echo", "ret", "slow", "count", "noproc"};
std::atomic<int> g_news[kKinds], g_frees[kKinds];

struct Data {
  Kind kind;
  std::vector<std::string> args;
};

template <Kind K>
int Create(void** appdata, intptr_t nwords, char** words, const DriverAttr*) {
  if (*appdata) return 0;  // a shared connection: the data stays
  auto* d = new Data{K, {}};
  for (intptr_t i = 1; i < nwords; ++i) d->args.push_back(words[i]);
  *appdata = d;
  return 0;
}

int Destroy(void* appdata, intptr_t) {
  delete static_cast<Data*>(appdata);
  return 0;
}

short New(void* data, void** instance, _NsRepos*, _VDelivery*) {
  ++g_news[static_cast<Data*>(data)->kind];
  *instance = data;
  return 0;
}

short Free(void* data, void*) {
  ++g_frees[static_cast<Data*>(data)->kind];
  return 0;
}

void Put(_VDelivery* dlv, const std::string& text) {
  dlv->WriteStr(dlv, reinterpret_cast<const uchar*>(text.c_str()));
}

std::string ValueText(_NsRepos* repos, const char* ns, const char* name) {
  _NsProp p{};
  if (repos->propGet(repos, ns, name, &p, NS_INDEX_NONE) != 0) return "(none)";
  if (NsPropIsString(p.type)) return p.value.str ? p.value.str : "";
  if (p.type == NSPROP_INT) return std::to_string(p.value.i);
  if (p.type != NSPROP_LIST) return "(type " + std::to_string(p.type) + ")";
  std::string out;
  for (int i = 1; i <= p.count; ++i) {
    _NsProp e{};
    if (i > 1) out += ",";
    if (repos->propGet(repos, ns, name, &e, i) == 0 && NsPropIsString(e.type) && e.value.str)
      out += e.value.str;
  }
  return out;
}

short Echo(Data* d, _NsRepos* repos, _VDelivery* dlv) {
  for (const std::string& word : d->args) {
    std::string value = "(none)";
    size_t dot = word.find('.');
    if (dot != std::string::npos)
      value = ValueText(repos, word.substr(0, dot).c_str(), word.substr(dot + 1).c_str());
    if (value == "(none)") value = ValueText(repos, nullptr, word.c_str());
    Put(dlv, word + "=");
    dlv->WriteSafeStr(dlv, reinterpret_cast<const uchar*>(value.c_str()), 1);
    Put(dlv, "\n");
  }
  return 0;
}

short Ret(Data* d, _NsRepos* repos, _VDelivery* dlv) {
  int code = d->args.empty() ? 0 : std::atoi(d->args[0].c_str());
  if (d->args.size() > 1) {
    _NsProp v{};
    v.type = NSPROP_STRING3;
    v.value.str = d->args[1].c_str();
    _SetNsPropArg arg = {NS_INDEX_NONE, 1, 1, 1};
    repos->propSet(repos, "Request", "action", &v, &arg);
  }
  Put(dlv, "ret " + std::to_string(code) + "\n");
  return short(code);
}

short Process(void* data, void*, _NsRepos* repos, _VDelivery* dlv, _VServiceInfo* info) {
  auto* d = static_cast<Data*>(data);
  switch (d->kind) {
    case kEcho: return Echo(d, repos, dlv);
    case kRet: return Ret(d, repos, dlv);
    case kSlow:
      std::this_thread::sleep_for(
          std::chrono::milliseconds(d->args.empty() ? 10 : std::atoi(d->args[0].c_str())));
      Put(dlv, "slow\n");
      return 0;
    case kCount:
      for (int k = 0; k < kKinds; ++k)
        Put(dlv, std::string(kNames[k]) + ".new=" + std::to_string(g_news[k].load()) + " " +
                     kNames[k] + ".free=" + std::to_string(g_frees[k].load()) + "\n");
      return 0;
    default: return -2;
  }
}

const char* Version(void*, void*) { return "test 1.0"; }

template <Kind K>
const DriverAttr kAttrs[] = {
    {kServiceNodeKind, nullptr},
    {"DriverNew", reinterpret_cast<void*>(&Create<K>)},
    {"DriverFree", reinterpret_cast<void*>(&Destroy)},
    {kServiceNodeNew, reinterpret_cast<void*>(&New)},
    {kServiceNodeFree, reinterpret_cast<void*>(&Free)},
    {K == kNoProc ? "NotProcess" : kServiceNodeProcess, reinterpret_cast<void*>(&Process)},
    {kServiceNodeVersion, reinterpret_cast<void*>(&Version)},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int echo(const DriverAttr** out) { return *out = kAttrs<kEcho>, 0; }
extern "C" int ret(const DriverAttr** out) { return *out = kAttrs<kRet>, 0; }
extern "C" int slow(const DriverAttr** out) { return *out = kAttrs<kSlow>, 0; }
extern "C" int count(const DriverAttr** out) { return *out = kAttrs<kCount>, 0; }
extern "C" int noproc(const DriverAttr** out) { return *out = kAttrs<kNoProc>, 0; }
