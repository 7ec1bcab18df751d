/*
 * Decides which outermost JSON kinds may be stored as the configuration and words the refusal of
 * the others; the save handler builds that error only after the kind test has failed.
 */
#include "config/document.hpp"

#include <string>
#include <string_view>

namespace config {
namespace {

std::string_view kindName(json::Value::Kind kind) {
  switch (kind) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Boolean:
      return "bool";
    case json::Value::Kind::Number:
    case json::Value::Kind::Integer:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
  }
  // A kind without a case above gets this general word, so the message stays a whole sentence.
  return "value";
}

}  // namespace

bool isConfigurationKind(json::Value::Kind outermost) {
  return outermost == json::Value::Kind::Object || outermost == json::Value::Kind::Null;
}

sys::Error outermostKindError(json::Value::Kind outermost) {
  std::string text = "cannot unmarshal ";
  text += kindName(outermost);
  text += " into the configuration: it must be an object or null";
  return sys::Error(std::move(text));
}

}  // namespace config
