/*
 * Wraps the POSIX calls the command needs: making paths absolute, finding programs, reading files,
 * making and removing folder trees, appending to a file, taking a lock, starting a program with
 * redirected streams and waiting for it, and handling ending signals. The handler installed by
 * note_ending_signals and ending_signal share one flag, noted, and end_by_signal lets the process
 * end by the signal it holds. LineFile and Lock each own a descriptor that their destructor
 * closes.
 */
#include "system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tiles {

std::string absolute(const std::string &given) {
    // The added slash ends the last step, so every find below finds a slash. "." and empty steps
    // are dropped, and ".." is kept as it stands: with a working folder of "/data", "a/./b" gives
    // "/data/a/b".
    std::string path = given + "/";
    if (path[0] != '/') {
        // The shell's working folder, as it names it, when it is this one.
        std::string here;
        const char *pwd = getenv("PWD");
        struct stat a {
        }, b{};
        // PWD is used only when it names the same file as ".", so the shell's spelling of the
        // path, links included, is kept.
        if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 &&
            a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            here = pwd;
        } else {
            char buffer[PATH_MAX];
            here = getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
        }
        path = here + "/" + path;
    }
    std::string clean;
    for (size_t at = 0; at < path.size();) {
        const size_t slash = path.find('/', at);
        const std::string step = path.substr(at, slash - at);
        at = slash + 1;
        if (step.empty() || step == ".") continue;
        clean += "/" + step;
    }
    return clean.empty() ? "/" : clean;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string find_program(const std::string &name) {
    // A name that contains a slash is not searched for; it only has to be executable.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = getenv("PATH");
    const std::string list = path != nullptr ? path : "/usr/bin:/bin";
    // `<=` lets a trailing ':' yield one last empty entry. An empty entry means the working
    // folder, so "/bin:" tries "/bin" and then ".".
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        const std::string folder = end > at ? list.substr(at, end - at) : ".";
        at = end + 1;
        const std::string candidate = folder + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string own_folder(const char *argv0) {
    char buffer[PATH_MAX];
    // readlink adds no terminating null, so the result is taken by its length n.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string self;
    if (n > 0) {
        self.assign(buffer, static_cast<size_t>(n));
    } else {
        const std::string found = find_program(argv0);
        if (found.empty() || realpath(found.c_str(), buffer) == nullptr) return "";
        self = buffer;
    }
    return folder_of(self);
}

bool read_file(const std::string &path, std::string &text, int &error) {
    return read_file_from(path, 0, text, error);
}

bool read_file_from(const std::string &path, size_t offset, std::string &text, int &error) {
    text.clear();
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n =
            pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset + text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

int make_folders(const std::string &path) {
    if (mkdir(path.c_str(), 0777) == 0) return 0;
    if (errno == EEXIST) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT) return errno;
    const std::string above = folder_of(path);
    // folder_of("/") is "/", which ends the climb; a relative path climbs to ".", which exists.
    if (above == path) return ENOENT;
    if (const int error = make_folders(above)) return error;
    // A folder made in the meantime, for example by another process, counts as made.
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
    return errno;
}

namespace {

// Takes ownership of `folder`: closedir closes it, and it is closed here when fdopendir fails.
// Entries that cannot be removed are left in place.
void remove_below(int folder) {
    DIR *dir = fdopendir(folder);
    if (dir == nullptr) {
        close(folder);
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // Files and links are removed by unlinkat. Anything left is opened as a folder without
        // following a link, emptied, and then removed.
        if (unlinkat(dirfd(dir), name, 0) == 0) continue;
        const int inner = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        remove_below(inner);
        unlinkat(dirfd(dir), name, AT_REMOVEDIR);
    }
    closedir(dir);
}

}  // namespace

void remove_tree(const std::string &path) {
    // A file or a link is removed here; for a link to a folder, the target is not touched.
    if (unlink(path.c_str()) == 0) return;
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    remove_below(folder);
    rmdir(path.c_str());
}

LineFile::~LineFile() {
    if (fd_ >= 0) close(fd_);
}

int LineFile::open_for_appending(const std::string &path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    return fd_ >= 0 ? 0 : errno;
}

int LineFile::write(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns zero bytes is reported as EIO instead of being retried.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

Lock::~Lock() {
    if (fd_ >= 0) close(fd_);
}

int Lock::take(const std::string &path, bool wait) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return errno;
    struct flock lock {};
    // l_start and l_len stay zero, so the lock covers the whole file however long it grows. The
    // lock lasts as long as fd_ stays open.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd_, wait ? F_SETLKW : F_SETLK, &lock) != 0) {
        if (errno == EINTR && wait) continue;
        // A lock held elsewhere is reported as EAGAIN whether fcntl gave EAGAIN or EACCES. When
        // not waiting, an interrupted attempt also fails.
        const int error = errno == EACCES ? EAGAIN : errno;
        close(fd_);
        fd_ = -1;
        return error;
    }
    return 0;
}

pid_t start_program(const std::vector<std::string> &argv, const std::string &cwd,
                    const std::string &standardOutput, const std::string &standardError,
                    int &error) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // A pipe that closes on exec tells a failed exec from a started program.
    int report[2];
    if (pipe(report) != 0) {
        error = errno;
        return -1;
    }
    fcntl(report[1], F_SETFD, FD_CLOEXEC);
    fcntl(report[0], F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0) {
        error = errno;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        struct sigaction none {};
        none.sa_handler = SIG_DFL;
        // Caught signals go back to their default, so one arriving before execv ends the child
        // instead of being noted. Ignored signals stay ignored.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            struct sigaction was {};
            sigaction(s, nullptr, &was);
            if (was.sa_handler != SIG_IGN) sigaction(s, &none, nullptr);
        }
        int e = 0;
        const int in = open("/dev/null", O_RDONLY);
        // These opens come before chdir, so the output paths are resolved against the caller's
        // working folder, not against `cwd`.
        const int out = open(standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
            e = errno;
        } else {
            execv(args[0], args.data());
            e = errno;
        }
        while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
        }
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file once the exec succeeds and
    // closes the child's copy.
    close(report[1]);
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // A full errno value means the program never started. The child is reaped so it is not left
    // behind, and -1 is returned.
    if (n == static_cast<ssize_t>(sizeof e)) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = e;
        return -1;
    }
    return pid;
}

bool program_ended(pid_t pid, bool block, int &status) {
    for (;;) {
        const pid_t got = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (got == pid) return true;
        if (got == 0) return false;
        // Any other error, such as ECHILD, counts as ended; `status` is then not set by waitpid.
        if (errno != EINTR) return true;  // not our child: nothing to wait for
        if (!block) return false;
    }
}

namespace {

volatile sig_atomic_t noted = 0;

void note(int signal) {
    // Only the first ending signal is kept; later ones are dropped.
    if (noted == 0) noted = signal;
}

}  // namespace

void note_ending_signals() {
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction was {};
        sigaction(s, nullptr, &was);
        if (was.sa_handler != SIG_IGN) sigaction(s, &action, nullptr);
    }
}

int ending_signal() {
    return noted;
}

void end_by_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Unblocking the signal lets raise deliver it at once, so the parent sees the process killed
    // by that signal. If raise still returns, the exit status follows the shell's rule: 143 for
    // SIGTERM (15).
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void pause_for(int milliseconds) {
    struct timespec t {};
    t.tv_sec = milliseconds / 1000;
    // 1500 ms gives 1 s and 500000000 ns. A signal ends the pause early, because the remaining
    // time is not kept.
    t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    nanosleep(&t, nullptr);
}

}  // namespace tiles
