// While a Confine lives, the documentation tools linked into a harness may
// make, rename and remove names only inside `root` (see confine.cpp).
#pragma once
#include <string>

namespace zelfuzz {

class Confine {
 public:
  explicit Confine(const std::string& root);
  ~Confine();
  Confine(const Confine&) = delete;
  Confine& operator=(const Confine&) = delete;
};

}  // namespace zelfuzz
