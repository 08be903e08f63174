#include <cstdio>
#include <cstdlib>

#include "target.h"

namespace vemo::fuzz {

void invariant_failed(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace vemo::fuzz
