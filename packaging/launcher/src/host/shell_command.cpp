#include "host/shell_command.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace vemo::launcher::host {

namespace {

std::string_view base_name(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool is_versioned(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  return std::ranges::all_of(name.substr(stem.size()), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

struct NamedKind {
  std::string_view name;
  ProgramKind kind;
};

// The names under which the distributions install these programs: the
// POSIX shells with their restricted, static and versioned variants and the
// name dpkg gives a diverted /bin/sh, the shells of other languages, the
// multi-call programs and the interpreters that take program text.
constexpr NamedKind kNamedKinds[] = {
    {"sh", ProgramKind::PosixShell},
    {"sh.distrib", ProgramKind::PosixShell},
    {"bash", ProgramKind::PosixShell},
    {"rbash", ProgramKind::PosixShell},
    {"bash-static", ProgramKind::PosixShell},
    {"dash", ProgramKind::PosixShell},
    {"ash", ProgramKind::PosixShell},
    {"hush", ProgramKind::PosixShell},
    {"ksh", ProgramKind::PosixShell},
    {"rksh", ProgramKind::PosixShell},
    {"ksh93", ProgramKind::PosixShell},
    {"rksh93", ProgramKind::PosixShell},
    {"mksh", ProgramKind::PosixShell},
    {"mksh-static", ProgramKind::PosixShell},
    {"lksh", ProgramKind::PosixShell},
    {"loksh", ProgramKind::PosixShell},
    {"oksh", ProgramKind::PosixShell},
    {"pdksh", ProgramKind::PosixShell},
    {"zsh", ProgramKind::PosixShell},
    {"rzsh", ProgramKind::PosixShell},
    {"zsh5", ProgramKind::PosixShell},
    {"zsh-static", ProgramKind::PosixShell},
    {"zsh5-static", ProgramKind::PosixShell},
    {"yash", ProgramKind::PosixShell},
    {"posh", ProgramKind::PosixShell},
    {"fish", ProgramKind::OtherShell},
    {"csh", ProgramKind::OtherShell},
    {"bsd-csh", ProgramKind::OtherShell},
    {"tcsh", ProgramKind::OtherShell},
    {"nu", ProgramKind::OtherShell},
    {"elvish", ProgramKind::OtherShell},
    {"xonsh", ProgramKind::OtherShell},
    {"pwsh", ProgramKind::OtherShell},
    {"rc", ProgramKind::OtherShell},
    {"es", ProgramKind::OtherShell},
    {"env", ProgramKind::Env},
    {"busybox", ProgramKind::Multicall},
    {"toybox", ProgramKind::Multicall},
    {"python", ProgramKind::Python},
    {"python3", ProgramKind::Python},
    {"pypy", ProgramKind::Python},
    {"pypy3", ProgramKind::Python},
    {"perl", ProgramKind::Perl},
    {"ruby", ProgramKind::Ruby},
    {"node", ProgramKind::Node},
    {"nodejs", ProgramKind::Node},
    {"lua", ProgramKind::Lua},
    {"luajit", ProgramKind::Lua},
    {"php", ProgramKind::Php},
    {"awk", ProgramKind::Awk},
    {"gawk", ProgramKind::Awk},
    {"mawk", ProgramKind::Awk},
    {"nawk", ProgramKind::Awk},
    {"original-awk", ProgramKind::Awk},
    {"sed", ProgramKind::Sed},
};

constexpr auto kKnownNames = [] {
  std::array<std::string_view, std::size(kNamedKinds)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kNamedKinds[i].name;
  return names;
}();

// Their script options: -c (also clustered), --command..., -Command.
bool is_script_option(std::string_view a) {
  if (a.starts_with("--")) return a.starts_with("--command");
  if (a == "-Command" || a == "-command") return true;
  return a.size() >= 2 && a[0] == '-' && a.find('c', 1) != std::string_view::npos;
}

// Long options of the shells that take the next argument as their value.
bool shell_long_option_takes_value(std::string_view option) {
  return option == "--rcfile" || option == "--init-file" || option == "--emulate";
}

// A shell's options, then its `-c` script or its first operand. Options may
// be clustered (-ec); -o and -O (also with +) take a value; "--" and "-" end
// the options.
void read_shell(std::span<const std::string> args, std::size_t shell, ShellUse& use) {
  use.shell = shell;
  bool script_follows = false;
  std::size_t i = shell + 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "-") {
      ++i;
      break;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    if (a.starts_with("--")) {
      if (shell_long_option_takes_value(a)) ++i;
      continue;
    }
    bool takes_value = false;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[0] == '-' && a[k] == 'c') script_follows = true;
      if (a[k] == 'o' || a[k] == 'O') takes_value = true;
    }
    if (takes_value) ++i;
  }
  if (i >= args.size()) return;
  if (script_follows) {
    use.script = i;
  } else if (args[i].find('%') != std::string::npos) {
    use.operand = i;
  }
}

struct EnvLongOption {
  std::string_view name;
  bool takes_value;  // as the next argument when not given with "="
  bool splits;
};
constexpr EnvLongOption kEnvLongOptions[] = {
    {"ignore-environment", false, false},
    {"null", false, false},
    {"unset", true, false},
    {"chdir", true, false},
    {"split-string", true, true},
    {"argv0", true, false},
    {"block-signal", false, false},
    {"default-signal", false, false},
    {"ignore-signal", false, false},
    {"list-signal-handling", false, false},
    {"debug", false, false},
    {"help", false, false},
    {"version", false, false},
};

// A long option as getopt matches it: exactly, or by a prefix that only one
// option has.
const EnvLongOption* env_long_option(std::string_view name) {
  const EnvLongOption* found = nullptr;
  for (const auto& o : kEnvLongOptions) {
    if (o.name == name) return &o;
    if (!name.empty() && o.name.starts_with(name)) {
      if (found != nullptr) return nullptr;
      found = &o;
    }
  }
  return found;
}

void read_command(std::span<const std::string> args, std::size_t at, ShellUse& use, int depth,
                  const ProgramKinds& kinds);

// env's options, then its NAME=VALUE assignments, then the command it runs.
// An option env does not know makes it refuse to run anything.
void read_env(std::span<const std::string> args, std::size_t env, ShellUse& use, int depth, const ProgramKinds& kinds) {
  std::size_t i = env + 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-") continue;
    if (a.size() < 2 || a[0] != '-') break;
    if (a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      const EnvLongOption* o = env_long_option(std::string_view(a).substr(2, eq == std::string::npos ? eq : eq - 2));
      if (o == nullptr) return;
      if (o->splits) {
        use.split_from = i;
        use.reader = env;
        return;
      }
      if (o->takes_value && eq == std::string::npos) ++i;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'S') {
        use.split_from = i;
        use.reader = env;
        return;
      }
      if (c == 'u' || c == 'C' || c == 'a') {
        if (k + 1 == a.size()) ++i;
        break;
      }
      if (c != 'i' && c != '0' && c != 'v') return;
    }
  }
  while (i < args.size() && args[i].find('=') != std::string::npos) ++i;
  if (i >= args.size()) return;
  if (args[i].find('%') != std::string::npos) {
    use.operand = i;
    return;
  }
  read_command(args, i, use, depth + 1, kinds);
}

