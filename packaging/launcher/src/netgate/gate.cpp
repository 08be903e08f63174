#include "netgate/gate.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/stale_sockets.h"
#include "base/text.h"
#include "base/unix_socket.h"
#include "capabilities/capabilities.h"
#include "netgate/accept.h"
#include "netgate/address.h"
#include "netgate/http.h"
#include "netgate/threads.h"
#include "netgate/tunnel.h"

namespace vemo::launcher::netgate {

namespace {

constexpr const char* kTarget = "launcher::netgate";
constexpr std::size_t kMaxHead = 16384;
constexpr int kIoTimeoutSeconds = 30;

using Result = std::expected<void, ConnectionError>;

std::unexpected<ConnectionError> io_fail(IoError e) { return std::unexpected(ConnectionError::io(e)); }
std::unexpected<ConnectionError> protocol_fail(std::string t) {
  return std::unexpected(ConnectionError::protocol(std::move(t)));
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the missing ancestors, then makes sure the socket's own
// directory is a real directory of this user that nobody else can enter:
// the socket is the app's whole network, so another local user must not
// reach it, nor swap the directory for a link.
std::expected<void, IoError> private_dir(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    const std::string ancestor = dir.substr(0, at);
    if (::mkdir(ancestor.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last());
  if (st.st_uid != ::geteuid()) return std::unexpected(IoError::from_errno(EPERM));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0) return std::unexpected(IoError::last());
  return {};
}

// Only this user (whose app it is) and root may use the gate.
bool peer_allowed(int fd, uid_t user) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == user || cred.uid == 0;
}

std::expected<void, IoError> set_timeouts(int fd, int seconds) {
  const timeval tv{seconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(IoError::last());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(IoError::last());
  return {};
}

// The app's side of a connection up to its tunnel, read in pieces as large
// as what is waiting: a request costs a read or two, not one per byte.
// Whatever the app sent after its request stays here, to reach the upstream
// first through the tunnel. The room holds the longest head the gate takes.
class AppStream {
public:
  explicit AppStream(int fd) : fd_(fd) {}

  // The first byte, left unread.
  std::expected<char, IoError> peek() {
    if (auto r = want(1); !r) return std::unexpected(r.error());
    return buf_[begin_];
  }

  // The next `n` bytes (at most what the room holds), valid until the next
  // call; end of stream before them is UnexpectedEof.
  std::expected<std::string_view, IoError> take(std::size_t n) {
    if (auto r = want(n); !r) return std::unexpected(r.error());
    const std::string_view out(buf_.data() + begin_, n);
    begin_ += n;
    return out;
  }

  // Everything up to and including the first CR LF CR LF; at end of stream,
  // everything so far. More than kMaxHead bytes without that end is an
  // error. Call with nothing taken yet.
  std::expected<std::string_view, ConnectionError> take_head() {
    std::size_t from = 0;  // where the end can begin that was not searched yet
    for (;;) {
      const std::string_view have(buf_.data() + begin_, end_ - begin_);
      if (const auto at = have.find("\r\n\r\n", from); at != std::string_view::npos) {
        begin_ += at + 4;
        return have.substr(0, at + 4);
      }
      if (have.size() > kMaxHead)
        return std::unexpected(ConnectionError::protocol("HTTP proxy request head too large"));
      from = have.size() < 3 ? 0 : have.size() - 3;
      auto got = fill();
      if (!got) return std::unexpected(ConnectionError::io(got.error()));
      if (*got == 0) {
        begin_ = end_;
        return have;
      }
    }
  }

  // Read from the app and not taken.
  std::string_view rest() const { return {buf_.data() + begin_, end_ - begin_}; }

private:
  std::expected<void, IoError> want(std::size_t n) {
    if (n > buf_.size()) std::abort();
    while (end_ - begin_ < n) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(IoError::of(IoError::Kind::UnexpectedEof));
    }
    return {};
  }

  // One read into the free room; 0 at end of stream.
  std::expected<std::size_t, IoError> fill() {
    if (end_ == buf_.size() && begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      const ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r >= 0) {
        end_ += static_cast<std::size_t>(r);
        return static_cast<std::size_t>(r);
      }
      if (errno != EINTR) return std::unexpected(IoError::last());
    }
  }

