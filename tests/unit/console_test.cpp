// Queued standard-output lines: held until their timer, the next direct line or a flush, then
// written whole and in order.
#include "common/console.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vexor {
namespace {

// Standard output redirected into a pipe for the life of the fixture.
class captured_stdout : public ::testing::Test {
protected:
    void SetUp() override {
        std::fflush(stdout);
        ASSERT_EQ(::pipe(pipe_), 0);
        // Reads must not wait; writes must never fail, so the pipe holds more than a backlog.
        ASSERT_EQ(::fcntl(pipe_[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_GE(::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
        saved_ = ::dup(STDOUT_FILENO);
        ASSERT_GE(saved_, 0);
        ASSERT_GE(::dup2(pipe_[1], STDOUT_FILENO), 0);
    }

    void TearDown() override {
        flush_out();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // Everything written so far and not yet taken.
    std::string written() {
        std::string out;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(captured_stdout, QueuedLinesWaitForTheirTimerThenGoOutTogether) {
    boost::asio::io_context loop;
    queue_out("first", loop.get_executor());
    queue_out("second", loop.get_executor());
    EXPECT_EQ(written(), "");
    loop.run();  // until the flush timer has fired
    EXPECT_EQ(written(), "first\nsecond\n");
}

TEST_F(captured_stdout, ADirectLineGoesOutAfterTheQueuedOnes) {
    boost::asio::io_context loop;
    queue_out("queued", loop.get_executor());
    print_out("direct");
    EXPECT_EQ(written(), "queued\ndirect\n");
    flush_out();
    EXPECT_EQ(written(), "");
}

TEST_F(captured_stdout, ABacklogIsWrittenAtOnceWithoutCuttingALine) {
    boost::asio::io_context loop;
    const std::string line(1000, 'x');
    std::size_t queued = 0;
    std::string out;
    while (out.empty()) {
        queue_out(line, loop.get_executor());
        ++queued;
        out = written();
        ASSERT_LT(queued, 1000u) << "never written without the timer";
    }
    EXPECT_EQ(out.size(), queued * (line.size() + 1));
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace vexor
