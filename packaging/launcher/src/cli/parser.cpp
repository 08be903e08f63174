/*
 * Applies the definition tables to the process arguments and renders the help screens and usage
 * lines from those same tables. parse dispatches on the first argument after the program name: the
 * top-level help forms, the help subcommand, or a named subcommand. parse_subcommand walks the
 * remaining arguments once, storing each option through its row's store into a copy of the
 * subcommand's initial record. Required options, conflicts and requirements are checked only after
 * the walk, in that order, and the first failing check is the one reported. Errors go to standard
 * error with kExitUsage; requested help goes to standard output with status 0.
 */
#include "cli/parser.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/exit_status.h"

namespace vemo::launcher::cli {

namespace {

// Help that was asked for ends successfully. A bare call without a subcommand shows help with
// kExitUsage instead; see parse.
constexpr int kHelpStatus = 0;

constexpr std::string_view kShortHelpText = "Print help (see more with '--help')";
constexpr std::string_view kLongHelpText = "Print help (see a summary with '-h')";
constexpr std::string_view kHelpCommandText = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpCommandArgText = "Print help for the subcommand";

// Short is used for -h; Long is used for --help and for the help subcommand.
enum class Style { Short, Long };

// Arguments come from anywhere; an error message must not carry their
// control characters or invalid bytes onto the user's terminal.
std::string quoted(std::string_view arg) { return "'" + text::escape_control(arg) + "'"; }

struct Entry {
  std::string left;
  std::optional<std::string_view> help;
};

// A titled block of help entries. Short style: two aligned columns. Long
// style: each help text indented on its own line, entries apart.
void render_section(std::string& out, std::string_view title, const std::vector<Entry>& entries, Style style) {
  // Each section opens with a blank line, which separates it from the usage line or from the
  // section before it.
  out += "\n";
  out += title;
  out += ":\n";
  std::size_t width = 0;
  // width is the longest left column. Each help text then starts two spaces past it: with lefts
  // "run" (3 bytes) and "run-installed" (13), "run" gets 12 spaces of padding and "run-installed"
  // gets 2.
  for (const auto& e : entries) width = std::max(width, e.left.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += "  ";
    out += e.left;
    if (style == Style::Short) {
      if (e.help) {
        out.append(width - e.left.size() + 2, ' ');
        out += *e.help;
      }
      out += "\n";
    } else {
      out += "\n";
      if (e.help) {
        // In long style, each help text goes on its own line, indented by ten spaces.
        out += "          ";
        out += *e.help;
        out += "\n";
      }
      // Entries are separated by a blank line, with none after the last entry.
      if (i + 1 < entries.size()) out += "\n";
    }
  }
}

Entry help_entry(Style style) { return {"-h, --help", style == Style::Short ? kShortHelpText : kLongHelpText}; }

std::string top_usage(const Command& cmd) { return "Usage: " + cmd.name + " <COMMAND>"; }

// Lists only the required options, in table order. For run this gives "Usage: vemo-launcher run
// [OPTIONS] --manifest <MANIFEST> --payload-root <PAYLOAD_ROOT> [REST]...".
std::string sub_usage(const Command& cmd, const Subcommand& sub) {
  std::string out = "Usage: " + cmd.name + " " + sub.name + " [OPTIONS]";
  for (const auto& a : sub.args) {
    if (a.required) out += " " + a.display();
  }
  if (sub.rest) out += " [" + sub.rest->value_name() + "]...";
  return out;
}

std::string help_usage(const Command& cmd) { return "Usage: " + cmd.name + " help [COMMAND]"; }

std::string top_help(const Command& cmd, Style style) {
  std::string out = cmd.about + "\n\n" + top_usage(cmd) + "\n";
  std::vector<Entry> commands;
  for (const auto& s : cmd.subcommands) commands.push_back({s.name, s.about});
  // The help pseudo-subcommand is listed last, after every defined subcommand.
  commands.push_back({"help", kHelpCommandText});
  // Subcommands are listed by their short description in both styles.
  render_section(out, "Commands", commands, Style::Short);
  render_section(out, "Options", {help_entry(style)}, style);
  return out;
}

std::string sub_help(const Command& cmd, const Subcommand& sub, Style style) {
  // long_about applies only in long style. Short style, and long style without a long_about, use
  // about.
  const std::string& about = style == Style::Long && sub.long_about ? *sub.long_about : sub.about;
  std::string out = about + "\n\n" + sub_usage(cmd, sub) + "\n";
  if (sub.rest) {
    // The Arguments section appears only for a subcommand with a list, and it comes before
    // Options.
    render_section(out, "Arguments", {{"[" + sub.rest->value_name() + "]...", sub.rest->help}}, style);
  }
  std::vector<Entry> options;
  for (const auto& a : sub.args) options.push_back({a.display(), a.help});
  options.push_back(help_entry(style));
  render_section(out, "Options", options, style);
  return out;
}

std::string help_command_help(const Command& cmd) {
  std::string out = std::string(kHelpCommandText) + "\n\n" + help_usage(cmd) + "\n";
  // Help for the help command is always in long style, whether it was reached through "help help",
  // "help -h" or "help --help".
  render_section(out, "Arguments", {{"[COMMAND]", kHelpCommandArgText}}, Style::Long);
  return out;
}

EarlyExit help(std::string text) { return {EarlyExit::Kind::Help, Stream::Stdout, kHelpStatus, std::move(text)}; }

// The layout is the message, a blank line, the usage line, and a pointer to --help.
EarlyExit usage_error(std::string_view message, std::string_view usage) {
  std::string out = "vemo-launcher: ";
  out += message;
  out += "\n\n";
  out += usage;
  out += "\n\nFor more information, try '--help'.\n";
  return {EarlyExit::Kind::UsageError, Stream::Stderr, kExitUsage, std::move(out)};
}

// An argument that the parser reads as an option rather than as a value: it
// begins with "-" and is more than the lone "-" (which names standard input
// by convention).
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// name is the part before any "=". The first row whose long name, or "--" plus one of its aliases,
// matches is returned.
const Arg* find_by_long_name(const Subcommand& sub, std::string_view name) {
  for (const auto& a : sub.args) {
    if (a.long_name() == name) return &a;
    for (const auto& alias : a.hidden_aliases) {
      if ("--" + alias == name) return &a;
    }
  }
  return nullptr;
}

std::string display_of(const Subcommand& sub, const std::string& id) {
  const Arg* a = sub.find_arg(id);
  if (a == nullptr) __builtin_trap();  // define_subcommands checked every relation
  return a->display();
}

// `help`, `help <COMMAND>`: the long help of the program or of that command.
std::expected<Cli, EarlyExit> parse_help_command(const Command& cmd, std::span<const std::string> rest) {
  // "help" alone gives the long top-level help, the same as --help and unlike -h.
  if (rest.empty()) return std::unexpected(help(top_help(cmd, Style::Long)));
  // Only one subcommand name is accepted; the error names the second argument.
  if (rest.size() > 1) {
    return std::unexpected(usage_error("unexpected argument " + quoted(rest[1]) + " found", help_usage(cmd)));
  }
  // `help help`, and -h/--help of the help command itself.
  if (rest[0] == "help" || rest[0] == "-h" || rest[0] == "--help") {
    return std::unexpected(help(help_command_help(cmd)));
  }
  const Subcommand* sub = cmd.find_subcommand(rest[0]);
  if (sub == nullptr) {
    return std::unexpected(usage_error("unrecognized subcommand " + quoted(rest[0]), help_usage(cmd)));
  }
  return std::unexpected(help(sub_help(cmd, *sub, Style::Long)));
}

std::expected<Cli, EarlyExit> parse_subcommand(const Command& cmd, const Subcommand& sub,
                                               std::span<const std::string> args) {
  // The usage line is made only for a message that shows it.
  auto fail = [&](const std::string& message) { return std::unexpected(usage_error(message, sub_usage(cmd, sub))); };

  // Works on a copy, so the definition's initial record stays default for the next parse.
  Commands values = sub.initial;
  // Holds ids rather than spellings, so "--package x --pkg y" is caught as a repeat.
  std::set<std::string> given;
  std::vector<std::string> rest;
  bool in_rest = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (in_rest) {
      rest.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // The end of the options: what follows belongs to the list, and a
      // subcommand without one accepts only a trailing "--".
      if (!sub.rest && i + 1 < args.size()) return fail("unexpected argument " + quoted(args[i + 1]) + " found");
      in_rest = true;
      continue;
    }
    if (arg.starts_with("--")) {
      // Splits at the first "=", so the value may itself contain "=" or be empty: "--open=" stores
      // an empty path and counts as given.
      const auto eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      std::optional<std::string> joined;
      if (eq != std::string::npos) joined = arg.substr(eq + 1);

      // --help ends the parse at whatever position it appears, as long as every earlier argument
      // parsed; later arguments are never examined.
      if (name == "--help") {
        if (joined) return fail("unexpected value " + quoted(*joined) + " for '--help' found");
        return std::unexpected(help(sub_help(cmd, sub, Style::Long)));
      }
      const Arg* a = find_by_long_name(sub, name);
      if (a == nullptr) return fail("unexpected argument " + quoted(arg) + " found");
      if (given.contains(a->id)) return fail("the argument '" + a->display() + "' cannot be used multiple times");

      if (a->kind == ValueKind::Flag) {
        if (joined) return fail("unexpected value " + quoted(*joined) + " for '" + a->display() + "' found");
        a->store(values, {});
      } else {
        std::string value;
        if (joined) {
          value = std::move(*joined);
        } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
          value = args[++i];
        } else {
          return fail("a value is required for '" + a->display() + "' but none was supplied");
        }
        // Only text options are checked; a path value may hold any bytes.
        if (a->kind == ValueKind::Utf8Text && !text::is_valid_utf8(value)) {
          return fail("invalid UTF-8 was detected in the value of '" + a->display() + "'");
        }
        a->store(values, std::move(value));
      }
      // Recorded only after a successful store. The checks after the loop rely on this set.
      given.insert(a->id);
      continue;
    }
    // -h is recognised only as a whole argument and only before the list starts; it selects the
    // short help.
    if (arg == "-h") return std::unexpected(help(sub_help(cmd, sub, Style::Short)));
    // Any other dash argument, or a plain value for a subcommand without a list, is an error.
    if (looks_like_option(arg) || !sub.rest) return fail("unexpected argument " + quoted(arg) + " found");
    // The first plain value starts the list; everything after it is a
    // value too, whatever it looks like.
    in_rest = true;
    rest.push_back(arg);
  }

