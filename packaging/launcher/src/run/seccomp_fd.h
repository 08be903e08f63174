#pragma once
// The launch step that compiles the package's seccomp profile and stages the
// program in a file without a path, for bubblewrap to read on descriptor 16.
#include <cstdio>
#include <expected>
#include <string_view>
#include <variant>

#include "base/env.h"
#include "base/fd.h"
#include "base/io_error.h"
#include "manifest/manifest.h"
#include "seccomp/error.h"

namespace vemo::launcher::run {

// The launch driver carries a SeccompError as LaunchError::Seccomp and an
// IoError as LaunchError::Io.
using SeccompFdError = std::variant<seccomp::SeccompError, IoError>;

// The program's descriptor, and whether the profile applied is the JIT one,
// which the exec stage must know too.
struct SeccompProgram {
  UniqueFd fd;
  bool jit_allowed = false;
};

// Resolves the manifest's profile (its `id` and `sandbox.seccomp`), prints a
// notice on standard error when the profile applied differs from the one
// asked for, compiles the program and writes it into a close-on-exec memory
// file (an unnamed file in /tmp when memory files are unavailable) whose
// position is left at 0. The spawn duplicates it onto 16 and clears the
// close-on-exec flag of that copy only. `env` is the launch's environment,
// which may name another entitlement list.
std::expected<SeccompProgram, SeccompFdError> prepare_seccomp(const manifest::Manifest& manifest, const env::Env& env);

// The same with its inputs given: the package, its profile and the stream
// the notice goes to.
std::expected<SeccompProgram, SeccompFdError> prepare_seccomp(std::string_view package_id, std::string_view profile,
                                                              const env::Env& env, std::FILE* notices);

}  // namespace vemo::launcher::run