// How an interpreter reads its options. Short options may be clustered
// (-lne); a long one gives its value after "=" or as the next argument.
struct Syntax {
  // Short options that never take a value, attached or not. Any other takes
  // one, as the rest of its argument or as the next argument.
  std::string_view flags;
  // Long options (without "--", one space before each) that never take a
  // value.
  std::string_view long_flags;
  // The first operand is the program text (awk, sed) unless one of these
  // options, short (the first letter of an argument) or long (a prefix
  // getopt accepts), gave the program.
  bool operand_is_program = false;
  std::string_view program_short;
  std::string_view program_long;
};

// Whether `words` (each after a space) holds `name`, or, with `prefix`, a
// word that begins with it.
bool has_word(std::string_view words, std::string_view name, bool prefix) {
  if (name.empty()) return false;
  for (std::size_t at = words.find(' '); at != std::string_view::npos; at = words.find(' ', at + 1)) {
    const std::string_view rest = words.substr(at + 1);
    const std::string_view word = rest.substr(0, rest.find(' '));
    if (prefix ? word.starts_with(name) : word == name) return true;
  }
  return false;
}

// Only the options named here are known to take no value; the program text
// options (-c, -e, -E, -r, -R, -B, -p, --eval, --print, --source,
// --expression, and awk's and sed's first operand) and those that name code
// to load (-m, -M, -r, -l, --require) take one, like every other option.
const Syntax& syntax_of(ProgramKind kind) {
  static constexpr Syntax python{"bBdEhiIOPqsSuvVxR?", " help version help-env help-xoptions help-all", false, "", ""};
  static constexpr Syntax perl{"acfhnpsStTuUvwWX", " help version", false, "", ""};
  static constexpr Syntax ruby{"acdhlnpsSvwyU", " help version verbose copyright", false, "", ""};
  static constexpr Syntax node{"chiv", " help version interactive check", false, "", ""};
  static constexpr Syntax lua{"ivEW", "", false, "", ""};
  static constexpr Syntax php{"aCehHilmnqsvw", " help version info modules ini no-php-ini syntax-check", false, "", ""};
  static constexpr Syntax awk{"bcCghMnNOPrsStV",
                              " help version posix traditional lint lint-old sandbox characters-as-bytes copyright"
                              " bignum non-decimal-data use-lc-numeric optimize no-optimize re-interval gen-pot",
                              true, "feE", " file source exec"};
  static constexpr Syntax sed{"nErsuz",
                              " quiet silent debug posix regexp-extended separate sandbox unbuffered null-data"
                              " zero-terminated follow-symlinks help version in-place",
                              true, "ef", " expression file"};
  switch (kind) {
    case ProgramKind::Python: return python;
    case ProgramKind::Perl: return perl;
    case ProgramKind::Ruby: return ruby;
    case ProgramKind::Node: return node;
    case ProgramKind::Lua: return lua;
    case ProgramKind::Php: return php;
    case ProgramKind::Awk: return awk;
    case ProgramKind::Sed: return sed;
    default: std::abort();
  }
}

