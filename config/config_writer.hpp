// The durable write of a group of saves, on the save queue's writer thread: the file's
// state is taken (its tag, only when a save is conditional or a history is kept), each
// conditional save is decided (decideConditions), and the document the group leaves is
// written with SaveConfig. With a history, a file changed by hand since the last write
// is recorded first, and the new version before the group is answered.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "config/save_queue.hpp"

namespace config {

class History;

class ConfigWriter {
 public:
  // `history` may be null (none is kept); it must outlive the writer.
  ConfigWriter(std::string path, History* history);

  // Blocking; one at a time.
  sys::Error write(const SaveBatch& group);

 private:
  struct Current;
  Current current();

  const std::string path_;
  History* const history_;
  // The file as this writer's last write left it, and its tag when that was taken.
  std::optional<struct stat> written_;
  std::optional<std::string> writtenTag_;
};

}  // namespace config
