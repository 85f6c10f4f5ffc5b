// Fuzz harness of the plug-in's line reader and section names: the first
// byte picks the reader's buffer length (1..64), the rest is a file read
// line by line with VosFileGets. The pieces must give back the file's
// lines exactly (line ends LF or CR LF); each line "name=value" (or a bare
// name, a null value) is set into a section store, which reads "x[N" and
// "x(N" names as array elements, and read back.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "server/namesp/propstore.h"
#include "server/utility/vos.h"

namespace {

std::string Normalised(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

void SetAndRead(VNSSection& s, const std::string& line) {
  size_t eq = line.find('=');
  std::string name = line.substr(0, eq);
  if (name.empty() || name.find('\0') != std::string::npos) return;
  const char* value = eq == std::string::npos ? nullptr : line.c_str() + eq + 1;
  int rc = s.SetProp(name.c_str(), value, nullptr);
  if (rc != 0 && rc != NS_BADARG && rc != NS_TYPEMISMATCH) __builtin_trap();
  _NsProp p;
  if (rc == 0 && name.find_first_of("[(") == std::string::npos &&
      s.GetPropByName(name.c_str(), &p, NS_INDEX_NONE) != 0)
    __builtin_trap();
  if (s.GetPropByName(name.c_str(), &p, NS_INDEX_NONE) == 0 && p.type == NSPROP_LIST &&
      (p.count < 0 || p.count > NS_INDEX_MAX))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int n = 1 + data[0] % 64;
  const std::string path = zelfuzz::ScratchPath("lines.txt");
  if (!zelfuzz::WriteFile(path, data + 1, size - 1)) return 0;
  _VosFile* f = nullptr;
  if (VosFileOpen(&f, path.c_str(), VOS_OPEN_READ) != VOS_OK) return 0;
  VNSSection section;
  std::string got, line;
  char buf[65];
  for (;;) {
    size_t len = 0;
    int rc = VosFileGets(f, buf, n, &len);
    if (rc == VOS_EOF) break;
    if ((rc != VOS_OK && rc != VOS_MORE) || len > size_t(n)) __builtin_trap();
    line.append(buf, len);
    if (rc == VOS_MORE) continue;
    got += line + "\n";
    SetAndRead(section, line);
    line.clear();
  }
  VosFileClose(f);
  if (!line.empty() || got != Normalised(data + 1, size - 1)) __builtin_trap();
  return 0;
}
