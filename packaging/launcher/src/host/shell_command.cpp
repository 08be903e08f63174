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
// like an option is read as one too.
void read_interpreter(std::span<const std::string> args, std::size_t at, const Syntax& syntax, ShellUse& use) {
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
    default: read_interpreter(args, at, syntax_of(kind), use); break;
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
// quotes open, "#" at a word's start begins a comment.
enum class Ctx {
  Plain,          // the top level
  Command,        // $( ... )
  Paren,          // ( ... ) inside a command substitution or a subshell
  Arithmetic,     // $(( ... )) and the (( ... )) command
  Backquote,      // ` ... `
  Brace,          // ${ ... } outside double quotes
  Double,         // " ... "
  BraceInDouble,  // ${ ... } inside double quotes
  Single,         // ' ... '
  DollarSingle,   // $' ... '
  Comment,        // # ... up to the end of the line
};

bool is_plain(Ctx c) {
  return c == Ctx::Plain || c == Ctx::Command || c == Ctx::Paren || c == Ctx::Arithmetic || c == Ctx::Backquote ||
         c == Ctx::Brace;
}
bool is_double(Ctx c) { return c == Ctx::Double || c == Ctx::BraceInDouble; }

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

class ScriptRewriter {
public:
  ScriptRewriter(const FieldValues& values, std::size_t first) : values_(values), next_(first) {}

  RewrittenScript run(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '%') {
        i = field_code(s, i);
      } else {
        i = shell_text(s, i);
      }
    }
    return {std::move(out_), std::move(params_)};
  }

