/*
 * Merges waiting saves into one group, moving out the documents that newer ones supersede, and
 * passes each group to the writer.
 */
#include "config/save_queue.hpp"

#include <algorithm>

namespace config {

SaveBatch SaveBatch::gather(SaveBatch later) {
  for (PendingSave& save : later.saves) saves.push_back(std::move(save));
  SaveBatch dropped;
  bool anyConditional =
      std::any_of(saves.begin(), saves.end(), [](const PendingSave& s) { return s.conditional(); });
  if (anyConditional || saves.size() < 2) return dropped;
  // Every save is written whatever came before it: only the newest document counts.
  for (auto save = saves.begin(); save + 1 != saves.end(); ++save) {
    if (!save->document) continue;
    dropped.saves.push_back(PendingSave{.document = std::move(save->document)});
    // A moved-from optional still holds a value, so without the reset the next gather would drop
    // this save's document a second time.
    save->document.reset();
  }
  return dropped;
}

SaveQueue::SaveQueue(Write write, Start start)
    : groups_("write", std::move(write), std::move(start)) {}

// Relies on a group that isn't empty; gather leaves its last save's document in place.
SaveQueue::SaveQueue(WriteDocument write, Start start)
    : SaveQueue([write = std::move(write)](
                    const SaveBatch& group) { return write(*group.saves.back().document); },
                std::move(start)) {}

SaveQueue::SaveQueue(Write write, boost::asio::thread_pool& pool)
    : groups_("write", std::move(write), pool) {}

}  // namespace config
