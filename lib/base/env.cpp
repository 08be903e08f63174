/*
 * Builds an Env snapshot from environ, looks names up in an Env or in the live process, reads a
 * switch as true or false, and turns an Env back into NAME=value entries for spawning.
 */
#include "base/env.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>  // environ

namespace vemo::env {

Env current() {
  Env out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry with no '=' or with an empty name ("=x") is skipped; a value may itself hold '=',
    // since only the first one splits.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first occurrence of a name wins, as getenv does.
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> get(const Env& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> get_process(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool is_true(const std::optional<std::string>& value) { return value && (*value == "true" || *value == "1"); }

std::vector<std::string> to_entries(const Env& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  // Entries come out in the map's sorted name order: {B=2, A=1} gives "A=1", "B=2".
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace vemo::env
