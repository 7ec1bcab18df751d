#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace json {

Value::Value(std::string text) : kind_(Kind::String) {
  payload_.string = new std::string(std::move(text));
}
Value::Value(Array elements) : kind_(Kind::Array) {
  payload_.array = new Array(std::move(elements));
}
Value::Value(Object members) : kind_(Kind::Object) {
  payload_.object = new Object(std::move(members));
}

Value& Value::assignOwned(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value (a child assigned to its parent): detach it
  // before the old contents go.
  Value taken(std::move(other));
  destroy();
  steal(taken);
  return *this;
}

void Value::steal(Value& other) noexcept {
  kind_ = other.kind_;
  payload_ = other.payload_;
  other.kind_ = Kind::Null;
  other.payload_.integer = 0;
}

bool Value::isContainer() const noexcept { return kind_ == Kind::Array || kind_ == Kind::Object; }

void Value::detachContainerChildren(std::vector<Value>& pending) noexcept {
  if (kind_ == Kind::Array) {
    for (Value& element : *payload_.array) {
      if (element.isContainer()) pending.push_back(std::move(element));
    }
  } else if (kind_ == Kind::Object) {
    for (Member& member : *payload_.object) {
      if (member.value.isContainer()) pending.push_back(std::move(member.value));
    }
  }
}

void Value::releaseShallow() noexcept {
  switch (kind_) {
    case Kind::String:
      delete payload_.string;
      break;
    case Kind::Array:
      delete payload_.array;
      break;
    case Kind::Object:
      delete payload_.object;
      break;
    default:
      break;
  }
  kind_ = Kind::Null;
  payload_.integer = 0;
}

void Value::destroy() noexcept {
  if (!isContainer()) {
    releaseShallow();
    return;
  }
  // Nested containers are moved out onto an explicit stack before their parent is
  // freed, so freeing a container only ever frees leaves: no recursion at any depth.
  std::vector<Value> pending;
  detachContainerChildren(pending);
  releaseShallow();
  while (!pending.empty()) {
    Value next(std::move(pending.back()));
    pending.pop_back();
    next.detachContainerChildren(pending);
    next.releaseShallow();
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = std::lower_bound(
      payload_.object->begin(), payload_.object->end(), key,
      [](const Member& member, std::string_view k) { return std::string_view(member.key) < k; });
  if (it == payload_.object->end() || it->key != key) return nullptr;
  return &it->value;
}

namespace {

bool sameScalar(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Boolean:
      return a.asBoolean() == b.asBoolean();
    case Value::Kind::Number:
      return std::bit_cast<std::uint64_t>(a.asNumber()) ==
             std::bit_cast<std::uint64_t>(b.asNumber());
    case Value::Kind::Integer:
      return a.asInteger() == b.asInteger();
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Array:
      return a.asArray().size() == b.asArray().size();
    case Value::Kind::Object:
      return a.asObject().size() == b.asObject().size();
  }
  return false;
}

}  // namespace

bool equal(const Value& a, const Value& b) {
  // Pairs still to compare; containers are checked for size and keys when popped and
  // push their children, so depth costs heap, not call stack.
  std::vector<std::pair<const Value*, const Value*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind() || !sameScalar(*x, *y)) return false;
    if (x->kind() == Value::Kind::Array) {
      const Array& xs = x->asArray();
      const Array& ys = y->asArray();
      for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
    } else if (x->kind() == Value::Kind::Object) {
      const Object& xs = x->asObject();
      const Object& ys = y->asObject();
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (xs[i].key != ys[i].key) return false;
        pending.emplace_back(&xs[i].value, &ys[i].value);
      }
    }
  }
  return true;
}

void normalizeObject(Object& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& l, const Member& r) { return l.key < r.key; });
  // Of a run of equal keys the last one added wins; it is the run's last after a
  // stable sort.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].key == members[i + 1].key) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace json
