// Running a program, or a piece of code in a forked child, and collecting its
// standard output on POSIX systems.

#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "run_command.h"

namespace testing_support {
namespace {

// Reads until end of file, and retries a read that a signal interrupted; any other read error ends
// the loop and returns what was read so far, without throwing.
std::string drain(int fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return out;
}

// Waits for the child to end and retries on EINTR; a child killed by a signal gives 128 plus the
// signal number, so SIGKILL (9) gives 137.
int status_of(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + WTERMSIG(raw);
}

// Forks a child whose standard output goes into a pipe; `child` never returns.
Started start(const std::function<void()> &child) {
    // Flushes first so output still buffered in this process is not copied into the child and
    // written a second time.
    fflush(stdout);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[1]);
        child();
        _exit(127);
    }
    // The parent must close its write end, or drain would never see end of file after the child
    // exits.
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

Outcome finish(const Started &started) {
    Outcome outcome;
    // The pipe is drained before the child is reaped, because a child that fills the pipe's buffer
    // blocks until someone reads it.
    outcome.out = drain(started.out);
    close(started.out);
    outcome.status = status_of(started.pid);
    return outcome;
}

void exec(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // execv takes non-const pointers; the strings stay alive because execv either replaces the
    // process or returns at once.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Standard input comes from /dev/null, so the command cannot read the test's own input.
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    // argv[0] is used as the path itself, with no PATH search; if execv fails, start's _exit(127)
    // ends the child.
    execv(argv[0], argv.data());
    perror("execv");
}

}  // namespace

Outcome run_command(const std::vector<std::string> &args) {
    return finish(start([&args] { exec(args); }));
}

Outcome run_command(const std::vector<std::string> &args, const std::function<void()> &setUp) {
    return finish(start([&] {
        // setUp runs in the child after standard output is redirected and before exec, so whatever
        // process state it changes applies only to the command.
        setUp();
        exec(args);
    }));
}

Outcome run_with_terminal(const std::vector<std::string> &args, std::string &terminal) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    const Started started = start([&] {
        close(master);
        // The command's standard error is the pseudo-terminal, so it sees a terminal there, while
        // its standard output still goes to the pipe.
        dup2(slave, STDERR_FILENO);
        close(slave);
        exec(args);
    });
    // The parent drops its slave descriptor, which leaves the child as the only holder of the
    // slave end.
    close(slave);
    Outcome outcome = finish(started);
    // Once the command has ended, reading the terminal gives what it showed
    // and then fails with EIO.
    terminal.clear();
    char chunk[4096];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0)
        terminal.append(chunk, static_cast<size_t>(n));
    close(master);
    return outcome;
}

// Pair with finish_command, which reads the output and reaps the child.
Started start_command(const std::vector<std::string> &args) {
    return start([&args] { exec(args); });
}

Outcome finish_command(const Started &started) {
    return finish(started);
}

Outcome run_in_child(const std::function<void()> &body) {
    return finish(start([&body] {
        body();
        // _exit does not flush stdio, and output to a pipe is fully buffered, so without this
        // flush the body's output would be lost.
        fflush(stdout);
        _exit(0);
    }));
}

namespace {

// The size of glibc's data segment, in bytes, read without allocating.
size_t data_segment_size() {
    char text[4096] = {};
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return 0;
    // At most sizeof text - 1 bytes are read into a zeroed buffer, so the text stays
    // NUL-terminated for strstr.
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char *line = n > 0 ? strstr(text, "VmData:") : nullptr;
    // The value is in kB; skipping the 7 characters of "VmData:" turns "VmData:  2048 kB" into
    // 2048 * 1024 = 2097152 bytes; 0 means unknown.
    return line ? strtoull(line + 7, nullptr, 10) * 1024 : 0;
}

}  // namespace

bool limit_heap() {
    // Hand free heap back and stop the data segment from growing.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    const size_t used = data_segment_size();
    // Fails when the size is unknown, or when 512 KiB or more is still free in malloc's pool after
    // trimming.
    if (used == 0 || mallinfo2().fordblks >= (size_t{1} << 19)) return false;
    // The soft limit leaves 64 KiB of growth, so 2097152 used gives 2162688; the hard limit stays
    // infinite.
    const rlimit limit{used + 64 * 1024, RLIM_INFINITY};
    return setrlimit(RLIMIT_DATA, &limit) == 0;
}

std::string captured_stdout(const std::function<void()> &body) {
    fflush(stdout);
    FILE *sink = tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile failed");
    const int saved = dup(STDOUT_FILENO);
    // Redirects descriptor 1 itself, so writes that bypass stdio are captured too.
    dup2(fileno(sink), STDOUT_FILENO);
    body();
    // Flushes before restoring, so the body's buffered output lands in the file rather than on the
    // real standard output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Rewinding also moves the descriptor's offset back to the start, so drain reads from the
    // beginning of the file.
    rewind(sink);
    const std::string out = drain(fileno(sink));
    fclose(sink);
    return out;
}

}  // namespace testing_support
