// A stand-in for the PAM library, loaded by vemo-unlock in the tests. It
// appends every call it receives, with its arguments, to the file named by
// VEMO_FAKE_PAM_LOG, and answers as the environment tells it:
//   VEMO_FAKE_PAM_START_RESULT   what pam_start returns (default 0)
//   VEMO_FAKE_PAM_NO_HANDLE      "1": pam_start leaves the handle null
//   VEMO_FAKE_PAM_MESSAGES       the messages pam_authenticate sends through
//                                the conversation: message styles separated
//                                by ",", "null" for a null message pointer
//                                (default "1", one prompt without echo)
//   VEMO_FAKE_PAM_AUTH_RESULT    what pam_authenticate returns (default 0)
//   VEMO_FAKE_PAM_ACCT_RESULT    what pam_acct_mgmt returns (default 0)
// Built a second time without pam_acct_mgmt (VEMO_FAKE_PAM_NO_ACCT_MGMT).
#include <fcntl.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

pam_handle_t* const kHandle = reinterpret_cast<pam_handle_t*>(static_cast<std::uintptr_t>(0x1000));
const struct pam_conv* g_conv = nullptr;

// Bytes outside printable ASCII, '"' and '\' as \xHH, so that a log line
// shows exactly what arrived.
std::string quoted(const char* s) {
  if (s == nullptr) return "null";
  std::string out = "\"";
  for (const char* p = s; *p != '\0'; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

void log_line(const std::string& line) {
  const char* path = std::getenv("VEMO_FAKE_PAM_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  const std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
  close(fd);
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::atoi(v);
}

std::string check_handle(pam_handle_t* h) { return h == kHandle ? "" : " (wrong handle)"; }

__attribute__((constructor)) void on_load() { log_line("load"); }

}  // namespace

extern "C" {

int pam_start(const char* service_name, const char* user, const struct pam_conv* pam_conversation,
              pam_handle_t** pamh) {
  log_line("start service=" + quoted(service_name) + " user=" + quoted(user));
  g_conv = pam_conversation;
  const int result = env_int("VEMO_FAKE_PAM_START_RESULT", PAM_SUCCESS);
  const char* no_handle = std::getenv("VEMO_FAKE_PAM_NO_HANDLE");
  *pamh = no_handle != nullptr && std::strcmp(no_handle, "1") == 0 ? nullptr : kHandle;
  return result;
}

int pam_authenticate(pam_handle_t* pamh, int flags) {
  log_line("authenticate flags=" + std::to_string(flags) + check_handle(pamh));
  const char* spec = std::getenv("VEMO_FAKE_PAM_MESSAGES");
  std::string styles = spec == nullptr ? "1" : spec;
  std::vector<struct pam_message> storage;
  std::vector<bool> is_null;
  std::size_t from = 0;
  while (from <= styles.size()) {
    std::size_t to = styles.find(',', from);
    if (to == std::string::npos) to = styles.size();
    const std::string item = styles.substr(from, to - from);
    is_null.push_back(item == "null");
    storage.push_back({item == "null" ? 0 : std::atoi(item.c_str()), "fake message"});
    from = to + 1;
  }
  std::vector<const struct pam_message*> msgs;
  for (std::size_t i = 0; i < storage.size(); ++i) msgs.push_back(is_null[i] ? nullptr : &storage[i]);

  struct pam_response* replies = nullptr;
  const int rc = g_conv->conv(static_cast<int>(msgs.size()), msgs.data(), &replies, g_conv->appdata_ptr);
  log_line("conv rc=" + std::to_string(rc));
  if (rc == PAM_SUCCESS) {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      log_line("reply " + std::to_string(i) + " retcode=" + std::to_string(replies[i].resp_retcode) +
               " resp=" + quoted(replies[i].resp));
      std::free(replies[i].resp);
    }
    std::free(replies);
  }
  return env_int("VEMO_FAKE_PAM_AUTH_RESULT", PAM_SUCCESS);
}

#ifndef VEMO_FAKE_PAM_NO_ACCT_MGMT
int pam_acct_mgmt(pam_handle_t* pamh, int flags) {
  log_line("acct_mgmt flags=" + std::to_string(flags) + check_handle(pamh));
  return env_int("VEMO_FAKE_PAM_ACCT_RESULT", PAM_SUCCESS);
}
#endif

int pam_end(pam_handle_t* pamh, int pam_status) {
  log_line("end status=" + std::to_string(pam_status) + check_handle(pamh));
  g_conv = nullptr;
  return PAM_SUCCESS;
}

}  // extern "C"
