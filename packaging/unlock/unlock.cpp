#include "unlock.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vemo::unlock {

namespace {

// Decodes the code point at the start of `s` (not empty); false when `s`
// does not start with a well-formed sequence.
bool decode_one(std::string_view s, char32_t& cp, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  // The lowest and highest second byte allowed after each lead byte rule out
  // overlong forms, surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (s.size() < len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Entry points of the PAM library, typed from its header.
using StartFn = decltype(&::pam_start);
using AuthenticateFn = decltype(&::pam_authenticate);
using AcctMgmtFn = decltype(&::pam_acct_mgmt);
using EndFn = decltype(&::pam_end);

template <class Fn>
Fn lookup(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

constexpr std::size_t kReadChunk = 4096;

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    std::size_t len;
    if (!decode_one(s, cp, len)) return false;
    s.remove_prefix(len);
  }
  return true;
}

bool is_blank(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    std::size_t len;
    if (!decode_one(s, cp, len) || !is_white_space(cp)) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::optional<Choice> choose(std::optional<std::string_view> first_arg, std::optional<std::string_view> user_env,
                             std::optional<std::string_view> service_env, std::optional<std::string_view> library_env) {
  if (first_arg && !is_valid_utf8(*first_arg)) return std::nullopt;
  const auto usable = [](const std::optional<std::string_view>& v) { return v && is_valid_utf8(*v); };
  Choice c;
  // The argument goes to PAM as given, spaces included; only a blank one
  // defers to USER.
  if (first_arg && !is_blank(*first_arg)) {
    c.user = *first_arg;
  } else if (usable(user_env)) {
    c.user = *user_env;
  }
  c.service = usable(service_env) ? *service_env : kDefaultService;
  c.library = usable(library_env) ? *library_env : kDefaultLibrary;
  return c;
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.ends_with('\n')) return line;
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

SecretBytes::~SecretBytes() { wipe(); }

bool SecretBytes::grow(std::size_t min_capacity) {
  std::size_t cap = capacity_ > SIZE_MAX / 4 ? min_capacity : capacity_ * 2;
  if (cap < min_capacity) cap = min_capacity;
  if (cap < 64) cap = 64;
  auto* p = static_cast<char*>(std::malloc(cap + 1));
  if (p == nullptr) return false;
  if (data_ != nullptr) std::memcpy(p, data_, size_);
  p[size_] = '\0';
  // The old block goes back to the allocator wiped, or a copy of the secret
  // would outlive every wipe we do later.
  wipe_block();
  data_ = p;
  capacity_ = cap;
  return true;
}

char* SecretBytes::reserve_tail(std::size_t n) {
  if (n > SIZE_MAX - 1 - size_) return nullptr;
  if (data_ == nullptr || capacity_ - size_ < n) {
    if (!grow(size_ + n)) return nullptr;
  }
  return data_ + size_;
}

void SecretBytes::commit(std::size_t n) {
  if (data_ == nullptr || n > capacity_ - size_) std::abort();
  size_ += n;
  data_[size_] = '\0';
}

bool SecretBytes::append(std::string_view bytes) {
  char* tail = reserve_tail(bytes.size());
  if (tail == nullptr) return false;
  if (!bytes.empty()) std::memcpy(tail, bytes.data(), bytes.size());
  commit(bytes.size());
  return true;
}

void SecretBytes::truncate(std::size_t n) {
  if (n >= size_) return;
  explicit_bzero(data_ + n, size_ - n);
  size_ = n;
}

void SecretBytes::wipe_block() {
  if (data_ == nullptr) return;
  explicit_bzero(data_, capacity_ + 1);
  std::free(data_);
  data_ = nullptr;
}

void SecretBytes::wipe() {
  wipe_block();
  size_ = 0;
  capacity_ = 0;
}

bool read_line(int fd, SecretBytes& out) {
  for (;;) {
    char* tail = out.reserve_tail(kReadChunk);
    if (tail == nullptr) return false;
    const ssize_t got = ::read(fd, tail, kReadChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    const std::size_t before = out.size();
    out.commit(static_cast<std::size_t>(got));
    if (const void* nl = std::memchr(tail, '\n', static_cast<std::size_t>(got))) {
      out.truncate(before + static_cast<std::size_t>(static_cast<const char*>(nl) - tail) + 1);
      return true;
    }
  }
}

int pam_conversation(int num_msg, const struct pam_message** msg, struct pam_response** resp, void* appdata_ptr) {
  if (num_msg <= 0 || msg == nullptr || resp == nullptr) return PAM_CONV_ERR;
  // Only run_pam_check builds the conversation, always with the password.
  if (appdata_ptr == nullptr) std::abort();
  const auto* password = static_cast<const char*>(appdata_ptr);
  const auto count = static_cast<std::size_t>(num_msg);
  // PAM takes the array and every text in it and releases them with free().
  auto* replies = static_cast<struct pam_response*>(std::calloc(count, sizeof(struct pam_response)));
  if (replies == nullptr) return PAM_CONV_ERR;
  for (std::size_t i = 0; i < count; ++i) {
    const struct pam_message* m = msg[i];
    if (m == nullptr) continue;
    replies[i].resp_retcode = 0;
    // Error and information texts are never shown: the program has no
    // output.
    if (m->msg_style != PAM_PROMPT_ECHO_OFF && m->msg_style != PAM_PROMPT_ECHO_ON) continue;
    replies[i].resp = strdup(password);
    if (replies[i].resp == nullptr) {
      for (std::size_t j = 0; j < i; ++j) {
        if (replies[j].resp == nullptr) continue;
        explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
        std::free(replies[j].resp);
      }
      std::free(replies);
      return PAM_CONV_ERR;
    }
  }
  *resp = replies;
  return PAM_SUCCESS;
}

int run_pam_check(std::string_view library, std::string_view service, std::string_view user,
                  std::string_view password) {
  if (has_nul(library)) return kNoVerdict;
  const std::string library_z(library);
  void* lib = dlopen(library_z.c_str(), RTLD_NOW);
  if (lib == nullptr) return kNoVerdict;
  // A missing entry point leaves the library loaded: the program exits
  // right after.
  const auto start = lookup<StartFn>(lib, "pam_start");
  if (start == nullptr) return kNoVerdict;
  const auto authenticate = lookup<AuthenticateFn>(lib, "pam_authenticate");
  if (authenticate == nullptr) return kNoVerdict;
  const auto acct_mgmt = lookup<AcctMgmtFn>(lib, "pam_acct_mgmt");
  if (acct_mgmt == nullptr) return kNoVerdict;
  const auto end = lookup<EndFn>(lib, "pam_end");
  if (end == nullptr) return kNoVerdict;

  // PAM would see a NUL as the end of the text and check a shorter value
  // than the one given.
  if (has_nul(service) || has_nul(user) || has_nul(password)) {
    dlclose(lib);
    return kRefused;
  }
  const std::string service_z(service);
  const std::string user_z(user);
  SecretBytes password_z;
  if (!password_z.append(password)) {
    dlclose(lib);
    return kNoVerdict;
  }

  // The conversation reads the password through the application data, so
  // password_z lives until pam_end has returned.
  const struct pam_conv conv = {&pam_conversation, const_cast<char*>(password_z.c_str())};
  pam_handle_t* handle = nullptr;
  if (start(service_z.c_str(), user_z.c_str(), &conv, &handle) != PAM_SUCCESS || handle == nullptr) {
    password_z.wipe();
    dlclose(lib);
    return kNoVerdict;
  }
  const int auth = authenticate(handle, 0);
  int verdict = kRefused;
  if (auth == PAM_SUCCESS) verdict = acct_mgmt(handle, 0) == PAM_SUCCESS ? kAccepted : kRefused;
  // The status handed to pam_end is that of authentication, also when the
  // account check said no: modules clean up after the authentication they
  // saw.
  end(handle, auth);
  password_z.wipe();
  dlclose(lib);
  return verdict;
}

int unlock_main(int argc, char** argv) {
  const auto present = [](const char* v) -> std::optional<std::string_view> {
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  std::optional<std::string_view> first_arg;
  if (argc > 1 && argv[1] != nullptr) first_arg = argv[1];
  // secure_getenv: a set-id installation must not be made to load another
  // library or check against another service by its caller's environment.
  const auto choice = choose(first_arg, present(std::getenv("USER")), present(secure_getenv("VEMO_UNLOCK_PAM_SERVICE")),
                             present(secure_getenv("VEMO_PAM_LIB")));
  if (!choice) return kNoVerdict;

  // The descriptor is read directly, so that no stdio buffer keeps a copy of
  // the password that nobody wipes; the stream's lock is still taken for
  // the read.
  SecretBytes line;
  flockfile(stdin);
  const bool read_ok = read_line(STDIN_FILENO, line);
  funlockfile(stdin);
  if (!read_ok || !is_valid_utf8(line.view())) return kNoVerdict;

  const int verdict = run_pam_check(choice->library, choice->service, choice->user, strip_line_end(line.view()));
  line.wipe();
  return verdict;
}

}  // namespace vemo::unlock
