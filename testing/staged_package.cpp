/*
 * Stages the launcher, the payload programs and the manifest inside one temporary directory.
 */
#include "staged_package.h"

#include <sys/stat.h>

#include <filesystem>

namespace vemo::testing {

std::string probe_service_manifest(const std::string& package_id) {
  return "package_id = \"" + package_id +
         "\"\nversion = \"1.0\"\n\n[package]\nkind = \"service\"\n\n[entrypoint]\nbin = \"bin/probe\"\ntype = "
         "\"both\"\n";
}

// dir_ is declared before launcher_, so the directory exists when the launcher is staged into it.
StagedPackage::StagedPackage(const std::string& manifest_text, const std::vector<PayloadProgram>& programs)
    : launcher_(stage_launcher(dir_.path())) {
  const std::string bin = payload() + "/bin";
  make_dirs(bin);
  for (const auto& p : programs) {
    const std::string staged = stage_program(p.source, bin);
    // An empty name leaves the copy under its source's file name.
    if (!p.name.empty()) std::filesystem::rename(staged, bin + "/" + p.name);
  }
  write_file(manifest(), manifest_text);
}

}  // namespace vemo::testing
