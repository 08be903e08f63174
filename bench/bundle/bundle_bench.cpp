// Runtime bundle verification speed, in one run:
//   (a) one 512 MiB file, against `b3sum --num-threads 1 --no-mmap`: one
//       thread reading the file, as verification does for one file;
//   (b) 20,000 files of 1-64 KiB, against 8 `b3sum --no-mmap` processes at
//       once, each over an eighth of the files: b3sum parallelises within
//       one file only, so a single process is no anchor for many small ones;
// both also against `cat > /dev/null` over the same files, the read limit.
// Everything is read once first so that every contender reads from the page
// cache; each time is the best of a few rounds.
//
//   bench_bundle [work-dir]      (default: a new directory under /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/process.h"
#include "runtime_bundle/bundle.h"

namespace {

namespace fs = std::filesystem;
namespace vb = vemo::launcher::bundle;

// Each figure is the minimum over this many timed runs of the same work, so a round slowed by
// other load is discarded.
constexpr int kRounds = 3;

// Every setup or measurement failure ends the whole run with status 1; no partial table is
// printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_bundle: %s\n", what.c_str());
  std::exit(1);
}

// A xorshift generator with a fixed seed, so every run writes the same file contents and sizes.
struct Rng {
  std::uint64_t s = 0x243F6A8885A308D3ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Fills the file one 1 MiB block at a time. Only whole 8-byte words are refreshed per block, so a
// tail shorter than 8 bytes keeps what the block held before (zeros on the first block).
void write_random(const std::string& path, std::size_t size, Rng& rng) {
  auto fd = vemo::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) die("create " + path + ": " + fd.error().message());
  std::string block(1 << 20, '\0');
  while (size > 0) {
    const std::size_t n = std::min(size, block.size());
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const std::uint64_t v = rng.next();
      std::memcpy(block.data() + i, &v, 8);
    }
    if (!vemo::write_all(fd->get(), std::string_view(block.data(), n))) die("write " + path);
    size -= n;
  }
}

// Lists `rels` below `dir` in bundle.toml, unsigned.
void write_manifest(const std::string& dir, const std::vector<std::string>& rels) {
  // Hashes each file with the library's own hash_file, so the manifest matches what verify_bundle
  // recomputes.
  std::vector<vb::BundleFile> files;
  std::string toml;
  for (const auto& rel : rels) {
    auto h = vb::hash_file(dir + "/" + rel);
    if (!h) die("hash " + rel + ": " + h.error().message());
    files.push_back({rel, h->hex, h->bytes});
    toml += fmt::format("[[files]]\npath = \"{}\"\nhash = \"{}\"\nsize = {}\n", rel, h->hex, h->bytes);
  }
  // The root hash covers the whole file list, so it is known only after the loop and is prepended
  // in front of the [[files]] entries.
  toml = fmt::format("version = \"bench\"\narch = \"any\"\nroot_hash = \"{}\"\n", vb::root_hash(files)) + toml;
  auto fd = vemo::open_fd(dir + "/bundle.toml", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd || !vemo::write_all(fd->get(), toml)) die("write bundle.toml");
}

