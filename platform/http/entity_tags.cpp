#include "platform/http/entity_tags.hpp"

namespace http {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// RFC 9110 8.8.3: entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE, etagc = %x21 / %x23-7E /
// obs-text.
bool isTag(std::string_view tag) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (char c : tag.substr(1, tag.size() - 2)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == '"' || byte == 0x7f) return false;
  }
  return true;
}

enum class Comparison { Strong, Weak };

// Calls `visit` with each member of the list, blanks around it removed.
template <class Visit>
void forEachMember(std::string_view field, Visit visit) {
  for (std::size_t start = 0; start <= field.size();) {
    std::size_t comma = field.find(',', start);
    if (comma == std::string_view::npos) comma = field.size();
    visit(trim(field.substr(start, comma - start)));
    start = comma + 1;
  }
}

bool listMatches(std::string_view field, std::string_view current, Comparison comparison) {
  if (current.empty()) return false;
  bool found = false;
  forEachMember(field, [&](std::string_view member) {
    bool weak = member.starts_with("W/");
    if (weak) member.remove_prefix(2);
    // "Two entity tags are equivalent [by the strong comparison] if both are not weak
    // and their opaque-tags match character-by-character."
    if (weak && comparison == Comparison::Strong) return;
    if (isTag(member) && member == current) found = true;
  });
  return found;
}

}  // namespace

bool ifMatchHolds(std::string_view field, std::string_view current) {
  field = trim(field);
  if (field == "*") return !current.empty();
  return listMatches(field, current, Comparison::Strong);
}

bool noneMatchFails(std::string_view field, std::string_view current) {
  field = trim(field);
  if (field == "*") return !current.empty();
  return listMatches(field, current, Comparison::Weak);
}

}  // namespace http