// An interpreter's options, the values they take and, for awk and sed, the
// first operand: all of it may be program text, or name code to load. The
// first of those arguments that holds a file or URL of the launch is where
// values stop. The operands after it are the program's data. What is not
// known for sure counts as program text: an option that is not known to
// take no value takes the next argument; an argument after it that looks
// like an option is read as one too. Gives where the operands begin.
std::size_t read_interpreter(std::span<const std::string> args, std::size_t at, const Syntax& syntax, ShellUse& use) {
  const auto mark = [&](std::size_t i) {
    if (!use.split_from && carries_launch_value(args[i])) {
      use.split_from = i;
      use.reader = at;
    }
  };
  const auto takes_next = [&](std::size_t i) { return i + 1 < args.size() && !args[i + 1].starts_with('-'); };
  bool program_given = false;
  std::size_t i = at + 1;
  for (; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    mark(i);
    if (a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      const std::string_view name = a.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      // A prefix of a program option may be getopt's abbreviation of it.
      if (has_word(syntax.program_long, name, true)) program_given = true;
      if (eq == std::string_view::npos && !has_word(syntax.long_flags, name, false) && takes_next(i)) mark(++i);
      continue;
    }
    // Flags up to the first option that takes a value, which takes the rest.
    const std::string_view cluster = a.substr(1);
    const std::size_t valued = cluster.find_first_not_of(syntax.flags);
    if (valued == std::string_view::npos) continue;
    if (syntax.program_short.find(cluster[valued]) != std::string_view::npos) program_given = true;
    if (takes_next(i)) mark(++i);
  }
  if (syntax.operand_is_program && !program_given && i < args.size()) mark(i);
  return i;
}

