// The configuration file: read whole as raw bytes, replaced whole with the indented
// JSON text of a document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/sys/sys.hpp"

namespace config {

// Reads the whole file at `path` (as configured, relative to the working directory).
// Errors read "open PATH: no such file or directory", "read PATH: is a directory". Links
// are followed as a save follows them (sys::followLinks): a link that another user put
// in a shared sticky directory fails with "open PATH: permission denied".
// Blocking: may wait for an in-place save in progress; call it off the loop threads.
sys::Result<std::string> LoadConfig(const std::string& path);

// Like LoadConfig, but never waits: nullopt when an in-place save holds the file, in
// which case the caller should use LoadConfig off the loop. Saves that replace the file
// by renaming never make it wait.
std::optional<sys::Result<std::string>> tryLoadConfigWithoutWaiting(const std::string& path);

// Writes `document`, read by json::CanonicalReader (held, and null or an object), in
// the indented layout with a two-blank unit to `path`, piece by piece as it is laid
// out, so that it is never held whole. The file is replaced whole (sys::replaceFile): a
// reader sees the old file or the new one whole and a failure leaves the old one
// untouched; a file that can only be rewritten in place is rewritten while loads wait.
// What a plain open for writing would refuse is refused, with its error and nothing
// touched: a file this user may not write ("open PATH: permission denied", so a chmod
// 444 freezes the file for a server that is not root), a read-only file system, a link
// of another user in a shared sticky directory.
// Saves are serialised against each other. Blocking: call it off the loop threads.
sys::Error SaveConfig(const std::string& path, const json::CanonicalText& document);

// What else receives the text as a save writes it (a copy, a digest). begin() comes
// before the first piece of each pass: a file rewritten in place is written twice.
class TextCopy {
 public:
  virtual ~TextCopy() = default;
  virtual void begin() = 0;
  virtual void piece(std::string_view piece) = 0;
  // After the last piece, before the save syncs its file: work that may run alongside.
  virtual void end() {}
};

// SaveConfig, with every piece also given to `copy`.
sys::Error SaveConfig(const std::string& path, const json::CanonicalText& document, TextCopy& copy);

// For a process about to end before its saves do: removes their temporary files
// (sys::removeTempFilesInProgress), so that each of them fails and leaves the old file
// whole, as a kill would, but nothing behind.
void removeTempFilesOfSavesInProgress();

// Removes the temporary files that saves to `path` left behind when the process was
// killed: those beside the file a save replaces, with the exact name a save gives them,
// regular files owned by this user, that no live save (of any process) holds locked.
// Returns the paths removed. Call at start-up, before any save.
std::vector<std::string> removeStaleTempFiles(const std::string& path);

}  // namespace config
