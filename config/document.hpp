// What a configuration document may be: an object, or null. The JSON reader reads any
// value; this rule is the configuration's own.
#pragma once

#include "platform/json/json.hpp"
#include "platform/sys/sys.hpp"

namespace config {

bool isConfigurationKind(json::Value::Kind outermost);

// The refusal of any other outermost kind, e.g. "cannot unmarshal array into the
// configuration: it must be an object or null". Judged after the reader's syntax and
// range errors, which come earlier in the text.
sys::Error outermostKindError(json::Value::Kind outermost);

}  // namespace config
