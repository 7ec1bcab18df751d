// The edge checks' decisions: Host parsing, origins, the cross-origin table, the
// option lists, the listener's loopback test and the start-up warning. Which routes and methods are
// checked is the route table's, tested against the real binary (route_policy_test.cpp).
#include "config/request_origin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// A GET request whose only field is Host, without a body.
class HostOnlyRequest : public http::RequestSource {
 public:
  // The body runs once both members are built, so setting up request here doesn't depend on host_
  // being declared after it.
  explicit HostOnlyRequest(std::string host) : host_(std::move(host)) {
    request.method = "GET";
    // All three forms of the target are the same text because the path has no query and no escapes
    // to decode.
    request.target = request.path = request.decodedPath = "/api/config";
    // The request points back at this object, so the object must outlive every use of request; a
    // copied request would still ask this one for its fields.
    request.source = this;
  }
  // The view points into host_ and is valid only while this object lives. The name is compared
  // exactly, so a lookup spelt "host" would get an empty view.
  std::string_view header(std::string_view name) const override {
    return name == "Host" ? std::string_view(host_) : std::string_view();
  }
  // Host counts as sent once even when its text is empty, so an empty Host stays distinct from a
  // missing one.
  std::size_t fieldCount(std::string_view name) const override { return name == "Host" ? 1 : 0; }
  http::asio::awaitable<http::BodyPiece> readBody(char*, std::size_t) override {
    // The co_return makes this a coroutine, as the awaitable return type needs; the empty piece
    // stands for a body with nothing in it.
    co_return http::BodyPiece{};
  }

  http::Request request;

 private:
  // Owns the text that header() hands out views of.
  std::string host_;
};

using config::FetchFields;
using config::HostPort;
using config::Origin;
using Kind = HostPort::Kind;

// A parsed host comes back in lower case without its one trailing dot, and an IPv6 literal keeps
// its brackets: "LocalHost.:8080" gives "localhost" with port 8080, "[FE80::A]:1" gives
// "[fe80::a]" with port 1. A second dot in a row, an empty port, a port above 65535 or a bare
// "::1" makes the whole text malformed.
TEST(HostField, ParsesNamesLiteralsAndPorts) {
  struct Case {
    const char* text;
    // An empty optional here means the text must be refused. An empty port inside a HostPort means
    // only that none was written, which differs from port 0 as in "x:0".
    std::optional<HostPort> expected;
  } cases[] = {
      {"localhost", HostPort{"localhost", Kind::Name, std::nullopt}},
      {"LocalHost.:8080", HostPort{"localhost", Kind::Name, 8080}},
      {"App.LOCALHOST", HostPort{"app.localhost", Kind::Name, std::nullopt}},
      {"127.0.0.1:45524", HostPort{"127.0.0.1", Kind::IPv4, 45524}},
      {"127.0.0.1.", HostPort{"127.0.0.1", Kind::IPv4, std::nullopt}},
      {"[::1]", HostPort{"[::1]", Kind::IPv6, std::nullopt}},
      {"[::1]:45524", HostPort{"[::1]", Kind::IPv6, 45524}},
      {"[FE80::A]:1", HostPort{"[fe80::a]", Kind::IPv6, 1}},
      {"evil.example:65535", HostPort{"evil.example", Kind::Name, 65535}},
      {"x:0", HostPort{"x", Kind::Name, 0}},
      // 127.1 is a name to this parser: browsers send the dotted form.
      {"127.1", HostPort{"127.1", Kind::Name, std::nullopt}},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"a.:", std::nullopt},
      {"a:", std::nullopt},
      {"a:65536", std::nullopt},
      {"a:123456", std::nullopt},
      {"a:+1", std::nullopt},
      {"a:1:2", std::nullopt},
      {"::1", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt},
      {"a b", std::nullopt},
      {"a/b", std::nullopt},
      {"user@host", std::nullopt},
      {"h\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> parsed = config::parseHost(c.text);
    // Stops the test on a mismatch, so c.expected holds a value whenever parsed does in the
    // comparisons below.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.expected->host) << c.text;
      EXPECT_EQ(parsed->kind, c.expected->kind) << c.text;
      EXPECT_EQ(parsed->port, c.expected->port) << c.text;
    }
  }
}

