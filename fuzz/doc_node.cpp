// Fuzz harness of the documentation tools' node files. The input is a node
// file ("name:" lines, blank-led "keyword = value" pairs); it is read into
// an array of nodes keyed by name (duplicates decided by "Version"),
// written back, and read again: the second read must give the same nodes.
// The same bytes also go through the HTML title extraction, and the first
// line through the pattern-list helpers.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "doctools/doclib.h"
#include "fuzz/fuzz_util.h"

namespace {

AssocArrayPtr NewNodes() {
  return AssocArrayPtr(newAssocArray(10, 10, 20, 10, 0, NodeIndex, NodeFree, CompareNodes));
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string in = zelfuzz::ScratchPath("in.node"), out = zelfuzz::ScratchPath("out.node");
  if (!zelfuzz::WriteFile(in, data, size)) return 0;
  AssocArrayPtr first = NewNodes(), second = NewNodes();
  if (!first || !second) return 0;
  if (ReadNodeFile(in.c_str(), first.get(), nullptr, nullptr) == 0 &&
      WriteNodeFile(out.c_str(), first.get()) == 0) {
    if (ReadNodeFile(out.c_str(), second.get(), nullptr, nullptr) != 0) __builtin_trap();
    int n = lengthAssocArray(first.get());
    if (n != lengthAssocArray(second.get())) __builtin_trap();
    for (int i = 0; i < n; ++i) {
      const tNode* a = static_cast<const tNode*>(baseAssocArray(first.get())[i]);
      const tNode* b = static_cast<const tNode*>(searchAssocArray(second.get(), a->Name));
      if (!b || EqualNodes(a, b) != 0) __builtin_trap();  // 0: equal
    }
  }
  char* title = nullptr;
  if (GetHTMLTag(in.c_str(), "TITLE", &title) == 0) free(title);
  std::string first_line(reinterpret_cast<const char*>(data), size);
  first_line = first_line.substr(0, first_line.find('\n'));
  first_line.resize(std::strlen(first_line.c_str()));
  if (char** list = ListFromString(first_line.c_str())) {
    int index = 0;
    MatchList("page.html", list, &index);
    delExArray(&list);
  }
  return 0;
}
