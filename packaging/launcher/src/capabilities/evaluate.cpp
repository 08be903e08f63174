// The evaluator: may this principal perform this verb on this resource, given
// the user's overrides and the time. Also the matching rules that the egress
// gate and the endpoint filter share.
#include <algorithm>

#include "base/overloaded.h"
#include "base/text.h"
#include "capabilities/capabilities.h"
#include "capabilities/detail.h"

namespace vemo::launcher::capabilities {

// Rights form a partial order, not a chain. Every verb implies itself and Read, Write also covers
// Comment, and Admin covers everything. Invite covers only Read, so an Invite grant answers no for
// Comment or Write.
bool implies(CapVerb granted, CapVerb asked) {
  if (granted == asked) return true;
  switch (granted) {
    case CapVerb::Read: return false;
    case CapVerb::Comment: return asked == CapVerb::Read;
    case CapVerb::Write: return asked == CapVerb::Read || asked == CapVerb::Comment;
    // Inviting others needs to see the resource, not to change it.
    case CapVerb::Invite: return asked == CapVerb::Read;
    case CapVerb::Admin: return true;
  }
  // Reached only by a value outside the five enumerators; the process traps instead of returning a
  // guess.
  __builtin_trap();
}

// The key as a Person principal whose text is its hex form. The tests show lower-case digits, so
// every comparison against this text is case-sensitive.
CapPrincipal key_hex(const UserKey& key) { return CapPrincipal::person(text::to_hex(key)); }

// A Role subject needs the context's role, and an absent role never matches. A User subject
// matches the context's key, or a Person identity that spells that key in hex. A Principal subject
// matches an identical identity.
bool subject_matches(const CapSubject& subject, const PrincipalContext& context) {
  auto has_identity = [&](const CapPrincipal& p) {
    return std::find(context.identities.begin(), context.identities.end(), p) != context.identities.end();
  };
  return std::visit(
      Overloaded{
          [&](const CapSubject::Role& r) { return context.role == r.role; },
          [&](const CapSubject::User& u) { return context.user_key == u.key || has_identity(key_hex(u.key)); },
          [&](const CapSubject::Principal& p) {
            if (has_identity(p.principal)) return true;
            // A Person principal may also stand for the context's user key when its text equals
            // the key's hex exactly. An App or any other kind with the same text does not.
            return p.principal.kind == CapPrincipal::Kind::Person && context.user_key &&
                   p.principal.text == key_hex(*context.user_key).text;
          },
      },
      subject.value);
}

// Purely textual, with no normalising. "/a" covers "/a", "/a/" and "/a/../etc" but not "/ab",
// because the character after the scope must be '/'. An empty scope or "/" covers every path,
// relative ones too.
bool path_covers(std::string_view scope, std::string_view requested) {
  if (scope.empty() || scope == "/") return true;
  // Only one trailing slash is dropped. "/a//" becomes "/a/", which covers "/a/" and "/a//b" but
  // not "/a".
  if (scope.ends_with('/')) scope.remove_suffix(1);
  if (requested == scope) return true;
  return scope.size() < requested.size() && requested.starts_with(scope) && requested[scope.size()] == '/';
}

// Only ASCII letters are folded. "*" alone matches any host, even an empty one; inside a longer
// pattern it is an ordinary character.
bool host_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  const std::string p = text::ascii_lowercase(pattern);
  const std::string h = text::ascii_lowercase(host);
  // Without a leading dot the names must be equal. So an empty pattern matches only an empty host,
  // and a trailing dot on the host is not ignored.
  if (p.empty() || p.front() != '.') return p == h;
  // ".example.org": the bare name, or any name ending in the whole pattern,
  // dot included, so "badexample.org" stays out.
  return h == std::string_view(p).substr(1) || h.ends_with(p);
}

// Each scope matches only its own request variant, with two exceptions. The workspace scope
// matches every request. An App scope also matches that app's actions and the resources whose
// owning app is that app; a resource with no owner does not match.
bool scope_matches(const Scope& scope, const ResourceRequest& request) {
  using R = ResourceRequest;
  const auto& req = request.value;
  return std::visit(Overloaded{
                        [](const Scope::Workspace&) { return true; },
                        [&](const Scope::App& s) {
                          if (auto* a = std::get_if<R::App>(&req)) return a->app_id == s.app_id;
                          if (auto* a = std::get_if<R::Action>(&req)) return a->app == s.app_id;
                          if (auto* r = std::get_if<R::Resource>(&req)) return r->app == s.app_id;
                          return false;
                        },
                        [&](const Scope::ResourceType& s) {
                          auto* r = std::get_if<R::Resource>(&req);
                          return r != nullptr && r->kind == s.kind;
                        },
                        [&](const Scope::ResourceInstance& s) {
                          auto* r = std::get_if<R::Resource>(&req);
                          return r != nullptr && r->id == s.id;
                        },
                        [&](const Scope::FsPath& s) {
                          auto* r = std::get_if<R::FsPath>(&req);
                          return r != nullptr && path_covers(s.path, r->path);
                        },
                        [&](const Scope::Device& s) {
                          auto* r = std::get_if<R::Device>(&req);
                          return r != nullptr && r->name == s.name;
                        },
                        [&](const Scope::NetHost& s) {
                          auto* r = std::get_if<R::NetHost>(&req);
                          return r != nullptr && host_matches(s.pattern, r->host);
                        },
                        [&](const Scope::Action& s) {
                          auto* r = std::get_if<R::Action>(&req);
                          return r != nullptr && r->app == s.app && r->action == s.action;
                        },
                        [&](const Scope::Room& s) {
                          auto* r = std::get_if<R::Room>(&req);
                          return r != nullptr && r->room == s.room;
                        },
                        [&](const Scope::FsRecord& s) {
                          auto* r = std::get_if<R::FsRecord>(&req);
                          return r != nullptr && r->record == s.record;
                        },
                    },
                    scope.value);
}

// Every override still in force that names this principal and covers the request counts, in any
// order. At least one grant implying the asked verb is needed. Any such restriction whose verb
// does not imply the asked verb turns the answer into Restricted. Example: a workspace Admin grant
// plus a Write restriction gives Allowed for Comment but Restricted for Invite.
CapDecision evaluate_overrides(CapVerb asked, const PrincipalContext& context, const ResourceRequest& request,
                               std::span<const CapOverride> overrides, std::uint64_t now) {
  // A Denied role wins before any override is read, even an Admin grant to that role or to one of
  // the context's identities.
  if (context.role == RoleKind::Denied) return CapDecision::NotGranted;
  bool granted = false;
  bool restricted = false;
  for (const CapOverride& o : overrides) {
    // An AtUnix expiry is over from its own second on: with now == seconds the override is
    // skipped. The other expiry kinds are never skipped here.
    if (auto* at = std::get_if<CapExpiry::AtUnix>(&o.expiry.value); at != nullptr && now >= at->seconds) continue;
    if (!subject_matches(o.subject, context) || !scope_matches(o.scope, request)) continue;
    // A restriction caps the rights at its verb: it restricts every asked
    // verb that its verb does not cover.
    if (o.effect == CapEffect::Grant) {
      granted = granted || implies(o.verb, asked);
    } else {
      restricted = restricted || !implies(o.verb, asked);
    }
  }
  // Restrictions alone never grant, so a list holding only restrictions gives NotGranted.
  if (!granted) return CapDecision::NotGranted;
  return restricted ? CapDecision::Restricted : CapDecision::Allowed;
}

}  // namespace vemo::launcher::capabilities
