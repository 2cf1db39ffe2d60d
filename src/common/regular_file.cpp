// Opening without blocking, checking the file type, then reading to the end.
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vexor {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Closes the descriptor on every way out.
struct descriptor {
    int fd;
    ~descriptor() { ::close(fd); }
};

}  // namespace

boost::system::result<std::string> read_regular_file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; O_NOCTTY: a
    // terminal in its place must not become the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const descriptor guard{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return boost::system::error_code(EINVAL, boost::system::system_category());

    std::string text;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return text;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace vexor
