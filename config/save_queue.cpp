#include "config/save_queue.hpp"

namespace config {

SaveQueue::SaveQueue(Write write, Start start)
    : groups_("write", std::move(write), std::move(start)) {}

SaveQueue::SaveQueue(Write write, boost::asio::thread_pool& pool)
    : groups_("write", std::move(write), pool) {}

}  // namespace config
