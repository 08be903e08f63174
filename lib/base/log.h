#pragma once
// The structured logger: every event has a level, a target (module path), a
// message and named fields. A filter of comma-separated directives decides
// what passes; the output layer writes one line per event to standard output
// (to standard error once write_to_stderr was called).
//
//   log::info("launcher::run", "launching", {{"app", id}, {"ro", n}});
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace vemo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) Field(std::string_view n, T v)
      : name(n), value(fmt::to_string(v)) {}
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
};

void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
inline void error(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Error, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Warn, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Info, t, m, std::move(f)); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Debug, t, m, std::move(f)); }
inline void trace(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Trace, t, m, std::move(f)); }

// Directive list, e.g. "info", "warn,launcher::run=debug",
// "launcher::netgate[conn{peer=x}]=trace". The most specific target prefix
// wins; an event no directive covers is dropped. A directive with span or
// field constraints parses but matches no event (there are no spans).
class Filter {
public:
  static std::optional<Filter> parse(std::string_view spec);
  static Filter default_info();
  bool enabled(Level level, std::string_view target) const;

private:
  struct Directive {
    std::string target;  // empty: every target
    bool constrained = false;
    int max_level = 0;  // 0 = off
  };
  std::vector<Directive> directives_;
};

// One output line (no newline): time, level, message, fields; no target.
std::string format_line(const Event& ev, bool color, std::string_view timestamp);

// Reads VEMO_LOG and NO_COLOR once and installs the standard-output layer as
// the process default. Before it (or without it) events go nowhere. A second
// call changes nothing.
void init_from_env();

// From now on the output layer writes to standard error instead: a
// command-line launch leaves standard output to the command alone.
void write_to_stderr();

// While alive, every event (whatever the filter) is also recorded here.
class CaptureSink {
public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  std::vector<Event> events() const;
  // The first recorded event with this level and message, if any.
  std::optional<Event> find(Level level, std::string_view message) const;
  void clear();
};

// The value of a field of an event, if present.
std::optional<std::string> field(const Event& ev, std::string_view name);

}  // namespace vemo::log
