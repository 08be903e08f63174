// Desktop entries of host apps: parsed as the host index does, then their
// Exec lines (the main one and every action's) split and expanded as a
// launch does, with files and URLs that carry characters Exec quoting
// treats specially.
#include "base/text.h"
#include "host/desktop_entry.h"
#include "host/launch.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string& path) {
  namespace host = launcher::host;
  const std::string_view contents = as_text(data);
  // The index skips files that are not UTF-8 before parsing.
  if (!text::is_valid_utf8(contents)) return;
  const std::vector<std::string> locales = {"de_DE.UTF-8@euro", "de_DE", "de"};
  auto entry = host::parse_desktop_entry(contents, "fuzz.app", path, locales);
  if (!entry) return;
  check(!entry->name.empty(), "desktop entry without a name");

  host::HostLaunchRequest request;
  request.files = {"/tmp/a file", "/tmp/%f 'q\"\\$`"};
  request.urls = {"https://example.test/?a=%u&b"};
  if (auto plan = host::launch_plan(*entry, request, env::Env{}); !plan) {
    check(!plan.error().message().empty(), "launch error without text");
  }
  // A plan may name an empty program (Exec="" …, or a first word that
  // expands to nothing but quotes): the spawn refuses it as missing.
  for (const auto& action : entry->actions) {
    check(!action.id.empty(), "desktop action without an id");
    if (!action.exec) continue;
    auto split = host::split_exec(*action.exec);
    if (!split) {
      (void)split.error().message();
      continue;
    }
    (void)host::expand_field_codes(*split, request.files, request.urls, entry->icon, entry->name, entry->path);
  }
}

}  // namespace vemo::fuzz
