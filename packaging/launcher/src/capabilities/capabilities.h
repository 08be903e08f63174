#pragma once
// Capability overrides: the user's run-time decisions about what a principal
// may do on a resource. This module owns their vocabulary, the JSON encoding
// of capability files (the only place that reads or writes it), the evaluator
// that answers "may this principal do this verb here", and the resolution of
// an override list into the sandbox widenings granted to one app.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"

namespace vemo::launcher::capabilities {

// ---------------------------------------------------------------------------
// Vocabulary. Variant order is significant: it numbers the variants from 0,
// and CapVerb's order is the order of rights that `implies` works on.

using UserKey = std::array<std::uint8_t, 32>;
using Uuid = std::array<std::uint8_t, 16>;

enum class RoleKind : std::uint8_t { Owner, Editor, Commenter, Viewer, Denied };
enum class ResourceKind : std::uint8_t { Note, File, Cluster, Kanban, ChatLog };
enum class CapEffect : std::uint8_t { Grant, Restrict };
enum class CapVerb : std::uint8_t { Read, Comment, Write, Invite, Admin };

struct CapPrincipal {
  enum class Kind : std::uint8_t { Person, App, Agent, Token, Room };
  Kind kind = Kind::Person;
  std::string text;

  static CapPrincipal person(std::string t) { return {Kind::Person, std::move(t)}; }
  static CapPrincipal app(std::string t) { return {Kind::App, std::move(t)}; }
  static CapPrincipal agent(std::string t) { return {Kind::Agent, std::move(t)}; }
  static CapPrincipal token(std::string t) { return {Kind::Token, std::move(t)}; }
  static CapPrincipal room(std::string t) { return {Kind::Room, std::move(t)}; }
  friend bool operator==(const CapPrincipal&, const CapPrincipal&) = default;
};

struct CapSubject {
  struct Role {
    RoleKind role;
    friend bool operator==(const Role&, const Role&) = default;
  };
  struct User {
    UserKey key;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Principal {
    CapPrincipal principal;
    friend bool operator==(const Principal&, const Principal&) = default;
  };
  std::variant<Role, User, Principal> value;

  static CapSubject role(RoleKind r) { return {Role{r}}; }
  static CapSubject user(const UserKey& k) { return {User{k}}; }
  static CapSubject principal(CapPrincipal p) { return {Principal{std::move(p)}}; }
  friend bool operator==(const CapSubject&, const CapSubject&) = default;
};

struct Scope {
  struct Workspace {
    friend bool operator==(const Workspace&, const Workspace&) = default;
  };
  struct App {
    std::string app_id;
    friend bool operator==(const App&, const App&) = default;
  };
  struct ResourceType {
    ResourceKind kind;
    friend bool operator==(const ResourceType&, const ResourceType&) = default;
  };
  struct ResourceInstance {
    Uuid id;
    friend bool operator==(const ResourceInstance&, const ResourceInstance&) = default;
  };
  struct FsPath {
    std::string path;
    friend bool operator==(const FsPath&, const FsPath&) = default;
  };
  struct Device {
    std::string name;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct NetHost {
    std::string pattern;
    friend bool operator==(const NetHost&, const NetHost&) = default;
  };
  struct Action {
    std::string app;
    std::string action;
    friend bool operator==(const Action&, const Action&) = default;
  };
  struct Room {
    std::string room;
    friend bool operator==(const Room&, const Room&) = default;
  };
  struct FsRecord {
    std::string record;
    friend bool operator==(const FsRecord&, const FsRecord&) = default;
  };
  std::variant<Workspace, App, ResourceType, ResourceInstance, FsPath, Device, NetHost, Action, Room, FsRecord> value;

  static Scope workspace() { return {Workspace{}}; }
  static Scope app(std::string id) { return {App{std::move(id)}}; }
  static Scope resource_type(ResourceKind k) { return {ResourceType{k}}; }
  static Scope resource_instance(const Uuid& u) { return {ResourceInstance{u}}; }
  static Scope fs_path(std::string p) { return {FsPath{std::move(p)}}; }
  static Scope device(std::string d) { return {Device{std::move(d)}}; }
  static Scope net_host(std::string h) { return {NetHost{std::move(h)}}; }
  static Scope action(std::string app_id, std::string act) { return {Action{std::move(app_id), std::move(act)}}; }
  static Scope room(std::string r) { return {Room{std::move(r)}}; }
  static Scope fs_record(std::string r) { return {FsRecord{std::move(r)}}; }
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct CapExpiry {
  struct Never {
    friend bool operator==(const Never&, const Never&) = default;
  };
  struct AtUnix {
    std::uint64_t seconds;
    friend bool operator==(const AtUnix&, const AtUnix&) = default;
  };
  struct EndOfSession {
    friend bool operator==(const EndOfSession&, const EndOfSession&) = default;
  };
  struct AfterUse {
    friend bool operator==(const AfterUse&, const AfterUse&) = default;
  };
  std::variant<Never, AtUnix, EndOfSession, AfterUse> value;

  static CapExpiry never() { return {Never{}}; }
  static CapExpiry at_unix(std::uint64_t s) { return {AtUnix{s}}; }
  static CapExpiry end_of_session() { return {EndOfSession{}}; }
  static CapExpiry after_use() { return {AfterUse{}}; }
  friend bool operator==(const CapExpiry&, const CapExpiry&) = default;
};

// One user decision. `id` and `granted_by` are carried, never interpreted.
struct CapOverride {
  CapSubject subject;
  Scope scope;
  CapEffect effect = CapEffect::Grant;
  CapVerb verb = CapVerb::Read;
  std::string id;
  CapExpiry expiry;
  std::optional<CapPrincipal> granted_by;
  friend bool operator==(const CapOverride&, const CapOverride&) = default;
};

// ---------------------------------------------------------------------------
// Errors of this module.

struct CapabilityError {
  // The capability file could not be read.
  struct Unreadable {
    IoError error;
  };
  // The bytes are not a capability file; `description` names the fault and
  // its line and column.
  struct Malformed {
    std::string description;
  };
  // The writer met a text that is not UTF-8. It refuses rather than replace
  // bytes, which would grant something other than what was asked.
  struct NotUtf8 {
    std::string text;
  };
  std::variant<Unreadable, Malformed, NotUtf8> value;

