// The inspector's page: its HTML, script and style files, compiled into the server from
// src/server/inspector/page/ (embed_page.cmake writes them out as byte arrays).
#pragma once

#include <span>
#include <string_view>

namespace vexor::server::inspector {

/// One file of the page, served under /inspect/.
struct page_file {
    std::string_view name;          // "" for the page itself (index.html)
    std::string_view content_type;  // with charset=utf-8
    std::string_view body;
};

/// Every file of the page, the page itself first.
std::span<const page_file> page_files();

/// The file served as /inspect/<name> ("" or "index.html": the page), or null.
const page_file* find_page_file(std::string_view name);

}  // namespace vexor::server::inspector
