// The platform layer on Windows, on the Win32 API. Names are UTF-8 inside the
// project and UTF-16 at the system's door; a name that is not valid UTF-8 is
// read in the ANSI code page, as the narrow strings of a Windows program are.

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform.h"

namespace korvana_platform {
namespace {

HANDLE handle_of(const File &file) {
    return reinterpret_cast<HANDLE>(file.handle());
}

File file_of(HANDLE handle) {
    return File(reinterpret_cast<std::intptr_t>(handle));
}

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW-w64's headers lack.
constexpr DWORD diskQuotaExceeded = 1295;

// The errno value that says what a Win32 error says.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case diskQuotaExceeded:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_OPERATION_ABORTED:
        return EINTR;
    default:
        return EIO;
    }
}

int last_error() {
    return errno_of(GetLastError());
}

// `name` in UTF-16: from UTF-8, or from the ANSI code page if it is not UTF-8.
// Returns 0 or the error.
int widen(const char *name, wchar_t (&wide)[kPathChars]) {
    const UINT codePages[] = {CP_UTF8, CP_ACP};
    for (UINT codePage : codePages) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        if (MultiByteToWideChar(codePage, flags, name, -1, wide, kPathChars) > 0) return 0;
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) return ENAMETOOLONG;
    }
    return EINVAL;
}

