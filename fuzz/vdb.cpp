// Fuzz harness of database descriptors and damaged databases. Byte 0 holds
// the operations; the rest is the descriptor text, up to its first NUL,
// written as class "zel10.fz" in the scratch folder. Bytes after that NUL
// are damage: pairs of a 16-bit offset (little-endian) and a byte, written
// into the database file before it is opened again.
//   bit 0  write records 0 and 1 of every field (printed "7")
//   bit 1  close, damage, open again read-only, read, find, filter
//   bit 2  refresh and commit before closing
//   bit 3  keep one kernel record across inputs, so that anything a
//          destroyed database leaves behind shows in the next one
// Descriptors that load code ("DLL:" drivers) are skipped: a driver is a
// program's own code, not input.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/storage/vdb.h"
#include "fuzz/fuzz_util.h"

namespace {

// Reads, finds and filters every field's first records.
void TouchEverything(_GsvRec* gsv, VDB* db) {
  char buf[300];
  uint8_t bits[64];
  for (int fid = 0; fid < VDB_num_fields(gsv, db); fid++) {
    long n = VDBF_num_entries(gsv, db, fid);
    for (long r = 0; r < std::min<long>(n, 4); r++) {
      VDBF_read_entry(gsv, db, fid, r, buf, sizeof buf);
      VDBF_read_printed(gsv, db, fid, r, buf, sizeof buf, 0);
      VDBF_entry_size(gsv, db, fid, r);
    }
    std::memset(bits, 0, sizeof bits);
    VDBF_filter(gsv, db, fid, 0, std::min<long>(n, 500), 23, "7", bits, buf, sizeof buf, 5);
    int answer = 0;
    VDBF_filter_fast(gsv, db, fid, 24, "5", &answer);
    // A find key holds a value in the field's stored form: room for any.
    char key[256] = "7";
    long pos, rec;
    VDB_find_ez(gsv, db, fid, key, &pos, &rec);
  }
}

void Damage(const std::string& path, const uint8_t* p, const uint8_t* end) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return;
  for (; end - p >= 3; p += 3) {
    long off = p[0] | (p[1] << 8);
    if (std::fseek(f, off, SEEK_SET) == 0) std::fputc(p[2], f);
  }
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned ops = data[0];
  const uint8_t* text = data + 1;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(text, 0, size - 1));
  const uint8_t* end = data + size;
  size_t tlen = nul ? size_t(nul - text) : size - 1;
  std::string desc(reinterpret_cast<const char*>(text), tlen), lower = desc;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("dll:") != std::string::npos) return 0;

  static zelfuzz::Kernel shared;
  std::unique_ptr<zelfuzz::Kernel> own;
  if (!(ops & 8)) own = std::make_unique<zelfuzz::Kernel>();
  _GsvRec* gsv = own ? own->gsv() : shared.gsv();
  if (!gsv) return 0;
  zelfuzz::ClearScratch();
  std::string cls = zelfuzz::ScratchPath("zel10.fz"), path = zelfuzz::ScratchPath("x.ddd");
  zelfuzz::WriteFile(cls, text, tlen);

  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, "fz") < 0 || !db) return 0;
  if (ops & 1) {
    for (int fid = 0; fid < VDB_num_fields(gsv, db); ++fid)
      for (long r = 0; r < 2; ++r) VDBF_write_printed(gsv, db, fid, r, "7");
  }
  TouchEverything(gsv, db);
  if (ops & 4) {
    VDB_refresh(gsv, db);
    VDB_commit(gsv, db, 0);
  }
  VDB_destroy(gsv, db);
  if (ops & 2) {
    if (nul) Damage(path, nul + 1, end);
    db = nullptr;
    if (VDB_open(gsv, &db, path.c_str(), 0) == 0 && db) {
      TouchEverything(gsv, db);
      VDB_refresh(gsv, db);
      VDB_destroy(gsv, db);
    }
  }
  return 0;
}
