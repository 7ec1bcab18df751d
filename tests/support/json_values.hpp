// Document comparison and member ordering for tests and fuzz targets: the server never
// compares documents, so these live beside the tests rather than in the library.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace json_test {

namespace detail {

inline bool sameScalar(const json::Value& a, const json::Value& b) {
  using Kind = json::Value::Kind;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Boolean:
      return a.asBoolean() == b.asBoolean();
    case Kind::Number:
      return std::bit_cast<std::uint64_t>(a.asNumber()) ==
             std::bit_cast<std::uint64_t>(b.asNumber());
    case Kind::Integer:
      return a.asInteger() == b.asInteger();
    case Kind::String:
      return a.asString() == b.asString();
    case Kind::Array:
      return a.asArray().size() == b.asArray().size();
    case Kind::Object:
      return a.asObject().size() == b.asObject().size();
  }
  return false;
}

}  // namespace detail

// Deep equality without recursion (documents nest 10,000 deep). Numbers compare by
// bits, so 0 and -0 differ.
inline bool equal(const json::Value& a, const json::Value& b) {
  std::vector<std::pair<const json::Value*, const json::Value*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind() || !detail::sameScalar(*x, *y)) return false;
    if (x->kind() == json::Value::Kind::Array) {
      std::span<const json::Value> xs = x->asArray();
      std::span<const json::Value> ys = y->asArray();
      for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
    } else if (x->kind() == json::Value::Kind::Object) {
      std::span<const json::Member> xs = x->asObject();
      std::span<const json::Member> ys = y->asObject();
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (xs[i].key.view() != ys[i].key.view()) return false;
        pending.emplace_back(&xs[i].value, &ys[i].value);
      }
    }
  }
  return true;
}

// Sorts members by key (byte order) and keeps, of equal keys, the one added last: the
// order every object must have.
inline void normalizeObject(json::Object& members) {
  std::stable_sort(
      members.begin(), members.end(),
      [](const json::Member& l, const json::Member& r) { return l.key.view() < r.key.view(); });
  // The last added of a run of equal keys is the run's last after a stable sort.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].key.view() == members[i + 1].key.view()) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace json_test
