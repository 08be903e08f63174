#include "seccomp/baseline.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io_error.h"

namespace vemo::launcher::seccomp {

const std::array<std::uint64_t, 8> kNamespaceFlags = {
    CLONE_NEWCGROUP, CLONE_NEWIPC, CLONE_NEWNET, CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWTIME, CLONE_NEWUSER, CLONE_NEWUTS,
};

namespace {

// Calls a desktop app has no use for and that widen the kernel's reach into
// other processes, mounts, namespaces, modules, BPF and key management.
constexpr std::string_view kDeniedOutright[] = {
    "ptrace",
    "mount",
    "umount2",
    "pivot_root",
    "chroot",
    "unshare",
    "setns",
    "bpf",
    "keyctl",
    "kexec_load",
    "finit_module",
    "init_module",
    "delete_module",
    "reboot",
    "swapon",
    "swapoff",
    "userfaultfd",
    "perf_event_open",
    "open_by_handle_at",
    "process_vm_readv",
    "process_vm_writev",
    "pidfd_getfd",
    "fanotify_init",
    "fsopen",
    "fspick",
    "fsconfig",
    "fsmount",
    "move_mount",
    "mount_setattr",
    "quotactl",
    "acct",
    // keyctl alone would leave the user's keyrings open to add_key, which
    // overwrites a key of the same description and fills the user's quota,
    // and to request_key, which finds keys and starts the host's call-out.
    "add_key",
    "request_key",
};
static_assert(std::size(kDeniedOutright) == 33);

constexpr std::uint64_t kLow32 = 0xffffffffULL;
constexpr std::uint64_t kWriteExec = PROT_WRITE | PROT_EXEC;

std::vector<Rule> baseline_rules(bool allow_jit) {
  std::vector<Rule> rules;
  for (const auto name : kDeniedOutright) rules.push_back({name, std::nullopt, EPERM});
  for (auto& r : clone_rules(kNamespaceFlags)) rules.push_back(r);
  if (!allow_jit) {
    for (const std::string_view name : {"mmap", "mprotect", "pkey_mprotect"}) {
      rules.push_back({name, ArgMatch{2, kWriteExec, kWriteExec}, EPERM});
    }
    // READ_IMPLIES_EXEC makes the kernel add PROT_EXEC to every readable
    // mapping after the filter has seen the request, so a read-write mapping
    // would come back writable and executable. The persona is refused
    // whenever it asks for that flag, except for the query value 0xffffffff,
    // which changes nothing: one rule per other bit, each refusing the flag
    // together with that bit clear, covers every value but the query.
    for (unsigned bit = 0; bit < 32; ++bit) {
      const std::uint64_t other = std::uint64_t{1} << bit;
      if (other == READ_IMPLIES_EXEC) continue;
      rules.push_back({"personality", ArgMatch{0, READ_IMPLIES_EXEC | other, READ_IMPLIES_EXEC}, EPERM});
    }
    // A System V segment attached with SHM_EXEC is writable and executable
    // at once, or executable beside another writable attachment of itself.
    rules.push_back({"shmat", ArgMatch{2, SHM_EXEC, SHM_EXEC}, EPERM});
#if defined(__x86_64__)
    // Code and data segments of the app's own making: a JIT's business
    // alone, and a long line of kernel faults for everyone else.
    rules.push_back({"modify_ldt", std::nullopt, EPERM});
#endif
  }
  // Raw packet sockets see and forge traffic below the network stack. The
  // kernel reads the domain as 32 bits, so only those are compared.
  rules.push_back({"socket", ArgMatch{0, kLow32, AF_PACKET}, EPERM});
  // vsock talks to the hypervisor and its other guests, and its ports are
  // the host's, whatever network namespace the sandbox has.
  rules.push_back({"socket", ArgMatch{0, kLow32, AF_VSOCK}, EPERM});
  // Landlock's TCP rights cover plain TCP alone: a multipath TCP socket
  // would connect and bind past them. The protocol number is that of
  // multipath TCP in both IP families and of nothing else, and the kernel
  // reads it as 32 bits.
  rules.push_back({"socket", ArgMatch{2, kLow32, IPPROTO_MPTCP}, EPERM});
  // io_uring performs its operations (sockets, opens, reads) inside the
  // kernel, where no argument rule of this filter is ever consulted. ENOSYS,
  // as on a kernel without it, so that programs fall back to plain calls.
  for (const std::string_view name : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) {
    rules.push_back({name, std::nullopt, ENOSYS});
  }
  // clone3 passes its flags in memory the filter cannot read, so it would
  // carry any namespace flag past the clone rules. ENOSYS, not EPERM: the C
  // library then falls back to clone, which the rules above do see.
  rules.push_back({"clone3", std::nullopt, ENOSYS});
  // Pushing input into a terminal (TIOCSTI) or driving the console
  // (TIOCLINUX) lets an app type commands into the user's shell through the
  // terminal it inherits. The kernel reads the request as 32 bits.
  rules.push_back({"ioctl", ArgMatch{1, kLow32, TIOCSTI}, EPERM});
  rules.push_back({"ioctl", ArgMatch{1, kLow32, TIOCLINUX}, EPERM});
  // The terminal is shared with the user's shell and outlives the app:
  // these change it for everyone who uses it (its line discipline, its
  // exclusive mode either way, whose controlling terminal it is, where the
  // console writes, a hang-up of every open file). Its own terminal I/O,
  // attributes, window size and foreground group stay the app's (a size it
  // sets on the user's terminal is put back by the launcher afterwards).
  for (const unsigned long request : {TIOCSETD, TIOCEXCL, TIOCNXCL, TIOCSCTTY, TIOCCONS, TIOCVHANGUP}) {
    rules.push_back({"ioctl", ArgMatch{1, kLow32, request}, EPERM});
  }
  return rules;
}

// The architecture this launcher is built for, in the filter compiler's
// naming.
std::string target_arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
#endif
}

std::string os_text(int negative_rc) { return IoError::from_errno(-negative_rc).message(); }

SeccompError compile_error(std::string detail) { return SeccompError::Compile{std::move(detail)}; }

struct ContextRelease {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextRelease>;

std::expected<void, SeccompError> add_rule(void* ctx, std::uint32_t arch, const Rule& rule) {
  const std::string name(rule.syscall);
  const int nr = seccomp_syscall_resolve_name_arch(arch, name.c_str());
  if (nr == __NR_SCMP_ERROR) return std::unexpected(compile_error(fmt::format("unknown system call {}", name)));
  const std::uint32_t action = SCMP_ACT_ERRNO(static_cast<std::uint32_t>(rule.error));
  // _exact: the rule goes in as written or not at all.
  const int rc = rule.when ? seccomp_rule_add_exact(
                                 ctx, action, nr, 1,
                                 SCMP_CMP64(rule.when->arg, SCMP_CMP_MASKED_EQ, rule.when->mask, rule.when->value))
                           : seccomp_rule_add_exact(ctx, action, nr, 0);
  if (rc < 0) return std::unexpected(compile_error(fmt::format("rule for {}: {}", name, os_text(rc))));
  return {};
}

// libseccomp writes the program only to a descriptor, with one write(2), in
// the host's byte order. A datagram socket pair takes that write whole or
// refuses it, so a short write cannot pass for a complete program, and no
// file is needed (the file for bubblewrap is made by the caller). The
// kernel takes at most BPF_MAXINSNS instructions, far below a socket's
// buffer.
std::expected<std::vector<sock_filter>, SeccompError> export_native(void* ctx) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    return std::unexpected(compile_error(fmt::format("staging the program: {}", IoError::last().message())));
  }
  const UniqueFd reader(pair[0]), writer(pair[1]);
  if (const int rc = seccomp_export_bpf(ctx, writer.get()); rc < 0) {
    return std::unexpected(compile_error(fmt::format("exporting the program: {}", os_text(rc))));
  }
  std::vector<sock_filter> program(BPF_MAXINSNS + 1);
  const std::size_t room = program.size() * sizeof(sock_filter);
  ssize_t got;
  do {
    got = ::recv(reader.get(), program.data(), room, MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return std::unexpected(compile_error(fmt::format("reading the program back: {}", IoError::last().message())));
  }
  const auto size = static_cast<std::size_t>(got);
  if (size == 0 || size >= room || size % sizeof(sock_filter) != 0) {
    return std::unexpected(compile_error(fmt::format("the exported program has {} bytes", size)));
  }
  program.resize(size / sizeof(sock_filter));
  return program;
}

// The program in the little-endian layout bubblewrap reads.
std::expected<std::string, SeccompError> export_program(void* ctx) {
  auto program = export_native(ctx);
  if (!program) return std::unexpected(program.error());
  std::string out;
  out.reserve(program->size() * sizeof(sock_filter));
  auto put = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (const sock_filter& insn : *program) {
    put(insn.code, 2);
    put(insn.jt, 1);
    put(insn.jf, 1);
    put(insn.k, 4);
  }
  return out;
}

}  // namespace

