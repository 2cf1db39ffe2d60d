// The session's queue of finished text messages bound for the tunnel server.
#pragma once

#include "common/async_queue.hpp"

#include <string>

namespace vexor {

/// A producer's handle on the outgoing queue; each item is one encoded message.
using outgoing_sender = queue_sender<std::string>;

/// The writer's end of the outgoing queue.
using outgoing_receiver = queue_receiver<std::string>;

}  // namespace vexor