void read_as(ProgramKind kind, std::span<const std::string> args, std::size_t at, ShellUse& use, int depth,
             const ProgramKinds& kinds) {
  // env env env ... is followed only so far.
  if (depth > 8) return;
  switch (kind) {
    case ProgramKind::Env: read_env(args, at, use, depth, kinds); break;
    case ProgramKind::Multicall:
      // The applet is named by the first argument, never looked up.
      if (at + 1 < args.size()) read_as(kind_by_name(args[at + 1]), args, at + 1, use, depth + 1, kinds);
      break;
    case ProgramKind::PosixShell: read_shell(args, at, use); break;
    case ProgramKind::OtherShell:
      for (std::size_t i = at + 1; i < args.size(); ++i) {
        if (is_script_option(args[i])) {
          use.split_from = i;
          use.reader = at;
          return;
        }
      }
      break;
    case ProgramKind::Other: break;
    default: {
      const std::size_t operands = read_interpreter(args, at, syntax_of(kind), use);
      if (kind == ProgramKind::Perl) use.perl_operands = ShellUse::Operands{at, operands};
      break;
    }
  }
}

void read_command(std::span<const std::string> args, std::size_t at, ShellUse& use, int depth,
                  const ProgramKinds& kinds) {
  read_as(kinds(args[at]), args, at, use, depth, kinds);
}

// One word of what a field code stands for: a parameter reference, or a
// fixed word of the entry's own (the "--icon" of %i).
struct Word {
  std::optional<std::size_t> param;
  std::string_view literal;
};

// Where the script's lexer is. The plain kinds are read like the top level:
// quotes open, "#" at a word's start begins a comment. A backquoted command
// is read by a lexer of its own (ScriptRewriter::backquoted).
enum class Ctx {
  Plain,          // the top level, of the script or of a backquoted command
  Command,        // $( ... )
  Paren,          // ( ... ) inside a command substitution or a subshell
  Arithmetic,     // $(( ... )) and the (( ... )) command
  Brace,          // ${ ... } outside double quotes
  Double,         // " ... "
  BraceInDouble,  // ${ ... } inside double quotes
  Single,         // ' ... '
  DollarSingle,   // $' ... '
  Comment,        // # ... up to the end of the line
};

bool is_plain(Ctx c) {
  return c == Ctx::Plain || c == Ctx::Command || c == Ctx::Paren || c == Ctx::Arithmetic || c == Ctx::Brace;
}
bool is_double(Ctx c) { return c == Ctx::Double || c == Ctx::BraceInDouble; }

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

// What the lexer does with the script where it stands. The characters it
// takes stay in the script as they are.
struct Step {
  enum Kind {
    Copy,         // `len` characters, in the same context
    Open,         // `len` characters that open `ctx`
    Close,        // `len` characters that close the current context
    Backquote,    // the backquote that opens a command
    EscapedCode,  // a backslash just before a field code
    Unfollowed,   // `len` characters after which the shell reads the script in a way not followed here
  };
  Kind kind;
  std::size_t len = 1;
  Ctx ctx = Ctx::Plain;
};

// After a "$": the expansions that open a context.
Step after_dollar(std::string_view rest, bool in_double) {
  const char next = rest.size() > 1 ? rest[1] : '\0';
  if (next == '(' && rest.size() > 2 && rest[2] == '(') return {Step::Open, 3, Ctx::Arithmetic};
  if (next == '(') return {Step::Open, 2, Ctx::Command};
  if (next == '{') return {Step::Open, 2, in_double ? Ctx::BraceInDouble : Ctx::Brace};
  if (next == '\'' && !in_double) return {Step::Open, 2, Ctx::DollarSingle};
  return {Step::Copy};
}

