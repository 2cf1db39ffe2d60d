// Body memory: growth across the heap/mapping boundary and within a mapping keeps every byte,
// shrinking keeps the bytes in use, moves leave the source empty.
#include "common/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace vexor {
namespace {

char pattern_at(std::size_t i) { return static_cast<char>(i * 31 + i / 4099); }

// True when the first `size` bytes of `buffer` hold the pattern.
bool holds_pattern(const byte_buffer& buffer, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (buffer.data()[i] != pattern_at(i)) return false;
    }
    return true;
}

TEST(ByteBuffer, AppendingPieceByPieceKeepsEveryByteAcrossEachKindOfGrowth) {
    // Piece sizes that cross the mapping threshold in one step, land on it, and grow a mapping
    // several times over.
    const std::size_t pieces[] = {1, 1000, 4096, 65536, 100003, byte_buffer::mapped_threshold};
    for (std::size_t piece : pieces) {
        SCOPED_TRACE(piece);
        byte_buffer buffer;
        std::string chunk(piece, '\0');
        std::size_t size = 0;
        bool was_heap = false;
        while (size < 5 * byte_buffer::mapped_threshold + 12345) {
            for (std::size_t i = 0; i < piece; ++i) chunk[i] = pattern_at(size + i);
            buffer.append(chunk);
            size += piece;
            was_heap = was_heap || (!buffer.mapped() && buffer.size() > 0);
            ASSERT_EQ(buffer.size(), size);
            ASSERT_GE(buffer.capacity(), size);
        }
        EXPECT_TRUE(buffer.mapped());
        EXPECT_EQ(was_heap, piece < byte_buffer::mapped_threshold);
        EXPECT_TRUE(holds_pattern(buffer, size));
    }
}

TEST(ByteBuffer, ReserveAndResizeKeepTheBytesInUse) {
    byte_buffer buffer(100);
    EXPECT_FALSE(buffer.mapped());
    for (std::size_t i = 0; i < 100; ++i) buffer.append(std::string(1, pattern_at(i)));
    for (std::size_t capacity : {std::size_t{50}, std::size_t{1000},
                                 byte_buffer::mapped_threshold, std::size_t{9} << 20,
                                 std::size_t{40} << 20}) {
        buffer.reserve(capacity);
        EXPECT_GE(buffer.capacity(), capacity);
        // What a budget is charged for a body of `capacity` bytes is what the buffer takes.
        if (capacity > 100) {
            EXPECT_EQ(buffer.capacity(), byte_buffer::capacity_for(capacity)) << capacity;
            EXPECT_EQ(byte_buffer(capacity).capacity(), byte_buffer::capacity_for(capacity));
        }
        EXPECT_EQ(buffer.size(), 100u);
        EXPECT_TRUE(holds_pattern(buffer, 100)) << capacity;
    }
    // Bytes written at the far end of a grown mapping stay put through another growth.
    buffer.resize(std::size_t{40} << 20);
    buffer.data()[buffer.size() - 1] = 'z';
    buffer.reserve(std::size_t{100} << 20);
    EXPECT_EQ(buffer.data()[buffer.size() - 1], 'z');
    EXPECT_TRUE(holds_pattern(buffer, 100));
}

TEST(ByteBuffer, ShrinkingKeepsTheBytesInUseAndTheBufferUsable) {
    for (std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        byte_buffer buffer;
        buffer.resize(size);
        for (std::size_t i = 0; i < size; ++i) buffer.data()[i] = pattern_at(i);
        const std::size_t capacity = buffer.capacity();
        buffer.shrink_to(size / 3 + 1);
        EXPECT_EQ(buffer.size(), size / 3 + 1);
        EXPECT_EQ(buffer.capacity(), capacity);
        EXPECT_TRUE(holds_pattern(buffer, size / 3 + 1));
        buffer.shrink_to(size);  // never grows
        EXPECT_EQ(buffer.size(), size / 3 + 1);
        // The pages given back are usable again.
        buffer.resize(size);
        for (std::size_t i = size / 3 + 1; i < size; ++i) buffer.data()[i] = pattern_at(i);
        EXPECT_TRUE(holds_pattern(buffer, size));
    }
}

TEST(ByteBuffer, MovesHandTheMemoryOverAndLeaveTheSourceEmpty) {
    for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
        byte_buffer source;
        source.resize(size);
        for (std::size_t i = 0; i < size; ++i) source.data()[i] = pattern_at(i);
        const char* memory = source.data();
        byte_buffer moved(std::move(source));
        EXPECT_EQ(moved.data(), memory);
        EXPECT_TRUE(holds_pattern(moved, size));
        EXPECT_EQ(source.data(), nullptr);
        EXPECT_EQ(source.capacity(), 0u);

        byte_buffer assigned = byte_buffer::copy_of("replaced");
        assigned = std::move(moved);
        EXPECT_EQ(assigned.data(), memory);
        EXPECT_EQ(assigned.size(), size);
        EXPECT_EQ(moved.size(), 0u);

        const body_bytes body{std::move(assigned), 3, size - 5, nullptr};
        EXPECT_EQ(body.view().data(), memory + 3);
        EXPECT_EQ(body.size(), size - 5);
    }
}

}  // namespace
}  // namespace vexor
