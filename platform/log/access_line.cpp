#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "platform/log/access_log.hpp"

namespace logging {
namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void appendTwo(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// nginx's escaping of logged variables: '"', '\', controls and every byte from 0x7F on.
bool needsEscape(unsigned char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; }

// Runs of bytes that need no escape are appended whole.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (!needsEscape(byte)) continue;
    out.append(text.data() + plain, i - plain);
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escape, sizeof escape);
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

// A field that is absent or empty is "-", as nginx writes it.
void appendField(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
  } else {
    appendEscaped(out, text);
  }
}

// The text of the second last asked for on this thread: lines of one second share it.
struct TimeCache {
  std::time_t second = -1;
  std::string text;
};

const std::string& cachedTime(std::time_t when) {
  thread_local TimeCache cache;
  if (cache.second != when) {
    cache.text = formatAccessTime(when);
    cache.second = when;
  }
  return cache.text;
}

}  // namespace

std::string formatAccessTime(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) local = std::tm{};  // out-of-range time
  std::string text = "[";
  appendTwo(text, local.tm_mday);
  text += '/';
  text += kMonths[local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0];
  text += '/';
  // Years before 1 don't occur in a log; they read as 0 rather than wrap.
  appendNumber(text, static_cast<std::uint64_t>(std::max(local.tm_year + 1900, 0)));
  text += ':';
  appendTwo(text, local.tm_hour);
  text += ':';
  appendTwo(text, local.tm_min);
  text += ':';
  appendTwo(text, local.tm_sec);
  long offset = local.tm_gmtoff / 60;
  text += offset < 0 ? " -" : " +";
  offset = std::labs(offset);
  appendTwo(text, static_cast<int>(offset / 60 % 100));
  appendTwo(text, static_cast<int>(offset % 60));
  text += ']';
  return text;
}

void appendCombinedLine(std::string& out, const AccessEntry& entry) {
  appendField(out, entry.client);
  out += " - ";
  appendField(out, entry.user);
  out += ' ';
  out += cachedTime(entry.time);
  out += " \"";
  if (entry.method.empty()) {
    out += '-';
  } else {
    appendEscaped(out, entry.method);
    out += ' ';
    appendEscaped(out, entry.target);
    out += entry.version == 10 ? " HTTP/1.0" : " HTTP/1.1";
  }
  out += "\" ";
  appendNumber(out, static_cast<std::uint64_t>(entry.status));
  out += ' ';
  appendNumber(out, entry.bytes);
  out += " \"";
  appendField(out, entry.referer);
  out += "\" \"";
  appendField(out, entry.userAgent);
  out += "\"\n";
}

}  // namespace logging
