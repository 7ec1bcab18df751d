// The gateway's JSON: request bodies written with json::StreamWriter, replies read with
// json::read. etcd leaves out every field at its zero value ("succeeded": false, a TTL
// of 0, a kvs list that is empty), so an absent field reads as zero.
#include <charconv>
#include <optional>

#include "platform/etcd/etcd.hpp"
#include "platform/json/json.hpp"
#include "platform/text/base64.hpp"

namespace etcd {

namespace {

// The longest 64-bit number, the lowest negative one, takes 20 characters, so the 24 always
// suffice and to_chars can't run out of room.
std::string decimal(std::int64_t number) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return {digits, end};
}

// A 64-bit field: a decimal string, as the gateway writes them, or a plain number.
std::int64_t integerField(const json::Value& object, std::string_view name) {
  const json::Value* field = object.find(name);
  if (field == nullptr) return 0;
  // Parsed straight into 64 bits, so a revision above 2^53 keeps all its digits, which a double
  // would round.
  if (field->kind() == json::Value::Kind::String) {
    std::string_view text = field->asString();
    std::int64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
  }
  if (field->kind() == json::Value::Kind::Number)
    return static_cast<std::int64_t>(field->asNumber());
  if (field->kind() == json::Value::Kind::Integer) return field->asInteger();
  return 0;
}

// False for an absent field and for one of another kind alike, so a transaction counts as
// succeeded only on an explicit true.
bool booleanField(const json::Value& object, std::string_view name) {
  const json::Value* field = object.find(name);
  return field != nullptr && field->kind() == json::Value::Kind::Boolean && field->asBoolean();
}

// An absent field is an empty string, as for an empty value or one left out by keys_only; nullopt
// is kept for a field that is there but unusable, so that callers can report a malformed reply
// instead of an empty value.
std::optional<std::string> bytesField(const json::Value& object, std::string_view name) {
  const json::Value* field = object.find(name);
  if (field == nullptr) return std::string();
  if (field->kind() != json::Value::Kind::String) return std::nullopt;
  return text::decodeBase64(field->asString());
}

// Unavailable rather than Refused: an unreadable reply says nothing against the request, so it
// must not be reported as one that retrying can't help.
template <class T>
Reply<T> malformed(std::string_view what) {
  Reply<T> reply;
  reply.failure = Failure::Unavailable;
  reply.error = "etcd: malformed reply: " + std::string(what);
  return reply;
}

// The shared first step of the readers of 200 replies. T only sets the type of the reply handed
// back; the JSON goes into the caller's `document`, which must outlive the pointers that find()
// returns into it. On failure `document` is left as it was.
template <class T>
Reply<T> parse(std::string_view body, json::Value& document) {
  sys::Result<json::Value> read = json::read(body);
  if (!read.ok()) return malformed<T>(read.error.text());
  if (read.value.kind() != json::Value::Kind::Object) return malformed<T>("not an object");
  document = std::move(read.value);
  return {};
}

// Appends to `out`, and may already have added some pairs when it returns false, so callers drop
// the partial result and return a malformed reply. It serves both a plain range reply and each
// response_range of a transaction, which have the same shape.
bool readKeyValues(const json::Value& holder, std::vector<KeyValue>& out) {
  const json::Value* kvs = holder.find("kvs");
  if (kvs == nullptr) return true;
  if (kvs->kind() != json::Value::Kind::Array) return false;
  for (const json::Value& item : kvs->asArray()) {
    if (item.kind() != json::Value::Kind::Object) return false;
    std::optional<std::string> key = bytesField(item, "key");
    std::optional<std::string> value = bytesField(item, "value");
    if (!key || !value) return false;
    out.push_back({std::move(*key), std::move(*value), integerField(item, "create_revision"),
                   integerField(item, "mod_revision"), integerField(item, "version"),
                   integerField(item, "lease")});
  }
  return true;
}

std::int64_t headerRevision(const json::Value& document) {
  const json::Value* header = document.find("header");
  return header != nullptr && header->kind() == json::Value::Kind::Object
             ? integerField(*header, "revision")
             : 0;
}

// Writes one complete object, so it can be a whole body (rangeBody) or the value after a
// "request_range" key (snapshotBody).
void writeRange(json::StreamWriter& out, const Range& range) {
  out.beginObject().key("key").string(text::base64(range.key));
  // With range_end the request covers the keys from `key` up to but not including the end: the
  // prefix "app/" gives the end "app0", since '0' is the byte after '/'. Without it etcd reads the
  // single key.
  if (range.prefix) out.key("range_end").string(text::base64(prefixEnd(range.key)));
  if (range.revision != 0) out.key("revision").string(decimal(range.revision));
  if (range.keysOnly) out.key("keys_only").boolean(true);
  out.endObject();
}

}  // namespace

// Raises the last byte that can be raised and drops what follows it: "ab" gives "ac", and "a\xFF"
// gives "b". An empty prefix, or one made only of 0xFF bytes, has no such byte and falls through
// to the end.
std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Where char is signed, 0xFF would read as -1 and pass the test below, so the byte is compared
    // unsigned.
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key: etcd's "\0" range end
}

