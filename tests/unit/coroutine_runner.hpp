// Runs coroutines of the code under test to their end on an io_context of the test's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace vexor {

/// Coroutines started together, then run until all of them and what they wait for have ended.
template <class T>
class coroutine_batch {
public:
    /// Starts `task`; its result is results()[i] for the i-th task started.
    void start(boost::asio::awaitable<T> task) {
        const std::size_t index = results_.size();
        results_.emplace_back();
        boost::asio::co_spawn(context_, std::move(task),
                              [this, index](std::exception_ptr error, T value) {
                                  if (error) std::rethrow_exception(error);
                                  results_[index] = std::move(value);
                              });
    }

    /// Runs every started task to its end and returns their results in starting order. Work
    /// still left after a minute (a task that waits for what never comes) fails the test.
    std::vector<T> finish() {
        context_.restart();
        context_.run_for(std::chrono::minutes(1));
        EXPECT_TRUE(context_.stopped()) << "work was left running";
        std::vector<T> out;
        for (auto& result : results_) {
            EXPECT_TRUE(result) << "a task did not finish";
            if (result) out.push_back(std::move(*result));
        }
        results_.clear();
        return out;
    }

    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_{1};
    std::vector<std::optional<T>> results_;
};

/// Runs `task` alone to its end and returns its result.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    coroutine_batch<T> batch;
    batch.start(std::move(task));
    return batch.finish().at(0);
}

}  // namespace vexor
