// The capability-file writer. Hand-written rather than built on a JSON DOM:
// the keys must come out in field order, compact, with one fixed escaping,
// so that the reader accepts every byte it produces.
#include <fmt/format.h>

#include <variant>

#include "base/overloaded.h"
#include "base/text.h"
#include "capabilities/capabilities.h"
#include "capabilities/detail.h"

namespace vemo::launcher::capabilities {

// The names tables are indexed by value.index(), so each table needs exactly one entry per variant
// alternative, in the same order; adding an alternative without its name stops the build here.
static_assert(std::variant_size_v<decltype(CapSubject::value)> == names::kCapSubject.size());
static_assert(std::variant_size_v<decltype(Scope::value)> == names::kScope.size());
static_assert(std::variant_size_v<decltype(CapExpiry::value)> == names::kCapExpiry.size());

namespace {

using text::append_json_string;

// Every text an override carries, so that all can be checked before a single
// byte is written.
std::vector<const std::string*> texts_of(const CapOverride& o) {
  // The pointers point into o, so the list is only usable while o is alive. Role and User subjects
  // carry no text and add nothing.
  std::vector<const std::string*> t;
  if (auto* p = std::get_if<CapSubject::Principal>(&o.subject.value)) t.push_back(&p->principal.text);
  // Scopes whose payload is not text (Workspace, ResourceType, ResourceInstance) fall to the
  // catch-all lambda and add nothing.
  std::visit(Overloaded{
                 [&](const Scope::App& s) { t.push_back(&s.app_id); },
                 [&](const Scope::FsPath& s) { t.push_back(&s.path); },
                 [&](const Scope::Device& s) { t.push_back(&s.name); },
                 [&](const Scope::NetHost& s) { t.push_back(&s.pattern); },
                 [&](const Scope::Action& s) {
                   t.push_back(&s.app);
                   t.push_back(&s.action);
                 },
                 [&](const Scope::Room& s) { t.push_back(&s.room); },
                 [&](const Scope::FsRecord& s) { t.push_back(&s.record); },
                 [](const auto&) {},
             },
             o.scope.value);
  t.push_back(&o.id);
  if (o.granted_by) t.push_back(&o.granted_by->text);
  return t;
}

// Stops at the first text that is not UTF-8 and returns a copy of that text inside NotUtf8. This
// step writes nothing.
std::expected<void, CapabilityError> check_texts(const CapOverride& o) {
  for (const std::string* s : texts_of(o)) {
    if (!text::is_valid_utf8(*s)) return std::unexpected(CapabilityError{CapabilityError::NotUtf8{*s}});
  }
  return {};
}

// {"Name":<value>}: the value is appended by the caller, then close().
void open_variant(std::string& out, std::string_view name) {
  // Leaves the object open: the caller appends the value and then the closing '}'.
  out += '{';
  append_json_string(out, name);
  out += ':';
}

void put_principal(std::string& out, const CapPrincipal& p) {
  // The enum value is used as an index, so the Kind order must match the order of kCapPrincipal.
  open_variant(out, names::kCapPrincipal[static_cast<std::size_t>(p.kind)]);
  append_json_string(out, p.text);
  out += '}';
}

void put_subject(std::string& out, const CapSubject& s) {
  // A subject is written as {"Kind":value}. A Principal nests a second object, as in
  // {"Principal":{"App":"a"}}.
  open_variant(out, names::kCapSubject[s.value.index()]);
  std::visit(Overloaded{
                 [&](const CapSubject::Role& r) {
                   append_json_string(out, names::kRoleKind[static_cast<std::size_t>(r.role)]);
                 },
                 [&](const CapSubject::User& u) {
                   // A user key is written as a JSON array of decimal byte values, for example
                   // [255,0,...,9].
                   out += '[';
                   for (std::size_t i = 0; i < u.key.size(); ++i) {
                     if (i > 0) out += ',';
                     out += fmt::to_string(u.key[i]);
                   }
                   out += ']';
                 },
                 [&](const CapSubject::Principal& p) { put_principal(out, p.principal); },
             },
             s.value);
  out += '}';
}

void put_scope(std::string& out, const Scope& s) {
  const std::string_view name = names::kScope[s.value.index()];
  // Workspace has no payload, so it is written as the bare string "Workspace" with no braces. Its
  // empty lambda below is never reached, but the visitor has no catch-all and must cover every
  // alternative to compile.
  if (std::holds_alternative<Scope::Workspace>(s.value)) {
    append_json_string(out, name);
    return;
  }
  open_variant(out, name);
  std::visit(Overloaded{
                 [](const Scope::Workspace&) {},
                 [&](const Scope::App& a) { append_json_string(out, a.app_id); },
                 [&](const Scope::ResourceType& r) {
                   append_json_string(out, names::kResourceKind[static_cast<std::size_t>(r.kind)]);
                 },
                 [&](const Scope::ResourceInstance& r) { append_json_string(out, format_uuid(r.id)); },
                 [&](const Scope::FsPath& p) { append_json_string(out, p.path); },
                 [&](const Scope::Device& d) { append_json_string(out, d.name); },
                 [&](const Scope::NetHost& h) { append_json_string(out, h.pattern); },
                 [&](const Scope::Action& a) {
                   // The Action payload is a nested object with fixed keys, always "app" first and
                   // then "action".
                   out += "{\"app\":";
                   append_json_string(out, a.app);
                   out += ",\"action\":";
                   append_json_string(out, a.action);
                   out += '}';
                 },
                 [&](const Scope::Room& r) { append_json_string(out, r.room); },
                 [&](const Scope::FsRecord& r) { append_json_string(out, r.record); },
             },
             s.value);
  out += '}';
}

void put_expiry(std::string& out, const CapExpiry& e) {
  const std::string_view name = names::kCapExpiry[e.value.index()];
  // AtUnix is the only expiry that has a payload. Every other expiry is written as its bare name,
  // for example "Never".
  if (auto* at = std::get_if<CapExpiry::AtUnix>(&e.value)) {
    open_variant(out, name);
    // The seconds are written as a plain decimal number, so the largest 64-bit value is written as
    // 18446744073709551615.
    out += fmt::to_string(at->seconds);
    out += '}';
  } else {
    append_json_string(out, name);
  }
}

void put_override(std::string& out, const CapOverride& o) {
  // Writes a comma before every key except key 0, and takes the key name from kOverrideKeys.
  // Calling it with 0 to 6 in turn fixes the order of the fields.
  auto key = [&](std::size_t i) {
    if (i > 0) out += ',';
    append_json_string(out, names::kOverrideKeys[i]);
    out += ':';
  };
  out += '{';
  key(0);
  put_subject(out, o.subject);
  key(1);
  put_scope(out, o.scope);
  key(2);
  append_json_string(out, names::kCapEffect[static_cast<std::size_t>(o.effect)]);
  key(3);
  append_json_string(out, names::kCapVerb[static_cast<std::size_t>(o.verb)]);
  key(4);
  append_json_string(out, o.id);
  key(5);
  put_expiry(out, o.expiry);
  key(6);
  // A missing granter is written as JSON null, not left out, so every override has all seven keys.
  if (o.granted_by) {
    put_principal(out, *o.granted_by);
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

std::expected<void, CapabilityError> write_override_json(std::string& out, const CapOverride& o) {
  // The check runs before anything is written, so on error out stays exactly as the caller passed
  // it.
  if (auto ok = check_texts(o); !ok) return ok;
  put_override(out, o);
  return {};
}

// Appends to out and never clears it. An empty span appends "[]".
std::expected<void, CapabilityError> write_overrides_json(std::string& out, std::span<const CapOverride> overrides) {
  // Every override is checked before the '[' is written, so a bad text in any element leaves out
  // unchanged.
  for (const CapOverride& o : overrides) {
    if (auto ok = check_texts(o); !ok) return ok;
  }
  out += '[';
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    if (i > 0) out += ',';
    put_override(out, overrides[i]);
  }
  out += ']';
  return {};
}

}  // namespace vemo::launcher::capabilities
