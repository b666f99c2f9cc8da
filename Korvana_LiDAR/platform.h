// The operating system as the library and the commands of this project see
// it: files by name and by identity, positioned reads and writes, the atomic
// replacement of an output, and the process's command line, standard streams
// and interruptions. Nothing else in the project calls the system
// directly; platform_posix.cpp implements this for POSIX systems (with
// Linux's unnamed files where the build found them), platform_windows.cpp for
// Windows.
//
// Internal: not installed, and hidden like everything but the library's API.
// Errors are errno values (ENOENT, ENOSPC...), printable with strerror().
// File names are UTF-8 on Windows (see utf8_command_line), bytes elsewhere.
#ifndef KORVANA_LIDAR_PLATFORM_H
#define KORVANA_LIDAR_PLATFORM_H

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

// Opens an existing file that is not a regular file (a device) for writing,
// without waiting; `error` is ESPIPE when it cannot be positioned.
File open_device_for_writing(const char *name, int &error);

// What `name` leads to, following symbolic links. Returns 0 (kind Missing
// when there is nothing) or the error.
int facts_of(const char *name, FileFacts &facts);

// Whether this process may write to the existing file `name`: 0 or the
// error (EACCES for a read-only file).
int may_write(const char *name);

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

// A new version of a regular file, written under no name (or a hidden one)
// in the folder of the file it replaces, and put in its place by commit()
// in one step: until then the name keeps the previous file, byte for byte;
// afterwards it holds the complete new one. The new file has the previous
// one's permission bits, or those of a file newly made (umask applied); on
// Windows the previous one's attributes, and the folder's permissions.
// Abandoned, or interrupted by a signal that ends the process, the new
// version leaves nothing behind; on Windows, however the process ends.
class Replacement {
public:
    Replacement() = default;
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    ~Replacement();  // abandons an uncommitted new version

    // Starts the new version of `name`; a symbolic link is followed, so that
    // the link stays and the file it leads to is replaced. `previous` is what
    // `name` leads to now (facts_of). Room for `size` bytes may be taken at
    // once where that pays (POSIX: when an existing file is replaced), so
    // that a disk too full for it says so before anything is written.
    // Returns 0 or the error.
    int begin(const char *name, const FileFacts &previous, uint64_t size);

    // The new version, to be written.
    const File &file() const { return file_; }

    // What stands under the final name right now, links not followed.
    int facts_of_target(FileFacts &facts) const;

    // Closes the new version and puts it in place. Returns 0 or the error;
    // after an error the previous file is still in place.
    int commit();

    // Removes the new version.
    void abandon();

private:
    File file_;
#ifdef _WIN32
    wchar_t target_[kPathChars] = {};  // the full path of the file to replace
    unsigned long attributes_ = 0;     // the previous file's, for the new version
#else
    File folder_;                   // where the file to replace lies
    char target_[kNameChars] = {};  // its name there
    char hidden_[kNameChars] = {};  // the new version's name there, if it has one
#endif
    bool begun_ = false;
};

// The command line `argc` and `argv` of main() as UTF-8, the form in which
// this layer takes file names. On Windows it is converted from the system's
// UTF-16 command line, so that every name arrives whatever the code page, and
// a console shows the UTF-8 text that the process prints; elsewhere `argv`
// is returned as it is. Never fails: on Windows `argv` is the fallback.
char **utf8_command_line(int argc, char **argv);

// Makes sure that the descriptors of standard input, output and error are
// open (to the null device if they are closed), so that no file opened later
// takes their place. False if that cannot be done.
bool guard_standard_streams();

// Whether standard error is a terminal that takes the ANSI line-editing
// sequences ("\r\033[K"); on Windows a console, switched to take them.
bool standard_error_is_terminal();

// From now on an interruption that asks the process to end (SIGINT, SIGTERM,
// SIGHUP...; on Windows Ctrl-C, Ctrl-Break and the console's closing) first
// removes the uncommitted Replacement, then ends the process as it would
// have. A signal that the process was started with ignored stays ignored. A
// write beyond the file size limit fails with EFBIG instead of ending the
// process.
void catch_interruptions();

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
