// A real redis-server for one test program, on a Unix socket in a private directory, and a way to
// run a coroutine to its end on a private io_context.
#pragma once

#include "server/options/redis_address.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vexor::server::testing {

/// A redis-server started for the test and ended, by its PID, when the test ends; the test fails
/// if it did not stop cleanly.
class redis_process {
public:
    redis_process() {
        char pattern[] = "/tmp/vexor-redis-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = made;
        socket_ = (directory_ / "redis.sock").string();
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket",
                     socket_.c_str(), "--dir", directory_.c_str(), "--save", "",
                     "--appendonly", "no", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(out[1]);
        // Ready once it says so on its standard output.
        FILE* lines = ::fdopen(out[0], "r");
        char line[1024];
        bool ready = false;
        while (!ready && std::fgets(line, sizeof line, lines) != nullptr) {
            // "Ready to accept connections", or "...now ready to accept connections at <socket>".
            ready = std::string(line).find("eady to accept connections") != std::string::npos;
        }
        // The rest of its output goes nowhere; the pipe stays open so that it never blocks on
        // writes, and closes when the process ends.
        lines_ = lines;
        if (!ready) throw std::runtime_error("redis-server did not start (is it installed?)");
    }

    ~redis_process() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "redis-server: " << status;
        std::fclose(lines_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    redis_process(const redis_process&) = delete;
    redis_process& operator=(const redis_process&) = delete;

    redis_address address() const {
        redis_address out;
        out.unix_path = socket_;
        return out;
    }

private:
    std::filesystem::path directory_;
    std::string socket_;
    pid_t pid_ = -1;
    FILE* lines_ = nullptr;
};

/// Runs `task` on `context` until it and everything it started have finished; its result.
template <class T>
T run_to_end(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.restart();
    context.run();
    return result.get();
}

}  // namespace vexor::server::testing
