// An output file (the GPX track, the SVG picture) that takes the place of the file
// at its name only whole, at the end of a run that did not fail: until then it is
// written beside it, so that a run that fails or is stopped leaves any earlier file
// as it was.
//
// A symbolic link is followed, and the file it names is the one replaced, with the
// mode it had. A name that holds something other than a regular file is refused
// when the output is made, before the run: a folder, a socket or a disk, and unless
// streams are allowed a device or a FIFO too. Where they are, a character device
// (/dev/null, a terminal) and a FIFO with a reader are written in place, as they
// hold nothing to lose; a FIFO nobody reads is refused rather than waited on.
//
// On Linux the file is written unnamed (O_TMPFILE) where the file system allows, so
// that not even a killed run leaves a partial file behind; elsewhere it is
// "<name>.tmp-XXXXXXXX", removed unless it was put in place.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

// The path with the symbolic links at its end followed, whether or not the file the
// last one names is there yet (links among its folders lead to the same file either
// way); the path itself where that cannot be worked out (a loop), so that opening it
// says why.
std::string followedLinks(const std::string& path);

class ReplacedFile {
public:
    // role as a message names the output: "GPX file". Throws Failure, naming path,
    // when it cannot be written or is refused.
    ReplacedFile(std::string role, std::string path, bool streams);
    // discard().
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    std::FILE* stream() const { return file; }
    // Written in place: a device or a FIFO.
    bool inPlace() const { return !replacing; }

    // Flushes and syncs what was written and puts it in place of the named file.
    // Throws Failure, leaving the named file as it was, when any of that failed.
    void commit();
    // Closes what was written and removes it; the named file stays as it was.
    void discard() noexcept;

private:
    [[noreturn]] void fail(int error) const;

    const std::string role;
    const std::string path;  // as given, for the messages
    std::string target;      // with its links followed
    std::string partial;     // a named partial file, when there is one
    std::FILE* file = nullptr;
    bool replacing = true;
    bool unnamed = false;  // O_TMPFILE: linked at the end
};

}  // namespace sim
