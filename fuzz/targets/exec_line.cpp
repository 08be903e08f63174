// Exec lines on their own, so the fuzzer spends its time on the quoting and
// field-code rules instead of on the desktop-entry syntax around them.
#include "base/text.h"
#include "host/desktop_entry.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace host = launcher::host;
  const std::string_view line = as_text(data);
  if (!text::is_valid_utf8(line)) return;
  auto split = host::split_exec(line);
  if (!split) {
    check(!split.error().message().empty(), "Exec error without text");
    return;
  }
  const std::vector<std::string> files = {"/tmp/one", "/tmp/two words"};
  const std::vector<std::string> urls = {"file:///tmp/one", "https://example.test/x"};
  (void)host::expand_field_codes(*split, files, urls, std::string("icon"), "Name", "/usr/share/applications/x.desktop");
  (void)host::expand_field_codes(*split, {}, {}, std::nullopt, "", "");
  // A script is only ever changed where it has a field code: however its
  // quoting nests, the rest comes out byte for byte.
  const std::optional<std::string> icon;
  const host::FieldValues values{files, urls, icon, "Name", "/x.desktop"};
  for (const std::string& arg : *split) {
    if (arg.find('%') != std::string::npos) continue;
    const host::RewrittenScript script = host::rewrite_script(arg, values, 1);
    check(script.script == arg && script.params.empty() && !script.left_out, "a script without field codes changed");
  }
}

}  // namespace vemo::fuzz
