// The input and output files of a cloudmove run.
#ifndef CLOUDMOVE_FILES_H
#define CLOUDMOVE_FILES_H

#include <cstddef>
#include <cstdint>

#include "Korvana_LiDAR_internal.h"
#include "platform.h"

// The input file as the validator accepted it. Every byte from the end of its
// header to its last point record is read once: what lies before the point
// records in order (read()), the records a block at a time, in any order and
// from several threads at once (read_at()).
class Input {
public:
    // Takes over the file that open_las() validated; reading starts right
    // after its 227-byte header.
    Input(const char *name, korvana_internal::OpenedLas &las);

    const char *name() const { return name_; }
    const korvana_platform::FileFacts &facts() const { return facts_; }  // when opened

    // Reads until `size` bytes have arrived or the file ends. Returns the
    // number of bytes read, or -1 after an error (errno tells which).
    int64_t read(void *buf, size_t size);

    // The same at `offset`, leaving the position of read() where it is; safe
    // to call from several threads at once.
    int64_t read_at(void *buf, size_t size, uint64_t offset) const;

    // Whether the file is still the version that was validated: same size,
    // same change stamps (korvana_platform::same_version). Asked after every
    // record is read; false after saying why not.
    bool unchanged() const;

private:
    const char *name_;
    korvana_platform::File file_;
    korvana_platform::FileFacts facts_;
    uint64_t position_;  // of the next read
};

// The output file while it is written.
//
// A regular output, new or existing, is written as a new file beside it and
// put in its place by commit() in one step, after its last byte has reached
// the disk: until then the output name keeps what it had, byte for byte,
// whatever happens to the run (a failure, a signal, SIGKILL, a power cut);
// afterwards it holds the complete new file, a power cut included. The name
// is resolved once, when the output is opened (korvana_platform::Target): a
// symbolic link stays, and the file it leads to is replaced, unless the link
// lies in a folder shared by all (sticky, such as /tmp) and belongs to
// another user than the run's or the folder's owner. A device such as
// /dev/null is written directly.
class Output {
public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Opens the output `name`, of `size` bytes, for a run reading `input`. False after saying
    // why not: the output is the input, a folder, a pipe, FIFO or terminal
    // (the header is rewritten at the end, so the output must be
    // positionable), the file that standard output goes to, or it cannot be
    // written. Nothing has been written then.
    bool open(const char *name, const Input &input, uint64_t size);

    // Write `size` bytes after what was written before, or at `offset`.
    // Return 0 or the error (an errno value); nothing is printed. write_at()
    // may be called from several threads at once, append() may not; it also
    // starts the way of the bytes to the disk, so that the disk works while
    // the run goes on and the commit has less to wait for.
    int append(const void *buf, size_t size);
    int write_at(const void *buf, size_t size, uint64_t offset) const;

    // Prints that writing failed with `error`; false.
    bool report_write_failure(int error) const;

    // Puts the completed output in place, on the disk. False after printing
    // why; the output name then keeps what it had. Once the output is in
    // place the run is complete: true, also when its folder could not be
    // synced (which is printed).
    bool commit(const Input &input);

private:
    const korvana_platform::File &file() const;

    const char *name_ = nullptr;
    korvana_platform::Replacement replacement_;  // a regular output
    korvana_platform::File device_;              // any other
    uint64_t position_ = 0;                      // of the next append
};

#endif  // CLOUDMOVE_FILES_H
