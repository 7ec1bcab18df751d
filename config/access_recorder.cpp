/*
 * Turns each exchange reported by an event loop into one access log entry. The callback from
 * observerFor makes a Recorder per call and keeps it in recorders_, so the bare pointer it hands
 * back stays valid as long as the AccessRecorders does. The Recorders share the log and the proxy
 * list by reference and differ only in their loop number, which goes with each append.
 */
#include "config/access_recorder.hpp"

#include <chrono>
#include <string>

#include "config/client_address.hpp"

namespace config {

class AccessRecorders::Recorder final : public http::ExchangeObserver {
 public:
  Recorder(logging::AccessLog& log, const std::vector<text::IpRange>& trustedProxies,
           std::size_t loop)
      : log_(log), trustedProxies_(trustedProxies), loop_(loop) {}

  void exchanged(const http::Exchange& exchange) override {
    std::string peer = exchange.peer();
    // A refused request's fields were never read whole: the peer is its client.
    std::optional<ClientAddress> found =
        exchange.refused
            ? findClient(peer, "", 0, {})
            : findClient(peer, exchange.header("X-Forwarded-For"),
                         exchange.source->fieldCount("X-Forwarded-For"), trustedProxies_);
    // findClient gives nothing when the peer doesn't parse as an address; the line then carries
    // the peer's text as the connection reported it.
    std::string client = found ? text::formatIpAddress(found->client) : peer;
    log_.append(loop_, {.client = client,
                        .user = exchange.notes->user,
                        .time = std::chrono::system_clock::to_time_t(exchange.received),
                        .method = exchange.method,
                        .target = exchange.target,
                        .version = exchange.version,
                        .status = exchange.status,
                        .bytes = exchange.bodyBytes,
                        .referer = exchange.header("Referer"),
                        .userAgent = exchange.header("User-Agent")});
  }

 private:
  logging::AccessLog& log_;
  const std::vector<text::IpRange>& trustedProxies_;
  std::size_t loop_;
};

AccessRecorders::AccessRecorders(logging::AccessLog& log, std::vector<text::IpRange> trustedProxies)
    : log_(log), trustedProxies_(std::move(trustedProxies)) {}

AccessRecorders::~AccessRecorders() = default;

http::ObserverFor AccessRecorders::observerFor() {
  return [this](std::size_t loop, std::size_t) -> http::ExchangeObserver* {
    // Growing the vector moves the unique_ptrs, not the Recorders, so pointers returned earlier
    // stay good.
    recorders_.push_back(std::make_unique<Recorder>(log_, trustedProxies_, loop));
    return recorders_.back().get();
  };
}

}  // namespace config
