// Memory for bodies and the messages that carry them: never zero-filled, and once large, mapped on
// its own with huge pages and grown without copying a byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace vexor {

/// A growable run of bytes whose new bytes stay uninitialised until written. Small buffers live on
/// the heap. From mapped_threshold on, a buffer has a private mapping of its own, aligned for huge
/// pages and advised to use them (the first touch of fresh 4 KiB pages costs more than the copying
/// a body needs), which grows by moving its pages, never its bytes, and goes back to the system
/// whole when the buffer is destroyed. Not thread-safe; move-only.
class byte_buffer {
public:
    /// Capacities from this size on are mapped.
    static constexpr std::size_t mapped_threshold = std::size_t{256} << 10;

    byte_buffer() noexcept = default;
    /// Room for `capacity` bytes, none in use.
    explicit byte_buffer(std::size_t capacity) { reserve(capacity); }
    /// A buffer holding a copy of `bytes`.
    static byte_buffer copy_of(std::string_view bytes) {
        byte_buffer buffer(bytes.size());
        buffer.append(bytes);
        return buffer;
    }
    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&& other) noexcept;
    ~byte_buffer();

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data_, size_}; }
    /// True when the buffer has a mapping of its own.
    bool mapped() const noexcept { return mapped_; }

    /// The capacity that reserve(`capacity`) gives an empty buffer, and so the memory that
    /// `capacity` bytes come to occupy: `capacity` itself on the heap, whole huge pages once
    /// mapped (each of which the first byte written to it commits).
    static std::size_t capacity_for(std::size_t capacity) noexcept;

    /// Room for at least `capacity` bytes in all; the bytes in use are kept. Throws
    /// std::bad_alloc when the memory cannot be had.
    void reserve(std::size_t capacity);

    /// Makes `size` bytes in use, growing as reserve does (by at least half again, so that
    /// appending piece by piece stays linear); bytes past the old size are uninitialised.
    void resize(std::size_t size);

    /// Appends `bytes`.
    void append(std::string_view bytes);

    /// Keeps the first `size` bytes (at most the size in use); the whole pages of a mapped buffer
    /// past them go back to the system at once. The capacity stays.
    void shrink_to(std::size_t size) noexcept;

    /// Makes the buffer empty; the capacity stays.
    void clear() noexcept { size_ = 0; }

private:
    void release() noexcept;
    // Copies the bytes in use to `fresh` (`capacity` bytes, heap or mapped) and lets the old
    // memory go.
    void move_to(char* fresh, std::size_t capacity, bool mapped) noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

/// The bytes of one relayed body and what keeps them alive: `length` bytes at `offset` in
/// `storage`, plus `hold`, anything that must last as long as the bytes (a share of a memory
/// budget, say). Move-only.
struct body_bytes {
    byte_buffer storage;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::shared_ptr<void> hold;

    /// The whole of `buffer` as a body.
    static body_bytes whole(byte_buffer buffer) {
        const std::size_t n = buffer.size();
        return body_bytes{std::move(buffer), 0, n, nullptr};
    }

    std::string_view view() const noexcept { return {storage.data() + offset, length}; }
    std::size_t size() const noexcept { return length; }
    bool empty() const noexcept { return length == 0; }
};

}  // namespace vexor