  // Every missing required option is reported in one message, in table order. A bare "run" lists
  // "'--manifest <MANIFEST>', '--payload-root <PAYLOAD_ROOT>'".
  std::vector<std::string> missing;
  for (const auto& a : sub.args) {
    if (a.required && !given.contains(a.id)) missing.push_back("'" + a.display() + "'");
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t k = 0; k < missing.size(); ++k) list += (k > 0 ? ", " : "") + missing[k];
    return fail("the following required arguments were not provided: " + list);
  }
  // Checked only when no required option is missing. The first conflicting pair in table order is
  // the one reported.
  for (const auto& c : sub.conflicts) {
    if (given.contains(c.first) && given.contains(c.second)) {
      return fail("the argument '" + display_of(sub, c.first) + "' cannot be used with '" + display_of(sub, c.second) +
                  "'");
    }
  }
  for (const auto& r : sub.requirements) {
    if (given.contains(r.first) && !given.contains(r.second)) {
      return fail("the argument '" + display_of(sub, r.first) + "' requires '" + display_of(sub, r.second) + "'");
    }
  }
  // The list is stored even when empty, which replaces the record's vector with an empty one.
  if (sub.rest) sub.rest->store(values, std::move(rest));
  return Cli{std::move(values)};
}

}  // namespace

