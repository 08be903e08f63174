#include "received_file/admit.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "base/unix_socket.h"
#include "capabilities/capabilities.h"

namespace vemo::launcher::received_file {

namespace {

std::unexpected<ReceivedFileError> fail(Failure f) { return std::unexpected(ReceivedFileError(f)); }

// Only a service running as this user may hand out mounts: another user
// listening on the path could otherwise pick what the explorer is granted.
bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

std::expected<std::string, ReceivedFileError> exchange(int fd, const std::string& link) {
  ReceivedFileRequest request;
  request.version = 1;
  request.op = ReceivedFileRequest::Admit{link};
  auto payload = encode_request(request);
  if (!payload) return fail(Failure::RequestUnencodable);
  if (payload->empty() || payload->size() > kMaxFrame) return fail(Failure::RequestTooLarge);

  const auto n = static_cast<std::uint32_t>(payload->size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (!send_all(fd, std::string_view(header, 4)) || !send_all(fd, *payload)) {
    return fail(Failure::ServiceUnavailable);
  }

  std::array<char, 4> len_bytes{};
  if (!read_exact(fd, len_bytes)) return fail(Failure::NoResponse);
  std::uint32_t len = 0;
  for (char c : len_bytes) len = (len << 8) | static_cast<std::uint8_t>(c);
  if (len == 0 || len > kMaxFrame) return fail(Failure::ResponseOversized);
  // Allocated only now that the length is known to be within the bound.
  std::vector<char> body(len);
  if (!read_exact(fd, body)) return fail(Failure::ResponseTruncated);

  auto response = decode_response(std::string_view(body.data(), body.size()));
  if (!response) return fail(Failure::ResponseInvalid);
  if (const auto* refused = std::get_if<ReceivedFileResponse::Refused>(&response->reply)) {
    return std::unexpected(ReceivedFileError(error::Refused{refused->code}));
  }
  const auto* admitted = std::get_if<ReceivedFileResponse::Admitted>(&response->reply);
  if (admitted == nullptr) return fail(Failure::WrongResponse);
  if (!admitted->entry.mount) return fail(Failure::NoMount);
  const std::string& path = admitted->entry.mount->path;
  if (path.empty() || path[0] != '/') return fail(Failure::RelativeMount);
  return path;
}

// Version 4 (random) UUID bytes from the kernel's random source.
std::expected<std::array<std::uint8_t, 16>, ReceivedFileError> random_uuid() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t r = ::getrandom(b.data() + got, b.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Failure::GrantCreate);
    }
    got += static_cast<std::size_t>(r);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

}  // namespace

std::expected<std::string, ReceivedFileError> clean_link(std::string raw) {
  if (raw.size() > kMaxLink) return fail(Failure::LinkTooLong);
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  if (!vemo::text::is_valid_utf8(raw)) return fail(Failure::LinkNotText);
  if (raw.empty()) return fail(Failure::LinkEmpty);
  return raw;
}

std::expected<std::string, ReceivedFileError> read_link(int fd) {
  auto raw = read_to_end(fd, kMaxLink);
  if (!raw) return fail(Failure::StdinUnreadable);
  return clean_link(std::move(*raw));
}

std::expected<std::string, ReceivedFileError> request_mount(const std::string& socket_path, const std::string& link) {
  auto fd = connect_unix(socket_path);
  if (!fd) return fail(Failure::ServiceUnavailable);
  if (!peer_is_us(fd->get())) return fail(Failure::ServiceUnavailable);
  // The socket is closed when `fd` goes out of scope, whatever the outcome.
  return exchange(fd->get(), link);
}

std::expected<UniqueFd, ReceivedFileError> check_mount(const std::string& mount) {
  // Only a path the grant can bind: any other (the root itself, a "." or
  // ".." component that makes it name something other than what it reads
  // as, a NUL that the system calls would stop at) would be ignored once
  // the explorer's sandbox is built, and the explorer started with nothing.
  if (!capabilities::bindable_path(mount)) return fail(Failure::MountNotSafe);
  // A link in any component would let whoever can change it choose what the
  // explorer sees; the descriptor keeps the directory that was checked.
  auto fd = open_no_symlinks(mount, O_PATH);
  if (!fd) return fail(fd.error().is(ELOOP) ? Failure::MountNotSafe : Failure::MountUnavailable);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(Failure::MountUnavailable);
  if (!S_ISDIR(st.st_mode)) return fail(Failure::MountNotSafe);
  return std::move(*fd);
}

GrantFileGuard::~GrantFileGuard() {
  if (dir_) (void)::unlinkat(dir_.get(), name_.c_str(), 0);
}

std::expected<UserDir, ReceivedFileError> grants_dir(RuntimeDir& runtime) {
  // Not there to look into, or there as a link, someone else's or others'
  // to write: nothing is made or written through it.
  auto refused = [](const UserDirError& e) {
    if (e.unsafe() || e.error().is(ENOTDIR)) return fail(Failure::GrantDirNotSafe);
    if (e.kind() == UserDirError::Kind::Create || e.error().is(ENOENT)) return fail(Failure::GrantDirCreate);
    return fail(Failure::GrantDirInspect);
  };
  // The directory beside the services' is made, never the one that holds
  // them both.
  const auto& vemo = runtime.vemo(UserDir::Create::No);
  if (!vemo) return refused(vemo.error());
  auto dir = vemo->sub("launcher-grants", UserDir::Create::Yes);
  if (!dir) return refused(dir.error());
  if (!dir->make_private()) return fail(Failure::GrantDirSecure);
  return std::move(*dir);
}

std::expected<std::string, ReceivedFileError> grant_json(const std::string& mount) {
  capabilities::CapOverride grant;
  grant.subject = capabilities::CapSubject::principal(capabilities::CapPrincipal::app(kFileExplorer));
  grant.scope = capabilities::Scope::fs_path(mount);
  grant.effect = capabilities::CapEffect::Grant;
  grant.verb = capabilities::CapVerb::Read;
  grant.id = "";
  grant.expiry = capabilities::CapExpiry::never();
  grant.granted_by = std::nullopt;
  std::string out;
  const capabilities::CapOverride list[] = {grant};
  if (!capabilities::write_overrides_json(out, list)) return fail(Failure::GrantEncode);
  return out;
}

std::expected<std::string, ReceivedFileError> grant_file_name() {
  auto id = random_uuid();
  if (!id) return std::unexpected(id.error());
  return std::string(kGrantPrefix) + text::to_hex(*id) + ".json";
}

std::expected<GrantFileGuard, ReceivedFileError> write_grant(const UserDir& grants_dir, const std::string& mount) {
  // The guard's own descriptor of the directory that was checked.
  auto dfd = open_at(grants_dir.fd(), ".", O_RDONLY | O_DIRECTORY);
  if (!dfd) return fail(Failure::GrantDirInspect);
  // Grants of admissions that were killed would otherwise pile up here.
  NewFile::remove_abandoned(dfd->get(), kGrantPrefix);

  auto json = grant_json(mount);
  if (!json) return std::unexpected(json.error());
  auto name = grant_file_name();
  if (!name) return std::unexpected(name.error());
  UniqueFd lock;
  {
    // The grant appears under its name whole or not at all: a launcher
    // killed at the write leaves only a temporary file, which the next grant
    // written here removes.
    auto file = NewFile::create(dfd->get(), *name, 0600);
    if (!file) return fail(Failure::GrantCreate);
    if (!file->write(*json)) return fail(Failure::GrantPersist);
    auto linked = file->commit_held();
    if (!linked) return fail(linked.error().is(EEXIST) ? Failure::GrantCreate : Failure::GrantPersist);
    lock = std::move(*linked);
  }
  return GrantFileGuard(std::move(*dfd), std::move(*name), std::move(lock));
}

}  // namespace vemo::launcher::received_file
