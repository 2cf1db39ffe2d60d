// The inspector's rings: their bounds in count, in bytes per tunnel and across the server, and
// their subscribers.
#include "server/inspector/ring_table.hpp"
#include "server/inspector/tunnel_ring.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vexor::server::inspector {
namespace {

// A finished exchange with `body` bytes in each of its bodies; a ring gives it its id.
std::shared_ptr<exchange_record> finished(std::size_t body = 0) {
    auto record = std::make_shared<exchange_record>();
    auto head = std::make_shared<request_head>();
    head->method = "GET";
    head->target = "/";
    record->request = std::move(head);
    record->request_body.append(std::string(body, 'q'));
    record->response_body.append(std::string(body, 'r'));
    record->status = 200;
    record->outcome = exchange_outcome::answered;
    return record;
}

// What one finished exchange with `body` bytes in each of its bodies counts.
std::size_t counted(std::size_t body) {
    // Measuring a record built the same way lets the tests state their bounds in whole records,
    // without knowing what a record costs besides its bodies.
    return counted_bytes(*finished(body));
}

// Lists the ids newest first. 1000 is far above what the rings passed here hold, so nothing is
// left out.
std::vector<std::uint64_t> kept_ids(const tunnel_ring& ring) {
    std::vector<std::uint64_t> ids;
    for (const auto& record : ring.exchanges(1000)) ids.push_back(record->id);
    return ids;
}

// Sets the two bounds that decide eviction within one ring and leaves the other limits at their
// defaults.
ring_limits limits(std::size_t keep, std::uint64_t tunnel_bytes) {
    ring_limits out;
    out.keep = keep;
    out.tunnel_bytes = tunnel_bytes;
    return out;
}

TEST(InspectorRing, KeepsTheLastExchangesNewestFirst) {
    // The byte bounds are ample here, so the count of 3 is what evicts.
    tunnel_ring ring("abc", limits(3, default_memory), std::make_shared<record_budget>(default_memory));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ring.add(finished()));
    // Ids start at 1 and follow the order of adding, so five adds with room for three leave 5, 4
    // and 3. Looking up an evicted id gives null.
    EXPECT_EQ(kept_ids(ring), (std::vector<std::uint64_t>{5, 4, 3}));
    EXPECT_EQ(ring.exchange(2), nullptr);
    EXPECT_EQ(ring.exchanges(2).size(), 2u);
    EXPECT_EQ(ring.stats().exchanges, 3u);
}

TEST(InspectorRing, BytesPerTunnelEvictTheOldestFirst) {
    const std::size_t one = counted(10000);
    auto budget = std::make_shared<record_budget>(default_memory);
    // Room for three and a half records: a fourth would bring the ring to 4 * one, so each add
    // after the third first drops the oldest.
    tunnel_ring ring("abc", limits(200, 3 * one + one / 2), budget);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(ring.add(finished(10000)));
    EXPECT_EQ(kept_ids(ring), (std::vector<std::uint64_t>{6, 5, 4}));
    EXPECT_EQ(ring.stats().bytes, 3 * one);
    EXPECT_EQ(budget->used(), 3 * one);  // what was evicted went back to the server
}

TEST(InspectorRing, AFinishedExchangeReplacesItsInFlightRecordAndItsCharge) {
    auto budget = std::make_shared<record_budget>(default_memory);
    tunnel_ring ring("abc", ring_limits{}, budget);
    // A copy of a finished record is turned back into an unfinished one: no status yet, and the
    // outcome in flight.
    auto record = std::make_shared<exchange_record>(*finished(0));
    record->status.reset();
    record->outcome = exchange_outcome::in_flight;
    // Adding writes the new id into this record. The copy made below carries it along, and the
    // lookup by record->id depends on it.
    ASSERT_TRUE(ring.add(record));
    const auto small = budget->used();

    // The ending is a new record with the same id, not a change to the one the ring already holds.
    // update finds the old one by that id and puts this one in its place.
    auto done = std::make_shared<exchange_record>(*record);
    done->response_body.append(std::string(5000, 'r'));
    done->outcome = exchange_outcome::answered;
    ring.update(done);
    EXPECT_EQ(ring.exchange(record->id), done);
    // The old charge is given back when the new one is taken, so the total grows by just the 5000
    // bytes of the added body.
    EXPECT_EQ(budget->used(), small + 5000);
    EXPECT_EQ(ring.stats().exchanges, 1u);

    // An exchange whose record has gone is not kept again when it ends.
    auto gone = finished();
    // This ring has given out no id but 1, so 99 stands for a record that is no longer there.
    gone->id = 99;
    ring.update(gone);
    EXPECT_EQ(ring.stats().exchanges, 1u);
}