std::expected<Cli, EarlyExit> parse(const Command& cmd, std::span<const std::string> args) {
  // args[0] is the program name, so a size of one or less means no subcommand was given. With
  // help_without_args, the short top-level help goes to standard error with kExitUsage.
  if (args.size() <= 1) {
    if (cmd.help_without_args) {
      return std::unexpected(EarlyExit{EarlyExit::Kind::Help, Stream::Stderr, kExitUsage, top_help(cmd, Style::Short)});
    }
    return std::unexpected(usage_error("a subcommand is required", top_usage(cmd)));
  }
  const std::string& first = args[1];
  // Top-level -h and --help are recognised only as the first argument after the program name.
  if (first == "-h") return std::unexpected(help(top_help(cmd, Style::Short)));
  if (first == "--help") return std::unexpected(help(top_help(cmd, Style::Long)));
  if (first == "help") return parse_help_command(cmd, args.subspan(2));
  if (const Subcommand* sub = cmd.find_subcommand(first)) return parse_subcommand(cmd, *sub, args.subspan(2));
  // An unknown first argument that looks like an option, or is "--", is reported as an unexpected
  // argument. Anything else is reported as an unrecognized subcommand.
  if (looks_like_option(first) || first == "--") {
    return std::unexpected(usage_error("unexpected argument " + quoted(first) + " found", top_usage(cmd)));
  }
  return std::unexpected(usage_error("unrecognized subcommand " + quoted(first), top_usage(cmd)));
}

}  // namespace vemo::launcher::cli
