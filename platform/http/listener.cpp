/*
 * Turns a "host:port" text into a listening, non-blocking TCP socket, and a bound socket back into
 * such text. resolve() splits the text and fills an Endpoint from the host, which may be empty, a
 * literal address or a name to look up, and then from the port. openListener() creates the socket,
 * sets its options, binds and listens, in that order; a failed step ends the work with an error.
 * The Endpoint's family decides how its address bytes are read throughout.
 */
#include "platform/http/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/text/text.hpp"

namespace http {
namespace {

// listen(2) caps the queue at net.core.somaxconn; ask for the most it allows.
constexpr int kListenBacklog = 4096;

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  bool dualStack = false;  // [::] with IPv4-mapped addresses accepted too
};

sys::Error addressError(const std::string& address, const char* why) {
  return sys::Error("listen tcp: address " + address + ": " + why);
}

// host:port, the host possibly in brackets; the port is required, possibly empty.
sys::Error splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon separates the port, since a bracketed IPv6 host holds colons of its own.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return addressError(address, "missing port in address");
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string::npos) return addressError(address, "missing ']' in address");
    // In "[::1]:80" the bracket is at 4 and the last colon at 5, as required. In "[::1]" the last
    // colon is inside the brackets and nothing follows them, so the port is missing.
    if (close + 1 != colon) {
      return addressError(address, close + 1 == address.size() ? "missing port in address"
                                                               : "unexpected ']' in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    // An IPv6 address without brackets ends here: "::1:80" leaves the host "::1", and where its
    // port begins would be ambiguous.
    if (host.find(':') != std::string::npos) {
      return addressError(address, "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string::npos) {
      return addressError(address, "unexpected '[' or ']' in address");
    }
  }
  port = address.substr(colon + 1);
  return {};
}

// Service names from the system's table, with the common ones known even on a host
// without /etc/services.
sys::Error parsePort(const std::string& address, const std::string& text, std::uint16_t& port) {
  if (text.empty()) {
    port = 0;
    return {};
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All characters were digits, so this is a number and never a service name. from_chars consumes
  // every digit even on overflow, so a huge number is reported as an invalid port too. "80x" stops
  // at the "x" and goes on to the name lookup.
  if (end == text.data() + text.size()) {
    if (ec != std::errc() || value > 65535) return addressError(address, "invalid port");
    port = static_cast<std::uint16_t>(value);
    return {};
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // A name that isn't in the table also returns 0, with `found` left null, so both are tested.
  if (::getservbyname_r(text.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found) {
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return {};
  }
  static constexpr std::pair<const char*, std::uint16_t> kKnown[] = {
      {"http", 80}, {"https", 443}, {"ftp", 21},   {"ssh", 22},    {"telnet", 23},
      {"smtp", 25}, {"pop3", 110},  {"imap", 143}, {"imaps", 993}, {"pop3s", 995}};
  for (const auto& [name, number] : kKnown) {
    if (text == name) {
      port = number;
      return {};
    }
  }
  return sys::Error("listen tcp: lookup tcp/" + text + ": unknown port");
}

// Needs endpoint.family set already: it picks the structure whose port field is written.
void setPort(Endpoint& endpoint, std::uint16_t port) {
  if (endpoint.family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(endpoint.address).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(endpoint.address).sin6_port = htons(port);
  }
}

bool literalAddress(const std::string& host, Endpoint& endpoint) {
  auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    endpoint.family = AF_INET;
    endpoint.length = sizeof(sockaddr_in);
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    endpoint.family = AF_INET6;
    endpoint.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A host name: its first IPv4 address, else its first address.
sys::Error lookupHost(const std::string& host, Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (status != 0) {
    std::string cause;
    if (status == EAI_NONAME) {
      cause = "no such host";
    } else if (status == EAI_SYSTEM) {
      cause = sys::errnoText(errno);
    } else {
      cause = ::gai_strerror(status);
      text::lowerAsciiInPlace(cause);
    }
    return sys::Error("listen tcp: lookup " + host + ": " + cause);
  }
  // IPv4 is preferred wherever it stands in the list; with none there, the first result stays
  // chosen.
  const addrinfo* chosen = results;
  for (const addrinfo* r = results; r; r = r->ai_next) {
    if (r->ai_family == AF_INET) {
      chosen = r;
      break;
    }
  }
  // The address belongs to the result list, so it is copied out before the list is freed.
  std::memcpy(&endpoint.address, chosen->ai_addr, chosen->ai_addrlen);
  endpoint.length = chosen->ai_addrlen;
  endpoint.family = chosen->ai_family;
  ::freeaddrinfo(results);
  return {};
}

// With `anyHost` the host is left out, so that an error reads ":80", as configured, and not
// "[::]:80".
std::string endpointText(const Endpoint& endpoint, bool anyHost) {
  char host[INET6_ADDRSTRLEN] = "";
  std::uint16_t port;
  if (endpoint.family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(endpoint.address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(endpoint.address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
  }
  std::string text;
  if (!anyHost) text = endpoint.family == AF_INET6 ? "[" + std::string(host) + "]" : host;
  return text + ":" + std::to_string(port);
}

sys::Error resolve(const std::string& address, Endpoint& endpoint) {
  std::string host, portText;
  if (sys::Error e = splitHostPort(address, host, portText)) return e;
  std::uint16_t port = 0;
  if (sys::Error e = parsePort(address, portText, port)) return e;
  // One IPv6 wildcard socket is to take IPv4 clients as well; openListener() acts on dualStack to
  // make it so.
  if (host.empty()) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    endpoint.family = AF_INET6;
    endpoint.length = sizeof(sockaddr_in6);
    endpoint.dualStack = true;
  } else if (!literalAddress(host, endpoint)) {
    if (sys::Error e = lookupHost(host, endpoint)) return e;
  }
  // The port goes in last, because lookupHost() overwrites the whole address and setPort() needs
  // the family found above.
  setPort(endpoint, port);
  return {};
}

// A host without IPv6 falls back to every IPv4 address.
void fallBackToIPv4(Endpoint& endpoint) {
  // The port is saved before the reset wipes it. The reset also clears dualStack, which keeps
  // openListener() from setting an IPv6 option on the IPv4 socket.
  std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in6&>(endpoint.address).sin6_port);
  endpoint = Endpoint{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  endpoint.family = AF_INET;
  endpoint.length = sizeof(sockaddr_in);
  setPort(endpoint, port);
}

}  // namespace

sys::Result<Listener> openListener(const std::string& configured) {
  sys::Result<Listener> result;
  // An empty address is the HTTP port on every address.
  std::string address = configured.empty() ? ":http" : configured;
  Endpoint endpoint;
  if (sys::Error e = resolve(address, endpoint)) {
    result.error = e;
    return result;
  }
  // Remembered now, since the fallback to IPv4 clears dualStack and errors should still leave the
  // host out.
  bool anyHost = endpoint.dualStack;
  int fd = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && endpoint.dualStack && errno == EAFNOSUPPORT) {
    fallBackToIPv4(endpoint);
    fd = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  // Must be called right after the failing call, while errno is still its own. The message is
  // built before the descriptor is reset, as closing could change errno.
  auto fail = [&](const char* step) {
    result.error = sys::Error("listen tcp " + endpointText(endpoint, anyHost) + ": " + step + ": " +
                              sys::errnoText(errno));
    result.value.fd.reset();
  };
  if (fd < 0) {
    fail("socket");
    return result;
  }
  // From here the result owns the descriptor, so the steps below must not close `fd` themselves.
  result.value.fd.reset(fd);
  result.value.family = endpoint.family;
  int on = 1, off = 0;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    fail("setsockopt");
    return result;
  }
  // Turned off explicitly, because the default is a system setting; it has to happen before bind.
  if (endpoint.dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    {
      fail("setsockopt");
      return result;
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    {
      fail("bind");
      return result;
    }
  }
  if (::listen(fd, kListenBacklog) != 0) {
    fail("listen");
    return result;
  }
  return result;
}

std::string socketAddressText(int fd) {
  Endpoint endpoint;
  // getsockname reads the length as the room available and replaces it with the address's real
  // size.
  endpoint.length = sizeof endpoint.address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint.address), &endpoint.length) != 0) {
    return "?";
  }
  endpoint.family = endpoint.address.ss_family;
  return endpointText(endpoint, false);
}

}  // namespace http
