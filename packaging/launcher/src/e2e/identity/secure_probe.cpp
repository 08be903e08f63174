// identity-secure-probe: secures the user's "primary" identity the way an
// authored launch does, and nothing else, so that a test can interrupt it at
// each of its system calls.
//
//   identity-secure-probe secure   prints "secured" (exit 0) or
//                                  "error TEXT" (exit 1)
#include <cstdio>
#include <string_view>

#include "vemo/identity/identity.h"
#include "vemo/identity/store.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "secure") {
    std::fputs("usage: identity-secure-probe secure\n", stderr);
    return 2;
  }
  auto root = vemo::identity::identity_root();
  if (!root) {
    std::printf("error %s\n", root.error().message().c_str());
    return 1;
  }
  auto secured = vemo::identity::secure_identity(*root, "primary");
  if (!secured) {
    std::printf("error %s\n", secured.error().message().c_str());
    return 1;
  }
  std::puts("secured");
  return 0;
}
