/*
 * Parses desktop entry files into DesktopEntry values and turns an Exec value into argument lists.
 * read_groups splits the text into groups of keys held as views into the contents;
 * parse_desktop_entry copies the chosen values out, picking localized ones by the caller's locale
 * order, and collects the action groups. split_exec splits Exec into words with double-quote
 * rules, and expand_field_codes replaces % field codes with files, URLs, icon, name and path. It
 * consults a ShellUse description to drop, filter or move values meant for shell scripts and perl
 * operands, recording what it left out. file_url, has_url_scheme and window_ids are helpers over
 * the same data.
 */
#include "host/desktop_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "host/paths.h"
#include "host/shell_command.h"

namespace vemo::launcher::host {

namespace {

using text::kUtf8Bom;
constexpr std::string_view kMainGroup = "Desktop Entry";
// The trailing space is part of the prefix: group "Desktop Action new" gives the action id "new".
constexpr std::string_view kActionPrefix = "Desktop Action ";

// A key as the file gave it: the first non-empty plain value, and the last
// value given per locale. Views point into the file's contents.
struct Key {
  // Empty means the key was absent or every plain value given was empty.
  std::string_view plain;
  // Keyed by the text inside the brackets, exactly as written.
  std::map<std::string_view, std::string_view> localized;
};
using Group = std::map<std::string_view, Key>;
using Groups = std::map<std::string_view, Group>;

// Lines before the first group header have no current group and are ignored.
Groups read_groups(std::string_view contents) {
  Groups groups;
  Group* current = nullptr;
  std::size_t pos = 0;
  // `<=` lets a final line without a trailing newline be processed; the loop ends through the
  // break below.
  while (pos <= contents.size()) {
    const std::size_t nl = contents.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? contents.substr(pos) : contents.substr(pos, nl - pos);
    // Removes the '\r' of CRLF line endings.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.starts_with(kUtf8Bom)) line.remove_prefix(kUtf8Bom.size());
    line = text::trim(line);

    if (!line.empty() && line.front() != '#') {
      if (line.front() == '[') {
        const std::size_t close = line.find(']');
        // A header without ']' leaves `current` unchanged, so its keys land in the previous group;
        // a repeated header reopens the same group and merges keys.
        if (close != std::string_view::npos) current = &groups[line.substr(1, close - 1)];
      } else if (current != nullptr) {
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
          const std::string_view key = text::trim(line.substr(0, eq));
          const std::string_view value = text::trim(line.substr(eq + 1));
          const std::size_t open = key.find('[');
          if (open == std::string_view::npos) {
            Key& k = (*current)[key];
            // The first non-empty value wins; an empty one never hides a later one.
            if (k.plain.empty()) k.plain = value;
          } else if (key.back() == ']') {
            // "Name[de_DE]" gives name "Name" and locale "de_DE"; a key with '[' that does not end
            // in ']' is dropped.
            const std::string_view name = text::trim(key.substr(0, open));
            const std::string_view locale = text::trim(key.substr(open + 1, key.size() - open - 2));
            (*current)[name].localized[locale] = value;
          }
        }
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return groups;
}

// Returns the plain view even when empty, so a key given only with locales is present but empty
// here.
std::optional<std::string_view> lookup_plain(const Group& g, std::string_view key) {
  const auto it = g.find(key);
  if (it == g.end()) return std::nullopt;
  return it->second.plain;
}

// Locales are tried in the caller's order and matched exactly; the first listed one present wins,
// then the plain value if non-empty.
std::optional<std::string_view> lookup_localized(const Group& g, std::string_view key,
                                                 std::span<const std::string> locales) {
  const auto it = g.find(key);
  if (it == g.end()) return std::nullopt;
  const Key& k = it->second;
  if (!locales.empty() && !k.localized.empty()) {
    for (const auto& locale : locales) {
      const auto hit = k.localized.find(locale);
      if (hit != k.localized.end()) return hit->second;
    }
  }
  if (!k.plain.empty()) return k.plain;
  return std::nullopt;
}

// Unescaped; absent when missing or when it trims to nothing. Kept untrimmed.
std::optional<std::string> unescaped_nonblank(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string u = unescape_value(*v);
  if (text::trim(u).empty()) return std::nullopt;
  return u;
}

// Unescaped; absent when missing or empty.
std::optional<std::string> unescaped_nonempty(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string u = unescape_value(*v);
  if (u.empty()) return std::nullopt;
  return u;
}

// Only "true" after trimming counts; "True" or "1" is false.
bool is_true(std::optional<std::string_view> v) { return v && text::trim(*v) == "true"; }

DesktopEntryType entry_type(std::optional<std::string_view> v) {
  if (!v) return DesktopEntryType::Other;
  const std::string_view t = text::trim(*v);
  if (t == "Application") return DesktopEntryType::Application;
  if (t == "Link") return DesktopEntryType::Link;
  if (t == "Directory") return DesktopEntryType::Directory;
  return DesktopEntryType::Other;
}

// Resolves the escapes common to values and list items; `list` adds "\;".
template <bool list>
void unescape_into(std::string_view s, std::vector<std::string>* items, std::string& cur) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if constexpr (list) {
      if (c == ';') {
        const std::string_view item = text::trim(cur);
        if (!item.empty()) items->emplace_back(item);
        cur.clear();
        continue;
      }
    }
    // A backslash as the last character is kept literally.
    if (c != '\\' || i + 1 == s.size()) {
      cur += c;
      continue;
    }
    switch (s[i + 1]) {
      case '\\': cur += '\\'; break;
      case 'n': cur += '\n'; break;
      case 'r': cur += '\r'; break;
      case 's': cur += ' '; break;
      case 't': cur += '\t'; break;
      case ';':
        // In value mode "\;" is no escape, so it falls through and both characters stay.
        if (list) {
          cur += ';';
          break;
        }
        [[fallthrough]];
      default:
        // Not an escape: the backslash stays, the next character is read as usual.
        cur += '\\';
        continue;
    }
    // Consumes the escape's second character.
    ++i;
  }
}

// One argument of the split Exec value expanded by the field-code rules.
void expand_argument(const std::string& arg, std::span<const std::string> files, std::span<const std::string> urls,
                     const std::optional<std::string>& icon, std::string_view name, std::string_view path,
                     std::vector<std::string>& out) {
  if (arg == "%F") {
    out.insert(out.end(), files.begin(), files.end());
    return;
  }
  if (arg == "%U") {
    out.insert(out.end(), urls.begin(), urls.end());
    return;
  }
  if (arg == "%i") {
    if (icon) {
      // %i becomes the two arguments "--icon" and the icon, or nothing without an icon.
      out.emplace_back("--icon");
      out.push_back(*icon);
    }
    return;
  }
  if (arg.find('%') == std::string::npos) {
    out.push_back(arg);
    return;
  }
  std::string rewritten;
  bool drop = false;
  std::size_t i = 0;
  while (i < arg.size() && !drop) {
    if (arg[i] != '%') {
      rewritten += arg[i++];
      continue;
    }
    // A lone '%' at the end stops the rewrite and is dropped: "50%" becomes "50".
    if (i + 1 == arg.size()) break;
    // One UTF-8 code point after '%' is decoded and skipped whole; a non-ASCII one maps to '\0'
    // and expands to nothing.
    const auto d = text::decode_one(std::string_view(arg).substr(i + 1));
    const std::size_t len = d ? d->len : 1;
    switch (d && d->cp < 0x80 ? static_cast<char>(d->cp) : '\0') {
      case '%': rewritten += '%'; break;
      case 'f':
        // A missing value drops the whole argument: "--file=%f" with no files yields no argument.
        if (files.empty()) {
          drop = true;
        } else {
          rewritten += files.front();
        }
        break;
      case 'u':
        if (urls.empty()) {
          drop = true;
        } else {
          rewritten += urls.front();
        }
        break;
      case 'c': rewritten += name; break;
      case 'k': rewritten += text::to_utf8_lossy(path); break;
      case 'F':
      case 'U':
      // Multi-value codes embedded in a larger argument drop that argument.
      case 'i': drop = true; break;
      default: break;  // deprecated and unknown codes expand to nothing
    }
    i += 1 + len;
  }
  // An argument made only of codes that expanded to nothing, such as "%d", is removed.
  if (drop || rewritten.empty()) return;
  out.push_back(std::move(rewritten));
}

}  // namespace

std::string_view display_name(DesktopEntryType kind) {
  switch (kind) {
    case DesktopEntryType::Application: return "Application";
    case DesktopEntryType::Link: return "Link";
    case DesktopEntryType::Directory: return "Directory";
    case DesktopEntryType::Other: return "Other";
  }
  // Reached only for a value outside the four enumerators.
  __builtin_trap();
}

std::string ExecError::message() const {
  if (is<UnterminatedQuote>()) return "Exec value has an unterminated quote";
  return "Exec value is empty, so there is no program to run";
}

// Returns nullopt when there is no [Desktop Entry] group; every other missing key leaves its
// default.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view contents, std::string_view id, std::string_view path,
                                                std::span<const std::string> locales) {
  const Groups groups = read_groups(contents);
  const auto main = groups.find(kMainGroup);
  if (main == groups.end()) return std::nullopt;
  const Group& g = main->second;

  DesktopEntry e;
  e.id = std::string(id);
  e.path = std::string(path);
  e.kind = entry_type(lookup_plain(g, "Type"));
  e.exec = unescaped_nonblank(lookup_plain(g, "Exec"));
  if (auto name = lookup_localized(g, "Name", locales)) {
    e.name = std::string(text::trim(unescape_value(*name)));
  }
  // The id stands in when Name is missing or blank after unescaping and trimming.
  if (e.name.empty()) e.name = e.id;
  e.generic_name = unescaped_nonempty(lookup_localized(g, "GenericName", locales));
  e.comment = unescaped_nonempty(lookup_localized(g, "Comment", locales));
  e.try_exec = unescaped_nonblank(lookup_plain(g, "TryExec"));
  e.icon = unescaped_nonblank(lookup_localized(g, "Icon", locales));
  e.categories = split_list_value(lookup_plain(g, "Categories"));
  e.mime_types = split_list_value(lookup_plain(g, "MimeType"));
  e.keywords = split_list_value(lookup_localized(g, "Keywords", locales));
  e.startup_wm_class = unescaped_nonblank(lookup_plain(g, "StartupWMClass"));
  e.no_display = is_true(lookup_plain(g, "NoDisplay"));
  e.hidden = is_true(lookup_plain(g, "Hidden"));
  e.terminal = is_true(lookup_plain(g, "Terminal"));
  e.only_show_in = split_list_value(lookup_plain(g, "OnlyShowIn"));
  e.not_show_in = split_list_value(lookup_plain(g, "NotShowIn"));

  // A non-blank X-Flatpak wins; otherwise a path containing "/flatpak/exports/" makes the id the
  // flatpak id.
  if (auto fp = lookup_plain(g, "X-Flatpak"); fp && !text::trim(*fp).empty()) {
    e.flatpak = std::string(text::trim(*fp));
  } else if (text::to_utf8_lossy(path).find("/flatpak/exports/") != std::string::npos) {
    e.flatpak = e.id;
  }

  // Actions come in the map's sorted group-name order, not file order.
  for (const auto& [group_name, group] : groups) {
    if (!group_name.starts_with(kActionPrefix)) continue;
    const std::string_view action_id = text::trim(group_name.substr(kActionPrefix.size()));
    if (action_id.empty()) continue;
    DesktopAction a;
    a.id = std::string(action_id);
    if (auto name = lookup_localized(group, "Name", locales)) {
      // Unlike the entry name, an action name is not trimmed; the id stands in only when
      // lookup_localized finds nothing.
      a.name = unescape_value(*name);
    } else {
      a.name = a.id;
    }
    // Without an Exec key the action's exec keeps its default.
    if (auto exec = lookup_plain(group, "Exec")) a.exec = unescape_value(*exec);
    e.actions.push_back(std::move(a));
  }
  return e;
}