TEST(InspectorRing, TheServerBoundIsSharedAndEachTunnelMakesRoomFromItsOwn) {
    const std::size_t one = counted(10000);
    // Room for four records in all, shared by two rings. quiet holds two, so busy fits two more,
    // and each of its last three adds has to drop one of its own, which leaves 5 and 4.
    auto budget = std::make_shared<record_budget>(4 * one);
    tunnel_ring quiet("quiet", ring_limits{}, budget);
    tunnel_ring busy("busy", ring_limits{}, budget);
    ASSERT_TRUE(quiet.add(finished(10000)));
    ASSERT_TRUE(quiet.add(finished(10000)));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(busy.add(finished(10000)));
    EXPECT_LE(budget->used(), budget->limit());
    EXPECT_EQ(kept_ids(quiet), (std::vector<std::uint64_t>{2, 1}));  // never evicted by another
    EXPECT_EQ(kept_ids(busy), (std::vector<std::uint64_t>{5, 4}));   // its own oldest went


    // A tunnel below its share takes the server's oldest records from a tunnel above its own.
    auto shared = std::make_shared<record_budget>(4 * one);
    tunnel_ring hog("hog", ring_limits{}, shared);
    // With no other ring on this budget yet, hog may fill all four places.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(hog.add(finished(10000)));
    tunnel_ring newcomer("newcomer", ring_limits{}, shared);
    // The first two adds push out records 1 and 2 of hog. Then both rings hold two, hog is no
    // longer above its share, and the last three adds evict the newcomer's own oldest.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(newcomer.add(finished(10000)));
    EXPECT_EQ(kept_ids(hog), (std::vector<std::uint64_t>{4, 3}));
    EXPECT_EQ(kept_ids(newcomer), (std::vector<std::uint64_t>{5, 4}));
    EXPECT_LE(shared->used(), shared->limit());
}

TEST(InspectorRing, ARecordThatCannotFitIsKeptWithoutItsBodiesOrNotAtAll) {
    const std::size_t one = counted(10000);
    // Half of a full record: one with both bodies cannot fit even in an empty ring, while one
    // without bodies can.
    auto budget = std::make_shared<record_budget>(one / 2);
    tunnel_ring ring("abc", ring_limits{}, budget);
    auto in_flight = std::make_shared<exchange_record>(*finished());
    in_flight->outcome = exchange_outcome::in_flight;
    ASSERT_TRUE(ring.add(in_flight));
    auto done = std::make_shared<exchange_record>(*finished(10000));
    // The shared id makes this the ending of the exchange already in the ring, so update replaces
    // that record and does not look for a new place.
    done->id = in_flight->id;
    // For an exchange the ring already shows, losing the bodies is better than leaving it in
    // flight for good, so update keeps the ending without them.
    ring.update(done);
    const auto kept = ring.exchange(in_flight->id);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->outcome, exchange_outcome::answered);
    EXPECT_EQ(kept->response_body.size, 10000u);  // the sizes stay: it shows as cut
    EXPECT_TRUE(kept->response_body.truncated());
    EXPECT_TRUE(kept->request_body.bytes.empty());

    // A new record that cannot fit is refused outright: add returns false, the ring counts it as
    // dropped, and the record kept before stays.
    EXPECT_FALSE(ring.add(finished(10000)));
    EXPECT_EQ(ring.stats().dropped, 1u);
    EXPECT_EQ(ring.stats().exchanges, 1u);
    EXPECT_LE(budget->used(), budget->limit());
}

