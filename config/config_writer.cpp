#include "config/config_writer.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "config/config_tag.hpp"
#include "config/history.hpp"
#include "config/save_conditions.hpp"

namespace config {

namespace {

// The digest of the text as it is written.
class DigestCopy : public TextCopy {
 public:
  void begin() override { hash_ = auth::Sha256(); }
  void piece(std::string_view piece) override { hash_.add(piece); }
  auth::Digest digest() { return hash_.finish(); }

 private:
  auth::Sha256 hash_;
};

std::string tagOfDocument(const json::CanonicalText& document) {
  DigestCopy copy;
  copy.begin();
  (void)document.writeIndented("", "  ", [&copy](std::string_view piece) {
    copy.piece(piece);
    return sys::Error();
  });
  return configTag(copy.digest());
}

}  // namespace

struct ConfigWriter::Current {
  CurrentTag tag;
  // The file's bytes when they were read (changed since this writer's last write), and
  // when they were last modified.
  std::optional<std::string> bytes;
  std::int64_t modifiedUnixMs = 0;
};

ConfigWriter::ConfigWriter(std::string path, History* history)
    : path_(std::move(path)), history_(history) {}

ConfigWriter::Current ConfigWriter::current() {
  Current now;
  sys::Result<sys::LinkTarget> target = sys::followLinks(path_);
  if (!target.ok()) {
    now.tag.unreadable = target.error;
    return now;
  }
  if (!target.value.exists) return now;  // no file: no tag
  if (written_ && writtenTag_ && sys::unchangedSince(*written_, target.value.status)) {
    now.tag.tag = *writtenTag_;
    return now;
  }
  sys::Result<std::string> bytes = LoadConfig(path_);
  if (!bytes.ok()) {
    now.tag.unreadable = bytes.error;
    return now;
  }
  now.tag.tag = configTag(bytes.value);
  const struct stat& status = target.value.status;
  now.modifiedUnixMs =
      std::int64_t{status.st_mtim.tv_sec} * 1000 + status.st_mtim.tv_nsec / 1000000;
  now.bytes = std::move(bytes.value);
  return now;
}

sys::Error ConfigWriter::write(const SaveBatch& group) {
  bool conditional = std::any_of(group.saves.begin(), group.saves.end(),
                                 [](const PendingSave& save) { return save.conditional(); });
  bool tagged = conditional || history_ != nullptr;
  std::optional<std::size_t> chosen = group.saves.size() - 1;
  if (tagged) {
    Current now = current();
    // Changed by hand since: kept before this write replaces it.
    if (history_ != nullptr && now.bytes) history_->keepExternal(*now.bytes, now.modifiedUnixMs);
    if (conditional) {
      chosen = decideConditions(group, now.tag, [&group](std::size_t i) {
        return tagOfDocument(*group.saves[i].document);
      });
    }
  }
  if (!chosen) return {};  // every save was refused: the file stays as it is
  const json::CanonicalText& document = *group.saves[*chosen].document;
  std::unique_ptr<History::Recording> recording;
  if (history_ != nullptr) {
    std::vector<SaveRequest> answered;
    for (const PendingSave& save : group.saves) {
      if (save.verdict->outcome == SaveVerdict::Outcome::Saved) answered.push_back(save.request);
    }
    recording = history_->start(std::move(answered));
  }
  DigestCopy digest;
  sys::Error error;
  if (recording) {
    error = SaveConfig(path_, document, *recording);
  } else if (tagged) {
    error = SaveConfig(path_, document, digest);
  } else {
    error = SaveConfig(path_, document);
  }
  written_.reset();
  writtenTag_.reset();
  if (error) {
    if (recording) history_->abandon(*recording);
    return error;
  }
  if (tagged) {
    sys::Result<sys::LinkTarget> target = sys::followLinks(path_);
    if (target.ok() && target.value.exists) {
      written_ = target.value.status;
      writtenTag_ = configTag(recording ? recording->digest() : digest.digest());
    }
  }
  // On disk before the group is answered; a failure is the history's, not the save's.
  if (recording) history_->finish(*recording);
  return {};
}

}  // namespace config