// The script's syntax, as far as quoting goes: what the text `rest` does
// in the context `ctx`, `word_start` telling whether a word begins there.
Step classify(Ctx ctx, std::string_view rest, bool word_start) {
  const char c = rest[0];
  const char next = rest.size() > 1 ? rest[1] : '\0';
  if (ctx == Ctx::Comment) return {c == '\n' ? Step::Close : Step::Copy};
  if (ctx == Ctx::Single) return {c == '\'' ? Step::Close : Step::Copy};
  if (c == '\\' && next == '%') return {Step::EscapedCode};
  if (ctx == Ctx::DollarSingle) {
    if (c == '\\') return {Step::Copy, rest.size() > 1 ? 2U : 1U};
    return {c == '\'' ? Step::Close : Step::Copy};
  }
  if (c == '\\') {
    const bool pairs = is_plain(ctx) || next == '$' || next == '`' || next == '"' || next == '\\' || next == '\n';
    return {Step::Copy, pairs && rest.size() > 1 ? 2U : 1U};
  }
  if (c == '`') return {Step::Backquote};
  if (is_double(ctx)) {
    if ((c == '"' && ctx == Ctx::Double) || (c == '}' && ctx == Ctx::BraceInDouble)) return {Step::Close};
    if (c == '$') return after_dollar(rest, true);
    return {Step::Copy};
  }
  // The plain kinds.
  if (c == ')' && (ctx == Ctx::Command || ctx == Ctx::Paren)) return {Step::Close};
  if (c == ')' && ctx == Ctx::Arithmetic && next == ')') return {Step::Close, 2};
  if (c == '}' && ctx == Ctx::Brace) return {Step::Close};
  if (c == '\'') return {Step::Open, 1, Ctx::Single};
  if (c == '"') return {Step::Open, 1, Ctx::Double};
  // The (( ... )) command: arithmetic like $(( ... )).
  if (c == '(' && next == '(' && word_start) return {Step::Open, 2, Ctx::Arithmetic};
  if (c == '(') return {Step::Open, 1, Ctx::Paren};
  if (c == '#' && word_start && ctx != Ctx::Brace && ctx != Ctx::Arithmetic) return {Step::Open, 1, Ctx::Comment};
  if (c == '$') return after_dollar(rest, false);
  const bool commands = ctx == Ctx::Plain || ctx == Ctx::Command || ctx == Ctx::Paren;
  if (commands && c == '<' && next == '<') {
    // A here-string is a word; a here-document's body is lines of another
    // syntax.
    if (rest.size() > 2 && rest[2] == '<') return {Step::Copy, 3};
    return {Step::Unfollowed, 2};
  }
  // The patterns of a case end in ")", which closes no command substitution
  // or subshell around them.
  if ((ctx == Ctx::Command || ctx == Ctx::Paren) && word_start && rest.starts_with("case") &&
      (rest.size() == 4 || ends_word(rest[4]))) {
    return {Step::Unfollowed, 4};
  }
  return {Step::Copy};
}

// Whether the shell's first reading of a backquoted command takes away a
// backslash before `c`.
bool unescaped_in_backquotes(char c, bool in_double) {
  return c == '$' || c == '`' || c == '\\' || (in_double && c == '"');
}

// A backquoted command as the shell reads it before parsing it: the text up
// to the closing backquote, with a backslash taken away before "$", "`",
// "\" and, within double quotes, '"', and a backslash and a line feed taken
// away together.
struct Backquoted {
  std::string text;
  // Where each character of `text` begins in the script (a pair taken away
  // goes with the character after it), then where the text ends.
  std::vector<std::size_t> at;
  // For each character of `text`: whether it is a backslash that stayed
  // because of the character after it.
  std::vector<bool> lone;
  std::optional<std::size_t> close;  // the closing backquote
};