private:
  Ctx top() const { return stack_.back(); }

  std::size_t param(std::string value) {
    params_.push_back(std::move(value));
    return next_++;
  }

  // The field code at s[i] == '%', with the character after it.
  std::size_t field_code(std::string_view s, std::size_t i) {
    const bool escaped = std::exchange(escaped_, false);
    if (i + 1 == s.size()) return i + 1;
    // The code may begin with a multi-byte character; it is skipped whole.
    std::size_t len = 1;
    while (i + 1 + len < s.size() && (static_cast<unsigned char>(s[i + 1 + len]) & 0xC0) == 0x80) ++len;
    // Arithmetic evaluates the text a parameter expands to, and in bash an
    // array subscript in it runs command substitutions: no value goes there.
    if (std::ranges::find(stack_, Ctx::Arithmetic) != stack_.end() && s[i + 1] != '%') return i + 1 + len;
    std::vector<Word> words;
    switch (s[i + 1]) {
      case '%': out_ += '%'; return i + 2;
      case 'f':
        if (!values_.files.empty()) words.push_back({param(values_.files.front()), {}});
        break;
      case 'F':
        for (const auto& f : values_.files) words.push_back({param(f), {}});
        break;
      case 'u':
        if (!values_.urls.empty()) words.push_back({param(values_.urls.front()), {}});
        break;
      case 'U':
        for (const auto& u : values_.urls) words.push_back({param(u), {}});
        break;
      case 'c': words.push_back({param(std::string(values_.name)), {}}); break;
      case 'k': words.push_back({param(values_.path), {}}); break;
      case 'i':
        if (values_.icon) {
          words.push_back({std::nullopt, "--icon"});
          words.push_back({param(*values_.icon), {}});
        }
        break;
      default: break;  // deprecated and unknown codes stand for nothing
    }
    if (!words.empty()) emit(words, escaped);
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
      out_ += plain_words(words);
    } else if (is_plain(c)) {
      if (escaped) out_ += '\n';
      keep_dollar_literal();
      out_ += plain_words(words);
    } else if (is_double(c)) {
      if (escaped) out_ += '\\';
      keep_dollar_literal();
      if (words.size() == 1 && words[0].param) {
        out_ += fmt::format("${{{}}}", *words[0].param);
      } else {
        out_ += '"' + plain_words(words) + '"';
      }
    } else if (c == Ctx::Single) {
      out_ += '\'' + plain_words(words) + '\'';
    } else {
      if (escaped) out_ += '\\';
      out_ += '\'' + plain_words(words) + "$'";
    }
    word_start_ = false;
  }

  // A "$" just before the code would join the reference that follows ("$$"
  // is the shell's pid, $"..." a translated string); it stays the
  // character it was.
  void keep_dollar_literal() {
    if (out_.empty() || out_.back() != '$') return;
    std::size_t backslashes = 0;
    for (std::size_t k = out_.size() - 1; k > 0 && out_[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 0) out_.insert(out_.size() - 1, 1, '\\');
  }

  void push(Ctx c) {
    stack_.push_back(c);
    word_start_ = true;
  }
  void pop() {
    if (stack_.size() > 1) stack_.pop_back();
    word_start_ = false;
  }

  // Copies shell text from s[i], following the quoting; returns where the
  // next piece starts.
  std::size_t shell_text(std::string_view s, std::size_t i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    const Ctx ctx = top();
    if (ctx == Ctx::Comment) {
      out_ += c;
      if (c == '\n') pop();
      return i + 1;
    }
    if (ctx == Ctx::Single) {
      out_ += c;
      if (c == '\'') pop();
      return i + 1;
    }
    if (c == '\\') {
      // Before a field code the backslash stays and takes effect on what
      // the code stands for (see emit).
      if (next == '%') {
        out_ += c;
        escaped_ = true;
        return i + 1;
      }
      const bool pairs =
          is_plain(ctx) || ctx == Ctx::DollarSingle ||
          (is_double(ctx) && (next == '$' || next == '`' || next == '"' || next == '\\' || next == '\n'));
      out_ += c;
      if (!pairs || i + 1 == s.size()) return i + 1;
      out_ += next;
      word_start_ = false;
      return i + 2;
    }
    if (ctx == Ctx::DollarSingle) {
      out_ += c;
      if (c == '\'') pop();
      return i + 1;
    }
    out_ += c;
    if (is_double(ctx)) {
      if ((c == '"' && ctx == Ctx::Double) || (c == '}' && ctx == Ctx::BraceInDouble)) {
        pop();
      } else if (c == '`') {
        push(Ctx::Backquote);
      } else if (c == '$') {
        return dollar(s, i, /*in_double=*/true);
      }
      return i + 1;
    }
    // The plain kinds.
    if (c == '`' && ctx == Ctx::Backquote) {
      pop();
    } else if (c == ')' && (ctx == Ctx::Command || ctx == Ctx::Paren)) {
      pop();
    } else if (c == ')' && ctx == Ctx::Arithmetic && next == ')') {
      out_ += next;
      pop();
      return i + 2;
    } else if (c == '}' && ctx == Ctx::Brace) {
      pop();
    } else if (c == '\'') {
      push(Ctx::Single);
    } else if (c == '"') {
      push(Ctx::Double);
    } else if (c == '`') {
      push(Ctx::Backquote);
    } else if (c == '(' && next == '(' && word_start_) {
      // The (( ... )) command: arithmetic like $(( ... )).
      out_ += next;
      push(Ctx::Arithmetic);
      return i + 2;
    } else if (c == '(') {
      push(Ctx::Paren);
    } else if (c == '#' && word_start_ && ctx != Ctx::Brace && ctx != Ctx::Arithmetic) {
      push(Ctx::Comment);
    } else if (c == '$') {
      return dollar(s, i, /*in_double=*/false);
    } else {
      word_start_ = ends_word(c);
    }
    return i + 1;
  }

  // After a "$" (already copied): the expansions that open a context.
  std::size_t dollar(std::string_view s, std::size_t i, bool in_double) {
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (next == '(' && i + 2 < s.size() && s[i + 2] == '(') {
      out_ += "((";
      push(Ctx::Arithmetic);
      return i + 3;
    }
    if (next == '(') {
      out_ += '(';
      push(Ctx::Command);
      return i + 2;
    }
    if (next == '{') {
      out_ += '{';
      push(in_double ? Ctx::BraceInDouble : Ctx::Brace);
      return i + 2;
    }
    if (next == '\'' && !in_double) {
      out_ += '\'';
      push(Ctx::DollarSingle);
      return i + 2;
    }
    word_start_ = false;
    return i + 1;
  }

  const FieldValues& values_;
  std::size_t next_;
  std::string out_;
  std::vector<std::string> params_;
  std::vector<Ctx> stack_{Ctx::Plain};
  bool word_start_ = true;
  bool escaped_ = false;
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

RewrittenScript rewrite_script(std::string_view script, const FieldValues& values, std::size_t first) {
  return ScriptRewriter(values, first).run(script);
}

}  // namespace vemo::launcher::host
