#pragma once
// vemo-unlock: answers whether a user's password authenticates and the
// account is valid, through one PAM transaction, and reports the verdict only
// as the exit status. It shares no code with the launcher, and the PAM
// library is loaded at run time rather than linked, so the header below is
// the only thing taken from libpam.
#include <security/pam_appl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::unlock {

// Exit statuses.
inline constexpr int kAccepted = 0;   // authenticated and the account is valid
inline constexpr int kRefused = 1;    // a verdict, and it is no
inline constexpr int kNoVerdict = 2;  // the question could not be asked

inline constexpr std::string_view kDefaultService = "vemo-unlock";
inline constexpr std::string_view kDefaultLibrary = "libpam.so.0";

// Who is checked, against which service, through which library.
struct Choice {
  std::string user;
  std::string service;
  std::string library;
};

// Chooses from the first argument and the values of USER,
// VEMO_UNLOCK_PAM_SERVICE and VEMO_PAM_LIB (nullopt when absent or unset; the
// values are raw bytes). nullopt when the first argument is not valid UTF-8:
// falling back to USER would check somebody else's password than the one the
// caller named, so there is no verdict.
std::optional<Choice> choose(std::optional<std::string_view> first_arg, std::optional<std::string_view> user_env,
                             std::optional<std::string_view> service_env, std::optional<std::string_view> library_env);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// True when `s` (valid UTF-8) is empty or made only of Unicode White_Space.
bool is_blank(std::string_view s);

// Drops a trailing "\n" and then one "\r" before it; a lone "\r" stays.
std::string_view strip_line_end(std::string_view line);

// Bytes that may hold a secret: never copied by the type itself, wiped
// before their memory is given back (also when growing), always followed by
// a NUL so that they can be handed to C as a text.
class SecretBytes {
public:
  SecretBytes() = default;
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // false when memory runs out; the content is then unchanged.
  bool append(std::string_view bytes);
  // Room for at least `n` more bytes after the end, or nullptr when memory
  // runs out; `commit` then adds the bytes written there.
  char* reserve_tail(std::size_t n);
  void commit(std::size_t n);
  // Wipes everything from `n` on.
  void truncate(std::size_t n);
  // Wipes and releases everything.
  void wipe();

  std::string_view view() const { return {data_ ? data_ : "", size_}; }
  const char* c_str() const { return data_ ? data_ : ""; }
  std::size_t size() const { return size_; }

private:
  bool grow(std::size_t min_capacity);
  void wipe_block();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes usable before the terminating NUL
};

// Reads one line (up to and including the first "\n", or to the end of the
// input) from `fd` into `out`, retrying interrupted reads. false on a read
// error or when memory runs out. Bytes read past the newline are wiped.
bool read_line(int fd, SecretBytes& out);

// The PAM conversation: answers every prompt, echoing or not, with the
// password given as the application data (a NUL-terminated text); other
// messages get an empty answer and are not shown. PAM_SUCCESS or
// PAM_CONV_ERR.
int pam_conversation(int num_msg, const struct pam_message** msg, struct pam_response** resp, void* appdata_ptr);

// One PAM transaction through the library `library`: kAccepted, kRefused or
// kNoVerdict.
int run_pam_check(std::string_view library, std::string_view service, std::string_view user, std::string_view password);

// The program: argv[1] names the user, standard input holds the password.
int unlock_main(int argc, char** argv);

}  // namespace vemo::unlock