Backquoted read_backquoted(std::string_view s, std::size_t from, bool in_double) {
  Backquoted b;
  std::size_t i = from;
  std::size_t begins = from;
  while (i < s.size() && s[i] != '`') {
    const bool escapes = s[i] == '\\' && i + 1 < s.size();
    if (escapes && s[i + 1] == '\n') {
      i += 2;
      continue;
    }
    const bool taken = escapes && unescaped_in_backquotes(s[i + 1], in_double);
    b.at.push_back(begins);
    b.text += taken ? s[i + 1] : s[i];
    b.lone.push_back(s[i] == '\\' && !taken);
    i += taken ? 2 : 1;
    begins = i;
  }
  b.at.push_back(i);
  if (i < s.size()) b.close = i;
  return b;
}

// Text put into a backquoted command, escaped so that the shell's first
// reading gives it back.
std::string escape_backquoted(std::string_view text, bool in_double) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (unescaped_in_backquotes(c, in_double)) out += '\\';
    out += c;
  }
  return out;
}

// A part of what a rewriter wrote: characters of its script kept as they
// were, or text of its own.
struct Piece {
  bool kept;
  std::size_t from = 0;
  std::size_t to = 0;
  std::string text;
};

// What the rewriters of a script and of the commands nested in it share:
// the parameters are numbered through all of them in the script's order.
struct Shared {
  const FieldValues& values;
  std::size_t next;
  std::vector<std::string> params;
  bool left_out = false;
};

class ScriptRewriter {
public:
  // `values`: whether a field code may stand for a value here at all.
  ScriptRewriter(Shared& shared, bool values) : shared_(shared), values_(values) {}

  void run(std::string_view s) {
    in_ = s;
    std::size_t i = 0;
    while (i < s.size()) i = s[i] == '%' ? field_code(i) : shell_text(i);
  }

  const std::string& out() const { return out_; }
  const std::vector<Piece>& pieces() const { return pieces_; }

private:
  Ctx top() const { return stack_.back(); }

  void keep(std::size_t from, std::size_t to) {
    if (from == to) return;
    out_.append(in_.substr(from, to - from));
    if (!pieces_.empty() && pieces_.back().kept && pieces_.back().to == from) {
      pieces_.back().to = to;
    } else {
      pieces_.push_back({true, from, to, {}});
    }
  }

  void make(std::string_view text) {
    if (text.empty()) return;
    out_.append(text);
    if (!pieces_.empty() && !pieces_.back().kept) {
      pieces_.back().text.append(text);
    } else {
      pieces_.push_back({false, 0, 0, std::string(text)});
    }
  }

  // Arithmetic evaluates the text a parameter expands to, and in bash an
  // array subscript in it runs command substitutions: no value goes there.
  bool takes_values() const {
    return values_ && follows_ && std::ranges::find(stack_, Ctx::Arithmetic) == stack_.end();
  }

  std::size_t param(const std::string& value) {
    shared_.params.push_back(value);
    return shared_.next++;
  }

  // The field code at in_[i] == '%', with the character after it.
  std::size_t field_code(std::size_t i) {
    const bool escaped = std::exchange(escaped_, false);
    if (i + 1 == in_.size()) return i + 1;
    // The code may begin with a multi-byte character; it is skipped whole.
    std::size_t len = 1;
    while (i + 1 + len < in_.size() && (static_cast<unsigned char>(in_[i + 1 + len]) & 0xC0) == 0x80) ++len;
    const char code = in_[i + 1];
    if (code == '%') {
      make("%");
      return i + 2;
    }
    // What the code stands for; nullptr for the fixed "--icon".
    const FieldValues& v = shared_.values;
    std::vector<const std::string*> items;
    const std::string name(v.name);
    switch (code) {
      case 'f':
        if (!v.files.empty()) items.push_back(&v.files.front());
        break;
      case 'F':
        for (const auto& f : v.files) items.push_back(&f);
        break;
      case 'u':
        if (!v.urls.empty()) items.push_back(&v.urls.front());
        break;
      case 'U':
        for (const auto& u : v.urls) items.push_back(&u);
        break;
      case 'c': items.push_back(&name); break;
      case 'k': items.push_back(&v.path); break;
      case 'i':
        if (v.icon) {
          items.push_back(nullptr);
          items.push_back(&*v.icon);
        }
        break;
      default: break;  // deprecated and unknown codes stand for nothing
    }
    if (items.empty()) return i + 1 + len;
    if (!takes_values()) {
      if (code == 'f' || code == 'F' || code == 'u' || code == 'U') shared_.left_out = true;
      return i + 1 + len;
    }
    std::vector<Word> words;
    for (const std::string* item : items) {
      words.push_back(item != nullptr ? Word{param(*item), {}} : Word{std::nullopt, "--icon"});
    }
    emit(words, escaped);
    return i + 1 + len;
  }

