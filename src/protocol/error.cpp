// The protocol error category: names and printable descriptions of the library's failures.
#include "protocol/error.hpp"

#include <string>

namespace vexor::protocol {
namespace {

class category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vexor.protocol"; }

    std::string message(int value) const override {
        switch (static_cast<error>(value)) {
            case error::invalid_base64: return "invalid Base64";
            case error::invalid_json: return "invalid JSON";
            case error::invalid_message: return "invalid message";
        }
        return "unknown protocol error";
    }
};

}  // namespace

const boost::system::error_category& protocol_category() noexcept {
    static const category instance;
    return instance;
}

boost::system::error_code make_error_code(error e) noexcept {
    return {static_cast<int>(e), protocol_category()};
}

}  // namespace vexor::protocol
