/*
 * Stores, reads and clears an identity signing key in the Secret Service by running the
 * secret-tool program, and chooses between this provider and key files. load, store and remove
 * check the locator, then spawn the tool through ToolRun::start with the same two attribute pairs,
 * so all three address one item. A ToolCall fixes a deadline when the tool starts. Its pipe I/O
 * and the final wait share that deadline, and a tool that misses it is ended. store runs a lookup
 * first and spawns the store command only when no item exists, writing the key as hex with SIGPIPE
 * blocked.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "fs_private.h"
#include "vemo/identity/secret_provider.h"

namespace vemo::identity {

namespace {

constexpr const char* kPurposeAttribute = "vemo-purpose";
constexpr const char* kPurpose = "vemo-identity-signing-v1";
constexpr const char* kKeyAttribute = "vemo-identity-key";
// The label goes into argv as one element, so the spaces inside it never split it.
constexpr const char* kLabel = "--label=Vemo identity signing key";

// Blocks SIGPIPE on this thread while we write to the tool: a tool that
// exits before reading gives EPIPE instead of killing the launcher. A SIGPIPE
// raised meanwhile is taken off the thread before the old mask returns.
class SigpipeBlock {
public:
  // Records whether SIGPIPE was already pending before blocking it. Such a signal was not raised
  // in this scope, so the destructor leaves it to be delivered once the old mask returns.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // The zero timeout turns sigtimedwait into a poll: it takes one SIGPIPE raised during the scope,
  // or fails at once when none is pending, and only EINTR repeats it. The mask is restored
  // afterwards, so a consumed signal never reaches the thread.
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // Each object restores its own saved mask exactly once; a copy would restore it a second time.
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

using Clock = std::chrono::steady_clock;

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1) - 1;

// True only for a normal exit with status 0. Death by a signal or any non-zero status counts as
// failure.
bool succeeded(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// The keyring value as the tool printed it: hexadecimal digit pairs, white
// space around them allowed.
std::expected<SecretBytes, IoFailure> decode_keyring_value(const SecretBytes& output) {
  // Example: " \t00ABfF \n" passes the UTF-8 check, trims to "00ABfF" and yields 0x00, 0xab, 0xff,
  // with either letter case accepted. Empty output decodes to an empty secret.
  const IoFailure invalid(ErrorKind::InvalidData, "invalid keyring value");
  const std::string_view all = as_text(output);
  if (!text::is_valid_utf8(all)) return std::unexpected(invalid);
  const std::string_view hex = text::trim(all);
  // Length is checked after trimming, so inner white space is never skipped: "ab cd" has 5
  // characters and fails here.
  if (hex.size() % 2 != 0) return std::unexpected(invalid);
  SecretBytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = text::hex_value(hex[i]);
    const int lo = text::hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(invalid);
    // Example: "ab" gives hi 10 and lo 11, so 10 * 16 + 11 = 171 = 0xab.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// Writes two lowercase digits per byte, high nibble first, with no separator or newline: {0x00,
// 0xab, 0xff, 0x10} becomes "00abff10". This is the form store writes to the tool and
// decode_keyring_value reads back.
SecretBytes encode_hex(std::span<const std::uint8_t> secret) {
  SecretBytes hex;
  hex.reserve(secret.size() * 2);
  for (const std::uint8_t b : secret) {
    hex.push_back(static_cast<std::uint8_t>(text::hex_digit(b >> 4)));
    hex.push_back(static_cast<std::uint8_t>(text::hex_digit(b)));
  }
  return hex;
}

// Returns two attribute and value pairs as consecutive argv entries. The locator goes in exactly
// as given, with no case folding.
std::vector<std::string> attributes(std::string_view locator) {
  return {kPurposeAttribute, kPurpose, kKeyAttribute, std::string(locator)};
}

}  // namespace

// Scans PATH entries in order and returns the first absolute entry that holds a regular file named
// secret-tool. stat follows symbolic links, so a link to a regular file qualifies and the link's
// own path is returned. Executability is not checked, and a directory of that name is passed over.
// An empty PATH, or one with no match, gives nullopt.
std::optional<std::string> find_secret_tool(std::string_view path_value) {
  for (std::string_view dir : text::split(path_value, ':')) {
    // A relative entry would hand the secret to whatever `secret-tool` the
    // current directory holds.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    // An entry with a trailing slash, such as "/usr/bin/", gets no second slash.
    if (candidate.back() != '/') candidate += '/';
    candidate += "secret-tool";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

// With no PATH, or no tool on it, the provider has no program. Each operation then fails with
// ENOENT when it tries to start the tool.
SecretServiceProvider SecretServiceProvider::from_process_path() {
  const auto path = env::get_process("PATH");
  return SecretServiceProvider(path ? find_secret_tool(*path) : std::nullopt);
}

namespace {

// Writes every byte to the tool's input; false when `deadline` passes
// first.
std::expected<bool, IoError> write_input(int fd, std::string_view bytes, Clock::time_point deadline) {
  // Non-blocking, so that a tool that stops reading cannot hold a write.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(IoError::last());
  while (!bytes.empty()) {
    // poll_until gives an error, false once the deadline passes, or true when the pipe can take
    // data. The write then takes as much as fits.
    auto ready = poll_until(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return false;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // EAGAIN after POLLOUT only means the pipe filled again, so the loop polls once more. A tool
      // that closed its end yields EPIPE, which is returned as an error because the caller keeps
      // SIGPIPE blocked.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::of(IoError::Kind::WriteZero));
    // A partial write shortens the view, so the next pass resumes at the first unwritten byte.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One run of the tool, which must be over by its deadline.
struct ToolCall {
  Spawned run;
  // Set once in start. Reading, writing and waiting all count against it, so the whole call is
  // bounded by one timeout.
  Clock::time_point deadline;
  // Kept only for the message that no_answer builds.
  std::chrono::milliseconds timeout;

  // Ends a tool that did not answer in time and says so.
  IoFailure no_answer() {
    // Ends the tool before building the error. The timeout prints in seconds through {:g}, so 300
    // ms reads "within 0.3 seconds".
    run.child.terminate();
    return IoFailure(ErrorKind::TimedOut, fmt::format("Secret Service did not answer within {:g} seconds",
                                                      static_cast<double>(timeout.count()) / 1000.0));
  }

  // The tool's wait status.
  std::expected<int, IoFailure> finish() {
    // wait_until yields an error, nullopt when the deadline passes with the tool still running, or
    // the wait status. Only the nullopt case ends the tool.
    auto status = run.child.wait_until(deadline);
    if (!status) return std::unexpected(IoFailure(status.error()));
    if (!*status) return std::unexpected(no_answer());
    return **status;
  }
};

// Holds references to the provider's program and environment, so it must not outlive the provider.
// Each operation builds one on the spot.
struct ToolRun {
  const std::optional<std::string>& program;
  const std::optional<env::Env>& env;
  std::chrono::milliseconds timeout;

  std::expected<ToolCall, IoFailure> start(std::string_view command, std::string_view locator, bool with_label,
                                           Stdio in, Stdio out) const {
    // With no program, the failure is ENOENT, the same error that spawning a missing file gives,
    // so both read as not found.
    if (!program) return std::unexpected(IoFailure(IoError::from_errno(ENOENT)));
    SpawnOptions opts;
    opts.program = *program;
    // argv[0] is "secret-tool" whatever path program holds. It is followed by the command, the
    // optional label and the four attribute entries, e.g. secret-tool lookup vemo-purpose
    // vemo-identity-signing-v1 vemo-identity-key <locator>.
    opts.argv = {"secret-tool", std::string(command)};
    if (with_label) opts.argv.emplace_back(kLabel);
    for (auto& a : attributes(locator)) opts.argv.push_back(std::move(a));
    if (env) opts.env = env::to_entries(*env);
    opts.in = in;
    opts.out = out;
    // The tool's error text is dropped, so failures are told apart only by exit status.
    opts.err = Stdio::Null;
    // A group of its own, so that ending a tool that did not answer ends
    // whatever it started too.
    opts.new_process_group = true;
    auto spawned = spawn(opts);
    if (!spawned) return std::unexpected(IoFailure(spawned.error()));
    // The deadline starts here, after a successful spawn, so each call to start gets a fresh
    // timeout.
    return ToolCall{std::move(*spawned), Clock::now() + timeout, timeout};
  }
};

// The stored value, or nullopt when the tool reports no such item (or
// cannot reach the Secret Service).
std::expected<std::optional<SecretBytes>, IoFailure> run_lookup(const ToolRun& tool, std::string_view locator) {
  // No input is given; the stored value comes back on stdout.
  auto call = tool.start("lookup", locator, false, Stdio::Null, Stdio::Pipe);
  if (!call) return std::unexpected(call.error());
  // A timeout while reading surfaces as ETIMEDOUT and is turned into no_answer, which ends the
  // tool.
  auto output = detail::read_limited(call->run.stdout_pipe.get(), kUnlimited, 256, call->deadline);
  if (!output) {
    if (output.error().is(ETIMEDOUT)) return std::unexpected(call->no_answer());
    return std::unexpected(IoFailure(output.error()));
  }
  // The read end is closed before the wait, so a tool still writing meets a closed pipe instead of
  // blocking while it is waited for.
  call->run.stdout_pipe.reset();
  auto status = call->finish();
  if (!status) return std::unexpected(status.error());
  // Any non-zero exit gives nullopt, whether the item is missing or the service cannot be reached.
  // The output is then ignored even if it looks like a key.
  if (!succeeded(*status)) return std::optional<SecretBytes>{};
  // Only a successful tool's output is decoded. Malformed output is InvalidData, not absence.
  auto value = decode_keyring_value(*output);
  if (!value) return std::unexpected(value.error());
  return std::optional<SecretBytes>(std::move(*value));
}

}  // namespace

// Turns a nullopt from run_lookup into NotFound; errors such as a timeout or invalid output pass
// through unchanged. The locator is not checked here; load checks it.
std::expected<SecretBytes, IoFailure> SecretServiceProvider::lookup(std::string_view locator) {
  auto found = run_lookup(ToolRun{program_, env_, timeout_}, locator);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(IoFailure(ErrorKind::NotFound, "identity key is unavailable from Secret Service"));
  return std::move(**found);
}

std::expected<SecretBytes, IoFailure> SecretServiceProvider::load(std::string_view locator) {
  // The locator is checked before any tool runs, so an invalid one starts nothing.
  if (auto ok = check_locator(locator); !ok) return std::unexpected(ok.error());
  return lookup(locator);
}

std::expected<StoreOutcome, IoFailure> SecretServiceProvider::store(std::string_view locator,
                                                                    std::span<const std::uint8_t> secret) {
  if (auto ok = check_locator(locator); !ok) return std::unexpected(ok.error());
  const ToolRun tool{program_, env_, timeout_};
  // `store` replaces an item with the same attributes, which may be the only
  // copy of another record's secret.
  auto existing = run_lookup(tool, locator);
  // A lookup error aborts the store, so a timeout here ends the call before any store command
  // runs.
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // If the same bytes are already stored, nothing is written and the outcome says so, so storing
    // one key twice succeeds both times.
    if (same_secret(as_span(**existing), secret)) return StoreOutcome::AlreadyPresent;
    return std::unexpected(IoFailure(ErrorKind::AlreadyExists, "a different key already uses this identity locator"));
  }

  const SecretBytes hex = encode_hex(secret);
  // This is a second call with its own deadline, so a store can take up to two timeouts: one for
  // the lookup and one for this call.
  auto call = tool.start("store", locator, true, Stdio::Pipe, Stdio::Null);
  if (!call) return std::unexpected(call.error());
  if (!call->run.stdin_pipe) return std::unexpected(IoFailure(ErrorKind::Other, "secret-tool stdin unavailable"));
  {
    // SIGPIPE is blocked only around the write. A tool that exits without reading makes write fail
    // with EPIPE, which becomes the error returned here.
    SigpipeBlock blocked;
    auto written = write_input(call->run.stdin_pipe.get(), as_text(hex), call->deadline);
    if (!written) return std::unexpected(IoFailure(written.error()));
    // false means the deadline passed while the tool was not reading, so the tool is ended.
    if (!*written) return std::unexpected(call->no_answer());
  }
  // Closing stdin gives the tool end of input. Waiting with it still open would leave a tool that
  // reads to EOF running until the deadline.
  call->run.stdin_pipe.reset();
  auto status = call->finish();
  if (!status) return std::unexpected(status.error());
  if (!succeeded(*status)) {
    return std::unexpected(IoFailure(ErrorKind::Other, "Secret Service refused or could not store the identity key"));
  }
  return StoreOutcome::Created;
}

// clear runs with no pipes, and only its exit status is looked at.
std::expected<void, IoFailure> SecretServiceProvider::remove(std::string_view locator) {
  if (auto ok = check_locator(locator); !ok) return std::unexpected(ok.error());
  auto call = ToolRun{program_, env_, timeout_}.start("clear", locator, false, Stdio::Null, Stdio::Null);
  if (!call) return std::unexpected(call.error());
  auto status = call->finish();
  if (!status) return std::unexpected(status.error());
  if (!succeeded(*status)) {
    return std::unexpected(IoFailure(ErrorKind::Other, "Secret Service refused or could not remove the identity key"));
  }
  return {};
}

std::expected<std::unique_ptr<SecretProvider>, IoFailure> secret_provider_for_backend(
    const std::filesystem::path& dir, const SecretReference& reference) {
  // Backend names are compared exactly, so any difference in case or white space falls through to
  // the unknown-backend error. Key files live in dir/secrets.
  if (reference.backend == kKeyFileBackend) return std::make_unique<KeyFileProvider>(dir / "secrets");
  if (reference.backend == kSecretServiceBackend) {
    // The tool is searched for on this process's PATH. If it is absent, the provider is still
    // returned, and its operations fail with ENOENT.
    return std::make_unique<SecretServiceProvider>(SecretServiceProvider::from_process_path());
  }
  if (reference.backend == kTpmBackend) {
    return std::unexpected(
        IoFailure(ErrorKind::Unsupported, "this identity is TPM-sealed, but no TPM provider is installed"));
  }
  return std::unexpected(IoFailure(ErrorKind::InvalidData, "unknown identity secret backend"));
}

std::unique_ptr<SecretProvider> default_secret_provider(const std::filesystem::path& root,
                                                        const std::optional<std::string>& path_value) {
  if (path_value) {
    // Unlike secret_provider_for_backend, a missing tool here falls back to key files under
    // root/secrets instead of yielding a provider with no program.
    if (auto tool = find_secret_tool(*path_value)) return std::make_unique<SecretServiceProvider>(std::move(*tool));
  }
  return std::make_unique<KeyFileProvider>(root / "secrets");
}

std::unique_ptr<SecretProvider> default_secret_provider(const std::filesystem::path& root) {
  return default_secret_provider(root, env::get_process("PATH"));
}

}  // namespace vemo::identity