// Positioned reads and writes: the offset travels in an OVERLAPPED record,
// 64 bits wide, on a handle opened for synchronous use, and a call moves at
// most 1 GiB.
OVERLAPPED at(uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

DWORD call_bytes(size_t left) {
    constexpr size_t most = size_t{1} << 30;
    return static_cast<DWORD>(left < most ? left : most);
}

// Read and write, never delete: others may read, write, rename or remove the
// file meanwhile, as they may on POSIX.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an existing `name` (a folder too) with `access` and `flags`.
File open_existing(const char *name, DWORD access, DWORD flags, int &error) {
    wchar_t wide[kPathChars];
    if ((error = widen(name, wide)) != 0) return File();
    const HANDLE h = CreateFileW(wide, access, shareAll, nullptr, OPEN_EXISTING,
                                 flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    error = h == INVALID_HANDLE_VALUE ? last_error() : 0;
    return file_of(h);
}

// Whether a failed look at a name means that nothing stands there.
bool missing(int error) {
    return error == ENOENT;
}

int facts_of_handle(HANDLE h, FileFacts &facts) {
    facts = FileFacts{};
    switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_PIPE:
        facts.kind = FileKind::Stream;
        return 0;
    case FILE_TYPE_CHAR:
        facts.kind = FileKind::Device;
        return 0;
    default:
        if (GetLastError() != NO_ERROR) return last_error();
        facts.kind = FileKind::Device;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.kind = folder ? FileKind::Directory : FileKind::Regular;
    facts.identity = {info.dwVolumeSerialNumber,
                      uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
    facts.size = folder ? 0 : uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    facts.modified = static_cast<int64_t>(uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                          info.ftLastWriteTime.dwLowDateTime);
    return 0;
}

// Sets `h` to be deleted when its last handle closes, or not.
bool delete_on_close(HANDLE h, bool yes) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = yes ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// A name for a new version beside `target` (a full path): in its folder,
// hidden, recognisably the target's, and different from run to run.
int hidden_path(wchar_t (&path)[kPathChars], const wchar_t *target, unsigned attempt) {
    const wchar_t *slash = wcsrchr(target, L'\\');
    const size_t folderChars = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
    const unsigned long tag = hidden_tag(GetCurrentProcessId(), GetTickCount(), attempt);
    const int n =
        _snwprintf(path, kPathChars, L"%.*ls.%.*ls.%08lx.part", static_cast<int>(folderChars),
                   target, kHiddenTargetChars, target + folderChars, tag);
    return n > 0 && n < kPathChars ? 0 : ENAMETOOLONG;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

int64_t File::read_at(void *buf, size_t size, uint64_t offset) const {
    size_t done = 0;
    while (done < size) {
        OVERLAPPED where = at(offset + done);
        DWORD n = 0;
        if (!ReadFile(handle_of(*this), static_cast<char *>(buf) + done, call_bytes(size - done),
                      &n, &where)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
            errno = errno_of(error);
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return static_cast<int64_t>(done);
}

int File::write_at(const void *buf, size_t size, uint64_t offset) const {
    size_t done = 0;
    while (done < size) {
        OVERLAPPED where = at(offset + done);
        DWORD n = 0;
        if (!WriteFile(handle_of(*this), static_cast<const char *>(buf) + done,
                       call_bytes(size - done), &n, &where)) {
            return last_error();
        }
        if (n == 0) return ENOSPC;
        done += n;
    }
    return 0;
}

int File::facts(FileFacts &facts) const {
    return facts_of_handle(handle_of(*this), facts);
}

void File::expect_sequential_reads() const {
    // Said when the file is opened (FILE_FLAG_SEQUENTIAL_SCAN): Windows takes
    // the hint only there.
}

void File::start_writeback(uint64_t, uint64_t) const {
    // Windows starts no writeback on request; sync_data() does it all.
}

int File::sync_data() const {
    return FlushFileBuffers(handle_of(*this)) ? 0 : last_error();
}

int File::close() {
    if (handle_ < 0) return 0;
    const HANDLE h = handle_of(*this);
    handle_ = -1;
    return CloseHandle(h) ? 0 : last_error();
}

File open_for_reading(const char *name, int &error) {
    return open_existing(name, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN, error);
}

File open_for_update(const char *name, int &error) {
    return open_existing(name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_SEQUENTIAL_SCAN, error);
}

int facts_of(const char *name, FileFacts &facts) {
    int error = 0;
    const File file = open_existing(name, 0, 0, error);
    if (!file.is_open()) {
        facts = FileFacts{};
        return missing(error) ? 0 : error;
    }
    return file.facts(facts);
}

int facts_of_standard_output(FileFacts &facts) {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return EBADF;
    return facts_of_handle(h, facts);
}

bool out_of_room(int error) {
    return error == ENOSPC || error == EFBIG;
}

// ---------------------------------------------------------------------------
// Where an output lies
// ---------------------------------------------------------------------------

int Target::find(const char *name) {
    name_ = name;
    if (const int error = facts_of(name, facts_)) return error;
    if (facts_.kind != FileKind::Regular && facts_.kind != FileKind::Missing) return 0;
    wchar_t wide[kPathChars];
    if (const int error = widen(name, wide)) return error;
    // The file that the name leads to, links followed, is what gets written.
    DWORD n = 0;
    if (facts_.kind == FileKind::Regular) {
        int error = 0;
        const File found = open_existing(name, 0, 0, error);
        if (!found.is_open()) return error;
        n = GetFinalPathNameByHandleW(handle_of(found), path_, kPathChars, FILE_NAME_NORMALIZED);
    } else {
        n = GetFullPathNameW(wide, kPathChars, path_, nullptr);
    }
    if (n == 0) return last_error();
    if (n >= static_cast<DWORD>(kPathChars)) return ENAMETOOLONG;
    const size_t length = wcslen(path_);
    if (length == 0 || path_[length - 1] == L'\\' || path_[length - 1] == L'/') return EISDIR;
    return 0;
}

int Target::may_write() const {
    const HANDLE h = CreateFileW(path_, GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    CloseHandle(h);
    return 0;
}

File Target::open_device(int &error) const {
    File device = open_existing(name_, GENERIC_WRITE, 0, error);
    if (!device.is_open()) return device;
    // A console cannot be positioned; the null device can.
    DWORD mode = 0;
    LARGE_INTEGER here{};
    if (GetConsoleMode(handle_of(device), &mode) ||
        !SetFilePointerEx(handle_of(device), LARGE_INTEGER{}, &here, FILE_CURRENT)) {
        error = ESPIPE;
        return File();
    }
    return device;
}

int Target::facts_now(FileFacts &facts) const {
    facts = FileFacts{};
    const HANDLE h =
        CreateFileW(path_, 0, shareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int error = last_error();
        return missing(error) ? 0 : error;
    }
    const int error = facts_of_handle(h, facts);
    CloseHandle(h);
    return error;
}

// ---------------------------------------------------------------------------
// Replacing a file
// ---------------------------------------------------------------------------

Replacement::~Replacement() {
    abandon();
}

int Replacement::begin(Target &&target, uint64_t size, PendingReplacement *pending) {
    pending_ = pending != nullptr ? pending : &own_;
    // An interruption already ending the process keeps its state.
    int state = pending_->state;
    while (state != PendingReplacement::ending &&
           !pending_->state.compare_exchange_weak(state, PendingReplacement::none)) {
    }
    target_ = std::move(target);
    const wchar_t *path = target_.path_;

    // The previous file's attributes that can be given to a file (hidden,
    // archive...) pass to the new version at commit(); its permissions are
    // those of the folder.
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes =
        target_.facts_.kind == FileKind::Regular ? GetFileAttributesW(path) : 0;
    attributes_ = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & kept;

    int error = EEXIST;
    wchar_t hidden[kPathChars];
    for (unsigned attempt = 0; error == EEXIST && attempt < kHiddenNameAttempts; ++attempt) {
        if ((error = hidden_path(hidden, path, attempt)) != 0) return error;
        const HANDLE h = CreateFileW(hidden, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        error = h == INVALID_HANDLE_VALUE ? last_error() : 0;
        file_ = file_of(h);
    }
    if (error != 0) return error;
    if (!delete_on_close(handle_of(file_), true)) {
        error = last_error();
        file_.close();
        DeleteFileW(hidden);
        return error;
    }
    begun_ = true;

    // Room taken now: a disk too full for the output says so before
    // anything is written.
    if (size > 0) {
        FILE_ALLOCATION_INFO room{};
        room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFileInformationByHandle(handle_of(file_), FileAllocationInfo, &room, sizeof room) &&
            out_of_room(last_error())) {
            return last_error();
        }
    }
    return 0;
}

// The new version takes the final name by a rename of its own handle, as
// MoveFileExW(MOVEFILE_REPLACE_EXISTING) does by name.
int Replacement::commit(int &unsynced) {
    unsynced = 0;
    const HANDLE h = handle_of(file_);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes_ != 0 ? attributes_ : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return last_error();
    // The data first: a name that reaches the disk before its data would come
    // back from a power cut with the data lost.
    if (const int error = file_.sync_data()) return error;

    const wchar_t *target = target_.path_;
    const size_t chars = wcslen(target);
    const size_t bytes = sizeof(FILE_RENAME_INFO) + chars * sizeof(wchar_t);
    FILE_RENAME_INFO *rename = static_cast<FILE_RENAME_INFO *>(calloc(1, bytes));
    if (rename == nullptr) return ENOMEM;
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = static_cast<DWORD>(chars * sizeof(wchar_t));
    memcpy(rename->FileName, target, (chars + 1) * sizeof(wchar_t));

    // The new version is deleted by the system when its last handle closes,
    // however the process ends, until this takes that back just before the
    // rename. An interruption and a commit must not cross there: whichever
    // comes first finishes before the other starts (the program's handler
    // waits while the state is `committing`).
    int error = 0;
    int expected = PendingReplacement::none;
    if (!pending_->state.compare_exchange_strong(expected, PendingReplacement::committing)) {
        error = EINTR;  // abandoned, and the interruption ends the run
    } else if (!delete_on_close(h, false)) {
        error = last_error();
    } else if (!SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(bytes))) {
        error = last_error();
        delete_on_close(h, true);
    }
    if (expected == PendingReplacement::none) {
        pending_->state = error == 0 ? PendingReplacement::committed : PendingReplacement::none;
    }
    free(rename);
    if (error != 0) return error;
    begun_ = false;
    // The rename written through: the file is flushed again under its new
    // name, which on NTFS forces the journal that holds the rename.
    unsynced = file_.sync_data();
    // In place, complete: Windows reports a write's failure at WriteFile, and
    // closing a handle that is open cannot fail.
    (void)file_.close();
    return 0;
}

void Replacement::abandon() {
    if (!begun_) return;
    begun_ = false;
    file_.close();
}

}  // namespace korvana_platform
