// Admission of probes across event loops: at most so many in flight for the whole
// process; the others wait for a slot in the order they came, whatever their loop.
//
// Each loop is a Member. A probe that finds no free slot leaves one entry in the
// first-come queue and waits on its own loop. A slot given back goes to the oldest entry:
// it is counted as granted to that entry's loop, which is woken (if it is another loop)
// and takes its grants for its oldest waiting probes. A waiting probe whose time runs out
// withdraws: its queue entry goes, or, if a grant is already on its way, the grant goes
// on to the next entry. A loop that ends leaves: its entries go, and the slots it holds
// or was granted go on.
//
// Safe for use from many threads. wake() runs under the admission's lock, which also
// keeps a member from leaving meanwhile: it must not call back into the admission.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace probe::detail {

class Admission {
 public:
  class Member {
   public:
    Member() = default;
    virtual ~Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Grants came to this member from another loop's release: have takeGranted called
    // on the member's own loop soon (post; don't call it from here).
    virtual void wake() = 0;

   private:
    friend class Admission;
    std::size_t granted_ = 0;  // under the admission's lock
  };

  explicit Admission(std::size_t slots) : slots_(slots > 0 ? slots : 1) {}

  // A slot for a probe of `member`, or an entry in the queue: true when the slot is taken.
  bool acquire(Member& member);
  // Gives back one slot held by a probe of `self` (nullptr: of no member in particular):
  // to the oldest entry, or back to the count. True when it went to `self` itself.
  bool release(Member* self);
  // Takes up to `most` of the grants meant for `member`'s waiting probes.
  std::size_t takeGranted(Member& member, std::size_t most);
  // One of `member`'s waiting probes gives up. True when that passed a grant to `member`
  // itself (its takeGranted is due).
  bool withdraw(Member& member);
  // `member`'s loop ends, with `held` slots taken by its probes.
  void leave(Member& member, std::size_t held);

  std::size_t inFlight() const;  // slots taken, granted ones included
  std::size_t queued() const;

 private:
  bool releaseLocked(Member* self);

  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::size_t inFlight_ = 0;
  std::deque<Member*> queue_;  // one entry per waiting probe, oldest first
};

}  // namespace probe::detail
