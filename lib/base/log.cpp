/*
 * Implements the logger declared in log.h around one process-wide State: whether the output layer
 * is installed, colour, the output descriptor, the filter and an optional capture buffer. Every
 * function that touches State takes its mutex first. init_from_env fills the filter and colour
 * from the environment once. After that, event() checks the filter, formats one line and writes
 * it, and it also appends the event to the capture buffer while a CaptureSink lives. Filter::parse
 * turns a directive list into Directives, and enabled() searches them for the longest matching
 * target prefix.
 */
#include "base/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/env.h"
#include "base/fd.h"
#include "base/text.h"

namespace vemo::log {

namespace {

// installed stays false until init_from_env. capture is non-null only between a CaptureSink's
// constructor and destructor, which own the vector.
struct State {
  std::mutex mu;
  bool installed = false;
  bool color = true;
  int out_fd = STDOUT_FILENO;
  std::optional<Filter> filter;
  std::vector<Event>* capture = nullptr;
};

// A function-local static is built on first use, so State exists before any logging call reaches
// it.
State& state() {
  static State s;
  return s;
}

// Maps the level names, in any case, to 0..5. This matches Level's numbering, with 0 meaning off,
// so max_level compares directly with a Level's integer value.
std::optional<int> parse_level(std::string_view s) {
  const std::string l = text::ascii_lowercase(s);
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

// Only letters, digits, '_', ':', '-' and '.' are allowed, so "launcher run" is refused for its
// space.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "[span{field=value,...}]" after a target: the brackets must balance and
// name something; the content is otherwise free.
bool valid_span_part(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  int depth = 0;
  for (char c : inner) {
    if (c == '{') ++depth;
    // A '}' before its '{' fails at once: "[a}{]" stops at the '}'.
    if (c == '}' && --depth < 0) return false;
    // A bracket inside is refused, so in "x[a]]" the span part "[a]]" fails on its inner ']'.
    if (c == '[' || c == ']') return false;
  }
  return depth == 0;
}

// The texts are five characters wide, so messages line up after any level.
std::string_view level_text(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  __builtin_trap();
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  __builtin_trap();
}

// UTC wall-clock time with microseconds: a tv_nsec of 6000 gives ".000006".
std::string now_timestamp() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

}  // namespace

// Blank pieces are skipped. Any bad piece fails the whole list, and so does a list with no
// directive left, such as "" or ",".
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  for (std::string_view raw : text::split(spec, ',')) {
    const std::string_view piece = text::trim(raw);
    if (piece.empty()) continue;
    Directive d;
    std::string_view lhs = piece;
    std::optional<std::string_view> level_part;
    // The level follows the last "=" outside the span brackets.
    const auto close = piece.rfind(']');
    const auto eq = piece.rfind('=');
    if (eq != std::string_view::npos && (close == std::string_view::npos || eq > close)) {
      lhs = piece.substr(0, eq);
      level_part = piece.substr(eq + 1);
    }
    // A piece without '=' that names a level becomes a directive with an empty target, matching
    // every target: "WARN" gives max_level 2.
    if (!level_part) {
      if (auto lvl = parse_level(lhs)) {
        d.max_level = *lvl;
        f.directives_.push_back(d);
        continue;
      }
    }
    const auto open = lhs.find('[');
    std::string_view target = lhs.substr(0, open);
    if (open != std::string_view::npos) {
      if (!valid_span_part(lhs.substr(open))) return std::nullopt;
      d.constrained = true;
    }
    if (!target.empty() && !valid_target(target)) return std::nullopt;
    // An empty target is accepted only with a span part, so "=info" fails.
    if (target.empty() && !d.constrained) return std::nullopt;
    d.target = std::string(target);
    if (level_part) {
      auto lvl = parse_level(*level_part);
      if (!lvl) return std::nullopt;
      d.max_level = *lvl;
    } else {
      d.max_level = 5;  // a bare target enables everything for it
    }
    f.directives_.push_back(std::move(d));
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::default_info() {
  Filter f;
  f.directives_.push_back(Directive{"", false, 3});
  return f;
}

// Constrained directives are skipped, so they never match. Among the rest the longest target that
// prefixes the event's target wins, and on equal length the later directive wins. Example: with
// "launcher=debug,launcher::run=error", the target "launcher::run" picks the second directive (max
// 1), so Warn (2) is dropped.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.constrained) continue;
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With no matching directive the event is dropped. A max_level of 0 drops every level, since
  // each Level is at least 1.
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

// The target is never written. Every piece of event text goes through escape_control, so the only
// escape sequences in a line are the layer's own colour codes.
std::string format_line(const Event& ev, bool color, std::string_view timestamp) {
  std::string line;
  if (color) {
    line += fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", timestamp, level_color(ev.level), level_text(ev.level));
  } else {
    line += fmt::format("{} {} ", timestamp, level_text(ev.level));
  }
  line += text::escape_control(ev.message);
  for (const auto& f : ev.fields) {
    line += ' ';
    if (color) {
      line += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", text::escape_control(f.name));
    } else {
      line += text::escape_control(f.name) + "=";
    }
    line += text::escape_control(f.value);
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Output needs init_from_env to have run and the filter to pass the event. Capture ignores the
  // filter.
  const bool to_output = s.installed && s.filter && s.filter->enabled(level, target);
  // Returning here avoids building the Event's strings when nobody would use them.
  if (!to_output && s.capture == nullptr) return;
  Event ev{level, std::string(target), std::string(message), std::move(fields)};
  if (to_output) {
    std::string line = format_line(ev, s.color, now_timestamp());
    line += '\n';
    // The whole line goes out in one write_all call made under the mutex, so lines from this
    // process's threads are not mixed.
    if (auto r = write_all(s.out_fd, line); !r) {
      // Tell the user once per failing event rather than swallow it.
      const std::string note = "vemo-launcher: log output failed: " + r.error().message() + "\n";
      (void)write_all(STDERR_FILENO, note);
    }
  }
  // The event moves into the capture only after the line was formatted from it.
  if (s.capture != nullptr) s.capture->push_back(std::move(ev));
}

void write_to_stderr() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.out_fd = STDERR_FILENO;
}

void init_from_env() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // A second call returns here, so the first environment read stays in force.
  if (s.installed) return;
  std::optional<Filter> filter;
  // A VEMO_LOG that is not valid UTF-8 or does not parse falls back silently to the info default.
  if (auto spec = env::get_process("VEMO_LOG"); spec && text::is_valid_utf8(*spec)) {
    filter = Filter::parse(*spec);
  }
  s.filter = filter ? std::move(filter) : Filter::default_info();
  const auto no_color = env::get_process("NO_COLOR");
  // Colour is off only when NO_COLOR is set, non-empty and valid UTF-8.
  s.color = !(no_color && !no_color->empty() && text::is_valid_utf8(*no_color));
  s.installed = true;
}

CaptureSink::CaptureSink() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // A second live sink traps rather than share or replace the buffer.
  if (s.capture != nullptr) __builtin_trap();  // one capture at a time
  s.capture = new std::vector<Event>();
}

// Once the buffer is freed, later events are no longer recorded.
CaptureSink::~CaptureSink() {
  State& s = state();
  std::lock_guard lock(s.mu);
  delete s.capture;
  s.capture = nullptr;
}

// Returns a copy taken under the mutex, so the caller can read it while other threads keep
// logging.
std::vector<Event> CaptureSink::events() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return *s.capture;
}

std::optional<Event> CaptureSink::find(Level level, std::string_view message) const {
  // Searches that copy and returns the earliest matching event.
  for (auto& e : events()) {
    if (e.level == level && e.message == message) return e;
  }
  return std::nullopt;
}

void CaptureSink::clear() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.capture->clear();
}

std::optional<std::string> field(const Event& ev, std::string_view name) {
  for (const auto& f : ev.fields) {
    // The first field with that name wins if names repeat.
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

}  // namespace vemo::log
