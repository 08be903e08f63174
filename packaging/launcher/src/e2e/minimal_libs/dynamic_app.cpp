// dynamic-app: a program linked against the host's shared libraries, the C
// library and the C++ one among them. It computes with both and then names
// every shared object the loader mapped for it, with the path it took it
// from, so that a launch can be compared with the same program on the host.
#include <link.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int print_object(dl_phdr_info* info, std::size_t, void*) {
  const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (!name.empty()) std::cout << "loaded " << name << "\n";
  return 0;
}

}  // namespace

int main(int argc, char**) {
  // A value the compiler cannot fold: the C library's formatting and the
  // maths library's cube root both run.
  std::ostringstream text;
  text << std::cbrt(26.0 + argc);
  std::cout << "cbrt " << text.str() << "\n";
  dl_iterate_phdr(print_object, nullptr);
  return 0;
}
