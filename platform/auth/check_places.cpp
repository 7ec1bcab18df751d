#include <algorithm>

#include "platform/auth/auth.hpp"

namespace auth {

std::shared_ptr<CheckPlace> CheckPlaces::take(std::string_view client) {
  auto place = std::make_shared<CheckPlace>();
  place->client = std::string(client);
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.size() < count_) {
    held_.push_back(place);
    return place;
  }
  auto heldBy = [this](std::string_view someone) {
    return static_cast<std::size_t>(std::count_if(
        held_.begin(), held_.end(), [&](const auto& p) { return p->client == someone; }));
  };
  // The latest waiting check of the client that holds the most places; among clients
  // that hold as many, the one whose such check came last.
  std::size_t most = 0;
  auto victim = held_.end();
  for (auto it = held_.end(); it != held_.begin();) {
    --it;
    if ((*it)->state != CheckPlace::State::waiting) continue;
    std::size_t count = heldBy((*it)->client);
    if (count > most) {
      most = count;
      victim = it;
    }
  }
  if (victim == held_.end() || most < heldBy(client) + 2) return nullptr;
  (*victim)->state = CheckPlace::State::pushedOut;
  held_.erase(victim);
  held_.push_back(place);
  return place;
}

bool CheckPlaces::start(CheckPlace& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (place.state != CheckPlace::State::waiting) return false;
  place.state = CheckPlace::State::running;
  return true;
}

bool CheckPlaces::pushedOut(const CheckPlace& place) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return place.state == CheckPlace::State::pushedOut;
}

void CheckPlaces::giveBack(CheckPlace& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (place.state == CheckPlace::State::waiting || place.state == CheckPlace::State::running) {
    auto it = std::find_if(held_.begin(), held_.end(),
                           [&](const auto& held) { return held.get() == &place; });
    if (it != held_.end()) held_.erase(it);
  }
  // A pushed-out place was taken from the list when it was pushed out.
  if (place.state != CheckPlace::State::pushedOut) place.state = CheckPlace::State::givenBack;
}

std::size_t CheckPlaces::taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

}  // namespace auth
