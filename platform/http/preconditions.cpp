// Conditional requests (RFC 7232) for files whose only validator is the modification
// time in whole seconds; no entity tag is ever produced.
#include "platform/http/files.hpp"

namespace http {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

// With no entity tag of our own, only "*" (any current representation) can match.
bool matchesAnyTag(std::string_view value) { return trim(value) == "*"; }

}  // namespace

Precondition evaluatePreconditions(std::string_view method, const ConditionalHeaders& headers,
                                   std::int64_t modified) {
  // RFC 7232 6, step 1: "When recipient is the origin server and If-Match is present,
  // evaluate the If-Match precondition: if true, continue to step 3; if false, respond
  // 412 (Precondition Failed)".
  if (!trim(headers.ifMatch).empty()) {
    if (!matchesAnyTag(headers.ifMatch)) return Precondition::Failed;
  } else if (!trim(headers.ifUnmodifiedSince).empty()) {
    // Step 2; RFC 7232 3.4: "A recipient MUST ignore the If-Unmodified-Since header field
    // if the received field-value is not a valid HTTP-date."
    std::optional<std::int64_t> since = parseHttpDate(headers.ifUnmodifiedSince);
    if (since && modified > *since) return Precondition::Failed;
  }
  // Step 3: "if false for GET/HEAD, respond 304 (Not Modified); if false for other
  // methods, respond 412 (Precondition Failed)". "*" matches the file; a list of tags
  // never does, so the condition holds and step 4 is skipped.
  if (!trim(headers.ifNoneMatch).empty()) {
    if (!matchesAnyTag(headers.ifNoneMatch)) return Precondition::Proceed;
    return safeMethod(method) ? Precondition::NotModified : Precondition::Failed;
  }
  // Step 4: "When the method is GET or HEAD, If-None-Match is not present, and
  // If-Modified-Since is present, evaluate the If-Modified-Since precondition".
  if (safeMethod(method) && !trim(headers.ifModifiedSince).empty()) {
    std::optional<std::int64_t> since = parseHttpDate(headers.ifModifiedSince);
    if (since && modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool ifRangeAllows(std::string_view ifRange, std::int64_t modified) {
  ifRange = trim(ifRange);
  if (ifRange.empty()) return true;
  // An entity tag, strong or weak: we produce none, so it names another representation.
  if (ifRange.front() == '"' || ifRange.starts_with("W/")) return false;
  // RFC 7233 3.2: "the validator given in the If-Range header field [is matched
  // against] the Last-Modified ... exactly"; an invalid date matches nothing.
  std::optional<std::int64_t> date = parseHttpDate(ifRange);
  return date && *date == modified;
}

}  // namespace http
