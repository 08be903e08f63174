// A dynamically linked payload that prints, for every object the loader
// mapped into it, one line "<inode> <name>" (the main program has an empty
// name). stat() is used rather than /proc, which the sandbox does not show.
#include <link.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

int print_object(dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  struct stat st {};
  const unsigned long long inode = name[0] != '\0' && ::stat(name, &st) == 0 ? st.st_ino : 0;
  std::printf("%llu %s\n", inode, name);
  return 0;
}

}  // namespace

int main() {
  dl_iterate_phdr(print_object, nullptr);
  return 0;
}
