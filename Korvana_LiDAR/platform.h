// The files of the operating system as the library and the commands of this
// project see them: files by name and by identity, positioned reads and
// writes, and the atomic replacement of an output. Nothing else in the
// library calls the system directly; platform_posix.cpp implements this for
// POSIX systems (with Linux's unnamed files where the build found them),
// platform_windows.cpp for Windows. The library holds no process state: the
// process of a command (its command line, standard streams and
// interruptions) is the programs' own (programs/command_process.h), which
// meet a Replacement through a PendingReplacement.
//
// Internal: not installed, and hidden like everything but the library's API.
// Errors are errno values (ENOENT, ENOSPC...), printable with strerror().
// File names are UTF-8 on Windows (the commands take their command line as
// UTF-8), bytes elsewhere.
#ifndef KORVANA_LIDAR_PLATFORM_H
#define KORVANA_LIDAR_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvana_platform {

// Which file a name leads to: two names lead to one file exactly when their
// identities are equal.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

enum class FileKind {
    Missing,    // nothing stands under the name
    Regular,    // a regular file
    Directory,  // a folder
    Stream,     // a pipe, FIFO or socket: it cannot be positioned
    Device,     // a character or block device (/dev/null, a terminal)
};

struct FileFacts {
    FileKind kind = FileKind::Missing;
    FileIdentity identity;
    uint64_t size = 0;  // regular files
    // When the contents last changed, in counts of the system's clock as
    // fine as the file system keeps them (POSIX: st_mtime in nanoseconds;
    // Windows: the last-write time in 100 ns units).
    int64_t modified = 0;
};

// Whether two looks at a file saw one version of its contents: the same
// file, the same size, the same modification time. Not the status change
// time: a rename of the file, a new name for it, or its name given to another
// file change that, and not the contents. A write that keeps the size and
// falls within the same tick of the file system's clock as the change before
// it goes unseen (a few milliseconds on Linux, 2 s on FAT); so does one whose
// writer sets the modification time back.
inline bool same_version(const FileFacts &before, const FileFacts &now) {
    return before.identity == now.identity && before.size == now.size &&
           before.modified == now.modified;
}

