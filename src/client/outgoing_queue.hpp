// The session's queue of messages bound for the tunnel server.
#pragma once

#include "common/local_queue.hpp"
#include "common/outgoing_message.hpp"

#include <memory>
#include <string>

namespace vexor::client {

/// The session's outgoing queue; each item is one message (a finished text, or one written around
/// a body). The session's writer is its consumer, and every producer runs on the session's thread.
using outgoing_queue = local_queue<outgoing_message>;

/// A producer's handle on the outgoing queue. Request tasks and bridges may outlive the session,
/// so each holds the queue; once the session has closed it, their pushes fail.
using outgoing_sender = std::shared_ptr<outgoing_queue>;

}  // namespace vexor::client
