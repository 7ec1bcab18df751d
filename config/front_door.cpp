#include "config/front_door.hpp"

namespace config {

namespace {

boost::asio::awaitable<void> admitAndRoute(const http::Router& router, const RequestGuard& guard,
                                           SignIn* signIn, http::ResponseWriter& w,
                                           const http::Request& r) {
  // Matched once, first, so that the exchange is counted under its route whatever the
  // checks say: the route whose guard the cross-origin check reads is the one that is
  // served, and the check comes before the router's 405.
  http::Router::Match route = router.match(r);
  w.notes().route = route.pattern();
  if (auto refusal = guard.checkHost(r)) {
    co_await http::writeError(w, refusal->status, refusal->message);
    co_return;
  }
  if (signIn != nullptr && !co_await signIn->admit(w, r)) co_return;
  if (auto refusal = guard.checkOrigin(r, route.guard())) {
    co_await http::writeError(w, refusal->status, refusal->message);
    co_return;
  }
  // The endpoints' replies are data, never to be taken for a page or a script; the
  // front end's files carry their own types.
  if (route.pattern() != "/") w.header().set("X-Content-Type-Options", "nosniff");
  co_await router.serve(w, r, route);
}

}  // namespace

http::Handler frontDoor(const http::Router& router, const RequestGuard& guard, SignIn* signIn) {
  // Not a coroutine itself: the coroutine's frame holds the references, not a copy of
  // this lambda.
  return [&router, &guard, signIn](http::ResponseWriter& w, const http::Request& r) {
    return admitAndRoute(router, guard, signIn, w, r);
  };
}

}  // namespace config
