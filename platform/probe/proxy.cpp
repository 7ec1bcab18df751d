// Which proxy, if any, a request goes through: the proxy variables and NO_PROXY.
#include <cctype>

#include "platform/probe/probe.hpp"
#include "platform/text/text.hpp"

namespace probe {
namespace {

std::string_view trim(std::string_view text) {
  // isspace is undefined for negative values, hence the cast for bytes above 0x7f.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Splits "host:port", "[v6]:port", "[v6]", "host" and a bare IPv6 address.
void splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      host = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      // "[::1]:80" gives "::1" and "80". A colon with nothing after it leaves the port empty,
      // which later means every port.
      if (rest.size() > 1 && rest.front() == ':') port = rest.substr(1);
      return;
    }
  }
  std::size_t colon = entry.find(':');
  // Exactly one colon separates a port. With two or more, as in "::1", the entry is taken as a
  // bare IPv6 address and kept whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;  // no port, or an IPv6 address without brackets
}

bool portMatches(const std::string& wanted, std::string_view port) {
  // Ports are compared as text, not as numbers, so "080" in the list doesn't match port "80".
  return wanted.empty() || wanted == port;
}

// "http://" is assumed for a proxy named without a scheme ("127.0.0.1:3128"); a value
// that still doesn't parse names no proxy.
std::string normalizeProxy(std::string_view value) {
  value = trim(value);
  if (value.empty()) return "";
  std::string proxy(value);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  // Parsed only as a check: what is returned is the text itself, with any user information still
  // in it.
  sys::Result<Url> parsed = parseUrl(proxy);
  if (!parsed.ok() || parsed.value.host.empty()) return "";
  return proxy;
}

}  // namespace

NoProxyList::NoProxyList(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = text::lowerAscii(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }
    if (entry.find('/') != std::string::npos) {
      if (std::optional<text::IpRange> range = text::parseIpRange(entry)) {
        ranges_.push_back(*range);
        continue;
      }
    }
    std::string_view host;
    std::string_view port;
    splitEntry(entry, host, port);
    if (std::optional<IpAddress> address = parseIpAddress(host)) {
      ips_.push_back({*address, std::string(port)});
      continue;
    }
    if (host.empty()) continue;  // ":80" names no host
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    NameEntry name{std::string(host), false, std::string(port)};
    if (host.front() != '.') {
      name.alsoExact = true;
      name.suffix = "." + name.suffix;
    }
    names_.push_back(std::move(name));
  }
}

bool NoProxyList::matches(std::string_view host, std::string_view port) const {
  if (all_) return true;
  std::string name = text::lowerAscii(host);
  if (std::optional<IpAddress> address = parseIpAddress(name)) {
    if (text::inAnyRange(*address, ranges_)) return true;
    for (const IpEntry& ip : ips_) {
      if (ip.address.bytes == address->bytes && portMatches(ip.port, port)) return true;
    }
  }
  for (const NameEntry& entry : names_) {
    bool nameMatches =
        endsWith(name, entry.suffix) ||
        (entry.alsoExact && std::string_view(name) == std::string_view(entry.suffix).substr(1));
    if (nameMatches && portMatches(entry.port, port)) return true;
  }
  return false;
}

// Both proxy values are checked once, here; one that can't be parsed becomes "", so choose()
// treats it as no proxy at all.
ProxySelector::ProxySelector(const ProxySettings& settings)
    : httpProxy_(normalizeProxy(settings.httpProxy)),
      httpsProxy_(normalizeProxy(settings.httpsProxy)),
      noProxy_(settings.noProxy),
      cgi_(settings.cgi) {}

sys::Result<std::string> ProxySelector::choose(const Url& url) const {
  sys::Result<std::string> result;
  const std::string* proxy = nullptr;
  if (url.scheme == "https") {
    proxy = &httpsProxy_;
  } else if (url.scheme == "http") {
    proxy = &httpProxy_;
    // Under CGI, HTTP_PROXY may come from a client's "Proxy:" header (httpoxy).
    if (cgi_ && !proxy->empty()) {
      // Decided before the localhost and NO_PROXY tests, so under CGI a set HTTP proxy refuses
      // every http request, even one that would have gone direct. https requests are not affected.
      result.error = sys::Error("refusing to use HTTP_PROXY value in CGI environment");
      return result;
    }
  }
  // An empty value without an error means "go direct", so the early returns from here on hand back
  // the result untouched.
  if (proxy == nullptr || proxy->empty() || url.host.empty()) return result;
  if (url.host == "localhost") return result;
  // Only literal addresses are recognised; a name that would resolve to a loopback address still
  // goes through the proxy.
  if (std::optional<IpAddress> address = parseIpAddress(url.host);
      address && isLoopback(*address)) {
    return result;
  }
  // Filled in so that a NO_PROXY entry "example.com:443" also matches an https URL that names no
  // port.
  std::string port = url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port;
  if (noProxy_.matches(url.host, port)) return result;
  result.value = *proxy;
  return result;
}

}  // namespace probe
