/*
 * Walks the saves in order while carrying forward the tag the file would then have, and asks for a
 * new tag only when a condition needs it.
 */
#include "config/save_conditions.hpp"

#include "platform/http/entity_tags.hpp"

namespace config {

std::optional<std::size_t> decideConditions(const SaveBatch& group, const CurrentTag& current,
                                            const std::function<std::string(std::size_t)>& tagOf) {
  std::optional<std::size_t> last;
  std::string tag = current.tag;
  bool tagKnown = !current.unreadable;
  for (std::size_t i = 0; i < group.saves.size(); ++i) {
    const PendingSave& save = group.saves[i];
    if (save.conditional()) {
      if (last && !tagKnown) {
        tag = tagOf(*last);
        tagKnown = true;
      }
      // Reached only while no earlier save goes ahead. After an unconditional save, a condition is
      // checked against that save's document, even if the file was unreadable.
      if (!tagKnown) {
        *save.verdict = {.outcome = SaveVerdict::Outcome::Failed, .error = current.unreadable};
        continue;
      }
      if (!http::ifMatchHolds(save.ifMatch, tag)) {
        save.verdict->outcome = SaveVerdict::Outcome::Refused;
        continue;
      }
    }
    save.verdict->outcome = SaveVerdict::Outcome::Saved;
    last = i;
    tagKnown = false;  // the tag of save i's document, asked for only when needed
  }
  return last;
}

}  // namespace config
