// What the public-interface tests share: the client's fixture documents
// made into a collection by mkcoll ("apple" in pie.txt, apples.html and
// orchard.txt, not in bananas.txt), and a batch read of a result page.
#ifndef ZEL_TESTS_PUBLIC_DOCS_COLLECTION_H
#define ZEL_TESTS_PUBLIC_DOCS_COLLECTION_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"

namespace pub {

// A new scratch folder under /tmp ("" when it cannot be made).
inline std::string NewScratch() {
  char tmpl[] = "/tmp/zelpubXXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// Makes the collection `dir`/docs: "" on success, else mkcoll's output.
inline std::string MakeDocs(const std::string& dir) {
  std::string log = dir + "/mkcoll.out";
  std::string cmd = std::string(ZEL_MKCOLL) + " -q " + dir + "/docs " + ZEL_DOCSTYLE + " " +
                    ZEL_TEST_FIXTURES + "/client/docs > " + log + " 2>&1";
  if (std::system(cmd.c_str()) == 0) return "";
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  return "mkcoll failed: " + s.str();
}

// The keys and scores of the first `count` hits of a search, in one batch.
inline int ReadPage(ZelSessionRec* s, ZelSearchRec* search, int count, _ZelDocReadBatchOut** out) {
  static const char* const kFields[] = {"ZelVgwKey", "SCORE"};
  _ZelDocReadBatchArg b{};
  ZelRecInit(&b);
  b.search = search;
  b.count = count;
  b.nfields = 2;
  b.fields = kFields;
  return ZelDocReadBatch(s, &b, out);
}

}  // namespace pub

#endif  // ZEL_TESTS_PUBLIC_DOCS_COLLECTION_H
