// curl's sockets and timer on an event loop.
#include "platform/probe/reactor.hpp"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>

namespace probe::detail {

namespace asio = boost::asio;

const Reactor::Direction Reactor::kRead{POLLIN, CURL_POLL_IN, CURL_CSELECT_IN, &Watch::reading,
                                        asio::posix::stream_descriptor::wait_read};
const Reactor::Direction Reactor::kWrite{POLLOUT, CURL_POLL_OUT, CURL_CSELECT_OUT, &Watch::writing,
                                         asio::posix::stream_descriptor::wait_write};

Reactor::Reactor(asio::any_io_executor executor, Owner& owner)
    : executor_(std::move(executor)), owner_(owner), timer_(executor_) {}

void Reactor::drive(const CurlApi& api, CURLM* multi) {
  api_ = &api;
  multi_ = multi;
  api.multiSetopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  api.multiSetopt(multi, CURLMOPT_SOCKETDATA, this);
  api.multiSetopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
  api.multiSetopt(multi, CURLMOPT_TIMERDATA, this);
}

void Reactor::letGo(const CurlApi& api, CURLM* multi) {
  api.multiSetopt(multi, CURLMOPT_SOCKETDATA, nullptr);
  api.multiSetopt(multi, CURLMOPT_TIMERDATA, nullptr);
}

void Reactor::closed(curl_socket_t fd) {
  if (auto found = watches_.find(fd); found != watches_.end()) {
    forget(*found->second);
    watches_.erase(found);
  }
}

void Reactor::close() {
  closing_ = true;
  timer_.cancel();
  for (auto& [fd, watch] : watches_) forget(*watch);
  watches_.clear();
}

int Reactor::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* reactor = static_cast<Reactor*>(user);
  if (reactor == nullptr) return 0;
  try {
    reactor->watch(fd, what);
  } catch (const std::exception&) {
    return -1;  // no memory, or no room in the reactor: curl fails the transfer
  }
  return 0;
}

void Reactor::watch(curl_socket_t fd, int what) {
  auto found = watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found == watches_.end()) return;
    Watch& entry = *found->second;
    if (owner_.keepsOpen(fd) && !closing_) {
      // A connection between transfers: it stays in the reactor, and curl closes it
      // through the owner, which tells closed().
      idle(entry);
      return;
    }
    forget(entry);
    watches_.erase(found);
    return;
  }
  if (closing_) return;
  std::shared_ptr<Watch> entry;
  if (found != watches_.end()) {
    entry = found->second;
  } else {
    entry = std::make_shared<Watch>(executor_);
    entry->fd = fd;
    entry->descriptor.assign(fd);
    watches_.emplace(fd, entry);
  }
  entry->wanted = what;
  arm(entry);
}

// Ends the waits on a socket that stays in the reactor: they would keep the loop busy.
void Reactor::idle(Watch& entry) {
  entry.wanted = 0;
  if (!entry.reading && !entry.writing) return;
  ++entry.waits;
  entry.reading = false;
  entry.writing = false;
  boost::system::error_code ignored;
  entry.descriptor.cancel(ignored);
}

// Lets go of the socket without closing it; waits still pending end aborted.
void Reactor::forget(Watch& entry) {
  entry.gone = true;
  boost::system::error_code ignored;
  entry.descriptor.cancel(ignored);
  (void)entry.descriptor.release();
}

// The reactor reports edges, curl expects levels: a socket that became ready before this
// wait began (curl left bytes unread, or wanted another direction then) would never be
// reported. So the kernel is asked first, and a ready socket is served from a handler of
// its own.
void Reactor::arm(const std::shared_ptr<Watch>& entry) {
  short events = 0;
  for (const Direction* direction : {&kRead, &kWrite}) {
    if ((entry->wanted & direction->wanted) && !((*entry).*direction->waiting)) {
      events = static_cast<short>(events | direction->event);
    }
  }
  if (events == 0) return;
  pollfd check{entry->fd, events, 0};
  if (::poll(&check, 1, 0) < 0) check.revents = 0;
  bool failed = check.revents & (POLLERR | POLLHUP | POLLNVAL);
  for (const Direction* direction : {&kRead, &kWrite}) {
    if (events & direction->event) {
      waitFor(entry, *direction, failed || (check.revents & direction->event));
    }
  }
}

void Reactor::waitFor(const std::shared_ptr<Watch>& entry, const Direction& direction,
                      bool readyNow) {
  (*entry).*direction.waiting = true;
  if (readyNow) {
    asio::post(executor_, [this, entry, &direction, waits = entry->waits] {
      ready(entry, direction, waits, {});
    });
  } else {
    entry->descriptor.async_wait(direction.wait, [this, entry, &direction, waits = entry->waits](
                                                     const boost::system::error_code& ec) {
      ready(entry, direction, waits, ec);
    });
  }
}

void Reactor::ready(const std::shared_ptr<Watch>& entry, const Direction& direction, unsigned waits,
                    const boost::system::error_code& ec) {
  if (entry->gone || waits != entry->waits) return;
  (*entry).*direction.waiting = false;
  if (ec || closing_) return;
  if (!(entry->wanted & direction.wanted)) return;  // asked again when curl wants it
  act(entry->fd, direction.select);
  if (!entry->gone && !closing_) arm(entry);
}

int Reactor::onTimer(CURLM*, long ms, void* user) {
  auto* reactor = static_cast<Reactor*>(user);
  if (reactor == nullptr || reactor->closing_) return 0;
  ++reactor->timerGeneration_;
  if (ms < 0) {
    reactor->timer_.cancel();
    return 0;
  }
  // Never called back from inside this call: curl forbids calls into it from here.
  auto due = [reactor,
              generation = reactor->timerGeneration_](const boost::system::error_code& ec) {
    if (ec || reactor->closing_ || generation != reactor->timerGeneration_) return;
    reactor->act(CURL_SOCKET_TIMEOUT, 0);
  };
  if (ms == 0) {
    // "At once", curl's usual answer to a new transfer: no need to set the timer.
    reactor->timer_.cancel();
    asio::post(reactor->executor_, [due] { due({}); });
    return 0;
  }
  reactor->timer_.expires_after(std::chrono::milliseconds(ms));
  reactor->timer_.async_wait(due);
  return 0;
}

void Reactor::act(curl_socket_t fd, int events) {
  // The multi handle this call is for: a transfer's end may make the owner hand the loop
  // another one, and curl's messages belong to this one.
  CURLM* multi = multi_;
  int running = 0;
  api_->multiSocketAction(multi, fd, events, &running);
  int left = 0;
  while (CURLMsg* message = api_->multiInfoRead(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode result = message->data.result;
    // The connection curl returned to its cache, if it kept it.
    curl_socket_t kept = CURL_SOCKET_BAD;
    api_->easyGetinfo(easy, CURLINFO_ACTIVESOCKET, &kept);
    api_->multiRemoveHandle(multi, easy);
    owner_.transferDone(easy, result, kept);
  }
}

}  // namespace probe::detail
