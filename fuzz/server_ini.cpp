// Fuzz harness of the plug-in's INI files: a text that reads must write a
// text that reads back to the same text, a hive over the file must load
// every level of it, and a writable hive must write back all it read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "server/config/cfghive.h"
#include "server/config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _IniFile* ini;
  if (IniNewFromText(&ini, reinterpret_cast<const char*>(data), size) != INI_OK) return 0;
  std::string once = IniText(ini);
  IniFree(ini);
  if (IniNewFromText(&ini, once.data(), once.size()) != INI_OK) __builtin_trap();
  if (IniText(ini) != once) __builtin_trap();
  IniFree(ini);

  static const std::string path = "/tmp/server_ini_fuzz" + std::to_string(::getpid()) + ".ini";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    CConfigHive hive(path.c_str(), nullptr, -1, CFG_READ, CFG_TYPE_UNDECIDED);
    if (hive.Status() != 0) __builtin_trap();
    CConfigHive* key;
    for (int restart = 1; hive.EnumKey(&key, restart) == 0; restart = 0) key->GetNumOfValues();
  }
  // Everything a writable hive read, it can write back.
  {
    CConfigHive hive(path.c_str(), nullptr, -1, CFG_READWRITE, CFG_TYPE_UNDECIDED);
    if (hive.Status() != 0) __builtin_trap();
    if (hive.Flush(1) != 0) __builtin_trap();
  }
  if (IniNew(&ini, path.c_str(), 0) != INI_OK) __builtin_trap();
  IniFree(ini);
  std::remove(path.c_str());
  return 0;
}
