#pragma once
// Exec commands that hand their arguments to a POSIX shell, directly or
// behind env. A value of the launch (a file or a URL) is never written into
// a shell script: each field code of the script becomes a quoted reference
// to a positional parameter, and the value travels as that parameter, so no
// shell ever parses it, whatever the script's own quoting.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::launcher::host {

// What a launch puts into field codes.
struct FieldValues {
  std::span<const std::string> files;
  std::span<const std::string> urls;  // the launch's URLs, else its files as URLs
  const std::optional<std::string>& icon;
  std::string_view name;
  std::string path;  // the entry's path as text
};

// What a program of an Exec command is, as far as the way it reads its
// arguments goes.
enum class ProgramKind {
  Other,
  Env,
  Multicall,   // busybox and its like: the applet is the name it is called by, or its first argument
  PosixShell,  // reads the POSIX shell language
  OtherShell,  // a shell of another language
  // Interpreters that read program text from an option or an operand.
  Python,
  Perl,
  Ruby,
  Node,
  Lua,
  Php,
  Awk,
  Sed,
};

// By the program's last path component alone.
ProgramKind kind_by_name(std::string_view program);

// The names kind_by_name knows exactly (versioned names such as python3.11
// are known by pattern and not listed).
std::span<const std::string_view> known_program_names();

// How the kind of a program named in an Exec command is found.
using ProgramKinds = std::function<ProgramKind(std::string_view program)>;

// Whether the argument holds a field code for a file or URL of the launch.
bool carries_launch_value(std::string_view arg);

// Where an Exec command, split but not yet expanded, gives a shell its input.
struct ShellUse {
  // The shell program, and its `-c` script.
  std::optional<std::size_t> shell;
  std::optional<std::size_t> script;
  // The operand where option parsing ends (a shell's script file, the
  // command env runs) when a field code stands there: its expansion gets a
  // "--" before it, so that a file named like an option stays an operand.
  std::optional<std::size_t> operand;
  // Where a command is read from a string in a way positional parameters
  // cannot protect (env -S, which may start a shell of its own; the script
  // option of a shell whose language is not the POSIX one; the program text
  // of an interpreter): no value may land in that argument or in any after
  // it.
  std::optional<std::size_t> split_from;
  // The program that would read it.
  std::optional<std::size_t> reader;
  // perl's read loop (-n, -p, <> in its code) opens each of its operands
  // with the two-argument open: from `from` on, a value is given there only
  // as a name that open takes for the file it names (perl_opens_as_named).
  struct Operands {
    std::size_t program;
    std::size_t from;
  };
  std::optional<Operands> perl_operands;
};
ShellUse shell_use(std::span<const std::string> args, const ProgramKinds& kinds);
// Programs known by name (kind_by_name).
ShellUse shell_use(std::span<const std::string> args);

// Whether perl's two-argument open takes `operand` for the file it names.
// It trims blanks at both ends, runs a command for a name that ends or
// begins with "|", and reads a leading "<", ">" or "+" as a mode and "-" as
// standard input.
bool perl_opens_as_named(std::string_view operand);

// A value of the launch left out of an argument, and the program that would
// have read it as code or as a command: indices into the split arguments.
struct LeftOut {
  std::size_t program;
  std::size_t argument;
  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

struct RewrittenScript {
  std::string script;
  std::vector<std::string> params;  // the values of parameters `first`, `first` + 1, ...
  bool left_out = false;            // a file or URL of the launch had no safe place
};

// The script with each field code replaced by references to positional
// parameters numbered from `first`, quoted for where the code stands
// (plain, in double quotes, in single quotes, in $'...', in a command
// substitution, after a backslash, in a backquoted command at any depth).
// A code that stands for a list (%F, %U, %i) gives one word per value; one
// with no value gives nothing. Where the shell would evaluate the value
// (arithmetic), or reads the script in a way not followed here (a
// here-document, a case inside $( ) or ( ), backquotes inside ${ } inside
// double quotes, which shells read differently), a code gives nothing.
RewrittenScript rewrite_script(std::string_view script, const FieldValues& values, std::size_t first);

}  // namespace vemo::launcher::host