  int fd_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A head of kMaxHead bytes and one more may still end in CR LF CR LF.
  std::array<char, kMaxHead + 1> buf_;
};

// Admission matches the whole name; a name with a NUL in it could never be
// resolved as the name that matched.
bool admitted(const std::vector<std::string>& hosts, const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;
  for (const auto& pattern : hosts) {
    if (capabilities::host_matches(pattern, host)) return true;
  }
  return false;
}

void log_denied(const std::string& host, std::uint16_t port, const std::vector<std::string>& hosts) {
  log::warn(kTarget, "egress DENIED: the app asked for a host it was not granted",
            {{"host", host}, {"port", port}, {"allow", text::debug_list(hosts)}});
}

void log_upstream_failed(const std::string& host, const IoError& e) {
  log::warn(kTarget, "egress allowed but upstream connect failed", {{"host", host}, {"error", e.message()}});
}

// The upstream is connected but the tunnel's own descriptors or its second
// thread cannot be had (the launcher is out of them): the app is told it
// failed rather than told it is through and then dropped.
void log_tunnel_failed(const std::string& host, const IoError& e) {
  log::warn(kTarget, "egress allowed but the tunnel could not be set up", {{"host", host}, {"error", e.message()}});
}

std::string socks_reply(std::uint8_t rep) {
  return std::string{'\x05', static_cast<char>(rep), '\0', '\x01', '\0', '\0', '\0', '\0', '\0', '\0'};
}

Result send_reply(int fd, std::string_view bytes) {
  if (auto r = send_all(fd, bytes); !r) return io_fail(r.error());
  return {};
}

std::uint16_t port_of(const char* p) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]));
}

Result serve_socks5(UniqueFd conn, AppStream& app, const std::vector<std::string>& hosts, ThreadPool& threads) {
  const int fd = conn.get();
  auto greeting = app.take(2);  // the version byte, already read, and NMETHODS
  if (!greeting) return io_fail(greeting.error());
  if (auto methods = app.take(static_cast<std::uint8_t>((*greeting)[1])); !methods) return io_fail(methods.error());
  if (auto r = send_reply(fd, std::string_view("\x05\x00", 2)); !r) return r;

  auto head = app.take(4);
  if (!head) return io_fail(head.error());
  if ((*head)[0] != 0x05) return protocol_fail("bad SOCKS version");
  const auto cmd = static_cast<std::uint8_t>((*head)[1]);
  const auto atyp = static_cast<std::uint8_t>((*head)[3]);
  if (cmd != 0x01) {
    if (auto r = send_reply(fd, socks_reply(0x07)); !r) return r;
    return protocol_fail(fmt::format("SOCKS5 command 0x{:02x} is not CONNECT", cmd));
  }
  GateTarget target;
  if (atyp == 0x01) {
    auto b = app.take(6);
    if (!b) return io_fail(b.error());
    const auto* u = reinterpret_cast<const std::uint8_t*>(b->data());
    target.v = SocketAddr{IpAddr::v4(u[0], u[1], u[2], u[3]), port_of(b->data() + 4)};
  } else if (atyp == 0x03) {
    auto len = app.take(1);
    if (!len) return io_fail(len.error());
    auto name = app.take(static_cast<std::uint8_t>((*len)[0]));
    if (!name) return io_fail(name.error());
    std::string host(*name);
    auto p = app.take(2);
    if (!p) return io_fail(p.error());
    if (!text::is_valid_utf8(host)) return protocol_fail("domain is not UTF-8");
    target.v = NameTarget{std::move(host), port_of(p->data())};
  } else if (atyp == 0x04) {
    auto b = app.take(18);
    if (!b) return io_fail(b.error());
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), b->data(), 16);
    target.v = SocketAddr{IpAddr::from_v6(a), port_of(b->data() + 16)};
  } else {
    if (auto r = send_reply(fd, socks_reply(0x08)); !r) return r;
    return protocol_fail(fmt::format("unknown SOCKS5 address type 0x{:02x}", atyp));
  }

  const std::string host = target.host_text();
  if (!admitted(hosts, host)) {
    log_denied(host, target.port(), hosts);
    return send_reply(fd, socks_reply(0x04));
  }
  auto upstream = connect_upstream(target, hosts);
  if (!upstream) {
    log_upstream_failed(host, upstream.error());
    return send_reply(fd, socks_reply(0x04));
  }
  auto means = tunnel_means(conn, *upstream, threads);
  if (!means) {
    log_tunnel_failed(host, means.error());
    // 0x01: general SOCKS server failure.
    return send_reply(fd, socks_reply(0x01));
  }
  log::info(kTarget, "egress allowed", {{"host", host}, {"port", target.port()}});
  if (auto r = send_reply(fd, socks_reply(0x00)); !r) return r;
  if (auto r = set_timeouts(fd, 0); !r) return io_fail(r.error());
  tunnel(std::move(conn), std::move(*upstream), std::move(*means), app.rest());
  return {};
}

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

