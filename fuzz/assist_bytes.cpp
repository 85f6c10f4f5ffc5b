// Fuzz harness of the bytes read from assist databases: the input is
// decoded as a "QPARSER" entry and walked as an "EXPLIST" of 3-byte
// numbers, and the bracket remover runs over it as text.
#include <cstdint>
#include <string>

#include "engine/query/assist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AssistQParser qp;
  AssistPqDecode(data, (long)size, &qp);
  const uint8_t* cur = data;
  long rest = (long)size, value = 0, sum = 0;
  while (AssistReadExplist(&cur, &rest, &value) == 0) sum += value;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string stripped = AssistStripBrackets(text);
  return stripped.size() > text.size() || sum < 0;
}
