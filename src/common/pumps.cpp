// Both pumps spawned, their ends counted on their shared thread.
#include "common/pumps.hpp"

#include "common/console.hpp"
#include "common/one_shot.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace vexor {
namespace {

struct pumps_state {
    pumps_state(const asio::any_io_executor& executor, std::function<void()> end_other)
        : end_other(std::move(end_other)), both_ended(executor) {}

    int running = 2;
    std::function<void()> end_other;
    one_shot<bool> both_ended;
};

// The completion of one pump: its failure printed, the other one ended if this came first.
auto pump_end(std::shared_ptr<pumps_state> state, std::string failure_line) {
    return [state = std::move(state), failure_line = std::move(failure_line)](
               std::exception_ptr failure) {
        if (failure) print_err(failure_line + describe_failure(failure));
        if (--state->running > 0) {
            if (auto end = std::exchange(state->end_other, nullptr)) end();
            return;
        }
        state->both_ended.set(true);
    };
}

}  // namespace

asio::awaitable<void> run_pumps(asio::any_io_executor executor, pump first, pump second,
                                std::function<void()> end_other) {
    auto state = std::make_shared<pumps_state>(executor, std::move(end_other));
    asio::co_spawn(executor, std::move(first.work), pump_end(state, std::move(first.failure)));
    asio::co_spawn(executor, std::move(second.work), pump_end(state, std::move(second.failure)));
    co_await state->both_ended.wait();
}

}  // namespace vexor
