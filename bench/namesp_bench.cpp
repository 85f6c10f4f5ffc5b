// Name-space lookup benchmark: property look-ups through a request-like
// stack of 6 name spaces, each a section store of 40 properties, the way
// templates read values: by name space and name (the hash path of the
// stack), without a name space (every store from the top is asked), and
// array elements by index. Prints nanoseconds per look-up.
//
// Usage: bench_namesp_bench [lookups]   (default 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSpaces[] = {"Config", "Web", "Request", "Result", "Formatter", "docView"};
constexpr int kDepth = 6;
constexpr int kProps = 40;

std::string PropName(int space, int i) {
  return std::string(kSpaces[space]) + "Prop" + std::to_string(i);
}

template <class F>
double NsPer(long n, F&& f) {
  auto t0 = Clock::now();
  long found = 0;
  for (long i = 0; i < n; ++i) found += f(i) == 0;
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
  if (found != n) std::fprintf(stderr, "only %ld of %ld found\n", found, n);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (n < 1) n = 1000000;
  std::vector<VNSSection*> stores;
  VNameSpaceStack stack;
  for (int s = 0; s < kDepth; ++s) {
    auto* store = new VNSSection;
    store->SetName(kSpaces[s], 0);
    for (int i = 0; i < kProps; ++i) store->SetProp(PropName(s, i).c_str(), "value", nullptr);
    for (int i = 1; i <= 10; ++i) store->SetProp("list[0]", "element", nullptr);
    _NameSpace* rec = nullptr;
    store->CreateNSStruct(&rec);
    stack.Push(rec, nullptr);
    stores.push_back(store);
  }
  _NsRepos* repos = stack.GetNsRepos();
  std::vector<std::pair<const char*, std::string>> names;  // (space, property)
  for (int s = 0; s < kDepth; ++s)
    for (int i = 0; i < kProps; i += 7) names.emplace_back(kSpaces[s], PropName(s, i));
  const size_t m = names.size();

  _NsProp out;
  double named = NsPer(n, [&](long i) {
    const auto& [space, prop] = names[size_t(i) % m];
    return _NsReposPropGet(repos, space, prop.c_str(), &out, NS_INDEX_NONE);
  });
  // The bottom name space's properties: every store above is asked first.
  double unnamed = NsPer(n, [&](long i) {
    return _NsReposPropGet(repos, nullptr, PropName(0, int(i % kProps)).c_str(), &out,
                           NS_INDEX_NONE);
  });
  double element = NsPer(n, [&](long i) {
    return _NsReposPropGet(repos, "Config", "list", &out, int(i % 10) + 1);
  });
  std::printf("name-space look-ups, %d-deep stack, %d properties each, %ld look-ups\n", kDepth,
              kProps, n);
  std::printf("  by name space and name      %8.1f ns\n", named);
  std::printf("  by name only (from the top) %8.1f ns\n", unnamed);
  std::printf("  array element by index      %8.1f ns\n", element);
  stack.Destroy();
  for (VNSSection* s : stores) delete s;
  return 0;
}
