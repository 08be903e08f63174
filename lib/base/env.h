#pragma once
// The process environment as a value: deciding functions take an `Env` so
// that tests can hand them any environment.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::env {

// Names and values are raw bytes; neither need be UTF-8.
using Env = std::map<std::string, std::string, std::less<>>;

// A snapshot of the launcher's own environment.
Env current();

std::optional<std::string> get(const Env& env, std::string_view name);
// getenv of the live process environment, as bytes.
std::optional<std::string> get_process(const char* name);

// A boolean switch counts as set only for exactly "true" or "1".
bool is_true(const std::optional<std::string>& value);

// "NAME=value" entries for spawning.
std::vector<std::string> to_entries(const Env& env);

}  // namespace vemo::env