Result serve_http(UniqueFd conn, AppStream& app, const std::vector<std::string>& hosts, ThreadPool& threads) {
  const int fd = conn.get();
  auto taken = app.take_head();
  if (!taken) return std::unexpected(taken.error());
  const std::string_view head = *taken;
  if (!text::is_valid_utf8(head)) return protocol_fail("HTTP proxy request is not UTF-8");
  auto req = parse_http_proxy_request(head);
  if (!req) return send_reply(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
  if (!admitted(hosts, req->host)) {
    log_denied(req->host, req->port, hosts);
    return send_reply(fd, kBadGateway);
  }
  auto upstream = connect_upstream(GateTarget{NameTarget{req->host, req->port}}, hosts);
  if (!upstream) {
    log_upstream_failed(req->host, upstream.error());
    return send_reply(fd, kBadGateway);
  }
  auto means = tunnel_means(conn, *upstream, threads);
  if (!means) {
    log_tunnel_failed(req->host, means.error());
    return send_reply(fd, kUnavailable);
  }
  log::info(kTarget, "egress allowed", {{"host", req->host}, {"port", req->port}, {"tunnel", req->tunnel}});
  if (req->tunnel) {
    if (auto r = send_reply(fd, "HTTP/1.1 200 Connection Established\r\n\r\n"); !r) return r;
  } else if (auto r = send_all(upstream->get(), req->forward_head); !r) {
    return io_fail(r.error());
  }
  if (auto r = set_timeouts(fd, 0); !r) return io_fail(r.error());
  // A request body, or further requests, that came with the head.
  tunnel(std::move(conn), std::move(*upstream), std::move(*means), app.rest());
  return {};
}

// What the tasks of the gate's connections read, on the accept thread. The
// pool is its last member, dropped first: it joins every thread while the
// rest is still there.
struct Serving {
  const std::vector<std::string>& hosts;
  ConnectionSlots slots{kMaxGateConnections};
  ThreadPool threads{kParkedThreads};
};

void accept_loop(UniqueFd listener, std::vector<std::string> hosts, std::shared_ptr<GateShared> shared) {
  Acceptor acceptor(listener.get(), [](const IoError& e) {
    log::warn(kTarget, kAcceptPausedMessage, {{"listener", "egress gate"}, {"error", e.message()}});
  });
  ClosedAtLimit closed([](std::size_t n) {
    log::warn(kTarget, kAtLimitMessage, {{"limit", kMaxGateConnections}, {"closed", n}});
  });
  const uid_t user = ::getuid();
  Serving serving{hosts};
  for (;;) {
    closed.wait_for_connection(listener.get());
    auto accepted = acceptor.next();
    if (shared->stop.load()) break;
    if (!accepted) continue;
    UniqueFd conn = std::move(*accepted);
    if (!peer_allowed(conn.get(), user)) continue;
    auto place = serving.slots.take();
    if (!place) {
      // Told before it is closed, so that the line is out before the app
      // hears of it.
      closed.closed();
      continue;
    }
    try {
      // The task holds the connection's place until it ends, run or not.
      serving.threads.run([conn = std::move(conn), slot = std::move(*place), &serving]() mutable {
        auto r = serve_connection(std::move(conn), serving.hosts, serving.threads);
        if (!r) log::debug(kTarget, "egress gate connection ended", {{"error", r.error().message()}});
      });
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed, the gate goes on.
    }
  }
  // Now, not once the pool has waited for the open tunnels: a connection
  // still queued is refused rather than left waiting.
  listener.reset();
  closed.tell_all();
}

}  // namespace

std::string EgressGateError::message() const {
  struct Render {
    std::string operator()(const egress_gate_error::CreateDir& e) const {
      return fmt::format("creating the gate socket directory {}: {}", text::to_utf8_lossy(e.dir), e.error.message());
    }
    std::string operator()(const egress_gate_error::Dir& e) const {
      return "the gate socket directory cannot be used: " + e.error.message();
    }
    std::string operator()(const egress_gate_error::Bind& e) const {
      return fmt::format(
          "binding the egress gate socket at {}: {}. The app was granted access to specific hosts, which can only be "
          "enforced by brokering its traffic through this socket; without it the sandbox would have to be given "
          "unrestricted network access instead, which is not what was granted.",
          text::to_utf8_lossy(e.path), e.error.message());
    }
  };
  return std::visit(Render{}, v_);
}

