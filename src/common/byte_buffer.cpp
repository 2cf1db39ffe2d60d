// byte_buffer: heap storage for small buffers, a mapping of its own for large ones.
#include "common/byte_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace vexor {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t page_size = std::size_t{4} << 10;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A fresh anonymous mapping of `size` bytes (a multiple of huge_page) at an address aligned to a
// huge page, so that all of it can be backed by huge pages: the kernel uses them only for aligned
// stretches. Nothing is committed until touched.
char* map_aligned(std::size_t size) {
    const std::size_t span = size + huge_page;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, huge_page);
    // The unaligned ends are given back at once.
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    auto* base = reinterpret_cast<char*>(aligned);
    // Advice only: without huge pages the buffer still works, just with more page faults.
    ::madvise(base, size, MADV_HUGEPAGE);
    return base;
}

}  // namespace

byte_buffer::byte_buffer(byte_buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

byte_buffer::~byte_buffer() { release(); }

void byte_buffer::release() noexcept {
    if (!data_) return;
    if (mapped_) {
        ::munmap(data_, capacity_);
    } else {
        ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

std::size_t byte_buffer::capacity_for(std::size_t capacity) noexcept {
    return capacity < mapped_threshold ? capacity : round_up(capacity, huge_page);
}

void byte_buffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity < mapped_threshold) {
        // Small: a new heap block (uninitialised), the few bytes in use copied over.
        move_to(static_cast<char*>(::operator new(capacity)), capacity, false);
        return;
    }
    const std::size_t size = capacity_for(capacity);
    char* fresh = map_aligned(size);
    if (mapped_) {
        // The old pages move into the new place: their bytes are never copied.
        void* moved = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE | MREMAP_FIXED, fresh);
        if (moved == MAP_FAILED) {
            ::munmap(fresh, size);
            throw std::bad_alloc();
        }
        // mremap took the old range over; nothing of it is left to unmap.
        data_ = fresh;
        capacity_ = size;
        return;
    }
    move_to(fresh, size, true);
}

void byte_buffer::move_to(char* fresh, std::size_t capacity, bool mapped) noexcept {
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    const std::size_t in_use = size_;
    release();
    data_ = fresh;
    size_ = in_use;
    capacity_ = capacity;
    mapped_ = mapped;
}

void byte_buffer::shrink_to(std::size_t size) noexcept {
    if (size < size_) size_ = size;
    if (!mapped_) return;
    const std::size_t keep = round_up(size_, page_size);
    // Advice that cannot fail for a mapping of our own; if it did, the pages would just stay.
    if (keep < capacity_) ::madvise(data_ + keep, capacity_ - keep, MADV_DONTNEED);
}

void byte_buffer::resize(std::size_t size) {
    if (size > capacity_) reserve(std::max(size, capacity_ + capacity_ / 2));
    size_ = size;
}

void byte_buffer::append(std::string_view bytes) {
    const std::size_t at = size_;
    resize(size_ + bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + at, bytes.data(), bytes.size());
}

}  // namespace vexor
