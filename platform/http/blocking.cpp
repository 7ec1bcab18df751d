#include "platform/http/http.hpp"

namespace http {

// Few threads suffice: they only wait for disks and locks, and a save holds one.
static constexpr std::size_t kBlockingThreads = 4;

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

}  // namespace http