std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  unescape_into<false>(value, nullptr, out);
  return out;
}

// "a;b;;c" gives ["a", "b", "c"]; a last item without a closing ';' is still kept.
std::vector<std::string> split_list_value(std::optional<std::string_view> value) {
  std::vector<std::string> items;
  if (!value) return items;
  std::string cur;
  unescape_into<true>(*value, &items, cur);
  const std::string_view last = text::trim(cur);
  if (!last.empty()) items.emplace_back(last);
  return items;
}

// Outside quotes, whitespace separates words and backslashes are literal; quoted text joins its
// neighbours, so `a"b c"d` is one argument "ab cd", and `""` yields one empty argument because
// `started` is set.
std::expected<std::vector<std::string>, ExecError> split_exec(std::string_view value) {
  std::vector<std::string> args;
  std::string cur;
  bool started = false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '"') {
      started = true;
      ++i;
      bool closed = false;
      while (i < value.size()) {
        const char c = value[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          // A backslash ending the value inside quotes leaves `closed` false, so it reports an
          // unterminated quote.
          if (i + 1 == value.size()) {
            ++i;
            break;
          }
          const char next = value[i + 1];
          // Only these four characters are escapable; before any other character the backslash is
          // copied and that character is read as usual.
          if (next == '"' || next == '$' || next == '\\' || next == '`') {
            cur += next;
            i += 2;
            continue;
          }
        }
        cur += c;
        ++i;
      }
      if (!closed) return std::unexpected(ExecError(ExecError::UnterminatedQuote{}));
      continue;
    }
    // Decoding whole code points lets multi-byte whitespace separate words; an undecodable byte is
    // copied as one byte.
    const auto d = text::decode_one(value.substr(i));
    const std::size_t len = d ? d->len : 1;
    if (d && text::is_white_space(d->cp)) {
      if (started) {
        args.push_back(std::move(cur));
        cur.clear();
        started = false;
      }
    } else {
      cur.append(value.substr(i, len));
      started = true;
    }
    i += len;
  }
  if (started) args.push_back(std::move(cur));
  // An empty or all-whitespace value has no program and is an error.
  if (args.empty()) return std::unexpected(ExecError(ExecError::EmptyExec{}));
  return args;
}

