// The platform layer on POSIX systems.
//
// Everything here is POSIX.1-2008 but for three Linux calls, each used only
// where the build found it (see CMakeLists.txt; KORVANA_PORTABLE_POSIX turns
// all three off):
//   KORVANA_UNNAMED_FILES    a new version is an unnamed file (O_TMPFILE),
//                            named at commit through /proc/self/fd; the
//                            folder is held by an O_PATH descriptor
//   KORVANA_HAVE_FALLOCATE   room for a replaced output is taken up front
//   KORVANA_HAVE_FADVISE     sequential reads are announced (posix_fadvise,
//                            POSIX but missing on macOS)
// Without them a new version is a hidden file made with O_EXCL beside its
// target and renamed over it, which every POSIX system does.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace korvana_platform {
namespace {

static_assert(sizeof(off_t) >= 8, "files beyond 4 GiB need 64-bit file offsets");

int fd_of(const File &file) {
    return static_cast<int>(file.handle());
}

// The modification time of struct stat with its nanoseconds: st_mtim in
// POSIX 2008, st_mtimespec on macOS.
int64_t modification_time(const struct stat &info) {
#ifdef __APPLE__
    const struct timespec &t = info.st_mtimespec;
#else
    const struct timespec &t = info.st_mtim;
#endif
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileFacts facts_from(const struct stat &info) {
    FileFacts facts;
    if (S_ISREG(info.st_mode)) {
        facts.kind = FileKind::Regular;
    } else if (S_ISDIR(info.st_mode)) {
        facts.kind = FileKind::Directory;
    } else if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        facts.kind = FileKind::Stream;
    } else {
        facts.kind = FileKind::Device;
    }
    facts.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    facts.size = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    facts.modified = modification_time(info);
    return facts;
}

File open_file(const char *name, int flags, int &error) {
    const int fd = open(name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    error = fd < 0 ? errno : 0;
    return File(fd);
}

// Holds back every signal that can be held, in the calling thread, for the
// life of the object: a program's handler then never sees a new version and
// its PendingReplacement disagree. Never held across a call that can wait.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t before_;
};

// Records in `pending` that `name` in `folder` is the new version, before
// anything else can happen; called with the signals held.
void record_named(PendingReplacement &pending, int folder, const char (&name)[kNameChars]) {
    pending.folder = folder;
    memcpy(pending.name, name, sizeof pending.name);
    pending.state = PendingReplacement::named;
}

// A name for a new version beside `target`: hidden, recognisably the
// target's, and different from run to run.
void hidden_name(char (&name)[kNameChars], const char *target, unsigned attempt) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long tag = hidden_tag(static_cast<unsigned long>(getpid()),
                                         static_cast<unsigned long>(now.tv_nsec), attempt);
    snprintf(name, sizeof name, ".%.*s.%08lx.part", kHiddenTargetChars, target, tag);
}

constexpr size_t pathBytes = kPathChars;

