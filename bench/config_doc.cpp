/*
 * Builds JSON text by appending straight to one string, with no tree and no later check of the
 * syntax. makeConfigDocument writes a fixed preamble, then calls service for one object after
 * another until the size is reached. Builder only indents and formats, so its callers place commas
 * and brackets themselves. One Random per call is shared by all services, so adding, dropping or
 * reordering a draw shifts the values drawn after it.
 */
#include "config_doc.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace bench {
namespace {

// A fixed linear congruential generator: the documents must not change between runs.
class Random {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the top 31 bits, as the low bits of a generator modulo 2^64 repeat after
    // short periods. Results therefore stay below 2^31.
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint32_t below(std::uint32_t bound) { return next() % bound; }

 private:
  std::uint64_t state_ = 0x5eed;
};

constexpr std::array<std::string_view, 8> kWords = {"primary", "replica", "edge",    "batch",
                                                    "ingest",  "cache",   "gateway", "worker"};
// Descriptions carry what real ones do: quotes, backslashes in paths, line breaks,
// tabs, markup and text outside ASCII.
constexpr std::array<std::string_view, 6> kDescriptions = {
    "Handles \\\"bulk\\\" uploads from C:\\\\data\\\\incoming",
    "Line one\\nLine two\\twith a tab",
    "<b>Zone</b> \\u00e9t\\u00e9 & hiver",
    "Caf\xc3\xa9 m\xc3\xbcnchen \xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8 \xe2\x82\xac",
    "plain description of a service that does ordinary things",
    "path /var/lib/app/\\u0001control \\/ escaped slash"};

class Builder {
 public:
  explicit Builder(std::string& out) : out_(out) {}

  void line(int depth, std::string_view text) {
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }
  void key(int depth, std::string_view name) {
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  // to_chars writes the shortest digits that read back as the same double and no terminator, hence
  // the append up to end.
  void number(double value) {
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  void integer(std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  // Nothing is escaped here: text must already be valid inside a JSON string, which is why
  // kDescriptions holds doubled backslashes.
  void quoted(std::string_view text) {
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

void service(Builder& b, Random& random, std::uint32_t index, int depth) {
  b.line(depth, "{");
  b.key(depth + 1, "name");
  // Index 9 gives replica-9, since 9 % 8 picks the second word; the index keeps names unique.
  b.quoted(std::string(kWords[index % kWords.size()]) + "-" + std::to_string(index));
  b.out() += ",\n";
  b.key(depth + 1, "enabled");
  b.out() += random.below(4) ? "true" : "false";
  b.out() += ",\n";
  b.key(depth + 1, "id");
  b.integer(100000 + index);
  b.out() += ",\n";
  b.key(depth + 1, "description");
  b.quoted(kDescriptions[random.below(kDescriptions.size())]);
  b.out() += ",\n";
  b.key(depth + 1, "ports");
  b.out() += "[";
  for (int i = 0; i < 4; ++i) {
    if (i) b.out() += ", ";
    b.integer(1024 + random.below(60000));
  }
  b.out() += "],\n";
  b.key(depth + 1, "weights");
  b.out() += "[";
  for (int i = 0; i < 6; ++i) {
    if (i) b.out() += ", ";
    b.number(random.below(100000) / 1000.0);
  }
  b.out() += "],\n";
  // A measured value, with every digit a double holds.
  b.key(depth + 1, "ratio");
  // next() is below 2^31, so the ratio lies in [0, 0.5).
  b.number(static_cast<double>(random.next()) / 4294967296.0);
  b.out() += ",\n";
  b.key(depth + 1, "limits");
  b.out() += "{\n";
  b.key(depth + 2, "timeoutMs");
  b.integer(random.below(30000));
  b.out() += ",\n";
  b.key(depth + 2, "retries");
  b.integer(random.below(10));
  b.out() += ",\n";
  b.key(depth + 2, "backoff");
  b.number(1.5 + random.below(100) / 100.0);
  b.out() += ",\n";
  b.key(depth + 2, "burst");
  b.out() += random.below(2) ? "null" : "-1e-7";
  b.out() += "\n";
  b.line(depth + 1, "},");
  b.key(depth + 1, "tags");
  b.out() += "[";
  // n is drawn once, before the first tag, and gives one to three tags; words may repeat.
  for (std::uint32_t i = 0, n = 1 + random.below(3); i < n; ++i) {
    if (i) b.out() += ", ";
    b.quoted(kWords[random.below(kWords.size())]);
  }
  b.out() += "]\n";
  // No newline follows the brace: makeConfigDocument adds either a comma or the closing of the
  // array.
  b.out().append(static_cast<std::size_t>(depth) * 2, ' ');
  b.out() += "}";
}

}  // namespace

std::string makeConfigDocument(std::size_t targetBytes) {
  std::string out;
  out.reserve(targetBytes + 1024);
  Builder b(out);
  Random random;
  b.line(0, "{");
  b.key(1, "version");
  b.out() += "3,\n";
  b.key(1, "server");
  b.out() += "{\n";
  b.key(2, "listen");
  b.quoted(":45524");
  b.out() += ",\n";
  b.key(2, "logLevel");
  b.quoted("info");
  b.out() += ",\n";
  b.key(2, "tls");
  b.out() += "{ \"enabled\": false, \"cert\": null, \"ciphers\": [] }\n";
  b.line(1, "},");
  b.key(1, "services");
  b.out() += "[\n";
  // Closing text that must still fit: "\n  ]\n}\n".
  constexpr std::size_t kClosing = 6;
  std::uint32_t index = 0;
  // The body runs before the test, so even a target of 0 yields one service. The comma precedes
  // each service but the first, which leaves none trailing.
  do {
    if (index) b.out() += ",\n";
    service(b, random, index++, 2);
  } while (out.size() + kClosing < targetBytes);
  b.out() += "\n  ]\n}\n";
  return out;
}

}  // namespace bench
