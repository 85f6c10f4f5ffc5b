// Fuzz harness of the configuration reader and parser. The first byte
// holds reader flags (bit 0 optional, bit 1 raw, bit 2 substitution) and
// bit 3 asks for parsing; the rest is the file text, read through
// CDB_read_source from memory as "input.cfg" in the scratch folder, beside
// an include file "part.inc". The reader is confined (CDB_READ_CONFINED):
// $INCLUDE, $CPP and $USAGE stay in the scratch folder and $SYSTEM runs
// nothing. A tree that reads is parsed against a schema of every value
// type, nesting, repeats, defaults and unique keywords, and its parsed
// keywords are formatted back.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/config/cdb.h"
#include "fuzz/fuzz_util.h"

namespace {

class MemorySource : public CdbByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long read(char* buf, long n) override {
    size_t k = std::min(size_ - pos_, size_t(n));
    if (k) std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return long(k);
  }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0;
};

const CdbEnumName kModes[] = {{1, "slow"}, {2, "fast"}, {0, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};
const CdbValueDesc kEnum[] = {{CDBT_ENUM, reinterpret_cast<intptr_t>(kModes), nullptr}};
const CdbValueDesc kPstr[] = {{CDBT_PSTR, 0, nullptr}};
const CdbValueDesc kFname[] = {{CDBT_STR, 1, nullptr}};
const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kDefaults[] = {{CDBT_STR, 0, "first"}, {CDBT_INT, 0, "7"}};
const CdbValueDesc kMixed[] = {{CDBT_STR, 0, nullptr}, {CDBT_INT, 0, nullptr},
                               {CDBT_ENUM, reinterpret_cast<intptr_t>(kModes), nullptr},
                               {CDBT_PSTR, 0, nullptr}};
const CdbSchemaKeyword kMember = {"member", 21, 1, 1, kStr, nullptr, CDBF_REPEAT | CDBF_REQUIRED, -1};
const CdbSchemaKeyword kOpt = {"opt", 22, 0, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kIndex = {"/index", 23, 0, 0, nullptr, nullptr, 0, -1};
const CdbSchemaKeyword kWeight = {"/weight", 24, 1, 1, kInt, nullptr, 0, -1};
CdbSchema kGroupRows[] = {&kIndex, &kWeight, &kMember, &kOpt, nullptr};
const CdbSchemaKeyword kCount = {"count", 1, 1, 1, kInt, nullptr, 0, -1};
const CdbSchemaKeyword kHex = {"hexcount", 2, 1, 1, kInt, nullptr, CDBF_KEEP, -1};
const CdbSchemaKeyword kMode = {"mode", 3, 1, 1, kEnum, nullptr, 0, -1};
const CdbSchemaKeyword kBlob = {"blob", 4, 1, 1, kPstr, nullptr, 0, -1};
const CdbSchemaKeyword kPath = {"path", 5, 1, 1, kFname, nullptr, 0, -1};
const CdbSchemaKeyword kRep = {"rep", 7, 1, 1, kInt, nullptr, CDBF_REPEAT, -1};
const CdbSchemaKeyword kGroup = {"group", 8, 1, 1, kStr, kGroupRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kAbsent = {"_absent", 9, 0, 2, kDefaults, nullptr, CDBF_DEFAULT, -1};
const CdbSchemaKeyword kUniq = {"uniq", 10, 0, 1, kStr, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kMix = {"mix", 11, 0, 4, kMixed, nullptr, CDBF_REPEAT, -1};
const CdbSchemaKeyword kAny = {"any", 12, 0, 16, nullptr, nullptr, CDBF_ANYCHILD, -1};
const CdbSchemaKeyword kAll = {"all", 13, 0, 16, nullptr, nullptr, CDBF_ALLCHILD, -1};
const CdbSchemaKeyword kIncl = {nullptr, 0, 0, 0, nullptr, kGroupRows, 0, -1};
CdbSchema kSchema[] = {&kCount, &kHex, &kMode, &kBlob, &kPath, &kRep, &kGroup, &kAbsent,
                       &kUniq, &kMix, &kAny, &kAll, &kIncl, nullptr};

const char kInclude[] = "$control: 1\nincluded: yes # comment\nempty: \"\"\n";

// Formats every parsed keyword below `node` that has a schema row.
void FormatAll(_GsvRec* gsv, CdbKw* node, int depth) {
  if (depth > 32) return;
  std::string line;
  for (CdbKw* c = node->child; c; c = c->next) {
    if (!(c->flags & CDBKW_PARSED)) continue;
    if (const CdbSchemaKeyword* row = CDB_schema_find(gsv, kSchema, c->name)) {
      line.clear();
      CDB_format_kw(gsv, row, c, depth, &line);
    }
    FormatAll(gsv, c, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size == 0) return 0;
  zelfuzz::ClearScratch();
  std::string inc = zelfuzz::ScratchPath("part.inc");
  zelfuzz::WriteFile(inc, reinterpret_cast<const uint8_t*>(kInclude), sizeof kInclude - 1);
  std::string name = zelfuzz::ScratchPath("input.cfg");
  unsigned flags = (data[0] & 7u) | CDB_READ_CONFINED;
  bool parse = data[0] & 8;
  static const char* const kDefines[] = {"LISTING=listing.cfg", "TP_OS=UNIXOS", "n=1", nullptr};
  CDB* cdb = nullptr;
  if (CDB_create(gsv, &cdb, name.c_str()) < 0) return 0;
  MemorySource src(data + 1, size - 1);
  if (CDB_read_source(gsv, cdb, &src, name.c_str(), 0, kDefines, flags) == 0 && parse) {
    if (CDB_parse(gsv, cdb, kSchema) == 0) FormatAll(gsv, CDB_get_rootkw(gsv, cdb), 0);
    CDB_warn_unparsed(gsv, CDB_get_rootkw(gsv, cdb));
    std::string usage;
    CDB_usage_dump(gsv, cdb, kSchema, &usage);
  }
  CDB_destroy(gsv, cdb);
  return 0;
}