// An open file, closed when the object goes. The one owner of an open file
// in this project: everything that reads or writes a file holds one.
class File {
public:
    File() = default;
    File(File &&other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    File &operator=(File &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = -1;
        }
        return *this;
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File() { close(); }

    bool is_open() const { return handle_ >= 0; }

    // Reads at `offset` until `size` bytes have arrived or the file ends (an
    // interruption does not cut it short). Returns the number of bytes read,
    // or -1 after an error (errno tells which).
    int64_t read_at(void *buf, size_t size, uint64_t offset) const;

    // Writes all `size` bytes at `offset`. Returns 0 or the error (ENOSPC
    // when the file takes no more, EFBIG beyond the process's file size limit).
    int write_at(const void *buf, size_t size, uint64_t offset) const;

    // What the open file is. Returns 0 or the error.
    int facts(FileFacts &facts) const;

    // The file will be read from start to end.
    void expect_sequential_reads() const;

    // Asks the system to start writing the `size` bytes written at `offset`
    // to the disk, without waiting for them, so that the disk works while the
    // program goes on (Linux: sync_file_range; elsewhere nothing). Only the
    // whole pages inside the range are started: a page that the write of a
    // neighbouring range still changes would otherwise be written twice.
    void start_writeback(uint64_t offset, uint64_t size) const;

    // Waits until the file's data, and what the system needs to read it back
    // (its size, where its blocks lie), is on the disk. Returns 0 or the
    // error, which a write may also have left to be reported here (EIO,
    // ENOSPC on a network file system).
    int sync_data() const;

    // Closes the file and says whether everything written reached it:
    // 0, or the error that the close reported. The file is closed either way.
    int close();

    // Takes over an open handle of the system (a descriptor on POSIX, a
    // HANDLE on Windows).
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle() const { return handle_; }

private:
    std::intptr_t handle_ = -1;
};

// Opens an existing file for reading; never waits (for the writer of a FIFO).
File open_for_reading(const char *name, int &error);

// Opens an existing file for reading and writing in place, without waiting.
File open_for_update(const char *name, int &error);

// What `name` leads to, following symbolic links. Returns 0 (kind Missing
// when there is nothing) or the error.
int facts_of(const char *name, FileFacts &facts);

// What the process's standard output is. Returns 0 or the error.
int facts_of_standard_output(FileFacts &facts);

// Whether `error` says that a file takes no more: the disk is full, a quota
// is reached, or the process's file size limit.
bool out_of_room(int error);

// Sizes and names that both implementations share.
//
// The longest path taken, terminator included: bytes on POSIX (Linux's
// PATH_MAX), UTF-16 units on Windows.
constexpr int kPathChars = 4096;
// The longest name inside a folder, terminator included (NAME_MAX + 1).
constexpr int kNameChars = 256;
// A new version that has a name is ".TARGET.XXXXXXXX.part" beside its
// target: at most kHiddenTargetChars of the target's name, then a tag that
// differs from run to run; while the name is taken another tag is tried, up
// to kHiddenNameAttempts times.
constexpr int kHiddenTargetChars = 200;
constexpr unsigned kHiddenNameAttempts = 100;
inline unsigned long hidden_tag(unsigned long process, unsigned long clock, unsigned attempt) {
    // 2654435761 (2^32 over the golden ratio) spreads the attempts over all 32 bits.
    return ((process << 20) ^ clock ^ (attempt * 2654435761u)) & 0xFFFFFFFFul;
}

// What a program's handler of interruptions shares with the Replacement of
// its output: the new version that has a name and no place yet, which the
// handler removes before the process ends, and whether the new version is in
// place. The program owns one for the life of the process and hands it to
// Replacement::begin(); the library changes it only within its calls, on
// POSIX while every signal is held back in the calling thread, so that a
// handler never sees it half changed, and on Windows, where the handler runs
// on a thread of its own, through `state` alone. Reading it is
// async-signal-safe.
struct PendingReplacement {
    enum State : int {
        none,        // nothing to remove: no new version, or one without a name
        named,       // POSIX: `name` in the folder `folder` is the new version, not in place
        committing,  // Windows: the new version is being put in place; wait for it
        committed,   // the new version is in place
        ending,      // Windows: the handler is ending the process; no commit may start
    };
    std::atomic<int> state{none};
    int folder = -1;
    char name[kNameChars] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the state");

// Where a file that is to be written lies, found once: the folder that holds
// it, kept open, and its name there. Every later step works on that folder
// and that name, never on the path again, so that a path changed meanwhile
// cannot lead the output anywhere else. The system resolves the folders of
// the path, with its own rules. A symbolic link under the final name is
// followed, so that the link stays and the file it leads to is written, by the
// rule that Linux applies with fs.protected_symlinks set, whatever the system
// is set to: in a folder that is sticky and writable by all (such as /tmp), a
// link is followed only if it belongs to this process's user or to the
// folder's owner. So a name that someone else turns into a link never
// redirects the output. (Windows: the name is resolved by the system.)
class Target {
public:
    Target() = default;
    Target(Target &&) = default;
    Target &operator=(Target &&) = default;
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    // Finds where `name` leads. Returns 0 or the error: EACCES for a link
    // that the rule above does not follow, ELOOP after 40 links, EISDIR for a
    // name that ends in a folder.
    int find(const char *name);

    // What stood under the final name when it was found, links followed
    // (kind Missing when nothing did).
    const FileFacts &facts() const { return facts_; }

    // Whether this process may write to the file found there: 0 or the error
    // (EACCES for a read-only file).
    int may_write() const;

    // Opens the file found there, which is not a regular file (a device), for
    // writing, without waiting; `error` is ESPIPE when it cannot be
    // positioned. What was opened may have been put there since: its
    // identity tells.
    File open_device(int &error) const;

