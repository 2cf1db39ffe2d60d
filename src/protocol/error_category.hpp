// One error category per error enum, from a name and a function that describes each value.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace vexor {

/// The category of the error enum `E`: `describe` gives each value's text (and a fallback for a
/// value outside the enum), `name` the category's name.
template <class E>
class enum_category final : public boost::system::error_category {
public:
    using describe_fn = const char* (*)(E) noexcept;

    constexpr enum_category(const char* name, describe_fn describe) noexcept
        : name_(name), describe_(describe) {}

    const char* name() const noexcept override { return name_; }

    std::string message(int value) const override { return describe_(static_cast<E>(value)); }

private:
    const char* name_;
    describe_fn describe_;
};

}  // namespace vexor
