// Fuzz harness of packed directory files (versions 1 to 3). The first byte
// chooses the operations, the rest is the packed file, written to the
// scratch folder:
//   bit 0  members through the block cache     bit 1  write into members
//   bit 2  add a member and delete another     bit 3  optimise to version 3
//   bit 4  truncate every member (version 1)   bit 5  append to the copy
// Every member the header names is opened, sized and read: its first
// 256 KiB, and pieces at its middle and its end (so indirect and double
// indirect blocks are mapped); the optimised copy is read back the same
// way. Bit 2 deletes the first member the header names. The optimiser
// runs only when the members' recorded sizes add up to at most 4 MiB:
// holes in block-mapped members are filled with zeros in the copy, and a
// few unmapped members of 64 MB would make one input take seconds. No
// operation may read or write past what the file holds.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/vct.h"
#include "engine/storage/vdir.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr int32_t kMaxRead = 256 * 1024;
constexpr int64_t kMaxOptimise = 4 << 20;

// Opens member `name` of packed file `f`; 0 when it does not open.
VctHandle Member(_GsvRec* gsv, VctHandle f, const char* name, uint16_t mode, bool cached) {
  VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)f}, {0, 0}};
  VctHandle m = 0;
  uint32_t cls = cached ? VCT_CW_VDIR | VCT_CW_CACHE : uint32_t(VCT_CW_VDIR);
  if (VCT_open(gsv, cls, &m, name, mode | VCT_MODE_QUIET, 0, at) < 0) return 0;
  return m;
}

// Reads every member of `f` whole and in two pieces; writes into each when
// `write` is set.
void ReadAll(_GsvRec* gsv, VctHandle f, bool cached, bool write, std::vector<uint8_t>& buf) {
  VDirInfo* info = nullptr;
  if (VDirGetInfo(gsv, f, &info) < 0 || !info) return;
  int n = info->version == 3 ? VDIR_V3_ENTRIES : VDIR_V12_ENTRIES;
  for (int i = 0; i < n; ++i) {
    if (!info->name[i][0]) continue;
    VctHandle m = Member(gsv, f, info->name[i], write ? uint16_t(VCT_ACC_RDWR) : uint16_t(VCT_ACC_READ), cached);
    if (!m) continue;
    int32_t size = std::max(VCT_getsize(gsv, m), 0);
    VCT_read(gsv, m, 0, std::min(size, kMaxRead), buf.data());
    if (size > 2048) {
      VctPiece pc[3] = {{0, 1024, buf.data(), nullptr},
                        {uint32_t(size / 2), 1024, buf.data() + 1024, nullptr},
                        {uint32_t(size - 1024), 1024, buf.data() + 2048, nullptr}};
      VCT_multi_read(gsv, m, pc, 3);
    }
    if (write) {
      VCT_write(gsv, m, 0, 16, "fuzz-write-begin");
      VCT_write(gsv, m, size, 16, "fuzz-write-end..");
    }
    VCT_close(gsv, m, write ? unsigned(VCT_SYNC_COMMIT) : 0u);
  }
  VDirGetInfoFree(gsv, info);
}

// The first member `f`'s header names and the sum of the recorded sizes.
std::string FirstMember(_GsvRec* gsv, VctHandle f, int64_t* total) {
  *total = 0;
  VDirInfo* info = nullptr;
  if (VDirGetInfo(gsv, f, &info) < 0 || !info) return {};
  std::string first;
  for (int i = 0; i < VDIR_V3_ENTRIES; ++i) {
    if (!info->name[i][0]) continue;
    if (first.empty()) first = info->name[i];
    *total += info->size[i];
  }
  VDirGetInfoFree(gsv, info);
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  zelfuzz::Kernel kernel;  // a fresh one: no container state lives on
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  unsigned ops = data[0];
  bool cached = ops & 1;
  zelfuzz::ClearScratch();
  std::string path = zelfuzz::ScratchPath("p.vdr"), copy = zelfuzz::ScratchPath("o.vdr");
  if (!zelfuzz::WriteFile(path, data + 1, size - 1)) return 0;
  static std::vector<uint8_t> buf(kMaxRead);  // one buffer: no 256 KiB allocation per input
  VctHandle f = 0;
  if (VCT_open(gsv, 1, &f, path.c_str(), VCT_ACC_RDWR | VCT_MODE_QUIET, 0, nullptr) < 0) return 0;
  ReadAll(gsv, f, cached, ops & 2, buf);
  int64_t total = 0;
  std::string first = FirstMember(gsv, f, &total);
  if (ops & 4) {
    if (!first.empty())
      if (VctHandle m = Member(gsv, f, first.c_str(), VCT_ACC_RDWR, cached))
        VCT_close(gsv, m, VCT_SYNC_DELETE);
    if (VctHandle m = Member(gsv, f, "new", VCT_ACC_CREATE, cached)) {
      std::memset(buf.data(), 'n', 3000);
      VCT_write(gsv, m, 0, 3000, buf.data());
      VCT_close(gsv, m, VCT_SYNC_COMMIT);
    }
    FirstMember(gsv, f, &total);
  }
  if (ops & 16) VDIR_truncate_all(gsv, f);
  if ((ops & 8) && total <= kMaxOptimise) {
    VctHandle t = 0;
    if (VCT_open(gsv, 1, &t, copy.c_str(), VCT_ACC_CREATE | VCT_MODE_QUIET, 0, nullptr) == 0) {
      if (VDIR_optimize_layout(gsv, t, f) == 0) {
        if (ops & 32) VDIR_optimize_append(gsv, t, f, "app");
        ReadAll(gsv, t, cached, false, buf);
      }
      VCT_close(gsv, t, VCT_SYNC_COMMIT);
    }
  }
  VCT_close(gsv, f, VCT_SYNC_COMMIT);
  return 0;
}
