#pragma once
// The launcher and a package of test programs, staged where an unprivileged
// uid can launch them whatever the checkout's permissions.
#include <string>
#include <vector>

#include "harness.h"

namespace vemo::testing {

// A program of the payload: installed as bin/`name`, or under its own file
// name when `name` is empty.
struct PayloadProgram {
  std::string source;
  std::string name;
};

// The manifest of a service package (so that the probe gets its arguments)
// whose entry point, bin/probe, is both a command and an app.
std::string probe_service_manifest(const std::string& package_id);

// A temporary directory (mode 0755) holding a copy of the built launcher,
// the package's payload (payload/bin/ with `programs`, mode 0755) and its
// manifest (manifest.toml). Tests put what else a launch needs beside them.
class StagedPackage {
public:
  StagedPackage(const std::string& manifest_text, const std::vector<PayloadProgram>& programs);
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;

  const std::string& launcher() const { return launcher_; }
  std::string payload() const { return dir_.sub("payload"); }
  std::string manifest() const { return dir_.sub("manifest.toml"); }
  const std::string& path() const { return dir_.path(); }
  std::string sub(const std::string& rel) const { return dir_.sub(rel); }

private:
  TempDir dir_;
  std::string launcher_;
};

}  // namespace vemo::testing
