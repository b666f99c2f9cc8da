// The process of a command on POSIX systems.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "command_process.h"

namespace korvana_programs {
namespace {

using korvana_platform::PendingReplacement;

// The signals whose default action ends the process and that a user or a
// job scheduler sends to stop a run. Not SIGPIPE: see ignore_closed_pipes().
constexpr int endingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,  SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM};

// The one piece of state that a signal handler can reach.
PendingReplacement pending;

void end_as_signal(int signal) {
    // The library changes the record only while every signal is held back
    // in its thread: the handler sees it whole. Once the new output is in
    // place the run is complete, and it goes on to say so and exit with 0.
    const int state = pending.state;
    if (state == PendingReplacement::committed) return;
    if (state == PendingReplacement::named) unlinkat(pending.folder, pending.name, 0);
    pending.state = PendingReplacement::none;
    // The signal, blocked while this handler runs, is delivered again with
    // its default action when it returns.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

}  // namespace

char **utf8_command_line(int, char **argv) {
    return argv;
}

bool guard_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    return true;
}

void ignore_closed_pipes() {
    signal(SIGPIPE, SIG_IGN);
}

bool standard_error_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

PendingReplacement &pending_replacement() {
    return pending;
}

void catch_interruptions() {
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = end_as_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : endingSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : endingSignals) {
        struct sigaction inherited {};
        sigaction(signal, nullptr, &inherited);
        // nohup and the like: what the process was started with ignoring stays ignored.
        if (inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace korvana_programs
