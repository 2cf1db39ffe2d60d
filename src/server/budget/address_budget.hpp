// The share of the body budget that one visitor address may hold at once, and the holds that
// count against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexor::server {

class address_budget;

/// Bytes counted against one address, given back when the hold is destroyed or reset. Move-only;
/// one thread at a time.
class address_hold {
public:
    /// Holds nothing and belongs to no budget.
    address_hold() = default;
    address_hold(address_hold&& other) noexcept;
    address_hold& operator=(address_hold&& other) noexcept;
    address_hold(const address_hold&) = delete;
    address_hold& operator=(const address_hold&) = delete;
    ~address_hold() { reset(); }

    /// The bytes held.
    std::size_t size() const { return size_; }

    /// Gives every byte back; the hold then belongs to no budget.
    void reset();

private:
    friend class address_budget;

    std::shared_ptr<address_budget> budget_;
    std::string address_;
    std::size_t size_ = 0;
};

/// At most limit() bytes held at once per address; safe to use from any thread. Made with
/// std::make_shared: holds keep it alive.
class address_budget : public std::enable_shared_from_this<address_budget> {
public:
    explicit address_budget(std::uint64_t limit) : limit_(limit) {}

    std::uint64_t limit() const { return limit_; }

    /// Grows `hold` to cover `bytes` for `address` if that address's share has room for what it
    /// lacks; false, and `hold` unchanged, otherwise. A hold that covers bytes already stays with
    /// the address it was taken for.
    bool try_cover(address_hold& hold, std::string_view address, std::size_t bytes);

    /// Bytes that `address` holds now.
    std::uint64_t used(std::string_view address) const;

private:
    friend class address_hold;
    void give_back(const std::string& address, std::size_t bytes);

    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> held_;  // addresses holding anything
};

}  // namespace vexor::server
