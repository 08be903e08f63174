// The host desktop-entry index over 5,000 generated entries in 4
// applications directories, with ids repeated across directories, hidden
// entries and same-name pairs (a distribution build and its Flatpak, and
// two different programs of one name):
//   ColdScan      a full scan, as the first call of a process makes it;
//   CachedCall    the cache within its 5 seconds: no system call;
//   Revalidation  the cache after 5 seconds with unchanged directories: one
//                 stat per directory;
//   PlainRead     just opening and reading every desktop file, the floor a
//                 scan is measured against.
// The files are generated once under a new directory in /tmp and read once
// before measuring, so every contender reads from the page cache.
//
//   host-index [benchmark options]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "host/index.h"

namespace {

namespace fs = std::filesystem;
using vemo::launcher::host::DesktopIndexCache;

constexpr int kEntries = 5000;
constexpr int kDirs = 4;

const char* const kLocales[] = {"de", "fr", "es", "it", "pt_BR", "ja", "zh_CN", "ru", "pl", "nl"};

std::string entry_text(int n, const std::string& name, const std::string& exec, const std::string& extra) {
  std::string s = "[Desktop Entry]\nType=Application\nVersion=1.5\n";
  s += "Name=" + name + "\n";
  for (const char* l : kLocales) s += fmt::format("Name[{}]={} ({})\n", l, name, l);
  s += fmt::format("GenericName=Tool {}\nComment=Does the work of tool number {} quickly\n", n, n);
  for (const char* l : kLocales) s += fmt::format("Comment[{}]=Comment {} {}\n", l, n, l);
  s += "Exec=" + exec + "\n";
  s += fmt::format("Icon=tool-{}\nTerminal=false\nCategories=Utility;Development;\n", n);
  s += "MimeType=text/plain;text/x-csrc;application/json;\nKeywords=tool;work;edit;\nStartupNotify=true\n";
  s += extra;
  s += fmt::format("\n[Desktop Action new]\nName=New Window\nExec={} --new-window\n", exec);
  return s;
}

struct Fixture {
  std::string root;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  vemo::env::Env env{{"LANG", "de_DE.UTF-8"}, {"PATH", "/usr/bin:/bin"}};

  Fixture() {
    std::string tmpl = "/tmp/vemo-bench-host-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    for (const char* d : {"user", "local", "share", "flatpak/exports/share/applications"}) {
      dirs.push_back(root + "/" + d);
    }
    const int per_dir = kEntries / kDirs;
    for (int d = 0; d < kDirs; ++d) {
      for (int i = 0; i < per_dir; ++i) {
        const int n = d * per_dir + i;
        // Every tenth id of a later directory repeats one of the first
        // directory: the first wins and the others are never read.
        std::string id = (d > 0 && i % 10 == 0) ? fmt::format("app{:05}", i) : fmt::format("app{:05}", n);
        std::string name = fmt::format("Tool {}", n);
        std::string exec = fmt::format("/usr/bin/tool{} %F", n);
        std::string extra;
        if (d == 0 && i % 50 == 1) extra = "Hidden=true\n";  // hides the same id further down
        if (d == 3) extra += fmt::format("StartupWMClass=app{:05}\n", n);
        // Same-name pairs: a distribution build with its Flatpak (merged),
        // and two programs of one name (both kept).
        if (d == 2 && i % 20 == 5) {
          name = fmt::format("Tool {}", 3 * per_dir + i);
          extra += fmt::format("StartupWMClass=app{:05}\n", 3 * per_dir + i);
        }
        if (d == 1 && i % 20 == 7) name = fmt::format("tool {}", i);
        // A vendor subdirectory now and then.
        const std::string rel = i % 25 == 3 ? "vendor/" + id.substr(3) : id;
        const std::string path = dirs[d] + "/" + rel + ".desktop";
        fs::create_directories(fs::path(path).parent_path());
        auto fd = vemo::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd || !vemo::write_all(fd->get(), entry_text(n, name, exec, extra))) std::abort();
        files.push_back(path);
      }
    }
    plain_read();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::size_t plain_read() const {
    std::size_t bytes = 0;
    for (const auto& f : files) {
      auto fd = vemo::open_fd(f, O_RDONLY);
      if (!fd) std::abort();
      auto data = vemo::read_to_end(fd->get());
      if (!data) std::abort();
      bytes += data->size();
    }
    return bytes;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::vector<std::string> kNames = {"vemo"};

void PlainRead(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.plain_read());
  state.counters["files"] = static_cast<double>(f.files.size());
}

void ColdScan(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t kept = 0;
  for (auto _ : state) {
    const auto index = vemo::launcher::host::scan_desktop_entries(f.dirs, kNames, f.env);
    kept = index.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["entries"] = static_cast<double>(kept);
}

void CachedCall(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto now = std::chrono::steady_clock::now();
  DesktopIndexCache cache([now] { return now; });
  const vemo::env::Env env = {
      {"XDG_DATA_HOME", f.root}, {"XDG_DATA_DIRS", f.root + "/local:" + f.root + "/share"}, {"LANG", "de_DE.UTF-8"}};
  cache.get(f.dirs, f.env);
  for (auto _ : state) {
    // As the launcher calls it: the directories from the environment, then
    // the cache.
    benchmark::DoNotOptimize(vemo::launcher::host::application_dirs(env));
    benchmark::DoNotOptimize(cache.get(f.dirs, f.env));
  }
}

void Revalidation(benchmark::State& state) {
  const Fixture& f = fixture();
  auto now = std::chrono::steady_clock::now();
  DesktopIndexCache cache([&now] { return now; });
  cache.get(f.dirs, f.env);
  for (auto _ : state) {
    now += std::chrono::seconds(6);
    benchmark::DoNotOptimize(cache.get(f.dirs, f.env));
  }
}

BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(ColdScan)->Unit(benchmark::kMillisecond);
BENCHMARK(CachedCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(Revalidation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