std::vector<std::string> expand_field_codes(std::span<const std::string> args, std::span<const std::string> files,
                                            std::span<const std::string> urls, const std::optional<std::string>& icon,
                                            std::string_view name, std::string_view path) {
  // Derives the shell use from the arguments themselves and discards the left-out records.
  return expand_field_codes(args, files, urls, icon, name, path, shell_use(args));
}

std::vector<std::string> expand_field_codes(std::span<const std::string> args, std::span<const std::string> files,
                                            std::span<const std::string> urls, const std::optional<std::string>& icon,
                                            std::string_view name, std::string_view path, const ShellUse& shell,
                                            std::vector<LeftOut>* left_out) {
  // Each (program, argument) pair is recorded at most once.
  const auto leave_out = [&](std::size_t program, std::size_t argument) {
    const LeftOut l{program, argument};
    if (left_out != nullptr && std::ranges::find(*left_out, l) == left_out->end()) left_out->push_back(l);
  };
  std::vector<std::string> url_list;
  // %u and %U receive the given URLs, or file URLs built from the files when no URLs were given.
  if (!urls.empty()) {
    url_list.assign(urls.begin(), urls.end());
  } else {
    for (const auto& f : files) url_list.push_back(file_url(f));
  }

  std::vector<std::string> expanded;
  std::optional<std::size_t> script_at;  // the -c script, in `expanded`, not yet rewritten
  for (std::size_t idx = 0; idx < args.size(); ++idx) {
    const std::string& arg = args[idx];
    // From split_from on, arguments carrying launch values are dropped entirely; this is recorded
    // only when there were files or URLs to lose.
    if (shell.split_from && idx >= *shell.split_from && carries_launch_value(arg)) {
      if (!files.empty() || !urls.empty()) leave_out(*shell.reader, *shell.split_from);
      continue;
    }
    // The script is copied verbatim and its position remembered for rewriting after the other
    // arguments are expanded.
    if (shell.script && idx == *shell.script) {
      script_at = expanded.size();
      expanded.push_back(arg);
      continue;
    }
    const std::size_t before = expanded.size();
    expand_argument(arg, files, url_list, icon, name, path, expanded);
    // Expanded values that perl_opens_as_named rejects are removed, and the argument is recorded
    // as left out.
    if (shell.perl_operands && idx >= shell.perl_operands->from && carries_launch_value(arg)) {
      const auto refused =
          std::ranges::remove_if(expanded.begin() + static_cast<std::ptrdiff_t>(before), expanded.end(),
                                 [](const std::string& a) { return !perl_opens_as_named(a); });
      if (!refused.empty()) leave_out(shell.perl_operands->program, idx);
      expanded.erase(refused.begin(), refused.end());
    }
    if (shell.operand && idx == *shell.operand && expanded.size() > before) {
      // "--" goes before the operand's values only when it produced any, so a value starting with
      // '-' is not taken as an option.
      expanded.insert(expanded.begin() + static_cast<std::ptrdiff_t>(before), "--");
    }
  }

  // File-forwarding markers around nothing are dropped in pairs. The
  // script is the script, whatever it reads: never half of such a pair.
  const std::optional<std::size_t> script_in_expanded = script_at;
  std::vector<std::string> result;
  result.reserve(expanded.size());
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    // Removing pairs shifts indices, so the script's position is recomputed in `result`.
    if (script_in_expanded == i) script_at = result.size();
    const std::string& a = expanded[i];
    // E.g. "@@u", "@@" with nothing between them, as left when %U expanded to no URLs, are both
    // removed.
    if ((a == "@@u" || a == "@@") && i + 1 < expanded.size() && expanded[i + 1] == "@@" && script_in_expanded != i &&
        script_in_expanded != i + 1) {
      ++i;
      continue;
    }
    result.push_back(a);
  }

  if (script_at) {
    // The values follow the arguments the script already has, as further
    // positional parameters; $0 is the shell's name when nothing gives one.
    const std::size_t given = result.size() - *script_at - 1;
    const FieldValues values{files, url_list, icon, name, text::to_utf8_lossy(path)};
    RewrittenScript script = rewrite_script(result[*script_at], values, std::max<std::size_t>(given, 1));
    // A script that could not take every value is recorded against the shell program and the
    // script argument.
    if (script.left_out) leave_out(*shell.shell, *shell.script);
    if (script.script.empty()) {
      // A script that rewrote to empty is removed with nothing added.
      result.erase(result.begin() + static_cast<std::ptrdiff_t>(*script_at));
    } else {
      result[*script_at] = std::move(script.script);
      // The shell name fills $0 only when new parameters exist and nothing followed the script, so
      // they start at $1 as the numbering passed above assumes.
      if (!script.params.empty() && given == 0) result.push_back(args[*shell.shell]);
      for (auto& p : script.params) result.push_back(std::move(p));
    }
  }
  return result;
}