  // "${N}" words joined by spaces, as the top level reads them.
  static std::string plain_words(const std::vector<Word>& words) {
    std::string text;
    for (const Word& w : words) {
      if (!text.empty()) text += ' ';
      text += w.param ? fmt::format("\"${{{}}}\"", *w.param) : std::string(w.literal);
    }
    return text;
  }

  // The references, quoted for the place where the code stood. A backslash
  // just before it must not take the reference's first character: at the
  // top level a line feed after it makes the pair a line continuation; in
  // double quotes and $'...' a second backslash makes it a literal one.
  void emit(const std::vector<Word>& words, bool escaped) {
    const Ctx c = top();
    if (c == Ctx::Comment) {
      make(plain_words(words));
    } else if (is_plain(c)) {
      if (escaped) make("\n");
      keep_dollar_literal();
      make(plain_words(words));
    } else if (is_double(c)) {
      if (escaped) make("\\");
      keep_dollar_literal();
      if (words.size() == 1 && words[0].param) {
        make(fmt::format("${{{}}}", *words[0].param));
      } else {
        make('"' + plain_words(words) + '"');
      }
    } else if (c == Ctx::Single) {
      make('\'' + plain_words(words) + '\'');
    } else {
      if (escaped) make("\\");
      make('\'' + plain_words(words) + "$'");
    }
    word_start_ = false;
  }

  // A "$" just before the code would join the reference that follows ("$$"
  // is the shell's pid, $"..." a translated string); it stays the
  // character it was, a backslash put before it.
  void keep_dollar_literal() {
    if (out_.empty() || out_.back() != '$') return;
    std::size_t backslashes = 0;
    for (std::size_t k = out_.size() - 1; k > 0 && out_[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 != 0) return;
    out_.pop_back();
    Piece& last = pieces_.back();
    if (last.kept) {
      const std::size_t dollar = --last.to;
      if (last.from == last.to) pieces_.pop_back();
      make("\\");
      keep(dollar, dollar + 1);
    } else {
      last.text.pop_back();
      if (last.text.empty()) pieces_.pop_back();
      make("\\$");
    }
  }

  void push(Ctx c) {
    stack_.push_back(c);
    word_start_ = true;
  }
  void pop() {
    // A comment ends with its line, and a word may begin on the next.
    const bool line_ends = top() == Ctx::Comment;
    if (stack_.size() > 1) stack_.pop_back();
    word_start_ = line_ends;
  }

  // Copies shell text from in_[i], following the quoting; returns where
  // the next piece starts.
  std::size_t shell_text(std::size_t i) {
    if (!follows_) {
      keep(i, i + 1);
      return i + 1;
    }
    const Step step = classify(top(), in_.substr(i), word_start_);
    switch (step.kind) {
      case Step::Copy:
        keep(i, i + step.len);
        if (is_plain(top())) word_start_ = in_[i] != '\\' && ends_word(in_[i + step.len - 1]);
        break;
      case Step::Open:
        keep(i, i + step.len);
        push(step.ctx);
        break;
      case Step::Close:
        keep(i, i + step.len);
        pop();
        break;
      case Step::EscapedCode:
        // The backslash stays and takes effect on what the code stands for
        // (see emit).
        keep(i, i + 1);
        escaped_ = true;
        break;
      case Step::Unfollowed:
        keep(i, i + step.len);
        // In arithmetic, within its parentheses, "<<" is a shift.
        follows_ = std::ranges::find(stack_, Ctx::Arithmetic) != stack_.end();
        break;
      case Step::Backquote: return backquoted(i);
    }
    return i + step.len;
  }

  // The backquoted command that begins at in_[i] == '`': the shell takes
  // its text, without the backslashes of its first reading, for a command
  // of its own. That text is rewritten by a rewriter of its own, and what
  // that one wrote goes back into the script escaped for the first reading;
  // what it kept is the script's own text.
  std::size_t backquoted(std::size_t i) {
    const bool in_double = is_double(top());
    keep(i, i + 1);
    const Backquoted body = read_backquoted(in_, i + 1, in_double);
    // No value goes where the shells disagree or refuse: inside ${ } inside
    // double quotes dash takes \" for " in the first reading and bash keeps
    // both characters, and a command without its closing backquote is a
    // syntax error.
    ScriptRewriter inner(shared_, takes_values() && top() != Ctx::BraceInDouble && body.close);
    inner.run(body.text);
    for (const Piece& p : inner.pieces()) {
      if (!p.kept) {
        make(escape_backquoted(p.text, in_double));
      } else if (p.to < body.text.size() && body.lone[p.to - 1]) {
        // A backslash that stayed because of the character after it would
        // take what comes after it now: it is written as a pair.
        keep(body.at[p.from], body.at[p.to - 1]);
        make("\\\\");
      } else {
        keep(body.at[p.from], body.at[p.to]);
      }
    }
    word_start_ = false;
    if (!body.close) return in_.size();
    keep(*body.close, *body.close + 1);
    return *body.close + 1;
  }

  Shared& shared_;
  const bool values_;
  std::string_view in_;
  std::string out_;
  std::vector<Piece> pieces_;
  std::vector<Ctx> stack_{Ctx::Plain};
  bool word_start_ = true;
  bool escaped_ = false;
  // Whether the lexer still reads the script as the shell does.
  bool follows_ = true;
};

}  // namespace

