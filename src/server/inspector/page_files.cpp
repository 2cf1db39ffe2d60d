// Looking up the page's files by name.
#include "server/inspector/page_files.hpp"

namespace vexor::server::inspector {

const page_file* find_page_file(std::string_view name) {
    if (name == "index.html") name = "";
    for (const page_file& file : page_files()) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

}  // namespace vexor::server::inspector
