#pragma once
// Test support for readers of files that someone else supplies: what can
// stand where a regular file is expected, and a way to call a reader that
// might block for ever without letting it hang the test.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vemo::testing {

enum class NotAFile { Fifo, DevZero, Directory, Oversized };

struct NotAFileCase {
  const char* name;
  NotAFile kind;
  const char* error;  // the IoError text a bounded reader gives for it
};

// A FIFO that nobody writes to, a symbolic link to /dev/zero, a directory,
// and a sparse regular file one byte over the reader's limit.
inline constexpr NotAFileCase kNotAFiles[] = {
    {"a FIFO", NotAFile::Fifo, "not a regular file"},
    {"/dev/zero", NotAFile::DevZero, "not a regular file"},
    {"a directory", NotAFile::Directory, "Is a directory (os error 21)"},
    {"a file over the limit", NotAFile::Oversized, "File too large (os error 27)"},
};

// Puts `kind` at `path` (which must not exist); `limit` is the reader's.
void place_not_a_file(NotAFile kind, const std::string& path, std::size_t limit);

// Runs `fn` in a forked child and gives back the text it returned, cut at
// 4 KiB so that a failing case cannot flood the test's output. A child
// that has not finished within `timeout` is killed; then, and when the child
// dies (an abort, say), the text says so between angle brackets, so that a
// table of cases reports every row.
std::string in_child_within(std::chrono::milliseconds timeout, const std::function<std::string()>& fn);

}  // namespace vemo::testing
