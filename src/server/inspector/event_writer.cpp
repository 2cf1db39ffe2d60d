// The inspector's live stream: one writer per visitor connection, woken by its ring through a
// post, and a reader that notices the visitor leaving.
#include "server/inspector/event_writer.hpp"

#include "common/pumps.hpp"
#include "common/watchdog.hpp"
#include "server/inspector/event_stream.hpp"
#include "server/inspector/security_headers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>

namespace vexor::server::inspector {
namespace {

// Runs one live stream as two coroutines on a connection: this one writes whatever
// event_feed::next returns, the other reads only to notice the end. The ring's wake is posted to
// the feed's executor, where it sets a flag and cancels the timer that next() waits on. An empty
// text from next() ends the writing, and the watchdog closes the connection when a single write
// takes too long.
asio::awaitable<void> write_events(any_stream& out, event_feed& feed, watchdog& stall,
                                   std::chrono::seconds write_timeout) {
    std::string text = event_stream_head();
    // A comment first: the page's stream is open, and whatever is recorded from now on follows.
    text += event_stream_keepalive;
    while (!text.empty()) {
        stall.must_progress_by(watchdog::clock_type::now() + write_timeout);
        auto [ec, n] = co_await asio::async_write(out, asio::buffer(text), use_tuple);
        // The deadline covers the write alone; waiting for events in next() must not count as a
        // stall.
        stall.relax();
        if (ec) co_return;
        text = co_await feed.next();
    }
}

// A visitor sends nothing on a stream: a read ends when it goes away.
asio::awaitable<void> read_until_end(any_stream& in) {
    std::array<char, 512> ignored;
    for (;;) {
        auto [ec, n] = co_await in.async_read_some(asio::buffer(ignored), use_tuple);
        if (ec) co_return;
    }
}

}  // namespace

std::shared_ptr<event_feed> event_feed::subscribe(tunnel_ring& ring,
                                                  const asio::any_io_executor& executor) {
    auto feed = std::make_shared<event_feed>(executor);
    std::weak_ptr<event_feed> weak = feed;
    // The callback holds the feed weakly, so a wake neither keeps a finished feed alive nor
    // touches a destroyed one. Posting keeps pending_ and the timer on the writer's thread.
    feed->subscription_ = ring.subscribe([weak, executor] {
        asio::post(executor, [weak] {
            if (auto held = weak.lock()) held->woken();
        });
    });
    if (!feed->subscription_) return nullptr;
    return feed;
}

void event_feed::woken() {
    // The flag keeps a wake that comes during a write, when no wait is there to cancel; the
    // following next() then skips its wait.
    pending_ = true;
    timer_.cancel();
}

void event_feed::end() {
    ended_ = true;
    timer_.cancel();
}

asio::awaitable<std::string> event_feed::next() {
    if (!pending_ && !ended_) {
        timer_.expires_after(event_keepalive_interval);
        co_await timer_.async_wait(use_tuple);  // woken, ended or time for a keep-alive
    }
    // Checked before taking, so events still queued when the feed ends are not written.
    if (ended_) co_return std::string();
    pending_ = false;
    const subscription::batch batch = subscription_->take();
    // Reached when the timer ran out, or when an earlier take already collected the events of this
    // wake. Returning "" here would end the stream.
    if (batch.events.empty() && !batch.lagged) co_return std::string(event_stream_keepalive);
    co_return batch_text(batch);
}

std::string event_stream_head() {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
    head += event_stream_type;
    head += "\r\n";
    head += security_field_lines();
    head += "Connection: close\r\n\r\n";
    return head;
}

asio::awaitable<void> serve_event_stream(std::unique_ptr<byte_stream> stream,
                                         std::shared_ptr<event_feed> feed,
                                         std::chrono::seconds write_timeout) {
    any_stream both(std::move(stream));
    const auto executor = both.get_executor();
    // The deadline starts at the far end of time, so nothing is due until write_events sets one.
    watchdog stall(executor, watchdog::clock_type::time_point::max(),
                   [&both] { both.bytes().close(); });
    pump writer{write_events(both, *feed, stall, write_timeout),
                "The inspector's event stream failed: "};
    pump reader{read_until_end(both), "The inspector's event stream failed: "};
    // Each call frees a different wait: end() wakes a writer waiting on the timer, and the close
    // is for a read or write under way.
    std::function<void()> end_both = [&both, &feed] {
        feed->end();
        both.bytes().close();
    };
    // The pumps refer to `both`, `stall` and `feed` in this frame, so it has to wait here until
    // they are done.
    co_await run_pumps(executor, std::move(writer), std::move(reader), std::move(end_both));
}

}  // namespace vexor::server::inspector
