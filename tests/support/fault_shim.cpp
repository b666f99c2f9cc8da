// A fault at one exact system call of a command, for the fault scenarios:
// loaded into the command with LD_PRELOAD, it acts once, at the SHIM_NTH
// call (from 1) of the function SHIM_CALL whose file name contains SHIM_PATH
// (when given), before the call or, with SHIM_AFTER set, after it. So a race
// happens at the same point of every run instead of by luck.
//
//   SHIM_CALL   open (open and openat), pread, pwrite, fallocate, linkat, renameat,
//               fdatasync, fsync
//   SHIM_DO     kill      the process ends by SIGKILL
//               signal    raises signal number SHIM_SIGNAL in the calling thread
//               stop      the process stops (SIGSTOP) until it is continued
//               rename    renames SHIM_FROM over SHIM_TO, then lets the call go on
//               fail      the call fails with errno SHIM_ERRNO
//               write     writes 16 bytes into the file SHIM_FILE at byte
//                         SHIM_OFFSET, in place (its size stays unless the
//                         bytes reach past its end), then lets the call go on
//
// With SHIM_NO_TMPFILE set, opening an unnamed file (O_TMPFILE) fails as on
// a file system that lacks it.
//
// With SHIM_LOG set to a file name, the calls that decide what reaches the
// disk and in which order are appended to that file, one line each, whether
// or not the shim acts: "pwrite OFFSET", "sync_file_range", "fdatasync FILE",
// "fsync FILE", "linkat NAME", "renameat NAME"; FILE is what the descriptor
// leads to (/proc/self/fd), NAME the new name.
//
// Built without the sanitizers: it only forwards calls.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *setting(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

std::atomic<long> seen{0};

// Whether this call is the one to act at.
bool is_the_call(const char *call, const char *path) {
    if (strcmp(setting("SHIM_CALL"), call) != 0) return false;
    const char *part = setting("SHIM_PATH");
    if (*part != '\0' && (path == nullptr || strstr(path, part) == nullptr)) return false;
    const long nth = *setting("SHIM_NTH") != '\0' ? atol(setting("SHIM_NTH")) : 1;
    return ++seen == nth;
}

// Does what SHIM_DO says; returns the errno value to fail the call with, or 0.
int act() {
    const char *action = setting("SHIM_DO");
    if (strcmp(action, "kill") == 0) kill(getpid(), SIGKILL);
    if (strcmp(action, "signal") == 0) raise(atoi(setting("SHIM_SIGNAL")));
    if (strcmp(action, "stop") == 0) raise(SIGSTOP);
    if (strcmp(action, "rename") == 0 && rename(setting("SHIM_FROM"), setting("SHIM_TO")) != 0) {
        perror("fault shim: rename");
        _exit(99);
    }
    if (strcmp(action, "write") == 0) {
        // Through the C library's own calls, which this shim does not count.
        FILE *file = fopen(setting("SHIM_FILE"), "r+b");
        const unsigned char bytes[16] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                         0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        if (file == nullptr || fseek(file, atol(setting("SHIM_OFFSET")), SEEK_SET) != 0 ||
            fwrite(bytes, 1, sizeof bytes, file) != sizeof bytes || fclose(file) != 0) {
            perror("fault shim: write");
            _exit(99);
        }
    }
    if (strcmp(action, "fail") == 0) return atoi(setting("SHIM_ERRNO"));
    return 0;
}

template <typename Function>
Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Appends "CALL WHAT" to the file SHIM_LOG, if one is named.
void log_call(const char *call, const char *what) {
    const char *log = setting("SHIM_LOG");
    if (*log == '\0') return;
    using Openat = int (*)(int, const char *, int, ...);
    static const Openat real = next<Openat>("openat");
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %s\n", call, what);
    const int fd = real(AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || n < 0 || write(fd, line, static_cast<size_t>(n)) != n) {
        perror("fault shim: log");
        _exit(99);
    }
    close(fd);
}

// What the descriptor `fd` leads to.
void log_descriptor_call(const char *call, int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    log_call(call, path);
}

template <typename Call>
auto around(const char *call, const char *path, Call &&real) -> decltype(real()) {
    const bool here = is_the_call(call, path);
    const bool after = *setting("SHIM_AFTER") != '\0';
    if (here && !after) {
        if (const int error = act()) {
            errno = error;
            return -1;
        }
    }
    const auto result = real();
    if (here && after) {
        const int saved = errno;
        act();
        errno = saved;
    }
    return result;
}

bool unnamed_refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE || *setting("SHIM_NO_TMPFILE") == '\0') return false;
    errno = EOPNOTSUPP;
    return true;
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int shim_openat(const char *real, int dir, const char *path, int flags, mode_t mode) {
    using Openat = int (*)(int, const char *, int, ...);
    static const Openat plain = next<Openat>("openat");
    static const Openat large = next<Openat>("openat64");
    if (unnamed_refused(flags)) return -1;
    return around("open", path, [&] {
        return (strcmp(real, "openat64") == 0 ? large : plain)(dir, path, flags, mode);
    });
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shim_openat("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shim_openat("openat64", AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shim_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shim_openat("openat64", dir, path, flags, mode);
}

// The forms that a build with _FORTIFY_SOURCE calls instead.
int __open_2(const char *path, int flags) {
    return shim_openat("openat", AT_FDCWD, path, flags, 0);
}

int __open64_2(const char *path, int flags) {
    return shim_openat("openat64", AT_FDCWD, path, flags, 0);
}

int __openat_2(int dir, const char *path, int flags) {
    return shim_openat("openat", dir, path, flags, 0);
}

int __openat64_2(int dir, const char *path, int flags) {
    return shim_openat("openat64", dir, path, flags, 0);
}

ssize_t __pread_chk(int fd, void *buf, size_t size, off_t offset, size_t) {
    return pread(fd, buf, size, offset);
}

ssize_t __pread64_chk(int fd, void *buf, size_t size, off_t offset, size_t) {
    return pread64(fd, buf, size, offset);
}

ssize_t pread(int fd, void *buf, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return around("pread", nullptr, [&] { return real(fd, buf, size, offset); });
}

ssize_t pread64(int fd, void *buf, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread64");
    return around("pread", nullptr, [&] { return real(fd, buf, size, offset); });
}

ssize_t pwrite(int fd, const void *buf, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    log_call("pwrite", std::to_string(offset).c_str());
    return around("pwrite", nullptr, [&] { return real(fd, buf, size, offset); });
}

ssize_t pwrite64(int fd, const void *buf, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    log_call("pwrite", std::to_string(offset).c_str());
    return around("pwrite", nullptr, [&] { return real(fd, buf, size, offset); });
}

int sync_file_range(int fd, off_t offset, off_t size, unsigned flags) {
    static const auto real = next<int (*)(int, off_t, off_t, unsigned)>("sync_file_range");
    log_call("sync_file_range", "");
    return real(fd, offset, size, flags);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    log_descriptor_call("fdatasync", fd);
    return around("fdatasync", nullptr, [&] { return real(fd); });
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    log_descriptor_call("fsync", fd);
    return around("fsync", nullptr, [&] { return real(fd); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return around("fallocate", nullptr, [&] { return real(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate64");
    return around("fallocate", nullptr, [&] { return real(fd, mode, offset, length); });
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    log_call("linkat", to);
    return around("linkat", to, [&] { return real(fromDir, from, toDir, to, flags); });
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    log_call("renameat", to);
    return around("renameat", to, [&] { return real(fromDir, from, toDir, to); });
}

}  // extern "C"
