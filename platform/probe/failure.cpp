// One-line causes of failed transfers.
#include <string>

#include "platform/probe/internal.hpp"
#include "platform/probe/probe.hpp"
#include "platform/text/text.hpp"

namespace probe::detail {
namespace {

std::string oneLine(std::string_view text) {
  std::string out;
  // Each line-end byte becomes one space and trailing spaces go: "a\r\nb\n" turns into "a", two
  // spaces, "b".
  for (char c : text) out += c == '\r' || c == '\n' ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string curlText(const FailureFacts& facts) {
  // The buffer describes this particular transfer, while codeText is the same for every failure
  // with that code.
  if (!facts.errorBuffer.empty()) return oneLine(facts.errorBuffer);
  return std::string(facts.codeText);
}

// A non-zero errno wins over curl's own wording, which keeps the cause down to the system's short
// text.
std::string systemOrCurlText(const FailureFacts& facts) {
  return facts.osErrno != 0 ? sys::errnoText(static_cast<int>(facts.osErrno)) : curlText(facts);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
    // control bytes. As it is they are copied unchanged, so UTF-8 text survives.
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      text::appendHex(out, byte, 2);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string describeFailure(const FailureFacts& facts) {
  // Used only when the connection itself fails; a TLS failure reads the same with or without a
  // proxy.
  std::string proxyPrefix = facts.viaProxy ? "proxyconnect: " : "";
  switch (facts.code) {
    case CURLE_OPERATION_TIMEDOUT:
      // Whole seconds, rounded down: the limit of 5000 ms prints as "(5s)", and 5500 ms would too.
      return "timeout awaiting reply headers (" +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(kOverallLimit).count()) +
             "s)";
    case CURLE_COULDNT_CONNECT:
      return proxyPrefix + systemOrCurlText(facts);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + std::string(facts.host) + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect: " + curlText(facts);
    case CURLE_GOT_NOTHING:
      return "connection closed before any reply";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return systemOrCurlText(facts);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "tls: " + curlText(facts);
    default:
      return curlText(facts);
  }
}

}  // namespace probe::detail