// The folder and the name in it of the file that `name` leads to: symbolic
// links are followed one at a time, so that the last one's target is what
// gets replaced. Returns 0 or the error.
int locate(const char *name, char (&folder)[pathBytes], char (&target)[kNameChars]) {
    char path[pathBytes];
    if (strlen(name) >= sizeof path) return ENAMETOOLONG;
    strcpy(path, name);
    for (int links = 0;; ++links) {
        struct stat info {};
        if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) break;
        if (links == 40) return ELOOP;
        char to[pathBytes];
        const ssize_t n = readlink(path, to, sizeof to);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) >= sizeof to) return ENAMETOOLONG;
        to[n] = '\0';
        // A relative target is relative to the link's folder.
        const char *slash = strrchr(path, '/');
        const size_t keep = to[0] == '/' || slash == nullptr ? 0 : slash - path + 1;
        if (keep + static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
        memcpy(path + keep, to, static_cast<size_t>(n) + 1);
    }
    char *slash = strrchr(path, '/');
    const char *base = slash == nullptr ? path : slash + 1;
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return EISDIR;
    if (strlen(base) >= sizeof target) return ENAMETOOLONG;
    strcpy(target, base);
    if (slash == nullptr) {
        strcpy(folder, ".");
    } else if (slash == path) {
        strcpy(folder, "/");
    } else {
        *slash = '\0';
        strcpy(folder, path);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

int64_t File::read_at(void *buf, size_t size, uint64_t offset) const {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd_of(*this), static_cast<char *>(buf) + done, size - done,
                                static_cast<off_t>(offset + done));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int File::write_at(const void *buf, size_t size, uint64_t offset) const {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd_of(*this), static_cast<const char *>(buf) + done, size - done,
                                 static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int File::facts(FileFacts &facts) const {
    struct stat info {};
    if (fstat(fd_of(*this), &info) != 0) return errno;
    facts = facts_from(info);
    return 0;
}

void File::expect_sequential_reads() const {
#if KORVANA_HAVE_FADVISE
    (void)posix_fadvise(fd_of(*this), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

int File::close() {
    if (handle_ < 0) return 0;
    const int fd = fd_of(*this);
    handle_ = -1;
    // The descriptor is gone even when close reports an error (EINTR included).
    return ::close(fd) == 0 ? 0 : errno;
}

File open_for_reading(const char *name, int &error) {
    return open_file(name, O_RDONLY, error);
}

File open_for_update(const char *name, int &error) {
    return open_file(name, O_RDWR, error);
}

File open_device_for_writing(const char *name, int &error) {
    File device = open_file(name, O_WRONLY, error);
    if (!device.is_open()) return device;
    const int fd = fd_of(device);
    if (lseek(fd, 0, SEEK_CUR) < 0) {
        error = errno;
        return File();
    }
    // Writes wait for a slow device like any other write.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        return File();
    }
    return device;
}

int facts_of(const char *name, FileFacts &facts) {
    struct stat info {};
    if (stat(name, &info) != 0) {
        facts = FileFacts{};
        return errno == ENOENT ? 0 : errno;
    }
    facts = facts_from(info);
    return 0;
}

int may_write(const char *name) {
    return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int facts_of_standard_output(FileFacts &facts) {
    struct stat info {};
    if (fstat(STDOUT_FILENO, &info) != 0) return errno;
    facts = facts_from(info);
    return 0;
}

bool out_of_room(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// ---------------------------------------------------------------------------
// Replacing a file
// ---------------------------------------------------------------------------

Replacement::~Replacement() {
    abandon();
}

int Replacement::begin(const char *name, const FileFacts &previous, uint64_t size,
                       PendingReplacement *pending) {
    pending_ = pending != nullptr ? pending : &own_;
    pending_->state = PendingReplacement::none;
    char folder[pathBytes];
    if (const int error = locate(name, folder, target_)) return error;
    int error = 0;
#if KORVANA_UNNAMED_FILES
    // O_PATH: the folder need not be readable, only searchable.
    folder_ = File(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
#else
    folder_ = File(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
    if (!folder_.is_open()) return errno;
    const int dir = fd_of(folder_);

    // The previous file's permission bits and, where allowed, its owner.
    struct stat old {};
    const bool replacing = previous.kind == FileKind::Regular &&
                           fstatat(dir, target_, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(old.st_mode);
    const mode_t mode = replacing ? (old.st_mode & 0777) : 0666;

#if KORVANA_UNNAMED_FILES
    // A file without a name vanishes with the process, whatever ends it.
    file_ = File(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (file_.is_open()) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(file_));
        // commit() gives it its name through /proc.
        if (access(path, F_OK) != 0) file_.close();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return errno;
    }
#endif
    if (!file_.is_open()) {
        // No unnamed files here: a hidden name, removed on failure and by
        // the program's signal handler.
        SignalsHeld held;
        for (unsigned attempt = 0; !file_.is_open() && attempt < kHiddenNameAttempts; ++attempt) {
            hidden_name(hidden_, target_, attempt);
            file_ = File(openat(dir, hidden_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            error = file_.is_open() ? 0 : errno;
            if (error != EEXIST) break;
        }
        if (!file_.is_open()) return error;
        record_named(*pending_, dir, hidden_);
    }
    begun_ = true;
    if (replacing) {
        mode_t kept = mode;
        if (old.st_uid != geteuid() || old.st_gid != getegid()) {
            // Only root may give a file away; anyone may give it a group of
            // their own. What the previous file granted its group is not
            // granted to another group.
            const int fd = fd_of(file_);
            if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
                fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
                kept &= ~static_cast<mode_t>(070);
            }
        }
        // Applied after fchown, which may clear bits, and free of the umask.
        if (fchmod(fd_of(file_), kept) != 0) return errno;
    }
    // Blocks taken now for a file that will be renamed over another are not
    // left for the rename to allocate: ext4 does that there, before the
    // rename returns, so that a crash cannot leave the name empty. A disk too
    // full for it then says so before anything is written. A new output is
    // left to delayed allocation, which costs less when nothing is renamed
    // over.
#if KORVANA_HAVE_FALLOCATE
    if (replacing && size > 0 && fallocate(fd_of(file_), 0, 0, static_cast<off_t>(size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
#else
    (void)size;
#endif
    return 0;
}

int Replacement::facts_of_target(FileFacts &facts) const {
    struct stat info {};
    if (fstatat(fd_of(folder_), target_, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        facts = FileFacts{};
        return errno == ENOENT ? 0 : errno;
    }
    facts = facts_from(info);
    return 0;
}

int Replacement::commit() {
    const int dir = fd_of(folder_);
    if (hidden_[0] != '\0') {
        if (const int error = file_.close()) return error;
        SignalsHeld held;
        if (renameat(dir, hidden_, dir, target_) != 0) return errno;
        pending_->state = PendingReplacement::committed;
        hidden_[0] = '\0';
        begun_ = false;
        return 0;
    }
#if KORVANA_UNNAMED_FILES
    // An unnamed file keeps its place through a second handle while the
    // first is closed, and is named through /proc.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(file_));
    File kept(open(path, O_PATH | O_CLOEXEC));
    if (!kept.is_open()) return errno;
    if (const int error = file_.close()) return error;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(kept));

    SignalsHeld held;
    // A new output takes its name at once; an existing one is replaced by a
    // rename, since a link never replaces a name.
    if (linkat(AT_FDCWD, path, dir, target_, AT_SYMLINK_FOLLOW) == 0) {
        pending_->state = PendingReplacement::committed;
        begun_ = false;
        return 0;
    }
    if (errno != EEXIST) return errno;
    int error = EEXIST;
    for (unsigned attempt = 0; error == EEXIST && attempt < kHiddenNameAttempts; ++attempt) {
        hidden_name(hidden_, target_, attempt);
        error = linkat(AT_FDCWD, path, dir, hidden_, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (error != 0) {
        hidden_[0] = '\0';
        return error;
    }
    record_named(*pending_, dir, hidden_);
    if (renameat(dir, hidden_, dir, target_) != 0) {
        error = errno;
        unlinkat(dir, hidden_, 0);
        pending_->state = PendingReplacement::none;
        hidden_[0] = '\0';
        return error;
    }
    pending_->state = PendingReplacement::committed;
    hidden_[0] = '\0';
    begun_ = false;
    return 0;
#else
    return EBADF;  // begin() gave every new version a name
#endif
}

void Replacement::abandon() {
    if (!begun_) return;
    begun_ = false;
    file_.close();
    if (hidden_[0] != '\0') {
        SignalsHeld held;
        unlinkat(fd_of(folder_), hidden_, 0);
        pending_->state = PendingReplacement::none;
        hidden_[0] = '\0';
    }
}

}  // namespace korvana_platform
