// Fuzz harness of document fields and document lists fed from outside:
// field names, printable values, owner-qualified names, value ranges, and
// a partition key list read through the lists. The input is a list of
// operations, each one byte followed by a NUL-ended text (a name or a
// value):
//   op % 8: 0 bind (op bit 3: width 8, bit 4: kind 2), 1 attach, 2 unbind,
//           3 write printable, 4 read printable / raw / integer, 5 name map
//           (owner = op), 6 range write and read (first, count from op),
//           7 export (runs to a callback)
// Before the operations, bytes 0-1 (LE) give the number of key-list words
// that follow (u32 LE, cut to what is there): a partition is opened with
// that list, and the primary-key and flat lists read every key of it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/part.h"
#include "fuzz/fuzz_util.h"

namespace {

int Ignore(void*, long, long, int) { return 0; }

void Lists(_GsvRec* gsv, const std::vector<uint32_t>& keys, uint16_t count) {
  PartPkgArg a{};
  a.descriptor = "-";
  if (PartPkgInit(gsv, &a) < 0) return;
  PartOpenArg o{};
  std::string path = zelfuzz::ScratchPath("p");
  o.path = path.c_str();
  o.keys = keys.data();
  o.count = count;
  o.copyKeys = 1;
  Partition* part = nullptr;
  if (PartPartOpen(gsv, &part, &o) == 0) {
    Dlst *pri = DlstLookup(gsv, DLST_T_PRIKEY), *flat = DlstLookup(gsv, DLST_T_FLAT);
    for (size_t i = 0; i + 1 < keys.size() && i < 64; i += 2) {
      int32_t base = 0;
      if (pri) DlstFind(gsv, pri, (int32_t)keys[i], &base);
      PartByPri(gsv, keys[i]);
      PartByPri(gsv, keys[i] + keys[i + 1]);
    }
    for (int32_t key = 1; flat && key < 40; key++) {
      int32_t base = 0;
      DlstFind(gsv, flat, key | DLST_FLAT_BIT, &base);
      DlstGetPriKey(gsv, flat, key | DLST_FLAT_BIT);
      DlstWalk(gsv, flat, key | DLST_FLAT_BIT, 1);
    }
  }
  PartPkgDestroy(gsv);
}

void Op(_GsvRec* gsv, uint8_t op, const std::string& text) {
  char name[300];
  std::snprintf(name, sizeof name, "%s", text.c_str());
  DlstAccess acc{};
  char buf[64];
  switch (op % 8) {
    case 0: {
      DfldBinding b{};
      b.kind = op & 0x10 ? DFLD_KIND_DEFAULT : DFLD_KIND_STORED;
      b.width = op & 8 ? 8 : 1;
      DfldBind(gsv, name, &b);
      break;
    }
    case 1:
      DfldAttach(gsv, name);
      break;
    case 2:
      DfldUnbind(gsv, name);
      break;
    case 3:
      acc.text = name;
      DfldAccess(gsv, "$F", op, DLST_A_WRPRN, &acc);
      DfldAccess(gsv, name, op, DLST_A_WRPRN, &acc);
      break;
    case 4:
      for (int mode : {DLST_A_RDPRN, DLST_A_RDRAW, DLST_A_RDINT, DLST_A_SIZE, DLST_A_TYPERD}) {
        acc = DlstAccess{};
        acc.buf = buf;
        acc.len = sizeof buf;
        DfldAccess(gsv, name, op, mode, &acc);
      }
      break;
    case 5: {
      char out[300];
      DfldNameMap(gsv, op, name, out, sizeof out);
      DfldNameMap(gsv, 0, name, name, 12);
      break;
    }
    case 6: {
      std::vector<uint8_t> v(4096, 0x5A);
      uint32_t first = (uint32_t)op * 977u, count = (uint32_t)text.size() * 61u % 4000u;
      DfldRngWrInt(gsv, name, first, count, v.data(), op & 8 ? 8 : 1);
      DfldRngRdInt(gsv, name, first / 2, count, v.data(), op & 16 ? 8 : 1);
      DfldDeleteRange(gsv, name, first + 3, count / 3);
      break;
    }
    default:
      DfldExport(gsv, name, Ignore, nullptr);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static zelfuzz::Kernel k;
  _GsvRec* gsv = k.gsv();
  if (!gsv) return 0;
  size_t nkeys = data[0] | data[1] << 8, at = 2;
  std::vector<uint32_t> keys;
  for (; keys.size() < nkeys && at + 4 <= size; at += 4)
    keys.push_back(data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                   (uint32_t)data[at + 3] << 24);
  keys.push_back(0);
  keys.push_back(0);
  uint32_t docs = 0;
  for (size_t i = 0; i + 1 < keys.size() && keys[i]; i += 2) docs += keys[i + 1] & 0xFFFF;
  Lists(gsv, keys, (uint16_t)(docs > 65535 ? 65535 : docs));
  dfldPkgInit(gsv);
  char f[8] = "$F";
  DfldBinding b{};
  b.kind = DFLD_KIND_STORED;
  b.width = 8;
  DfldBind(gsv, f, &b);
  while (at < size) {
    uint8_t op = data[at++];
    std::string text;
    while (at < size && data[at]) text += (char)data[at++];
    at++;
    Op(gsv, op, text);
  }
  DfldPkgDestroy(gsv);
  return 0;
}
