#include "run/seccomp_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "seccomp/baseline.h"
#include "seccomp/profile.h"

namespace vemo::launcher::run {

namespace {

// A file without a path, so nothing is left behind on any way out: a memory
// file, else an unnamed file in /tmp. Close-on-exec: the helpers spawned
// before bubblewrap (the D-Bus proxy, secret-tool) must not inherit the
// program; the spawn of bubblewrap places its own copy on 16 and clears the
// flag of that copy only.
std::expected<UniqueFd, IoError> create_program_file() {
  const int fd = ::memfd_create("vemo-launcher-seccomp", MFD_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  return open_fd("/tmp", O_TMPFILE | O_RDWR, 0600);
}

// Positioned writes from offset 0, so the file position stays where the
// reader starts.
std::expected<void, IoError> write_program(int fd, std::string_view program) {
  std::size_t done = 0;
  while (done < program.size()) {
    const ssize_t n = ::pwrite(fd, program.data() + done, program.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::other("pwrite returned 0"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// The entitlement list is read once per launch: the filter and the exec
// stage must agree on the profile.
std::expected<SeccompProgram, SeccompFdError> prepare_seccomp(std::string_view package_id, std::string_view profile,
                                                              const env::Env& env, std::FILE* notices) {
  const auto resolved = seccomp::resolve_profile(profile, package_id, env);
  if (const auto notice = seccomp::profile_notice(resolved, package_id)) {
    fmt::print(notices, "{}\n", *notice);
    std::fflush(notices);
  }
  auto program = seccomp::build_baseline(resolved.jit_allowed);
  if (!program) return std::unexpected(program.error());
  auto file = create_program_file();
  if (!file) return std::unexpected(file.error());
  if (auto written = write_program(file->get(), *program); !written) return std::unexpected(written.error());
  return SeccompProgram{std::move(*file), resolved.jit_allowed};
}

std::expected<SeccompProgram, SeccompFdError> prepare_seccomp(const manifest::Manifest& manifest, const env::Env& env) {
  return prepare_seccomp(manifest.id, manifest.sandbox.seccomp, env, stderr);
}

}  // namespace vemo::launcher::run
