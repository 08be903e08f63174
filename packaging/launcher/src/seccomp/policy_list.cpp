/*
 * Parses policy-list text into exact and prefix entries and answers whether a package id matches
 * any of them. It also loads a list from the file the environment names, or else from the default
 * path, and falls back to the built-in text when that file cannot be read.
 */
#include "seccomp/policy_list.h"

#include "base/file.h"
#include "base/text.h"

namespace vemo::launcher::seccomp {

PolicyList PolicyList::parse(std::string_view text) {
  PolicyList list;
  for (std::string_view line : text::split(text, '\n')) {
    // The comment is cut off before trimming, so "dev.a # x" first leaves "dev.a " and then
    // "dev.a".
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = text::trim(line);
    if (line.empty()) continue;
    Entry entry;
    // Only a final star marks a prefix. With the star removed, a lone "*" leaves an empty prefix,
    // and every id, "" included, starts with it.
    if (line.back() == '*') {
      entry.prefix = true;
      line.remove_suffix(1);
    }
    entry.text = std::string(line);
    list.entries_.push_back(std::move(entry));
  }
  return list;
}

bool PolicyList::matches(std::string_view package_id) const {
  for (const auto& e : entries_) {
    if (e.prefix ? package_id.starts_with(e.text) : package_id == e.text) return true;
  }
  return false;
}

std::optional<PolicyList> read_policy_list(const std::string& path) {
  auto bytes = read_regular_file(path, kMaxPolicyListSize);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return PolicyList::parse(*bytes);
}

PolicyList load_policy_list(const PolicySource& source, const env::Env& env) {
  // A variable that is set but empty still names a file. The empty path fails to read, so the
  // built-in list applies.
  const std::string path = env::get(env, source.env_var).value_or(std::string(source.default_path));
  if (auto list = read_policy_list(path)) return std::move(*list);
  return PolicyList::parse(source.builtin);
}

}  // namespace vemo::launcher::seccomp
