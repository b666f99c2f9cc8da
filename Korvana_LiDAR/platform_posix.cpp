// The platform layer on POSIX systems.
//
// Everything here is POSIX.1-2008 but for five Linux calls, each used only
// where the build found it (see CMakeLists.txt; KORVANA_PORTABLE_POSIX turns
// them off):
//   KORVANA_UNNAMED_FILES       a new version is an unnamed file (O_TMPFILE),
//                               named at commit through /proc/self/fd; folders
//                               are held by O_PATH descriptors
//   KORVANA_HAVE_FALLOCATE      room for the output is taken up front
//   KORVANA_HAVE_SYNC_FILE_RANGE  writeback is started block by block
//   KORVANA_HAVE_FADVISE        sequential reads are announced (posix_fadvise,
//                               POSIX but missing on macOS)
//   KORVANA_HAVE_SYNCFS         a batch of survey outputs is made durable by
//                               syncing their file system alone (else sync())
// Without them a new version is a hidden file made with O_EXCL beside its
// target and renamed over it, which every POSIX system does. fdatasync is
// POSIX too, but optional; where the system lacks it (KORVANA_HAVE_FDATASYNC
// off), fsync does its work and more.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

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

// How a folder is held: only to reach what it holds, where the system has
// O_PATH, so that it need not be readable, only searchable.
#if KORVANA_UNNAMED_FILES
constexpr int folderAccess = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folderAccess = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The rule of Linux's fs.protected_symlinks: a link in a folder that is
// sticky and writable by all is followed only if it belongs to the follower
// (this process's effective user, as the file system sees it) or to the
// folder's owner. Elsewhere, whoever can put a link there can as well rename
// or replace anything in the folder: following the link grants them nothing.
bool may_follow(int folder, const struct stat &link) {
    struct stat holder {};
    if (fstat(folder, &holder) != 0) return false;
    const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == geteuid() || link.st_uid == holder.st_uid;
}