EgressGate::EgressGate(std::string socket_path, UniqueFd dir, std::string name, std::shared_ptr<GateShared> shared)
    : path_(std::move(socket_path)), dir_(std::move(dir)), name_(std::move(name)), shared_(std::move(shared)) {}

EgressGate& EgressGate::operator=(EgressGate&& o) noexcept {
  if (this != &o) {
    shut_down();
    path_ = std::move(o.path_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

void EgressGate::shut_down() {
  if (!shared_) return;
  shared_->stop.store(true);
  // The accept thread is blocked in accept: one connection wakes it to
  // see the flag.
  const std::string through = "/proc/self/fd/" + std::to_string(dir_.get()) + "/" + name_;
  if (const auto addr = unix_address(through)) (void)connect_unix(*addr, SOCK_NONBLOCK);
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  shared_.reset();
}

EgressGateError gate_dir_error(const UserDirError& error) {
  if (error.kind() == UserDirError::Kind::Create) {
    return EgressGateError(egress_gate_error::CreateDir{error.path(), error.error()});
  }
  return EgressGateError(egress_gate_error::Dir{error});
}

std::expected<EgressGate, EgressGateError> start_gate(const UserDir& dir, const std::string& name,
                                                      std::vector<std::string> hosts) {
  remove_stale_sockets_at(dir.fd());
  (void)::unlinkat(dir.fd(), name.c_str(), 0);
  const std::string socket_path = dir.shown(name);
  auto listener = listen_unix(dir.through(name), 0600);
  if (!listener) return std::unexpected(EgressGateError(egress_gate_error::Bind{socket_path, listener.error()}));
  auto held = open_at(dir.fd(), ".", O_PATH | O_DIRECTORY);
  if (!held) {
    (void)::unlinkat(dir.fd(), name.c_str(), 0);
    return std::unexpected(EgressGateError(egress_gate_error::Bind{socket_path, held.error()}));
  }
  log::info(kTarget, "egress gate listening; the sandbox netns stays empty and this socket is its only route out",
            {{"socket", socket_path}, {"hosts", text::debug_list(hosts)}});
  auto shared = std::make_shared<GateShared>();
  try {
    std::thread(accept_loop, std::move(*listener), std::move(hosts), shared).detach();
  } catch (const std::system_error& e) {
    // Without its accept thread the socket would serve nobody.
    (void)::unlinkat(dir.fd(), name.c_str(), 0);
    return std::unexpected(
        EgressGateError(egress_gate_error::Bind{socket_path, IoError::from_errno(e.code().value())}));
  }
  return EgressGate(socket_path, std::move(*held), name, std::move(shared));
}

std::expected<EgressGate, EgressGateError> start_gate(const std::string& socket_path, std::vector<std::string> hosts) {
  const std::string dir = parent_of(socket_path);
  if (auto r = dir.empty() ? std::expected<void, IoError>{} : private_dir(dir); !r) {
    return std::unexpected(EgressGateError(egress_gate_error::CreateDir{dir, r.error()}));
  }
  auto opened = UserDir::open(dir.empty() ? "." : dir);
  if (!opened) return std::unexpected(gate_dir_error(opened.error()));
  return start_gate(*opened, socket_path.substr(dir.empty() ? 0 : dir.size() + 1), std::move(hosts));
}

std::expected<void, ConnectionError> serve_connection(UniqueFd conn, const std::vector<std::string>& hosts,
                                                      ThreadPool& threads) {
  if (auto r = set_timeouts(conn.get(), kIoTimeoutSeconds); !r) return io_fail(r.error());
  AppStream app(conn.get());
  auto first = app.peek();
  if (!first) return io_fail(first.error());
  if (*first == 0x05) return serve_socks5(std::move(conn), app, hosts, threads);
  return serve_http(std::move(conn), app, hosts, threads);
}

std::expected<void, ConnectionError> serve_connection(UniqueFd conn, const std::vector<std::string>& hosts) {
  ThreadPool threads(0);
  return serve_connection(std::move(conn), hosts, threads);
}

}  // namespace vemo::launcher::netgate
