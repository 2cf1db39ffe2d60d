// Reading a secret from the first line of its file.
#include "server/options/secret_file.hpp"

#include "common/console.hpp"

#include <fstream>

namespace vexor::server {

// Takes the first line only. Binary mode can leave the '\r' of a CRLF line end, which the loop
// drops with trailing spaces. A file of no bytes fails in getline and counts as unreadable; a
// blank first line counts as empty.
std::optional<std::string> read_secret_file(const std::string& path, std::string_view what) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        print_err("Error: cannot read the " + std::string(what) + " " + path);
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) {
        print_err("Error: the " + std::string(what) + " " + path + " is empty");
        return std::nullopt;
    }
    return line;
}

}  // namespace vexor::server