std::vector<Rule> clone_rules(std::span<const std::uint64_t> flags) {
  std::vector<Rule> rules;
  for (const auto flag : flags) rules.push_back({"clone", ArgMatch{0, flag, flag}, EPERM});
  return rules;
}

std::expected<std::string, SeccompError> build_baseline(bool allow_jit) {
  const std::string arch_name = target_arch_name();
  const std::uint32_t arch = seccomp_arch_resolve_name(arch_name.c_str());
  if (arch == 0) return std::unexpected(SeccompError(SeccompError::UnsupportedArch{arch_name}));

  // Unmatched calls are allowed; calls of any other architecture keep the
  // compiler's default of killing the caller.
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::unexpected(compile_error("seccomp_init failed"));
  if (arch != seccomp_arch_native()) {
    if (const int rc = seccomp_arch_add(ctx.get(), arch); rc < 0) {
      return std::unexpected(compile_error(fmt::format("adding architecture {}: {}", arch_name, os_text(rc))));
    }
    if (const int rc = seccomp_arch_remove(ctx.get(), SCMP_ARCH_NATIVE); rc < 0) {
      return std::unexpected(compile_error(fmt::format("removing the native architecture: {}", os_text(rc))));
    }
  }
  for (const auto& rule : baseline_rules(allow_jit)) {
    if (auto added = add_rule(ctx.get(), arch, rule); !added) return std::unexpected(added.error());
  }
  return export_program(ctx.get());
}

std::expected<std::vector<sock_filter>, SeccompError> build_resize_notifier() {
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::unexpected(compile_error("seccomp_init failed"));
  // A foreign architecture's calls pass here: the baseline kills them.
  if (const int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW); rc < 0) {
    return std::unexpected(compile_error(fmt::format("letting foreign calls through: {}", os_text(rc))));
  }
  // The kernel reads the request as 32 bits.
  if (const int rc = seccomp_rule_add_exact(ctx.get(), SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                                            SCMP_CMP64(1, SCMP_CMP_MASKED_EQ, kLow32, TIOCSWINSZ));
      rc < 0) {
    return std::unexpected(compile_error(fmt::format("rule for ioctl: {}", os_text(rc))));
  }
  return export_native(ctx.get());
}

}  // namespace vemo::launcher::seccomp
