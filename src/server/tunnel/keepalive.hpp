// The keep-alive rule for tunnel clients: a ping every interval, and a client that sent nothing,
// not even a pong, through the last few is gone.
#pragma once

namespace vexor::server {

/// Counts unanswered pings. Not synchronised: its owner uses it from one strand.
class keepalive {
public:
    /// A client is dropped once `allowed_unanswered` pings in a row went unanswered.
    explicit keepalive(int allowed_unanswered) : allowed_(allowed_unanswered) {}

    /// At each interval: false when the client has answered none of the last allowed pings and
    /// must be dropped; otherwise true, and a new ping counts as sent.
    bool tick() {
        if (unanswered_ >= allowed_) return false;
        ++unanswered_;
        return true;
    }

    /// The client was heard from (a pong, or any other bytes): every ping so far counts as
    /// answered. A client whose pong waits behind a large message is still sending.
    void heard() { unanswered_ = 0; }

private:
    int allowed_;
    int unanswered_ = 0;
};

}  // namespace vexor::server
