// Terse builders for documents in tests: arr(...), obj(mem(...), ...), num, str, integer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/json/json.hpp"
#include "support/json_values.hpp"

namespace value_builders {

inline json::Value num(double x) { return json::Value(x); }
inline json::Value integer(std::int64_t i) { return json::Value(i); }
inline json::Value str(std::string s) { return json::Value(std::move(s)); }

inline json::Member mem(std::string key, json::Value value) {
  return json::Member{std::move(key), std::move(value)};
}

template <class... Values>
json::Value arr(Values... values) {
  json::Array elements;
  (elements.push_back(std::move(values)), ...);
  return json::Value(std::move(elements));
}

// Members in any order; sorted and deduplicated as every document must be.
template <class... Members>
json::Value obj(Members... members) {
  json::Object object;
  (object.push_back(std::move(members)), ...);
  json_test::normalizeObject(object);
  return json::Value(std::move(object));
}

}  // namespace value_builders
