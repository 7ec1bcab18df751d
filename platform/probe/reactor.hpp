// The loop's side of a curl multi handle: curl's sockets wait on the loop's reactor,
// curl's timer is a timer of the loop, and finished transfers go to the owner.
//
// curl says which sockets to watch for what (CURLMOPT_SOCKETFUNCTION) and when to call
// it back (CURLMOPT_TIMERFUNCTION); the Reactor waits for both on its loop and calls
// curl_multi_socket_action, then reads curl's messages. It never owns a socket: curl
// opens and closes them, and the owner tells the Reactor when one closed. A connection
// socket that stays open between transfers stays in the loop's epoll, its waits ended,
// which spares two epoll_ctl calls a request.
//
// Only the loop's thread uses a Reactor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/probe/curl_api.hpp"

namespace probe::detail {

class Reactor {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // A connection socket that curl keeps open between transfers.
    virtual bool keepsOpen(curl_socket_t fd) const = 0;
    // A transfer ended, its handle already taken off the multi handle; `kept` is the
    // connection curl returned to its cache, or CURL_SOCKET_BAD.
    virtual void transferDone(CURL* easy, CURLcode result, curl_socket_t kept) = 0;
  };

  Reactor(boost::asio::any_io_executor executor, Owner& owner);
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Drives `multi` from now on: its socket and timer callbacks come here.
  void drive(const CurlApi& api, CURLM* multi);
  // `multi` calls into no Reactor any more.
  static void letGo(const CurlApi& api, CURLM* multi);
  // curl closed `fd` (or is about to): the waits on it end.
  void closed(curl_socket_t fd);
  // The loop ends: every wait ends, and nothing calls into curl any more.
  void close();

 private:
  // A socket curl watches. Waits on it hold it by a shared_ptr, as they may end after
  // curl has let go of the socket.
  struct Watch {
    explicit Watch(const boost::asio::any_io_executor& executor) : descriptor(executor) {}
    boost::asio::posix::stream_descriptor descriptor;  // never owns the socket
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;
    // Waits begun before this number last changed are void: their sockets were let go of
    // between transfers.
    unsigned waits = 0;
  };
  // One direction of a socket, in the names of poll, curl and the reactor.
  struct Direction {
    short event;  // POLLIN or POLLOUT
    int wanted;   // CURL_POLL_IN or CURL_POLL_OUT
    int select;   // CURL_CSELECT_IN or CURL_CSELECT_OUT
    bool Watch::*waiting;
    boost::asio::posix::stream_descriptor::wait_type wait;
  };
  static const Direction kRead;
  static const Direction kWrite;

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketData);
  static int onTimer(CURLM* multi, long ms, void* user);
  void watch(curl_socket_t fd, int what);
  static void idle(Watch& entry);
  static void forget(Watch& entry);
  void arm(const std::shared_ptr<Watch>& entry);
  void waitFor(const std::shared_ptr<Watch>& entry, const Direction& direction, bool readyNow);
  void ready(const std::shared_ptr<Watch>& entry, const Direction& direction, unsigned waits,
             const boost::system::error_code& ec);
  void act(curl_socket_t fd, int events);

  const boost::asio::any_io_executor executor_;
  Owner& owner_;
  const CurlApi* api_ = nullptr;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  boost::asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;  // a wait for an older setting of the timer is void
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace probe::detail
