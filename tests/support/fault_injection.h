// System calls that fail on purpose, so that tests reach the code that
// handles their failures: a seccomp filter installed in a forked child.
#ifndef TESTS_SUPPORT_FAULT_INJECTION_H
#define TESTS_SUPPORT_FAULT_INJECTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "run_command.h"

namespace testing_support {

// System call `nr` fails with `error`: always (mask 0), or when the low 32
// bits of argument `arg`, masked, equal `value` (or differ from it, with
// `whenEqual` false).
struct Fault {
    long nr;
    int error;
    unsigned arg = 0;
    uint32_t mask = 0;
    uint32_t value = 0;
    bool whenEqual = true;
};

// Makes `f` happen in this process, and in the programs it runs, from now on;
// meant for a forked child. False if the kernel does not take the filter or
// the machine's system calls are not known here.
bool inject(const Fault &f);

// The exit status of a child that could not inject its faults: the test is
// then skipped.
inline constexpr int noFaults = 77;

// Runs `args` as run_command() does, with `faults` injected into the child
// before it runs the program.
Outcome run_command_with(const std::vector<Fault> &faults, const std::vector<std::string> &args);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FAULT_INJECTION_H
