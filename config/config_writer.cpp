#include "config/config_writer.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "config/config_tag.hpp"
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
  return now;
}

sys::Error ConfigWriter::write(const SaveBatch& group) {
  bool conditional = std::any_of(group.saves.begin(), group.saves.end(),
                                 [](const PendingSave& save) { return save.conditional(); });
  bool tagged = conditional || history_ != nullptr;
  std::optional<std::size_t> chosen = group.saves.size() - 1;
  if (tagged) {
    Current now = current();
    if (conditional) {
      chosen = decideConditions(group, now.tag, [&group](std::size_t i) {
        return tagOfDocument(*group.saves[i].document);
      });
    }
  }
  if (!chosen) return {};  // every save was refused: the file stays as it is
  const json::CanonicalText& document = *group.saves[*chosen].document;
  DigestCopy digest;
  sys::Error error = tagged ? SaveConfig(path_, document, digest) : SaveConfig(path_, document);
  written_.reset();
  writtenTag_.reset();
  if (error) return error;
  if (tagged) {
    sys::Result<sys::LinkTarget> target = sys::followLinks(path_);
    if (target.ok() && target.value.exists) {
      written_ = target.value.status;
      writtenTag_ = configTag(digest.digest());
    }
  }
  return {};
}

}  // namespace config
