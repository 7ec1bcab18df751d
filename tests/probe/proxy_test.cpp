// NO_PROXY matching and the proxy choice per request.
#include <gtest/gtest.h>

#include "platform/probe/probe.hpp"

namespace {

TEST(ProbeNoProxy, MatchesTable) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"", "example.com", "80", false},
      {"*", "anything.at.all", "80", true},
      {"a.com, *", "x.org", "80", true},
      {"*.com", "x.com", "80", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "www.example.com", "80", true},  // a name covers its subdomains
      {"example.com", "notexample.com", "80", false},
      {".example.com", "www.example.com", "80", true},
      {".example.com", "example.com", "80", false},  // a leading dot: subdomains only
      {"*.example.com", "www.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {"EXAMPLE.com", "Www.Example.COM", "80", true},  // case-insensitive
      {" other.org ,example.com ", "example.com", "80", true},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      {"10.0.0.1", "10.0.0.1", "80", true},
      {"10.0.0.1", "10.0.0.2", "80", false},
      {"10.0.0.1:81", "10.0.0.1", "80", false},
      {"10.0.0.1:81", "10.0.0.1", "81", true},
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.0/25", "192.168.1.127", "80", true},
      {"192.168.1.0/25", "192.168.1.128", "80", false},
      {"10.0.0.0/8", "example.com", "80", false},
      {"2001:db8::/32", "2001:db8::5", "443", true},
      {"2001:db8::/32", "2001:db9::5", "443", false},
      {"2001:db8::1", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", "80", true},  // IPv4-mapped counts as IPv4
      {":80", "example.com", "80", false},            // no host: ignored
      {"0.0.0.0/0", "2001:db8::1", "80", false},      // families don't mix
  };
  for (const Case& c : cases) {
    // A non-fatal check, so one wrong row doesn't hide the others; the message carries the list,
    // host and port because the row can't be told from the compared booleans.
    EXPECT_EQ(probe::NoProxyList(c.list).matches(c.host, c.port), c.direct)
        << "list \"" << c.list << "\" host " << c.host << " port " << c.port;
  }
}

// Uses EXPECT_TRUE since the fatal ASSERT macros only work in functions returning void. After a
// failed parse the caller therefore still runs, with whatever value the result holds.
probe::Url url(const char* text) {
  sys::Result<probe::Url> parsed = probe::parseUrl(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value;
}

TEST(ProbeProxySelector, ChoosesPerSchemeAndDestination) {
  probe::ProxySettings settings;
  settings.httpProxy = "127.0.0.1:3128";
  settings.httpsProxy = "https://secure.proxy:8443";
  settings.noProxy = "direct.example, 10.0.0.0/8, :443";
  probe::ProxySelector selector(settings);
  struct Case {
    const char* target;
    // The proxy URL expected back, with its scheme; an empty string means a direct connection.
    const char* proxy;
  } cases[] = {
      {"http://remote.example/_ping", "http://127.0.0.1:3128"},  // "http://" assumed
      {"https://remote.example/_ping", "https://secure.proxy:8443"},
      {"http://direct.example/_ping", ""},
      {"http://a.direct.example:81/_ping", ""},
      {"http://10.1.2.3/_ping", ""},
      {"http://11.1.2.3/_ping", "http://127.0.0.1:3128"},
      {"http://localhost:8080/_ping", ""},  // always direct
      {"http://LOCALHOST/_ping", ""},
      {"http://127.0.0.1/_ping", ""},
      {"http://127.9.9.9/_ping", ""},
      {"http://[::1]:9/_ping", ""},
      {"http://svc.localhost/_ping", "http://127.0.0.1:3128"},  // not "localhost" itself
  };
  for (const Case& c : cases) {
    sys::Result<std::string> proxy = selector.choose(url(c.target));
    // A direct connection is a successful result with an empty value, whereas a refusal is an
    // error, so success is checked before the value is looked at.
    ASSERT_TRUE(proxy.ok()) << c.target;
    EXPECT_EQ(proxy.value, c.proxy) << c.target;
  }
}

TEST(ProbeProxySelector, UnsetOrUnusableProxiesMeanDirect) {
  probe::ProxySettings settings;
  // The space in the host makes this proxy URL unusable, and httpProxy is not set at all. The two
  // checks below thus cover one cause each: the http target has no proxy configured, the https
  // target has one that can't be used.
  settings.httpsProxy = "http://bad host:1";
  probe::ProxySelector selector(settings);
  EXPECT_EQ(selector.choose(url("http://remote.example/_ping")).value, "");
  EXPECT_EQ(selector.choose(url("https://remote.example/_ping")).value, "");
}

TEST(ProbeProxySelector, CgiRefusesHttpProxyForHttpTargets) {
  probe::ProxySettings settings;
  settings.httpProxy = "http://127.0.0.1:3128";
  // The two proxies differ in their port, so the https check below can tell which of them was
  // chosen.
  settings.httpsProxy = "http://127.0.0.1:3129";
  settings.cgi = true;
  probe::ProxySelector selector(settings);
  // Refused before any other rule, loopback included.
  for (const char* target : {"http://remote.example/_ping", "http://127.0.0.1:9/_ping"}) {
    sys::Result<std::string> proxy = selector.choose(url(target));
    EXPECT_FALSE(proxy.ok()) << target;
    EXPECT_EQ(proxy.error.text(), "refusing to use HTTP_PROXY value in CGI environment");
  }
  // The CGI refusal concerns the HTTP proxy only: with the flag still set, an https target gets
  // its own proxy as usual.
  EXPECT_EQ(selector.choose(url("https://remote.example/_ping")).value, "http://127.0.0.1:3129");

  // The flag refuses nothing by itself. Once no HTTP proxy is configured, a selector built from
  // the same settings, cgi still true, lets the http target through.
  settings.httpProxy.clear();
  EXPECT_TRUE(probe::ProxySelector(settings).choose(url("http://remote.example/_ping")).ok());
}

}  // namespace
