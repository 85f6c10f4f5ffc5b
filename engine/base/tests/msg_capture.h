// Test helper: a message handler that records every message it is given
// (class, number, group name and text) in the std::vector<Msg> passed as
// its handler argument.
#ifndef ZEL_ENGINE_BASE_TESTS_MSG_CAPTURE_H
#define ZEL_ENGINE_BASE_TESTS_MSG_CAPTURE_H

#include <string>
#include <vector>

#include "engine/base/utl.h"

namespace zeltest {

struct Msg {
  int cls;
  int number;
  std::string group, text;
};

inline void Capture(_GsvRec*, void* arg, MessageClass cls, int number, const char* group,
                    const char* text) {
  static_cast<std::vector<Msg>*>(arg)->push_back({cls, number, group ? group : "", text});
}

}  // namespace zeltest

#endif  // ZEL_ENGINE_BASE_TESTS_MSG_CAPTURE_H
