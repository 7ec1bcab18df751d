#include <algorithm>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace http {
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // A reply has about this many fields; room for them at once spares the vector its
  // regrowths, each of which moves every field.
  constexpr std::size_t kTypicalFields = 8;
  if (fields_.empty()) fields_.reserve(kTypicalFields);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_,
                [name](const auto& field) { return text::equalsIgnoringCase(field.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (text::equalsIgnoringCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

}  // namespace http
