// IP addresses and CIDR ranges in text, and the client found behind trusted proxies.
#include "platform/text/ip_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using text::IpAddress;
using text::IpRange;

std::string formatted(const std::optional<IpAddress>& address) {
  return address ? text::formatIpAddress(*address) : "none";
}

TEST(IpAddress, ParsesAndFormats) {
  struct Case {
    std::string text;
    std::string bare;      // parseIpAddress, formatted; "none" when refused
    std::string withPort;  // parseIpAddressWithPort, formatted
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
      {"192.0.2.1:5000", "none", "192.0.2.1"},
      {"192.0.2.1:", "none", "none"},
      {"192.0.2.1:x", "none", "none"},
      {"192.0.2.1:123456", "none", "none"},
      {"2001:DB8:0:0::1", "2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "none", "2001:db8::1"},
      {"[2001:db8::1]:5000", "none", "2001:db8::1"},
      {"[2001:db8::1]5000", "none", "none"},
      {"[2001:db8::1", "none", "none"},
      {"[192.0.2.1]", "none", "none"},                 // brackets hold IPv6 only
      {"::ffff:192.0.2.1", "192.0.2.1", "192.0.2.1"},  // mapped: IPv4
      {"[::ffff:192.0.2.1]:80", "none", "192.0.2.1"},
      {"::1", "::1", "::1"},
      {"010.0.0.1", "none", "none"},  // no octal forms
      {"1.2.3", "none", "none"},
      {"example.com", "none", "none"},
      {"", "none", "none"},
      {" 192.0.2.1", "none", "none"},
      {"fe80::1%eth0", "none", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatted(text::parseIpAddress(c.text)), c.bare) << c.text;
    EXPECT_EQ(formatted(text::parseIpAddressWithPort(c.text)), c.withPort) << c.text;
  }
  EXPECT_TRUE(text::parseIpAddress("::ffff:10.0.0.1")->v4);
  EXPECT_FALSE(text::parseIpAddress("::10.0.0.1")->v4);
  EXPECT_EQ(*text::parseIpAddress("::ffff:10.0.0.1"), *text::parseIpAddress("10.0.0.1"));
}

TEST(IpAddress, Loopback) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(text::isLoopback(*text::parseIpAddress(yes))) << yes;
  }
  for (const char* no : {"128.0.0.1", "::2", "::", "0.0.0.0", "::127.0.0.1"}) {
    EXPECT_FALSE(text::isLoopback(*text::parseIpAddress(no))) << no;
  }
}

TEST(IpRange, ParsesAndContains) {
  struct Case {
    std::string range;  // "" where refused
    std::string address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // bits past the prefix are ignored
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"192.168.1.0/31", "192.168.1.1", true},
      {"192.168.1.0/31", "192.168.1.2", false},
      {"192.0.2.7", "192.0.2.7", true},  // a bare address: a range of one
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families don't mix
      {"::/0", "192.0.2.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // IPv4-mapped counts as IPv4
      {"2001:db8::/32", "2001:db8:ffff::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"::1", "::1", true},
  };
  for (const Case& c : cases) {
    std::optional<IpRange> range = text::parseIpRange(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->contains(*text::parseIpAddress(c.address)), c.inside)
        << c.range << " " << c.address;
  }
  for (const char* refused : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/-1",
                              "10.0.0.0/+8", "10.0.0.0/8/8", "10.0.0.0/8 ", "/8", "", "example.com",
                              "example.com/8", "10.0.0.0/08x", "[::1]/128", "10.0.0.1:80"}) {
    EXPECT_FALSE(text::parseIpRange(refused)) << refused;
  }
}

TEST(ClientBehindProxies, RightMostUntrustedHop) {
  std::vector<IpRange> trusted = {*text::parseIpRange("127.0.0.1"),
                                  *text::parseIpRange("10.0.0.0/8"),
                                  *text::parseIpRange("2001:db8::/32")};
  struct Case {
    std::string peer;
    std::string forwardedFor;
    std::string client;
  } cases[] = {
      // An untrusted peer is the client, whatever it says.
      {"192.0.2.1", "203.0.113.5", "192.0.2.1"},
      {"10.0.0.1", "", "10.0.0.1"},  // no field: the proxy itself
      {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"127.0.0.1", " 203.0.113.5 ", "203.0.113.5"},
      // The client can't choose: what it sent stands left of what the proxy appended.
      {"127.0.0.1", "198.51.100.1, 203.0.113.5", "203.0.113.5"},
      {"127.0.0.1", "198.51.100.1,203.0.113.5,10.1.2.3", "203.0.113.5"},
      {"127.0.0.1", "198.51.100.1, 203.0.113.5, 10.1.2.3, 127.0.0.1", "203.0.113.5"},
      // Every hop trusted: the left-most.
      {"127.0.0.1", "10.0.0.9, 10.0.0.8", "10.0.0.9"},
      // A mangled entry ends the walk at the hop to its right.
      {"127.0.0.1", "203.0.113.5, junk, 10.0.0.8", "10.0.0.8"},
      {"127.0.0.1", "junk", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5,", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5, , 10.0.0.8", "10.0.0.8"},
      // Ports and brackets, IPv6 hops.
      {"127.0.0.1", "203.0.113.5:4711", "203.0.113.5"},
      {"127.0.0.1", "[2001:db9::7]:443, 2001:db8::1", "2001:db9::7"},
      {"2001:db8::2", "198.51.100.1", "198.51.100.1"},
      {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"},
  };
  for (const Case& c : cases) {
    IpAddress client =
        text::clientBehindProxies(*text::parseIpAddress(c.peer), c.forwardedFor, trusted);
    EXPECT_EQ(text::formatIpAddress(client), c.client) << c.peer << " " << c.forwardedFor;
  }
  // Nothing trusted: always the peer.
  IpAddress peer = *text::parseIpAddress("127.0.0.1");
  EXPECT_EQ(text::clientBehindProxies(peer, "203.0.113.5", {}), peer);
}

}  // namespace
