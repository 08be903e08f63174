#pragma once
// For tests: builds runtime bundles on disk the way a bundle builder does,
// without this module's own hashing. File hashes come from `b3sum
// --no-names`, the root hash from b3sum over the sorted "path\thash\n"
// lines, and the signature from libsodium over b3sum of the digest input.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "harness.h"
#include "runtime_bundle/bundle.h"

namespace vemo::launcher::bundle::testing {

namespace vt = vemo::testing;

inline std::string b3sum_program() {
  auto p = find_program("b3sum", "/usr/local/bin:/usr/bin:/bin");
  if (!p) throw std::runtime_error("b3sum is not installed (scripts/deps installs it)");
  return *p;
}

// One lowercase hexadecimal hash per input, in order.
inline std::vector<std::string> b3sum_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  vt::RunOptions o;
  o.program = b3sum_program();
  o.args = {"--no-names"};
  o.args.insert(o.args.end(), paths.begin(), paths.end());
  const auto r = vt::run(o);
  if (!r.exited || r.exit_code != 0) throw std::runtime_error("b3sum failed: " + r.err);
  std::vector<std::string> out;
  for (std::size_t start = 0; start < r.out.size();) {
    const auto nl = r.out.find('\n', start);
    out.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  if (out.size() != paths.size()) throw std::runtime_error("b3sum printed " + r.out);
  return out;
}

// b3sum is slow to start; fixtures repeat the same inputs, so each answer is
// kept for the test process.
inline std::map<std::string, std::string>& b3sum_memo() {
  static std::map<std::string, std::string> memo;
  return memo;
}

inline std::string b3sum_bytes(const std::string& data) {
  if (auto it = b3sum_memo().find(data); it != b3sum_memo().end()) return it->second;
  vt::RunOptions o;
  o.program = b3sum_program();
  o.args = {"--no-names"};
  o.stdin_data = data;
  const auto r = vt::run(o);
  if (!r.exited || r.exit_code != 0 || r.out.size() != 65) throw std::runtime_error("b3sum failed: " + r.err);
  return b3sum_memo()[data] = r.out.substr(0, 64);
}

inline std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  std::size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0) {
    throw std::runtime_error("bad hex " + hex);
  }
  out.resize(len);
  return out;
}

struct Keypair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string pk_hex() const { return text::to_hex(pk); }
};

// A fixed key per seed byte, so failures are reproducible.
inline Keypair keypair(unsigned char seed_byte) {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), seed_byte);
  Keypair k{};
  crypto_sign_seed_keypair(k.pk, k.sk, seed);
  return k;
}

inline std::string signature_hex(const Keypair& k, const std::string& version, const std::string& root) {
  const auto digest = from_hex(b3sum_bytes(std::string(kDigestDomain) + version + root));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), k.sk);
  return text::to_hex(sig);
}

// A TOML basic string.
inline std::string toml_quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{:04X}", b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// What goes into bundle.toml; tests edit it before writing.
struct Listing {
  std::string version = "1";
  std::string arch = "x86_64";
  std::string root_hash;
  std::vector<BundleFile> files;
  std::uint64_t produced_at = 1700000000;
  std::optional<std::string> publisher_hex;
  std::optional<std::string> signature_hex;

  std::string toml() const {
    std::string t = fmt::format("version = {}\narch = {}\nroot_hash = {}\nproduced_at = {}\n", toml_quote(version),
                                toml_quote(arch), toml_quote(root_hash), produced_at);
    if (publisher_hex) t += fmt::format("publisher_hex = {}\n", toml_quote(*publisher_hex));
    if (signature_hex) t += fmt::format("signature_hex = {}\n", toml_quote(*signature_hex));
    for (const BundleFile& f : files) {
      t +=
          fmt::format("\n[[files]]\npath = {}\nhash = {}\nsize = {}\n", toml_quote(f.path), toml_quote(f.hash), f.size);
    }
    return t;
  }
};

// The root hash of `files` as a builder computes it.
inline std::string b3sum_root(std::vector<BundleFile> files) {
  std::sort(files.begin(), files.end(), [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  std::string lines;
  for (const BundleFile& f : files) lines += f.path + "\t" + f.hash + "\n";
  return b3sum_bytes(lines);
}

// Writes `files` (path, contents) below `dir` and lists them, hashed by
// b3sum, with their root hash; signed with `key` when given.
inline Listing write_payload(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                             const Keypair* key, const std::string& version = "1") {
  Listing l;
  l.version = version;
  std::vector<std::string> unhashed;  // files whose contents b3sum has not seen yet
  std::vector<const std::string*> contents;
  for (const auto& [rel, content] : files) {
    const auto slash = rel.rfind('/');
    if (slash != std::string::npos) vt::make_dirs(dir + "/" + rel.substr(0, slash));
    vt::write_file(dir + "/" + rel, content);
    if (!b3sum_memo().contains(content)) {
      unhashed.push_back(dir + "/" + rel);
      contents.push_back(&content);
    }
  }
  const auto hashes = b3sum_files(unhashed);
  for (std::size_t i = 0; i < hashes.size(); ++i) b3sum_memo()[*contents[i]] = hashes[i];
  for (const auto& [rel, content] : files) l.files.push_back({rel, b3sum_memo().at(content), content.size()});
  l.root_hash = b3sum_root(l.files);
  if (key) {
    l.publisher_hex = key->pk_hex();
    l.signature_hex = signature_hex(*key, l.version, l.root_hash);
  }
  return l;
}

inline void write_listing(const std::string& dir, const Listing& l) {
  vt::write_file(dir + "/" + std::string(kManifestName), l.toml());
}

// Re-signs after a test changed the version or the file list.
inline void resign(Listing& l, const Keypair& key) {
  l.root_hash = b3sum_root(l.files);
  l.publisher_hex = key.pk_hex();
  l.signature_hex = signature_hex(key, l.version, l.root_hash);
}

}  // namespace vemo::launcher::bundle::testing