TEST(HostField, LocalNamesCannotBeRebound) {
  struct Case {
    const char* text;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST.:1", true},
      {"a.b.localhost", true},
      {"10.1.2.3", true},
      {"[2001:db8::1]:80", true},
      {"localhost.example", false},
      {"xlocalhost", false},
      {"evil.example", false},
      {"localhost-x", false},
      {"127.1", false},
      {"t", false},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> host = config::parseHost(c.text);
    // Every row must be a well-formed host, since the next check dereferences it; malformed text
    // belongs to the parsing test above.
    ASSERT_TRUE(host) << c.text;
    EXPECT_EQ(config::isLocalHost(*host), c.local) << c.text;
  }
}

TEST(OriginField, NormalisesSchemeHostAndDefaultPort) {
  struct Case {
    const char* text;
    const char* same;  // another spelling of the same origin, or nullptr when malformed
  } cases[] = {
      {"http://example.com", "HTTP://Example.COM:80"},
      {"https://example.com", "https://example.com.:443"},
      {"http://127.0.0.1:45524", "http://127.0.0.1:45524"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"null", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
      {"ftp://example.com", nullptr},
      {"chrome-extension://abc", nullptr},
      {"http://", nullptr},
      {"http://example.com/", nullptr},
      {"http://example.com/x", nullptr},
      {"http://example.com?x", nullptr},
      {"http://example.com#x", nullptr},
      {"http://user@example.com", nullptr},
      {"http://example.com:", nullptr},
      {"http://example.com:99999", nullptr},
      {"http://a b", nullptr},
      {"http://example.com, http://example.com", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Origin> origin = config::parseOrigin(c.text);
    EXPECT_EQ(origin.has_value(), c.same != nullptr) << c.text;
    if (origin && c.same) {
      // Both sides are optionals, so a second spelling that fails to parse is unequal to the
      // origin and fails here too.
      EXPECT_EQ(config::parseOrigin(c.same), origin) << c.text;
    }
  }
  // The default port depends on the scheme.
  EXPECT_NE(config::parseOrigin("http://a:443"), config::parseOrigin("https://a"));
  // Neither text carries a port, so the scheme alone has to tell these two apart.
  EXPECT_NE(config::parseOrigin("http://a"), config::parseOrigin("https://a"));
  // 443 is not the default for http and is kept, whereas the https line below drops it to an empty
  // port.
  EXPECT_EQ(config::parseOrigin("http://a:443")->authority.port, 443);
  EXPECT_EQ(config::parseOrigin("https://a:443")->authority.port, std::nullopt);
}

// Sec-Fetch-Site x Origin x Host x the trusted list.
TEST(CrossOrigin, DecisionTable) {
  // The parsed origins are dereferenced unchecked, so these texts must stay well formed.
  std::vector<Origin> trusted = {*config::parseOrigin("https://dash.example"),
                                 *config::parseOrigin("http://127.0.0.1:9000")};
  // A field that was not sent has count 0, which is not the same as one sent empty: an absent
  // Sec-Fetch-Site passes with no Origin, an empty one sent once is refused.
  constexpr std::size_t kAbsent = 0;
  struct Case {
    // How many times the field arrived. A repeated field is refused even when its value is
    // "same-origin".
    std::size_t siteCount;
    const char* site;
    // Two Origin fields are refused as well, even where the value is on the trusted list or
    // matches Host.
    std::size_t originCount;
    const char* origin;
    // An empty or malformed Host matches no origin, so a request with an untrusted Origin is then
    // refused; with neither browser field sent, an empty Host passes this check.
    const char* host;
    bool refused;
  } cases[] = {
      // Neither field: curl, scripts.
      {kAbsent, "", kAbsent, "", "127.0.0.1:45524", false},
      {kAbsent, "", kAbsent, "", "", false},
      // The browser's word decides.
      {1, "same-origin", kAbsent, "", "127.0.0.1:45524", false},
      {1, "none", kAbsent, "", "127.0.0.1:45524", false},
      {1, "same-origin", 1, "http://evil.example", "127.0.0.1:45524", false},
      {1, "same-origin", 1, "null", "127.0.0.1:45524", false},
      {1, "cross-site", kAbsent, "", "127.0.0.1:45524", true},
      {1, "same-site", kAbsent, "", "127.0.0.1:45524", true},
      {1, "cross-site", 1, "http://127.0.0.1:45524", "127.0.0.1:45524", true},
      {1, "cross-site", 1, "null", "127.0.0.1:45524", true},
      {1, "Same-Origin", kAbsent, "", "127.0.0.1:45524", true},
      {1, "", kAbsent, "", "127.0.0.1:45524", true},
      {1, "bogus", kAbsent, "", "127.0.0.1:45524", true},
      {2, "same-origin", kAbsent, "", "127.0.0.1:45524", true},
      // A trusted origin passes even a cross-site request, spelt any way it normalises to.
      {1, "cross-site", 1, "https://dash.example", "127.0.0.1:45524", false},
      {1, "same-site", 1, "HTTPS://Dash.Example:443", "127.0.0.1:45524", false},
      {1, "cross-site", 1, "http://dash.example", "127.0.0.1:45524", true},
      {1, "cross-site", 1, "https://dash.example:8443", "127.0.0.1:45524", true},
      {1, "cross-site", 2, "https://dash.example", "127.0.0.1:45524", true},
      {1, "cross-site", 1, "http://127.0.0.1:9000", "127.0.0.1:45524", false},
      // Without Sec-Fetch-Site, Origin against Host.
      {kAbsent, "", 1, "http://127.0.0.1:45524", "127.0.0.1:45524", false},
      {kAbsent, "", 1, "http://LOCALHOST:45524", "localhost.:45524", false},
      {kAbsent, "", 1, "http://[::1]:45524", "[::1]:45524", false},
      {kAbsent, "", 1, "http://example.com", "example.com", false},
      {kAbsent, "", 1, "http://example.com:80", "example.com:80", false},
      {kAbsent, "", 1, "http://example.com", "example.com:80", false},
      {kAbsent, "", 1, "https://example.com", "example.com", false},  // behind a TLS proxy
      {kAbsent, "", 1, "https://example.com", "example.com:443", false},
      {kAbsent, "", 1, "http://example.com:8080", "example.com", true},
      {kAbsent, "", 1, "https://example.com", "example.com:80", true},
      {kAbsent, "", 1, "http://127.0.0.1:45525", "127.0.0.1:45524", true},
      {kAbsent, "", 1, "http://127.0.0.2:45524", "127.0.0.1:45524", true},
      {kAbsent, "", 1, "http://localhost:45524", "127.0.0.1:45524", true},
      {kAbsent, "", 1, "http://evil.example", "127.0.0.1:45524", true},
      {kAbsent, "", 1, "null", "127.0.0.1:45524", true},
      {kAbsent, "", 1, "", "127.0.0.1:45524", true},
      {kAbsent, "", 1, "http://127.0.0.1:45524/", "127.0.0.1:45524", true},
      {kAbsent, "", 2, "http://127.0.0.1:45524", "127.0.0.1:45524", true},
      {kAbsent, "", 1, "http://127.0.0.1:45524", "", true},
      {kAbsent, "", 1, "http://127.0.0.1:45524", "bad host", true},
      {kAbsent, "", 1, "https://dash.example", "127.0.0.1:45524", false},
      {kAbsent, "", 1, "http://127.0.0.1:9000", "127.0.0.1:45524", false},
  };
  for (const Case& c : cases) {
    // The values follow the member order of FetchFields. The Referer members are left at their
    // defaults, so no row here depends on them.
    FetchFields fields{c.siteCount, c.site, c.originCount, c.origin, c.host};
    EXPECT_EQ(config::fromAnotherOrigin(fields, trusted), c.refused)
        << "Sec-Fetch-Site x" << c.siteCount << " \"" << c.site << "\", Origin x" << c.originCount
        << " \"" << c.origin << "\", Host \"" << c.host << "\"";
  }
  // Nothing is trusted without a list.
  FetchFields dashboard{1, "cross-site", 1, "https://dash.example", "127.0.0.1:45524"};
  // These fields pass in the table above only through the trusted list; with an empty one,
  // "cross-site" decides and the request is refused.
  EXPECT_TRUE(config::fromAnotherOrigin(dashboard, {}));
}

// Without Sec-Fetch-Site and Origin, as Chromium sends a no-cors GET from a plain-http
// page on a name that isn't loopback: the Referer's origin against Host.
TEST(CrossOrigin, RefererDecidesWhenNothingElseIsSent) {
  std::vector<Origin> trusted = {*config::parseOrigin("https://dash.example")};
  struct Case {
    // Zero lets the request through, as nothing speaks against it; two are refused even when the
    // value matches Host.
    std::size_t refererCount;
    const char* referer;
    const char* host;
    bool refused;
  } cases[] = {
      {0, "", "admin.test:45524", false},
      {1, "http://admin.test:45524/", "admin.test:45524", false},
      {1, "http://Admin.Test:45524/index.html?x=1#y", "admin.test:45524", false},
      {1, "http://admin.test:45524", "admin.test:45524", false},
      {1, "http://admin.test/page", "admin.test:80", false},
      {1, "https://admin.test/", "admin.test", false},
      {1, "https://dash.example/board", "admin.test:45524", false},
      {1, "http://evil.example/", "admin.test:45524", true},
      {1, "http://evil.example:45524/admin.test:45524/", "admin.test:45524", true},
      {1, "http://admin.test:45525/", "admin.test:45524", true},
      {1, "https://admin.test:45524/", "admin.test", true},
      {1, "http://user@admin.test:45524/", "admin.test:45524", true},
      {1, "http://dash.example/", "admin.test:45524", true},
      {1, "about:client", "admin.test:45524", true},
      {1, "", "admin.test:45524", true},
      {2, "http://admin.test:45524/", "admin.test:45524", true},
      {1, "http://admin.test:45524/", "", true},
  };
  for (const Case& c : cases) {
    // Naming the members leaves the Sec-Fetch-Site and Origin counts at their defaults, which is
    // what lets the Referer decide.
    FetchFields fields{.host = c.host, .refererCount = c.refererCount, .referer = c.referer};
    EXPECT_EQ(config::fromAnotherOrigin(fields, trusted), c.refused)
        << "Referer x" << c.refererCount << " \"" << c.referer << "\", Host \"" << c.host << "\"";
  }
  // Sec-Fetch-Site or Origin, when sent, decide; the Referer is not asked then.
  FetchFields sameOrigin{.siteCount = 1,
                         .site = "same-origin",
                         .host = "admin.test:45524",
                         .refererCount = 1,
                         .referer = "http://evil.example/"};
  // The Referer alone would be refused, so passing shows that Sec-Fetch-Site was decisive.
  EXPECT_FALSE(config::fromAnotherOrigin(sameOrigin, trusted));
  FetchFields ownOrigin{.originCount = 1,
                        .origin = "http://admin.test:45524",
                        .host = "admin.test:45524",
                        .refererCount = 1,
                        .referer = "http://evil.example/"};
  // Here the Origin matches Host and settles it, again with a Referer that would be refused by
  // itself.
  EXPECT_FALSE(config::fromAnotherOrigin(ownOrigin, trusted));
}

TEST(OptionLists, TrustedOrigins) {
  // Blanks around an entry are trimmed and each entry is normalised as parseOrigin does, in the
  // order given.
  auto parsed = config::parseTrustedOrigins(" https://Dash.Example , http://127.0.0.1:9000");
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  // The two entries are indexed next, so a wrong size must end the test here.
  ASSERT_EQ(parsed.value.size(), 2u);
  EXPECT_EQ(parsed.value[0], *config::parseOrigin("https://dash.example"));
  EXPECT_EQ(parsed.value[1], *config::parseOrigin("http://127.0.0.1:9000"));
  EXPECT_TRUE(config::parseTrustedOrigins("").ok());
  EXPECT_TRUE(config::parseTrustedOrigins("").value.empty());
  // A list that is empty or all blanks means no entries and is no error, whereas an empty entry
  // next to a comma is one.
  EXPECT_TRUE(config::parseTrustedOrigins("  ").value.empty());
  struct Case {
    const char* list;
    // Only the start of the message, so most rows can leave out the description of the expected
    // form that follows.
    const char* error;
  } bad[] = {
      {"dash.example", "\"dash.example\" is not an origin of the form http[s]://host[:port]"},
      {"https://dash.example/", "\"https://dash.example/\" is not an origin"},
      {"*", "\"*\" is not an origin"},
      {"null", "\"null\" is not an origin"},
      {"https://a,,https://b", "empty entry in the list"},
      {"https://a,", "empty entry in the list"},
      {"https://a, ftp://b", "\"ftp://b\" is not an origin"},
  };
  for (const auto& c : bad) {
    auto result = config::parseTrustedOrigins(c.list);
    EXPECT_FALSE(result.ok()) << c.list;
    EXPECT_TRUE(result.error.text().starts_with(c.error)) << c.list << ": " << result.error.text();
  }
}

// Entries are names only, normalised like a Host: "Proxy.Example." becomes "proxy.example". That
// lets them be compared with a parsed Host directly.
TEST(OptionLists, AllowedHosts) {
  auto parsed = config::parseAllowedHosts("Proxy.Example.,  admin.lan");
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_EQ(parsed.value, (std::vector<std::string>{"proxy.example", "admin.lan"}));
  EXPECT_TRUE(config::parseAllowedHosts("").value.empty());
  // A port, scheme, path, blank or wildcard spoils the entry, and "," is two empty ones. "[::1]"
  // is refused here although parseHost takes it; address literals pass the Host check without
  // being listed.
  for (const char* list : {"a:80", "http://a", "a/b", "a,,b", ",", "[::1]", "a b", "*.a"}) {
    EXPECT_FALSE(config::parseAllowedHosts(list).ok()) << list;
  }
  EXPECT_EQ(config::parseAllowedHosts("a:80").error.text(),
            "\"a:80\" is not a host name (no port, no scheme)");
}

TEST(Listener, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      {"", false},
      {"localhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config::isLoopbackAddress(c.address), c.loopback) << c.address;
  }
}

// The start-up warning, from the addresses the server reports: any address others can
// reach, without sign-in.
TEST(Listener, ExposureWarningFollowsTheBoundAddresses) {
  struct Case {
    std::vector<std::string> addresses;
    bool signIn;
    bool warned;
  } cases[] = {
      {{"127.0.0.1"}, false, false},
      {{"::1"}, false, false},
      {{"127.0.0.1", "::1"}, false, false},
      {{"::"}, false, true},
      {{"0.0.0.0"}, false, true},
      {{"192.0.2.1"}, false, true},
      {{"127.0.0.1", "192.0.2.1"}, false, true},
      {{"::"}, true, false},
      {{"192.0.2.1"}, true, false},
      {{"127.0.0.1"}, true, false},
  };
  for (const Case& c : cases) {
    // Every row passes the same ":45524", so the differing results can come only from the bound
    // addresses and sign-in.
    std::optional<std::string> warning = config::exposureWarning(":45524", c.addresses, c.signIn);
    EXPECT_EQ(warning.has_value(), c.warned) << c.addresses.size() << " " << c.signIn;
  }
  // The listen text is repeated in the message as it was given. A missing warning would fail here
  // too, as an empty optional equals no string.
  EXPECT_EQ(config::exposureWarning(":45524", {"::"}, false),
            "warning: listening on :45524 beyond this machine without -auth-file: anyone who "
            "can reach it can change the configuration and start programs; use -auth-file");
}

// Every listener checks Host: a wildcard one too, whether names are allowed or not.
TEST(Listener, HostCheckOnEveryListener) {
  struct Case {
    const char* host;
    // Whether "proxy.example" is on the guard's list of allowed names. Local names and address
    // literals pass without it, and "evil.example" is refused even when the list has another name.
    bool named;
    bool refused;
  } cases[] = {
      {"evil.example:45524", false, true}, {"server.lan", false, true},
      {"localhost", false, false},         {"a.localhost:1", false, false},
      {"192.0.2.7", false, false},         {"[2001:db8::1]:45524", false, false},
      {"proxy.example", false, true},      {"proxy.example", true, false},
      {"evil.example", true, true},
  };
  for (const Case& c : cases) {
    config::RequestGuard guard(
        {}, c.named ? std::vector<std::string>{"proxy.example"} : std::vector<std::string>{});
    // A named variable, because the request refers back to this object while checkHost reads the
    // Host from it.
    HostOnlyRequest request(c.host);
    std::optional<config::Refusal> refusal = guard.checkHost(request.request);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.host << " " << c.named;
    if (refusal) {
      // 421 is HTTP's Misdirected Request: the server does not answer for the name that was asked
      // for.
      EXPECT_EQ(refusal->status, 421);
      EXPECT_EQ(refusal->message,
                "misdirected request: the Host is not a name of this server; start the server "
                "with -allowed-hosts NAME to accept it");
    }
  }
}

}  // namespace
