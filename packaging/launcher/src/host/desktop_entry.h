#pragma once
// Desktop entry files (the XDG Desktop Entry key-file format) read into
// records, and an entry's Exec value turned into an argument vector: split,
// field codes expanded with a launch's files and URLs, and the window ids the
// compositor knows the application's windows by. Pure text work: nothing
// here reads or writes a file.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/shell_command.h"

namespace vemo::launcher::host {

enum class DesktopEntryType { Application = 0, Link = 1, Directory = 2, Other = 3 };

// "Application", "Link", "Directory" or "Other".
std::string_view display_name(DesktopEntryType kind);

// One "Desktop Action" group.
struct DesktopAction {
  std::string id;  // never empty
  std::string name;
  std::optional<std::string> exec;
  friend bool operator==(const DesktopAction&, const DesktopAction&) = default;
};

struct DesktopEntry {
  std::string id;
  std::string path;
  std::string name;  // never empty
  std::optional<std::string> generic_name;
  std::optional<std::string> comment;
  std::optional<std::string> try_exec;
  std::optional<std::string> exec;  // unescaped, not yet split
  std::optional<std::string> icon;
  std::vector<std::string> categories;
  std::vector<std::string> mime_types;
  std::vector<std::string> keywords;
  std::optional<std::string> startup_wm_class;
  std::vector<std::string> only_show_in;
  std::vector<std::string> not_show_in;
  bool no_display = false;
  bool hidden = false;
  bool terminal = false;
  DesktopEntryType kind = DesktopEntryType::Other;
  std::optional<std::string> flatpak;
  std::vector<DesktopAction> actions;
  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

class ExecError {
public:
  struct UnterminatedQuote {
    friend bool operator==(const UnterminatedQuote&, const UnterminatedQuote&) = default;
  };
  struct EmptyExec {
    friend bool operator==(const EmptyExec&, const EmptyExec&) = default;
  };
  using Variant = std::variant<UnterminatedQuote, EmptyExec>;

  // Any variant converts to the error.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, ExecError>)ExecError(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;
  friend bool operator==(const ExecError&, const ExecError&) = default;

private:
  Variant v_;
};

// `contents` must be valid UTF-8. Nothing when the file has no
// "Desktop Entry" group.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view contents, std::string_view id, std::string_view path,
                                                std::span<const std::string> locales);

std::string unescape_value(std::string_view value);
std::vector<std::string> split_list_value(std::optional<std::string_view> value);
std::expected<std::vector<std::string>, ExecError> split_exec(std::string_view value);

// Field codes of the split arguments replaced by the launch's files and
// URLs, the entry's icon, name and path. Shells and interpreters among the
// arguments are known by their names.
std::vector<std::string> expand_field_codes(std::span<const std::string> args, std::span<const std::string> files,
                                            std::span<const std::string> urls, const std::optional<std::string>& icon,
                                            std::string_view name, std::string_view path);
// The same, with where the arguments give a shell or an interpreter its
// input already read (shell_use). Where a file or URL of the launch is left
// out, because the program would read it as code or open it as something
// else than the file it names, `left_out` (when given) is told, once per
// argument.
std::vector<std::string> expand_field_codes(std::span<const std::string> args, std::span<const std::string> files,
                                            std::span<const std::string> urls, const std::optional<std::string>& icon,
                                            std::string_view name, std::string_view path, const ShellUse& use,
                                            std::vector<LeftOut>* left_out = nullptr);

std::string file_url(std::string_view file);
// Whether the text begins with a URL scheme and its ":" (a letter, then
// letters, digits, "+", "-" and ".").
bool has_url_scheme(std::string_view url);
std::vector<std::string> window_ids(const DesktopEntry& entry);

}  // namespace vemo::launcher::host