ProgramKind kind_by_name(std::string_view program) {
  const std::string_view name = base_name(program);
  for (const auto& [known, kind] : kNamedKinds) {
    if (known == name) return kind;
  }
  if (is_versioned(name, "python") || is_versioned(name, "pypy")) return ProgramKind::Python;
  if (is_versioned(name, "perl")) return ProgramKind::Perl;
  if (is_versioned(name, "ruby")) return ProgramKind::Ruby;
  if (is_versioned(name, "lua") || name.starts_with("luajit-")) return ProgramKind::Lua;
  if (is_versioned(name, "php")) return ProgramKind::Php;
  return ProgramKind::Other;
}

std::span<const std::string_view> known_program_names() { return kKnownNames; }

bool carries_launch_value(std::string_view arg) {
  for (std::size_t i = 0; i + 1 < arg.size(); ++i) {
    if (arg[i] != '%') continue;
    const char code = arg[i + 1];
    if (code == 'f' || code == 'F' || code == 'u' || code == 'U') return true;
    ++i;  // "%%" and the other codes
  }
  return false;
}

ShellUse shell_use(std::span<const std::string> args, const ProgramKinds& kinds) {
  ShellUse use;
  if (!args.empty()) read_command(args, 0, use, 0, kinds);
  return use;
}

ShellUse shell_use(std::span<const std::string> args) { return shell_use(args, kind_by_name); }

bool perl_opens_as_named(std::string_view operand) {
  if (operand.empty()) return true;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  const char first = operand.front();
  const char last = operand.back();
  if (blank(first) || first == '<' || first == '>' || first == '+' || first == '|' || first == '-') return false;
  return !blank(last) && last != '|';
}

RewrittenScript rewrite_script(std::string_view script, const FieldValues& values, std::size_t first) {
  Shared shared{values, first, {}, false};
  ScriptRewriter rewriter(shared, true);
  rewriter.run(script);
  return {rewriter.out(), std::move(shared.params), shared.left_out};
}

}  // namespace vemo::launcher::host