bool has_url_scheme(std::string_view url) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(url[0])) return false;
  return std::ranges::all_of(url.substr(1, colon - 1), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::string file_url(std::string_view file) {
  // Anything containing "://" is returned unchanged.
  if (file.find("://") != std::string_view::npos) return std::string(file);
  std::string out = "file://";
  for (const char ch : file) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      // Each other byte is percent-encoded on its own: a space becomes "%20", and a two-byte
      // character two escapes; relative paths are not made absolute.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Order is StartupWMClass, the id, then the flatpak id or else the Exec program's file name;
// values are trimmed and blanks and duplicates skipped.
std::vector<std::string> window_ids(const DesktopEntry& entry) {
  std::vector<std::string> ids;
  auto take = [&ids](std::string_view candidate) {
    const std::string_view t = text::trim(candidate);
    if (t.empty()) return;
    for (const auto& have : ids) {
      if (have == t) return;
    }
    ids.emplace_back(t);
  };
  if (entry.startup_wm_class) take(*entry.startup_wm_class);
  take(entry.id);
  if (entry.flatpak) {
    take(*entry.flatpak);
  } else if (entry.exec) {
    if (auto args = split_exec(*entry.exec); args && !args->empty()) {
      // The program's file name is used only when Exec splits cleanly and the name is valid UTF-8.
      if (auto base = file_name(args->front()); base && text::is_valid_utf8(*base)) take(*base);
    }
  }
  return ids;
}

}  // namespace vemo::launcher::host
