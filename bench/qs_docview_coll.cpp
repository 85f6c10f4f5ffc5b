// The collection of bench/qs_docview_bench.sh: one document file of any
// size (mkcoll takes files of at most 4 MiB) indexed the way mkcoll
// indexes a text file: listed in a bulk file that is submitted as
// bulk-insert work and run by the service step until the engine is idle.
// Only the public engine interface is used.
//   bench_qs_docview_coll COLLECTION STYLE FILE TITLE HOME   (HOME: the install tree)
// Exit status 0 when the document was indexed.
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/api/zel.h"
#include "tools/jobs/jobs.h"

namespace {

int OnMessage(intptr_t, intptr_t rec) {
  auto* m = reinterpret_cast<const _ZelMessageCBArg*>(rec);
  fprintf(stderr, "qs_docview_coll: %s\n", m->text ? m->text : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: bench_qs_docview_coll COLLECTION STYLE FILE TITLE HOME\n");
    return 1;
  }
  std::string coll = argv[1], bulk = coll + ".bulk";
  {
    // Paths and the title are the script's own: no quote or control byte.
    std::ofstream out(bulk, std::ios::binary | std::ios::trunc);
    out << "ZelVgwKey: \"" << argv[3] << "\"\nTITLE: \"" << argv[4] << "\"\n<<EOD>>\n";
    if (!out) return 2;
  }
  _ZelSessionNewArg sa{};
  ZelRecInit(&sa);
  sa.home = argv[5];
  sa.out_mask = ZEL_LVL_FATAL | ZEL_LVL_ERROR | ZEL_LVL_WARN;
  sa.msg_cb = reinterpret_cast<ZelAnyFn>(OnMessage);
  ZelSessionRec* s = nullptr;
  if (ZelSessionNew(&s, &sa) != 0) return 2;
  _ZelCollectionOpenArg oa{};
  ZelRecInit(&oa);
  oa.path = coll.c_str();
  oa.style_dir = argv[2];
  oa.create = ZEL_YES;
  oa.reserved = ZEL_NO;
  oa.svc_level = ZEL_SVC_SEARCH | ZEL_SVC_INDEX | ZEL_SVC_INDEX2;
  oa.join = ZEL_YES;
  ZelCollectionRec* c = nullptr;
  int rc = ZelCollectionOpen(s, &c, &oa);
  if (rc == 0) rc = zeljobs::Submit(c, bulk, nullptr);
  while (rc == 0) rc = ZelService(s);  // 1: idle
  ZelSessionFree(s);
  std::remove(bulk.c_str());
  if (rc != 1) fprintf(stderr, "qs_docview_coll: %s could not be made (%d)\n", coll.c_str(), rc);
  return rc == 1 ? 0 : 2;
}
