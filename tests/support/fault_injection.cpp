/*
 * Makes chosen system calls fail in a forked child so that tests reach the code handling those
 * failures. inject() turns one Fault into a seccomp program and installs it in the calling
 * process. run_command_with() installs every fault of its list in the child, through
 * run_command()'s set-up hook, before the program starts, and has the child exit with noFaults as
 * soon as one is refused.
 */
#include "fault_injection.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

namespace testing_support {
namespace {

#if defined(__x86_64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_AARCH64;
#else
// With no known architecture value inject() installs nothing, and the child then exits with
// noFaults.
constexpr uint32_t nativeArch = 0;  // no faults here
#endif

}  // namespace

bool inject(const Fault &f) {
    if (nativeArch == 0) return false;
    const auto at = [](size_t offset) { return static_cast<uint32_t>(offset); };
    // These are the jump offsets taken on a match and a mismatch: 0 falls to the errno return, 1
    // skips to the allow. With whenEqual false they swap, so a match allows the call.
    const uint8_t toFail = f.whenEqual ? 0 : 1, toAllow = f.whenEqual ? 1 : 0;
    // Calls from another architecture, and other call numbers, jump straight to the allow. With
    // mask 0 and value 0 the masked word is always 0, so every call `nr` fails. The errno is cut
    // to the 16 bits that the return value holds.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at(offsetof(seccomp_data, arch))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(f.nr), 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at(offsetof(seccomp_data, args) + 8 * f.arg)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, f.mask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, f.value, toFail, toAllow),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(f.error) & 0xFFFF)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
    // The kernel takes a filter from an unprivileged process only after no_new_privs is set.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

Outcome run_command_with(const std::vector<Fault> &faults, const std::vector<std::string> &args) {
    return run_command(args, [&faults] {
        for (const Fault &f : faults) {
            if (!inject(f)) _exit(noFaults);
        }
    });
}

}  // namespace testing_support