    // What stands under the final name right now, links not followed.
    int facts_now(FileFacts &facts) const;

private:
    friend class Replacement;
    FileFacts facts_;
#ifdef _WIN32
    const char *name_ = nullptr;     // as given, UTF-8 (the caller keeps it)
    wchar_t path_[kPathChars] = {};  // the full path of the file it leads to
#else
    File folder_;                 // the folder that holds the final name
    char name_[kNameChars] = {};  // the final name there
    // The permission bits and the owner of the regular file found there.
    unsigned mode_ = 0;
    unsigned owner_ = 0, group_ = 0;
#endif
};

// A new version of a regular file, written under no name (or a hidden one)
// in the folder of the file it replaces, and put in its place by commit()
// in one step: until then the name keeps the previous file, byte for byte;
// afterwards it holds the complete new one, on the disk, so that a power cut
// after commit() keeps it. The new file has the previous one's permission
// bits, or those of a file newly made (umask applied); on Windows the previous
// one's attributes, and the folder's permissions. Abandoned, the new version
// leaves nothing behind; so it does when the process ends on Windows, however
// it ends, and on POSIX when it ends by a signal whose handler removes what
// `pending` names (see begin()).
class Replacement {
public:
    Replacement() = default;
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    ~Replacement();  // abandons an uncommitted new version

    // Starts the new version of the regular file at `target` (or of a new
    // one, when nothing stood there). Room for `size` bytes may be taken at
    // once where that pays (see platform_posix.cpp), so that a disk too full
    // for it says so before anything is written. Returns 0 or the error. The
    // new version is reported in `pending`, the program's record for its
    // handler of interruptions; without one, in a record of the
    // Replacement's own.
    int begin(Target &&target, uint64_t size, PendingReplacement *pending = nullptr);

    // The new version, to be written.
    const File &file() const { return file_; }

    // What stands under the final name right now, links not followed.
    int facts_of_target(FileFacts &facts) const { return target_.facts_now(facts); }

    // Puts the new version in place: its data reaches the disk first, then
    // it takes the final name, and the folder is synced so that the name
    // reaches the disk too (Windows: the rename is flushed through). Returns
    // 0 once the new version is in place, or the error; after an error the
    // previous file is still in place. `unsynced` is then the error that
    // syncing the folder gave (0 if none): the new version is in place, but a
    // power cut may still take the name back.
    int commit(int &unsynced);

    // Removes the new version.
    void abandon();

private:
    Target target_;
    File file_;
    PendingReplacement own_;
    PendingReplacement *pending_ = &own_;
#ifdef _WIN32
    unsigned long attributes_ = 0;  // the previous file's, for the new version
#else
    char hidden_[kNameChars] = {};  // the new version's name there, if it has one
#endif
    bool begun_ = false;
};

#ifndef _WIN32
// ---------------------------------------------------------------------------
// Outputs put in place in batches, by the survey runner (POSIX only)
// ---------------------------------------------------------------------------

// Makes durable everything written so far to the file system that holds
// `path` (a file or a folder), data and names alike: Linux's syncfs, one call
// for a whole batch of files; where the system lacks it, sync(). Returns 0 or
// the error.
int sync_file_system(const char *path);

// Puts the complete file `from` under the name `to` in one step: a rename,
// which replaces what stands under `to` (a link there is replaced, not
// followed). Durable once the file system is synced (sync_file_system). Where
// `to`'s folder lies on another file system, `from` is copied into a hidden
// new file beside `to`, whose data is synced before it is renamed over `to`,
// the folder synced after, and `from` is removed. Returns 0 or the error;
// after an error `to` is what it was.
int put_in_place(const char *from, const char *to);

// Writes `size` bytes as the new file `name`, never replacing another: they
// are written under a hidden name beside it and synced, the file is linked
// to `name`, and the folder synced, so that `name` never holds less than all
// of them. Returns 0, EEXIST when `name` exists (it is left as it is), or the
// error.
int write_new_file(const char *name, const void *data, size_t size);
#endif

}  // namespace korvana_platform

#endif  // KORVANA_LIDAR_PLATFORM_H
