#pragma once
// Internals shared by the module's sources: the variant names of the
// vocabulary as capability files spell them, indexed by the variant's number
// (one table, so the reader and the writer cannot drift apart).
#include <array>
#include <string_view>

namespace vemo::launcher::capabilities::names {

inline constexpr std::array<std::string_view, 5> kRoleKind = {"Owner", "Editor", "Commenter", "Viewer", "Denied"};
inline constexpr std::array<std::string_view, 5> kResourceKind = {"Note", "File", "Cluster", "Kanban", "ChatLog"};
inline constexpr std::array<std::string_view, 2> kCapEffect = {"Grant", "Restrict"};
inline constexpr std::array<std::string_view, 5> kCapVerb = {"Read", "Comment", "Write", "Invite", "Admin"};
inline constexpr std::array<std::string_view, 5> kCapPrincipal = {"Person", "App", "Agent", "Token", "Room"};
inline constexpr std::array<std::string_view, 3> kCapSubject = {"Role", "User", "Principal"};
inline constexpr std::array<std::string_view, 10> kScope = {"Workspace", "App",     "ResourceType", "ResourceInstance",
                                                            "FsPath",    "Device",  "NetHost",      "Action",
                                                            "Room",      "FsRecord"};
inline constexpr std::array<std::string_view, 4> kCapExpiry = {"Never", "AtUnix", "EndOfSession", "AfterUse"};
// The keys of a CapOverride object, in field order.
inline constexpr std::array<std::string_view, 7> kOverrideKeys = {"subject", "scope",  "effect",    "verb",
                                                                  "id",      "expiry", "granted_by"};

}  // namespace vemo::launcher::capabilities::names