  std::string message() const;
};

// ---------------------------------------------------------------------------
// Reading and writing.

// Parses a whole capability file. All or nothing: any fault anywhere gives
// Malformed and no partial list.
std::expected<std::vector<CapOverride>, CapabilityError> parse_overrides(std::string_view bytes);

// Far above any real capability file; a larger one is unreadable.
inline constexpr std::size_t kMaxCapabilityFileSize = std::size_t{16} << 20;

// Reads the capability file at `path`. Never fails: an unreadable or
// malformed file logs a warning (target launcher::capabilities) and gives the
// empty list, so the launch goes on with the manifest's permissions only.
// Anything but a regular file of at most kMaxCapabilityFileSize bytes is
// unreadable.
std::vector<CapOverride> load_overrides(const std::string& path);

// Append the compact JSON array / one object. `out` is left as it was when a
// text is not valid UTF-8.
std::expected<void, CapabilityError> write_overrides_json(std::string& out, std::span<const CapOverride> overrides);
std::expected<void, CapabilityError> write_override_json(std::string& out, const CapOverride& o);

// UUID text: 36 characters, 8-4-4-4-12 hexadecimal digits joined by "-";
// also 32 digits without hyphens, the 36-character form in braces, or after
// "urn:uuid:". Digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// The lower-case hyphenated form.
std::string format_uuid(const Uuid& id);

// ---------------------------------------------------------------------------
// Evaluation.

struct PrincipalContext {
  std::vector<CapPrincipal> identities;
  std::optional<UserKey> user_key;
  std::optional<RoleKind> role;
};

struct ResourceRequest {
  struct Workspace {};
  struct App {
    std::string app_id;
  };
  struct Resource {
    ResourceKind kind;
    Uuid id;
    std::optional<std::string> app;
  };
  struct FsPath {
    std::string path;
  };
  struct Device {
    std::string name;
  };
  struct NetHost {
    std::string host;
  };
  struct Action {
    std::string app;
    std::string action;
  };
  struct Room {
    std::string room;
  };
  struct FsRecord {
    std::string record;
  };
  std::variant<Workspace, App, Resource, FsPath, Device, NetHost, Action, Room, FsRecord> value;
};

enum class CapDecision : std::uint8_t { Allowed, NotGranted, Restricted };
enum class Participation : std::uint8_t { None, ReadOnly, Author };

// Whether granting `granted` covers the asked verb.
bool implies(CapVerb granted, CapVerb asked);

CapDecision evaluate_overrides(CapVerb asked, const PrincipalContext& context, const ResourceRequest& request,
                               std::span<const CapOverride> overrides, std::uint64_t now);

bool subject_matches(const CapSubject& subject, const PrincipalContext& context);
bool scope_matches(const Scope& scope, const ResourceRequest& request);

// The Person principal that stands for a user key: 64 lower-case hex digits.
CapPrincipal key_hex(const UserKey& key);

// The one host-pattern rule, shared with the egress gate: "*" matches every
// host; ".suffix" matches the bare name and any name ending in ".suffix";
// anything else must be equal. ASCII case-insensitive.
bool host_matches(std::string_view pattern, std::string_view host);

// Whether the scope path `scope` covers `requested`, by whole components
// ("/a" covers "/a/b" but not "/ab"); nothing is normalised.
bool path_covers(std::string_view scope, std::string_view requested);

// ---------------------------------------------------------------------------
// Resolution for one app.

// Whether a filesystem grant of `path` can be bound into a sandbox: an
// absolute path below the root. A grant of any other path is ignored.
bool bindable_path(std::string_view path);

struct ResolvedCapabilities {
  std::vector<std::string> ro;       // sorted by path text
  std::vector<std::string> rw;       // sorted grant paths, then device paths
  std::vector<std::string> devices;  // device capability names, in grant order
  std::vector<std::string> hosts;    // host patterns, in grant order
  bool network = false;              // hosts is not empty
  Participation participation = Participation::None;
};

// A device capability name to the host paths it stands for.
using DeviceResolver = std::function<std::vector<std::string>(const std::string&)>;

ResolvedCapabilities resolve(std::string_view app_id, std::span<const CapOverride> overrides, std::uint64_t now,
                             const DeviceResolver& devices);

// Where device nodes and the PipeWire socket are looked for. `current()` is
// this process's view; tests build their own.
struct DeviceHost {
  std::string dev_dir = "/dev";
  std::string run_user_dir = "/run/user";
  std::optional<std::string> xdg_runtime_dir;
  uid_t uid = 0;

  // "/dev", "/run/user", the process's XDG_RUNTIME_DIR and real uid.
  static DeviceHost current();
};

// The PipeWire socket path: under XDG_RUNTIME_DIR when that is absolute,
// else under "{run_user_dir}/{uid}".
std::string pipewire_socket_path(const DeviceHost& host);

// "camera": the video nodes; "microphone": the PipeWire socket and the sound
// devices; anything else: nothing. Only paths that exist are listed.
std::vector<std::string> resolve_device(const std::string& name, const DeviceHost& host);
std::vector<std::string> resolve_device(const std::string& name);

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_now();

}  // namespace vemo::launcher::capabilities