// Starts at 1e300 so the first round always becomes the best.
double best_seconds(const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// Puts the program path in argv[0] and discards stdout, so printing hashes costs no terminal
// writes; stderr stays visible.
vemo::Spawned start_quiet(const std::string& program, std::vector<std::string> args) {
  vemo::SpawnOptions o;
  o.program = program;
  o.argv = std::move(args);
  o.argv.insert(o.argv.begin(), program);
  o.out = vemo::Stdio::Null;
  auto s = vemo::spawn(o);
  if (!s) die("spawn " + program + ": " + s.error().message());
  return std::move(*s);
}

// Dies if waiting fails or the exit code is not zero, so a contender that failed is never reported
// as fast.
void finish(vemo::Spawned& s, const std::string& program) {
  auto st = s.child.wait();
  if (!st || vemo::exit_code_of(*st) != 0) die(program + " failed");
}

void run_quiet(const std::string& program, std::vector<std::string> args) {
  auto s = start_quiet(program, std::move(args));
  finish(s, program);
}

// `processes` copies of the program at once, each over its share of the
// paths, and waits for all of them.
void run_parallel(const std::string& program, const std::vector<std::string>& head,
                  const std::vector<std::string>& paths, std::size_t processes) {
  std::vector<vemo::Spawned> running;
  for (std::size_t p = 0; p < processes; ++p) {
    std::vector<std::string> args = head;
    // Deals paths round-robin: with 20,000 paths and 8 processes, process 3 gets paths 3, 11, 19,
    // … and each process gets 2,500.
    for (std::size_t i = p; i < paths.size(); i += processes) args.push_back(paths[i]);
    running.push_back(start_quiet(program, std::move(args)));
  }
  // All processes are started before any is waited on, so they run at the same time.
  for (auto& s : running) finish(s, program);
}

struct Set {
  const char* name;
  std::string dir;
  std::vector<std::string> rels;
  // Total payload bytes, the numerator of every MiB/s figure.
  std::uint64_t bytes = 0;
};

constexpr std::size_t kAnchorProcesses = 8;

void measure(const Set& set, const std::string& b3sum, const std::string& cat, bool single_file) {
  std::vector<std::string> paths;
  for (const auto& r : set.rels) paths.push_back(set.dir + "/" + r);
  // Untimed read of every file so that verify, b3sum and cat all read from the page cache.
  run_quiet(cat, paths);  // into the page cache

  vb::BundleVerifyOptions options;
  // The manifests from write_manifest carry no signature.
  options.require_signature = false;
  const double verify = best_seconds([&] {
    auto r = vb::verify_bundle(set.dir, options, true);
    if (!r) die(std::string("verify: ") + r.error().message());
  });
  const std::vector<std::string> no_mmap = {"--no-mmap", "--no-names"};
  std::vector<std::string> one = {"--num-threads", "1"};
  one.insert(one.end(), no_mmap.begin(), no_mmap.end());
  // Case (a) is one process with one thread; case (b) is eight processes sharing the files.
  const double anchor = single_file ? best_seconds([&] { run_parallel(b3sum, one, paths, 1); })
                                    : best_seconds([&] { run_parallel(b3sum, no_mmap, paths, kAnchorProcesses); });
  const double cat_t = best_seconds([&] { run_quiet(cat, paths); });

  const std::string anchor_name =
      single_file ? "b3sum --num-threads 1 --no-mmap" : fmt::format("{} x b3sum --no-mmap", kAnchorProcesses);
  const double mib = static_cast<double>(set.bytes) / (1 << 20);
  auto row = [&](const std::string& who, double t) {
    std::printf("  %-32s %8.3f s  %8.0f MiB/s\n", who.c_str(), t, mib / t);
  };
  std::printf("%s: %zu files, %.0f MiB\n", set.name, set.rels.size(), mib);
  row("verify_bundle (hashing)", verify);
  row(anchor_name, anchor);
  row("cat > /dev/null", cat_t);
  // Above 1 means verify_bundle is faster than the anchor. For example, anchor 0.50 s and verify
  // 0.55 s give 0.91x, which meets the 0.9 target of case (a).
  const double ratio = anchor / verify;
  const double target = single_file ? 0.9 : 0.8;
  std::printf("  speed against %s: %.2fx (target >= %.1fx) %s\n\n", anchor_name.c_str(), ratio, target,
              ratio >= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const auto b3sum = vemo::find_program("b3sum", "/usr/local/bin:/usr/bin:/bin");
  const auto cat = vemo::find_program("cat", "/usr/local/bin:/usr/bin:/bin");
  // Only these three directories are searched, whatever PATH says.
  if (!b3sum || !cat) die("needs b3sum and cat on /usr/bin or /bin (scripts/deps installs b3sum)");

  std::string work;
  bool remove_after = false;
  if (argc > 1) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    std::string tmpl = "/tmp/vemo-bench-bundle-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    work = tmpl;
    remove_after = true;
  }

  Rng rng;
  // 512ull << 20 is 536,870,912 bytes, written as 512 blocks of 1 MiB.
  Set big{"(a) one 512 MiB file", work + "/big", {"lib/payload.bin"}, 512ull << 20};
  fs::create_directories(big.dir + "/lib");
  write_random(big.dir + "/" + big.rels[0], big.bytes, rng);
  write_manifest(big.dir, big.rels);

  Set many{"(b) 20,000 files of 1-64 KiB", work + "/many", {}, 0};
  for (int i = 0; i < 20000; ++i) {
    // 200 files per subdirectory, d000 through d099. The directory is created when the first of
    // its files is written.
    const std::string sub = fmt::format("lib/d{:03}", i / 200);
    if (i % 200 == 0) fs::create_directories(many.dir + "/" + sub);
    // The remainder lies in 0 to 64,512, so sizes range from 1,024 to 65,536 bytes, that is 1 to
    // 64 KiB inclusive.
    const std::size_t size = 1024 + rng.next() % (63 * 1024 + 1);
    many.rels.push_back(fmt::format("{}/f{:05}.so", sub, i));
    write_random(many.dir + "/" + many.rels.back(), size, rng);
    many.bytes += size;
  }
  write_manifest(many.dir, many.rels);

  // The core count puts case (b) in context, since it runs eight processes at once.
  std::printf("cores: %u, best of %d rounds, page cache warm\n\n", std::thread::hardware_concurrency(), kRounds);
  measure(big, *b3sum, *cat, true);
  measure(many, *b3sum, *cat, false);

  if (remove_after) fs::remove_all(work);
  return 0;
}