// Splits `path` into its folder, opened relative to `at` with `access`, and
// its last name. Returns 0 or the error.
int open_folder_of(int at, char (&path)[pathBytes], int access, File &folder, const char *&base) {
    char *slash = strrchr(path, '/');
    base = slash == nullptr ? path : slash + 1;
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return EISDIR;
    if (strlen(base) >= kNameChars) return ENAMETOOLONG;
    const char *folderPath = ".";
    if (slash == path) {
        folderPath = "/";
    } else if (slash != nullptr) {
        *slash = '\0';
        folderPath = path;
    }
    folder = File(openat(at, folderPath, access));
    return folder.is_open() ? 0 : errno;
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

void File::start_writeback(uint64_t offset, uint64_t size) const {
#if KORVANA_HAVE_SYNC_FILE_RANGE
    // Pages of 4 KiB; where the system's are larger, a page at either end may
    // be written twice, which costs little.
    constexpr uint64_t page = 4096;
    const uint64_t first = (offset + page - 1) / page * page, end = (offset + size) / page * page;
    if (end > first) {
        (void)sync_file_range(fd_of(*this), static_cast<off_t>(first),
                              static_cast<off_t>(end - first), SYNC_FILE_RANGE_WRITE);
    }
#else
    (void)offset;
    (void)size;
#endif
}

int File::sync_data() const {
#if KORVANA_HAVE_FDATASYNC
    while (fdatasync(fd_of(*this)) != 0) {
#else
    while (fsync(fd_of(*this)) != 0) {
#endif
        if (errno != EINTR) return errno;
    }
    return 0;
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

int facts_of(const char *name, FileFacts &facts) {
    struct stat info {};
    if (stat(name, &info) != 0) {
        facts = FileFacts{};
        return errno == ENOENT ? 0 : errno;
    }
    facts = facts_from(info);
    return 0;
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
// Where an output lies
// ---------------------------------------------------------------------------

int Target::find(const char *name) {
    char path[pathBytes];
    if (strlen(name) >= sizeof path) return ENAMETOOLONG;
    strcpy(path, name);
    File at;  // the folder of the last link, which its target is relative to
    int links = 0;
    for (;;) {
        const char *base = nullptr;
        const int from = at.is_open() ? fd_of(at) : AT_FDCWD;
        if (const int error = open_folder_of(from, path, folderAccess, folder_, base)) {
            return error;
        }
        const int dir = fd_of(folder_);
        strcpy(name_, base);
        // Until the link under the name is read as it was judged: a link,
        // unlike a file, never changes in place, but another may take its name.
        for (;; ++links) {
            struct stat info {};
            if (fstatat(dir, name_, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                facts_ = FileFacts{};
                return errno == ENOENT ? 0 : errno;
            }
            if (!S_ISLNK(info.st_mode)) {
                facts_ = facts_from(info);
                mode_ = info.st_mode & 07777;
                owner_ = info.st_uid;
                group_ = info.st_gid;
                return 0;
            }
            if (links == 40) return ELOOP;
            if (!may_follow(dir, info)) return EACCES;
            // What the link leads to, as the system sees it: a device, a
            // stream or a folder is written or refused as it is, through the
            // link; some links name no path at all (those of /proc, such as
            // /dev/stdout on a pipe).
            struct stat end {};
            if (fstatat(dir, name_, &end, 0) == 0 && !S_ISREG(end.st_mode)) {
                facts_ = facts_from(end);
                return 0;
            }
            const ssize_t n = readlinkat(dir, name_, path, sizeof path);
            // Gone, or no link any more (EINVAL): judged again.
            if (n < 0 && errno != ENOENT && errno != EINVAL) return errno;
            if (n > 0 && static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
            struct stat read {};
            if (n > 0 && fstatat(dir, name_, &read, AT_SYMLINK_NOFOLLOW) == 0 &&
                read.st_dev == info.st_dev && read.st_ino == info.st_ino) {
                path[n] = '\0';
                break;
            }
        }
        ++links;
        at = std::move(folder_);
    }
}

int Target::may_write() const {
    return faccessat(fd_of(folder_), name_, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

File Target::open_device(int &error) const {
    File device(openat(fd_of(folder_), name_, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!device.is_open()) {
        error = errno;
        return device;
    }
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
    error = 0;
    return device;
}

int Target::facts_now(FileFacts &facts) const {
    struct stat info {};
    if (fstatat(fd_of(folder_), name_, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        facts = FileFacts{};
        return errno == ENOENT ? 0 : errno;
    }
    facts = facts_from(info);
    return 0;
}

// ---------------------------------------------------------------------------
// Replacing a file
// ---------------------------------------------------------------------------

Replacement::~Replacement() {
    abandon();
}

int Replacement::begin(Target &&target, uint64_t size, PendingReplacement *pending) {
    pending_ = pending != nullptr ? pending : &own_;
    pending_->state = PendingReplacement::none;
    target_ = std::move(target);
    const int dir = fd_of(target_.folder_);
    const bool replacing = target_.facts_.kind == FileKind::Regular;
    // The previous file's permission bits and, where allowed, its owner.
    const mode_t mode = replacing ? (target_.mode_ & 0777) : 0666;
    int error = 0;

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
            hidden_name(hidden_, target_.name_, attempt);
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
        if (target_.owner_ != geteuid() || target_.group_ != getegid()) {
            // Only root may give a file away; anyone may give it a group of
            // their own. What the previous file granted its group is not
            // granted to another group.
            const int fd = fd_of(file_);
            if (fchown(fd, target_.owner_, target_.group_) != 0 &&
                fchown(fd, static_cast<uid_t>(-1), target_.group_) != 0) {
                kept &= ~static_cast<mode_t>(070);
            }
        }
        // Applied after fchown, which may clear bits, and free of the umask.
        if (fchmod(fd_of(file_), kept) != 0) return errno;
    }
#if KORVANA_HAVE_FALLOCATE
    // Room taken now, in one piece: a disk too full for the output says so
    // before anything is written, and on ext4 the commit, which waits for
    // the data to reach the disk, takes about a tenth less time than when
    // the blocks are found as the data is written back (file_bench).
    if (size > 0 && fallocate(fd_of(file_), 0, 0, static_cast<off_t>(size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
#else
    (void)size;
#endif
    return 0;
}

namespace {

// Makes the names given or changed in `folder` reach the disk: the folder is
// synced. A folder that this process may search and write but not read
// cannot be opened to be synced: the new file `written`, if given, is synced
// instead, which on the journalling file systems of Linux (ext4, XFS) carries
// the rename with it. A file system that cannot sync a folder (EINVAL) keeps
// nothing there to sync. Returns 0 or the error.
int sync_folder(int folder, const File *written = nullptr) {
    File readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.is_open() && (errno != EACCES || written == nullptr)) return errno;
    const int fd = fd_of(readable.is_open() ? readable : *written);
    while (fsync(fd) != 0) {
        if (errno != EINTR) return errno == EINVAL ? 0 : errno;
    }
    return 0;
}

}  // namespace

int Replacement::commit(int &unsynced) {
    unsynced = 0;
    const int dir = fd_of(target_.folder_);
    // The data first: a name that reaches the disk before its data would
    // come back from a power cut as a file of the right size full of zeros,
    // or empty.
    if (const int error = file_.sync_data()) return error;
    {
        SignalsHeld held;
        if (hidden_[0] != '\0') {
            if (renameat(dir, hidden_, dir, target_.name_) != 0) return errno;
        } else {
#if KORVANA_UNNAMED_FILES
            // A new output takes its name at once; an existing one is replaced
            // by a rename, since a link never replaces a name.
            char path[64];
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(file_));
            if (linkat(AT_FDCWD, path, dir, target_.name_, AT_SYMLINK_FOLLOW) != 0) {
                if (errno != EEXIST) return errno;
                int error = EEXIST;
                for (unsigned attempt = 0; error == EEXIST && attempt < kHiddenNameAttempts;
                     ++attempt) {
                    hidden_name(hidden_, target_.name_, attempt);
                    error =
                        linkat(AT_FDCWD, path, dir, hidden_, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
                }
                if (error != 0) {
                    hidden_[0] = '\0';
                    return error;
                }
                record_named(*pending_, dir, hidden_);
                if (renameat(dir, hidden_, dir, target_.name_) != 0) {
                    error = errno;
                    unlinkat(dir, hidden_, 0);
                    pending_->state = PendingReplacement::none;
                    hidden_[0] = '\0';
                    return error;
                }
            }
#else
            return EBADF;  // begin() gave every new version a name
#endif
        }
        pending_->state = PendingReplacement::committed;
        hidden_[0] = '\0';
        begun_ = false;
    }
    unsynced = sync_folder(dir, &file_);
    // The data is on the disk: closing has nothing left to report.
    (void)file_.close();
    return 0;
}

void Replacement::abandon() {
    if (!begun_) return;
    begun_ = false;
    file_.close();
    if (hidden_[0] != '\0') {
        SignalsHeld held;
        unlinkat(fd_of(target_.folder_), hidden_, 0);
        pending_->state = PendingReplacement::none;
        hidden_[0] = '\0';
    }
}

// ---------------------------------------------------------------------------
// Outputs put in place in batches, by the survey runner
// ---------------------------------------------------------------------------

namespace {

// The folder of `name`, opened to be read and synced, and the last step of
// `name` in `base`. Returns 0 or the error.
int open_folder_of(const char *name, File &folder, char (&base)[kNameChars]) {
    char path[pathBytes];
    if (strlen(name) >= sizeof path) return ENAMETOOLONG;
    strcpy(path, name);
    const char *last = nullptr;
    if (const int error =
            open_folder_of(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, folder, last)) {
        return error;
    }
    strcpy(base, last);
    return 0;
}

// Creates a hidden file beside `base` in `folder`, with `mode`, and leaves its
// name in `hidden`. Returns 0 or the error.
int create_hidden(const File &folder, const char *base, mode_t mode, File &file,
                  char (&hidden)[kNameChars]) {
    int error = EEXIST;
    for (unsigned attempt = 0; error == EEXIST && attempt < kHiddenNameAttempts; ++attempt) {
        hidden_name(hidden, base, attempt);
        file = File(openat(fd_of(folder), hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        error = file.is_open() ? 0 : errno;
    }
    return error;
}

// Copies the open file `from` to the end of `to`.
int copy_contents(const File &from, const File &to) {
    char buffer[1 << 16];
    for (uint64_t offset = 0;;) {
        const int64_t n = from.read_at(buffer, sizeof buffer, offset);
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (const int error = to.write_at(buffer, static_cast<size_t>(n), offset)) return error;
        offset += static_cast<uint64_t>(n);
    }
}

}  // namespace

int sync_file_system(const char *path) {
#if KORVANA_HAVE_SYNCFS
    File file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.is_open()) return errno;
    return syncfs(fd_of(file)) == 0 ? 0 : errno;
#else
    (void)path;
    sync();
    return 0;
#endif
}

int put_in_place(const char *from, const char *to) {
    if (rename(from, to) == 0) return 0;
    if (errno != EXDEV) return errno;
    File folder;
    char base[kNameChars];
    if (const int error = open_folder_of(to, folder, base)) return error;
    int error = 0;
    File source = open_for_reading(from, error);
    if (!source.is_open()) return error;
    struct stat info {};
    if (fstat(fd_of(source), &info) != 0) return errno;
    File copy;
    char hidden[kNameChars];
    if ((error = create_hidden(folder, base, info.st_mode & 0777, copy, hidden)) != 0) return error;
    error = copy_contents(source, copy);
    if (error == 0) error = copy.sync_data();
    const int closed = copy.close();
    if (error == 0) error = closed;
    if (error == 0 && renameat(fd_of(folder), hidden, fd_of(folder), base) != 0) error = errno;
    if (error != 0) {
        unlinkat(fd_of(folder), hidden, 0);
        return error;
    }
    unlink(from);
    return sync_folder(fd_of(folder));
}

int write_new_file(const char *name, const void *data, size_t size) {
    File folder;
    char base[kNameChars];
    if (const int error = open_folder_of(name, folder, base)) return error;
    File file;
    char hidden[kNameChars];
    if (const int error = create_hidden(folder, base, 0666, file, hidden)) return error;
    int error = file.write_at(data, size, 0);
    if (error == 0) error = file.sync_data();
    const int closed = file.close();
    if (error == 0) error = closed;
    // A link never replaces a name: of two runs that write the file at once,
    // one gets EEXIST.
    if (error == 0 && linkat(fd_of(folder), hidden, fd_of(folder), base, 0) != 0) error = errno;
    unlinkat(fd_of(folder), hidden, 0);
    if (error != 0) return error;
    return sync_folder(fd_of(folder));
}

}  // namespace korvana_platform
