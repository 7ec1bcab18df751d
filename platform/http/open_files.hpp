// The file server's open files: regular files kept open between requests, by the rules
// of sys::KeptFiles, opened non-blocking so that a FIFO does not wait for a writer.
#pragma once

#include <cstddef>

#include "platform/sys/kept_files.hpp"

namespace http {

// Regular files kept at most; the least recently used goes first.
inline constexpr std::size_t kKeptFilesLimit = 32;
// A file nobody asked for in this long is let go when the cache is next changed, so a
// removed file's space is not held for long on a server that keeps serving.
inline constexpr std::chrono::seconds kKeptFileIdleLimit{10};

// The process-wide cache the file server opens files through.
sys::KeptFiles& servedFiles();

}  // namespace http