namespace wire {

std::string rangeBody(const Range& range) {
  std::string body;
  json::StreamWriter out(body);
  writeRange(out, range);
  return body;
}

std::string putBody(std::string_view key, std::string_view value, std::int64_t lease) {
  std::string body;
  json::StreamWriter out(body);
  out.beginObject().key("key").string(text::base64(key)).key("value").string(text::base64(value));
  // A lease of 0 means none; the key then stays until it is deleted.
  if (lease != 0) out.key("lease").string(decimal(lease));
  out.endObject();
  return body;
}

// One transaction does the comparison and the write, so no other writer can come between them. The
// reply is for readTxn, which tells the two branches apart by "succeeded".
std::string putIfBody(std::string_view key, std::string_view value, std::int64_t modRevision) {
  std::string encodedKey = text::base64(key);
  std::string body;
  json::StreamWriter out(body);
  out.beginObject().key("compare").beginArray().beginObject();
  out.key("key").string(encodedKey).key("target").string("MOD").key("result").string("EQUAL");
  // Written even when 0, unlike the optional numbers in the other bodies: etcd takes an absent
  // key's mod revision as 0, so comparing with 0 is what makes this a create.
  out.key("mod_revision").string(decimal(modRevision)).endObject().endArray();
  out.key("success").beginArray().beginObject().key("request_put").beginObject();
  out.key("key").string(encodedKey).key("value").string(text::base64(value));
  out.endObject().endObject().endArray();
  // The read belongs to the same transaction as the lost comparison, so it shows the very state
  // that the comparison was lost to, without a second request.
  out.key("failure").beginArray().beginObject().key("request_range").beginObject();
  out.key("key").string(encodedKey).endObject().endObject().endArray();
  out.endObject();
  return body;
}

// There is no "compare": etcd takes an empty list of comparisons as met and runs the "success"
// branch. Its responses come in the order of `ranges`, which is how readSnapshot's results are
// matched to them.
std::string snapshotBody(const std::vector<Range>& ranges) {
  std::string body;
  json::StreamWriter out(body);
  out.beginObject().key("success").beginArray();
  for (const Range& range : ranges) {
    out.beginObject().key("request_range");
    writeRange(out, range);
    out.endObject();
  }
  out.endArray().endObject();
  return body;
}

std::string watchBody(std::string_view key, std::int64_t startRevision) {
  std::string body;
  json::StreamWriter out(body);
  out.beginObject().key("create_request").beginObject().key("key").string(text::base64(key));
  // Without a start revision etcd sends only the changes made after the watch is created.
  if (startRevision != 0) out.key("start_revision").string(decimal(startRevision));
  out.endObject().endObject();
  return body;
}

Reply<RangeResult> readRange(std::string_view body) {
  json::Value document;
  Reply<RangeResult> reply = parse<RangeResult>(body, document);
  if (!reply.ok()) return reply;
  reply.value.revision = headerRevision(document);
  if (!readKeyValues(document, reply.value.kvs)) return malformed<RangeResult>("kvs");
  return reply;
}

Reply<TxnResult> readTxn(std::string_view body) {
  json::Value document;
  Reply<TxnResult> reply = parse<TxnResult>(body, document);
  if (!reply.ok()) return reply;
  reply.value.revision = headerRevision(document);
  reply.value.succeeded = booleanField(document, "succeeded");
  if (const json::Value* responses = document.find("responses");
      responses != nullptr && responses->kind() == json::Value::Kind::Array) {
    for (const json::Value& response : responses->asArray()) {
      // A successful put answers with a response_put, which is skipped here, so `current` fills
      // only from the read of the failure branch.
      const json::Value* range =
          response.kind() == json::Value::Kind::Object ? response.find("response_range") : nullptr;
      if (range != nullptr && !readKeyValues(*range, reply.value.current)) {
        return malformed<TxnResult>("kvs");
      }
    }
  }
  return reply;
}

// Stricter than readTxn: each response must hold a range. Skipping one would shift the later
// results against the ranges asked for, and the caller has only the position to go by.
Reply<std::vector<RangeResult>> readSnapshot(std::string_view body) {
  json::Value document;
  Reply<std::vector<RangeResult>> reply = parse<std::vector<RangeResult>>(body, document);
  if (!reply.ok()) return reply;
  std::int64_t revision = headerRevision(document);
  const json::Value* responses = document.find("responses");
  if (responses == nullptr || responses->kind() != json::Value::Kind::Array) {
    return malformed<std::vector<RangeResult>>("responses");
  }
  for (const json::Value& response : responses->asArray()) {
    const json::Value* range =
        response.kind() == json::Value::Kind::Object ? response.find("response_range") : nullptr;
    // Each result takes the revision of the transaction's header, as all the ranges were read at
    // that one revision.
    RangeResult result{revision, {}};
    if (range == nullptr || !readKeyValues(*range, result.kvs)) {
      return malformed<std::vector<RangeResult>>("response_range");
    }
    reply.value.push_back(std::move(result));
  }
  return reply;
}

Reply<Lease> readLease(std::string_view body) {
  json::Value document;
  Reply<Lease> reply = parse<Lease>(body, document);
  if (!reply.ok()) return reply;
  // A keep-alive's reply is one message of a stream: {"result": {...}}.
  const json::Value* result = document.find("result");
  // A grant's reply has no "result" wrapper, so its fields are read from the document itself.
  const json::Value& lease =
      result != nullptr && result->kind() == json::Value::Kind::Object ? *result : document;
  if (const json::Value* error = lease.find("error");
      error != nullptr && error->kind() == json::Value::Kind::String) {
    reply.failure = Failure::Refused;
    reply.error = "etcd: " + std::string(error->asString());
    return reply;
  }
  // An expired lease comes back without a TTL, which integerField turns into the 0 that Lease
  // documents.
  reply.value = {integerField(lease, "ID"), integerField(lease, "TTL")};
  return reply;
}

Reply<WatchMessage> readWatchMessage(std::string_view line) {
  json::Value document;
  Reply<WatchMessage> reply = parse<WatchMessage>(line, document);
  if (!reply.ok()) return reply;
  const json::Value* result = document.find("result");
  // Without a "result" the line carries no events but the end of the stream. Unavailable tells the
  // caller that it may watch again; the server's own message, if there is one, is added to the
  // error.
  if (result == nullptr || result->kind() != json::Value::Kind::Object) {
    const json::Value* error = document.find("error");
    reply.failure = Failure::Unavailable;
    reply.error = "etcd: watch ended";
    if (error != nullptr && error->kind() == json::Value::Kind::Object) {
      if (const json::Value* message = error->find("message");
          message != nullptr && message->kind() == json::Value::Kind::String) {
        reply.error += ": " + std::string(message->asString());
      }
    }
    return reply;
  }
  WatchMessage& message = reply.value;
  message.revision = headerRevision(*result);
  message.created = booleanField(*result, "created");
  message.canceled = booleanField(*result, "canceled");
  message.compactRevision = integerField(*result, "compact_revision");
  if (const json::Value* events = result->find("events");
      events != nullptr && events->kind() == json::Value::Kind::Array) {
    for (const json::Value& event : events->asArray()) {
      if (event.kind() != json::Value::Kind::Object) return malformed<WatchMessage>("events");
      WatchEvent parsed;
      const json::Value* type = event.find("type");
      // etcd leaves out the type of a put, its zero value, so anything but "DELETE" counts as a
      // put.
      parsed.deleted = type != nullptr && type->kind() == json::Value::Kind::String &&
                       type->asString() == "DELETE";
      const json::Value* kv = event.find("kv");
      if (kv == nullptr || kv->kind() != json::Value::Kind::Object) {
        return malformed<WatchMessage>("kv");
      }
      // A deletion carries no value, so `value` is then empty rather than nullopt and the event is
      // kept.
      std::optional<std::string> key = bytesField(*kv, "key");
      std::optional<std::string> value = bytesField(*kv, "value");
      if (!key || !value) return malformed<WatchMessage>("kv");
      parsed.kv = {std::move(*key),
                   std::move(*value),
                   integerField(*kv, "create_revision"),
                   integerField(*kv, "mod_revision"),
                   integerField(*kv, "version"),
                   integerField(*kv, "lease")};
      message.events.push_back(std::move(parsed));
    }
  }
  return reply;
}

Reply<int> readError(int status, std::string_view body) {
  Reply<int> reply;
  reply.value = status;
  std::string message = "HTTP " + std::to_string(status);
  // -1 stands for no code in the body, which has to differ from any real gRPC code, as those start
  // at 0. The body may not be JSON at all, for instance when something other than etcd answers;
  // the message then stays "HTTP 502" or the like.
  std::int64_t code = -1;
  if (sys::Result<json::Value> read = json::read(body);
      read.ok() && read.value.kind() == json::Value::Kind::Object) {
    code = read.value.find("code") != nullptr ? integerField(read.value, "code") : -1;
    if (const json::Value* text = read.value.find("message");
        text != nullptr && text->kind() == json::Value::Kind::String) {
      message = std::string(text->asString());
    }
  }
  reply.error = "etcd: " + message;
  // gRPC codes: 11 OUT_OF_RANGE (compacted); 3 INVALID_ARGUMENT, 5 NOT_FOUND,
  // 7 PERMISSION_DENIED, 9 FAILED_PRECONDITION, 16 UNAUTHENTICATED: the request itself;
  // the rest (4 DEADLINE_EXCEEDED, 14 UNAVAILABLE, 10 ABORTED, 13 INTERNAL...) may pass
  // on another member or a moment later.
  switch (code) {
    case 11:
      reply.failure = Failure::Compacted;
      break;
    case 3:
    case 5:
    case 7:
    case 9:
    case 16:
      reply.failure = Failure::Refused;
      break;
    default:
      // The HTTP status decides only when there was no gRPC code: a bare 404 is Refused and a bare
      // 503 Unavailable, while a 4xx that carries a code not listed above is still Unavailable.
      reply.failure =
          status >= 400 && status < 500 && code < 0 ? Failure::Refused : Failure::Unavailable;
  }
  return reply;
}

}  // namespace wire

}  // namespace etcd