TEST(InspectorRing, TunnelsOnManyThreadsStayWithinTheServerBound) {
    const std::size_t one = counted(3000);
    // Four tunnels of up to 20 records could want 80 where the server allows 30, so both byte
    // bounds are under pressure. The count of 50 is out of reach, since 20 records already fill a
    // ring.
    ring_table table(limits(50, 20 * one), 30 * one);
    std::vector<std::thread> tunnels;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        tunnels.emplace_back([&table, t] {
            auto ring = table.open("t" + std::to_string(t));
            for (int i = 0; i < 300; ++i) ring->add(finished(3000));
        });
    }
    // A reader of every ring at the same time, as the operator's page is.
    std::thread reader([&table] {
        for (int i = 0; i < 200; ++i) {
            for (const auto& ring : table.all()) ring->exchanges(10);
        }
    });
    // The totals can be compared only once all threads have stopped, as the sum below is read one
    // ring at a time.
    for (auto& thread : tunnels) thread.join();
    reader.join();
    std::uint64_t held = 0;
    for (const auto& ring : table.all()) {
        const ring_stats stats = ring->stats();
        EXPECT_LE(stats.bytes, 20 * one);
        EXPECT_GT(stats.exchanges, 0u);
        held += stats.bytes;
    }
    // The budget must equal the sum of what the rings hold, to the byte. A charge lost or given
    // back twice in a race would show here even if both bounds held.
    EXPECT_EQ(table.budget().used(), held);
    EXPECT_LE(held, table.budget().limit());
}

TEST(InspectorRing, TheTableFindsRingsByNameAndForgetsThem) {
    ring_table table(ring_limits{}, default_memory);
    auto ring = table.open("abc");
    // Opening a name a second time gives the same ring and not a fresh one.
    EXPECT_EQ(table.open("abc"), ring);
    EXPECT_EQ(table.find("abc"), ring);
    EXPECT_EQ(table.find("other"), nullptr);
    ring->add(finished(100));
    EXPECT_GT(table.budget().used(), 0u);
    // This lets go of the table's own reference. The local `ring` still holds the ring, so the
    // zero is checked only after the reset.
    table.remove("abc");
    EXPECT_EQ(table.find("abc"), nullptr);
    ring.reset();
    EXPECT_EQ(table.budget().used(), 0u);  // the last holder let go
}

std::shared_ptr<request_head> upgrade_head() {
    auto head = std::make_shared<request_head>();
    head->method = "GET";
    head->target = "/live";
    return head;
}

// The summary carries no id of its own here; the ring gives one and returns it from open.
websocket_summary opened() {
    websocket_summary summary;
    summary.request = upgrade_head();
    return summary;
}

// The payload is cut at message_capture_limit as it is appended, so a longer text would be held in
// part.
std::shared_ptr<const websocket_message> message_of(std::string text) {
    auto message = std::make_shared<websocket_message>();
    message->payload.append(text, message_capture_limit);
    return message;
}

