// The If-Match check of a group of saves: in the order of arrival, a conditional save
// goes ahead only when its If-Match holds on the file as the saves before it leave it,
// so that of two saves made from the same version one is refused. Knows nothing of
// where the file lives: the caller gives the tags.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/save_queue.hpp"

namespace config {

// The file's state before the group: its tag ("" when there is no file), or the error
// that kept it from being read.
struct CurrentTag {
  std::string tag;
  sys::Error unreadable;
};

// Sets the verdict of each conditional save of `group` (Refused, or Failed with the
// error when the file could not be read) and returns the index of the save whose
// document the file is to hold: the last that goes ahead; none when none does.
// `tagOf(i)` gives the tag of save i's document; it is asked only for a save that goes
// ahead and is followed by a conditional one.
std::optional<std::size_t> decideConditions(const SaveBatch& group, const CurrentTag& current,
                                            const std::function<std::string(std::size_t)>& tagOf);

}  // namespace config
