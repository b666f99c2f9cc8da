/*
 * Wraps the validated input and the output of a cloudmove run. Input reads what precedes the
 * records in order through read(), which keeps position_, and reads records at explicit offsets
 * through read_at(); unchanged() then compares the file's facts now with those taken at
 * validation. Output::open resolves the name once and chooses by kind: a device is written
 * directly through device_, a regular or missing file through replacement_, and the input itself,
 * a folder, a stream or terminal, or standard output's file is refused. Writes go through file(),
 * and commit() closes the device or puts the replacement in place, so the order is open, writes,
 * commit.
 */
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "command_process.h"

using korvana_platform::FileFacts;
using korvana_platform::FileKind;

namespace {

// `error` is the system's reason: a missing folder, a permission, a
// read-only file system.
bool cannot_open(const char *name, int error) {
    printf("\nCannot open binary file %s for writing: %s\n\n", name, strerror(error));
    return false;
}

}  // namespace

// Starting at sizeof las.header makes the first read() return the byte right after the header the
// validator already read.
Input::Input(const char *name, korvana_internal::OpenedLas &las)
    : name_(name), file_(std::move(las.file)), facts_(las.facts), position_(sizeof las.header) {
    file_.expect_sequential_reads();
}

int64_t Input::read(void *buf, size_t size) {
    const int64_t got = file_.read_at(buf, size, position_);
    // Only a positive count moves the position: -1 after an error or 0 at the end leaves it where
    // it was.
    if (got > 0) position_ += static_cast<uint64_t>(got);
    return got;
}

int64_t Input::read_at(void *buf, size_t size, uint64_t offset) const {
    return file_.read_at(buf, size, offset);
}

bool Input::unchanged() const {
    FileFacts now;
    // A failure to get the current facts counts as a change, reported as a read failure.
    if (const int error = file_.facts(now)) {
        korvana_internal::report_read_failure(name_, error);
        return false;
    }
    if (korvana_platform::same_version(facts_, now)) return true;
    korvana_internal::report_changed_while_read(name_);
    return false;
}

bool Output::open(const char *name, const Input &input, uint64_t size) {
    name_ = name;
    // The name is resolved once; from here on the output is the file at the
    // place found, whatever the name comes to mean meanwhile.
    korvana_platform::Target target;
    int error = target.find(name);
    if (error != 0) return cannot_open(name, error);
    const FileFacts &found = target.facts();
    // A missing target has no identity to compare, so only an existing file is checked against the
    // input.
    if (found.kind != FileKind::Missing && found.identity == input.facts().identity) {
        error_msg(3, name);
        return false;
    }
    korvana_platform::PendingReplacement *pending = &korvana_programs::pending_replacement();
    switch (found.kind) {
    case FileKind::Directory:
        return cannot_open(name, EISDIR);
    case FileKind::Stream:
        error = ESPIPE;
        break;
    case FileKind::Device: {
        // Written directly, never replaced. Opening never waits, and what was
        // opened must be the device that was looked at.
        device_ = target.open_device(error);
        FileFacts opened;
        // The name was looked at before opening, so the opened file's kind and identity are
        // checked again; anything else found there is closed and refused.
        if (device_.is_open() && (device_.facts(opened) != 0 || opened.kind != FileKind::Device ||
                                  opened.identity != found.identity)) {
            device_.close();
            korvana_internal::report_changed(name);
            return false;
        }
        if (device_.is_open()) return true;
        // An ESPIPE from opening is handled like a stream: the break leads to the refusal after
        // the switch.
        if (error != ESPIPE) return cannot_open(name, error);
        break;
    }
    case FileKind::Regular: {
        FileFacts standardOutput;
        // Refused only when standard output is itself a regular file with the same identity;
        // failing to learn its facts refuses nothing.
        if (korvana_platform::facts_of_standard_output(standardOutput) == 0 &&
            standardOutput.kind == FileKind::Regular && standardOutput.identity == found.identity) {
            printf(
                "\nOutput %s is the file that standard output goes to, where this run prints "
                "its report. Choose another output, or send standard output elsewhere\n",
                name);
            return false;
        }
        // A file that may not be written is not replaced either.
        if ((error = target.may_write()) != 0) return cannot_open(name, error);
        if ((error = replacement_.begin(std::move(target), size, pending)) == 0) return true;
        // A full disk or quota is reported as a write failure; any other error as a folder where
        // no new file can be made.
        if (korvana_platform::out_of_room(error)) return report_write_failure(error);
        printf(
            "\nCannot write %s: no new file can be made in its folder (%s). The output is "
            "written as a new file beside %s and renamed over it when complete; make the folder "
            "writable, or choose another output\n",
            name, strerror(error), name);
        return false;
    }
    case FileKind::Missing:
        if ((error = replacement_.begin(std::move(target), size, pending)) == 0) return true;
        return korvana_platform::out_of_room(error) ? report_write_failure(error)
                                                    : cannot_open(name, error);
    }
    // Only a stream or a terminal gets here.
    printf(
        "\nOutput %s cannot be positioned (it is a pipe, FIFO, socket or terminal): the header "
        "is rewritten once the last point record is written. Write to a regular file instead\n",
        name);
    return false;
}

const korvana_platform::File &Output::file() const {
    // device_ is open only in the device case of open(); every other accepted output writes into
    // the replacement's file.
    return device_.is_open() ? device_ : replacement_.file();
}

int Output::append(const void *buf, size_t size) {
    const int error = file().write_at(buf, size, position_);
    // The position advances only on success, so a failed append leaves it at the bytes that were
    // not written.
    if (error == 0) position_ += size;
    return error;
}

int Output::write_at(const void *buf, size_t size, uint64_t offset) const {
    const int error = file().write_at(buf, size, offset);
    // Writeback is started only for the replacement, whose bytes must reach the disk before
    // commit() puts it in place.
    if (error == 0 && !device_.is_open()) replacement_.file().start_writeback(offset, size);
    return error;
}

bool Output::report_write_failure(int error) const {
    printf("\nFailed to write %s: %s\n", name_, strerror(error));
    return false;
}

bool Output::commit(const Input &input) {
    if (device_.is_open()) {
        const int error = device_.close();
        return error == 0 || report_write_failure(error);
    }
    // Whatever now stands under the output name is replaced; never the input.
    FileFacts now;
    // A failure to get the target's facts does not stop the commit; a match abandons the new file
    // so the name keeps what it had.
    if (replacement_.facts_of_target(now) == 0 && now.kind != FileKind::Missing &&
        now.identity == input.facts().identity) {
        replacement_.abandon();
        error_msg(3, name_);
        return false;
    }
    int unsynced = 0;
    const int error = replacement_.commit(unsynced);
    if (error != 0) return report_write_failure(error);
    // A nonzero unsynced means the file is in place but the folder sync failed, which is printed
    // without failing the run.
    if (unsynced != 0) {
        printf(
            "\n%s is complete and in place, but its folder could not be synced to the disk "
            "(%s): a power cut may still bring back what it was\n",
            name_, strerror(unsynced));
    }
    return true;
}