TEST(InspectorRing, AWebSocketKeepsItsLastMessages) {
    auto budget = std::make_shared<record_budget>(default_memory);
    tunnel_ring ring("abc", ring_limits{}, budget);
    const std::uint64_t socket = ring.open(opened());
    // 0 is not a valid id: it would mean the ring did not keep the WebSocket.
    ASSERT_NE(socket, 0u);
    // Twenty more than are kept, each with its index as text. Messages 0 to 19 are pushed out, so
    // the first one left reads "20".
    const std::size_t sent = websocket_messages_kept + 20;
    for (std::size_t i = 0; i < sent; ++i) ring.add_message(socket, message_of(std::to_string(i)));
    const auto record = ring.websocket(socket);
    ASSERT_TRUE(record);
    // The count covers the messages that were pushed out too, not just those still held.
    EXPECT_EQ(record->summary.messages_seen, sent);
    ASSERT_EQ(record->messages.size(), websocket_messages_kept);
    EXPECT_EQ(record->messages.front()->payload.bytes, "20");
    EXPECT_EQ(record->messages.back()->payload.bytes, std::to_string(sent - 1));
    // Taken before the closes to show that recording an ending does not change the charge.
    const auto held = budget->used();
    ring.close(socket, close_side::visitor, {});
    ring.close(socket, close_side::server, {});  // the first close is the one that counts
    EXPECT_EQ(ring.websocket(socket)->summary.closed_by, close_side::visitor);
    EXPECT_EQ(budget->used(), held);

    // Exchanges and WebSockets share the byte bound; the oldest of either goes first.
    tunnel_ring tight("tight", limits(200, 2 * counted(1500) + 100),
                      std::make_shared<record_budget>(default_memory));
    const std::uint64_t old_socket = tight.open(opened());
    ASSERT_NE(old_socket, 0u);
    // The bound fits two such records and 100 bytes more. The WebSocket came first, so it is what
    // has to go when the second record arrives.
    ASSERT_TRUE(tight.add(finished(1500)));
    ASSERT_TRUE(tight.add(finished(1500)));
    EXPECT_FALSE(tight.websocket(old_socket));
    EXPECT_EQ(kept_ids(tight).size(), 2u);
}

TEST(InspectorRing, SubscribersHearEverythingInOrderAndLagRatherThanWait) {
    ring_limits small;
    // Small bounds, so that four events overflow the queue and a third subscriber is one too many.
    small.queue = 3;
    small.subscribers = 2;
    tunnel_ring ring("abc", small, std::make_shared<record_budget>(default_memory));
    int wakes = 0;
    auto reader = ring.subscribe([&wakes] { ++wakes; });
    ASSERT_NE(reader, nullptr);

    ring.add(finished());
    ring.add(finished());
    EXPECT_EQ(wakes, 1);  // woken once until it takes
    // Taking empties the queue and arms the wake-up again; the next event then brings wakes to 2.
    auto batch = reader->take();
    ASSERT_EQ(batch.events.size(), 2u);
    EXPECT_FALSE(batch.lagged);
    // The first alternative of an event is the exchange record, here in the order of adding.
    EXPECT_EQ(std::get<0>(batch.events[0])->id, 1u);
    EXPECT_EQ(std::get<0>(batch.events[1])->id, 2u);

    // Opening, one message and closing make three events, which fill the queue exactly. They cost
    // one wake-up together.
    const std::uint64_t socket = ring.open(opened());
    ring.add_message(socket, message_of("hi"));
    ring.close(socket, close_side::application, {});
    ring.add(finished());  // the queue holds 3: this one is dropped
    EXPECT_EQ(wakes, 2);
    batch = reader->take();
    // The loss is reported with the batch that follows it, and the three events queued before it
    // are still delivered.
    EXPECT_TRUE(batch.lagged);
    ASSERT_EQ(batch.events.size(), 3u);
    EXPECT_EQ(std::get<websocket_summary>(batch.events[0]).id, socket);
    EXPECT_EQ(std::get<message_event>(batch.events[1]).message->payload.bytes, "hi");
    EXPECT_EQ(std::get<websocket_summary>(batch.events[2]).closed_by, close_side::application);
    // The lag is told once: taking the batch clears it.
    EXPECT_FALSE(reader->take().lagged);

    // Streams per tunnel are bounded; one that ends makes room.
    auto second = ring.subscribe([] {});
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(ring.subscribe([] {}), nullptr);
    // Destroying a subscriber gives its place back without any call to the ring.
    second.reset();
    EXPECT_NE(ring.subscribe([] {}), nullptr);
}

}  // namespace
}  // namespace vexor::server::inspector
