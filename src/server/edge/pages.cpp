// The server's own pages. Everything outside input that goes into a page is escaped.
#include "server/edge/pages.hpp"

#include <boost/beast/http/status.hpp>

namespace vexor::server {
namespace {

// Both arguments go into the markup as they are, because escaping here would also destroy the tags
// in `body_html`. Each caller therefore passes fixed text or puts outside input through
// html_escape first.
std::string page(std::string_view title, std::string_view body_html) {
    std::string out;
    // 400 is more than the fixed markup below takes, so the appends fit without another
    // allocation.
    out.reserve(400 + title.size() + body_html.size());
    out += "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>";
    out += title;
    out += "</title>\n<style>body{font-family:system-ui,sans-serif;max-width:40em;margin:3em "
           "auto;padding:0 1em;line-height:1.5}code{background:#eee;padding:.1em .3em}</style>"
           "</head>\n<body>\n";
    out += body_html;
    out += "\n</body>\n</html>\n";
    return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    // A lower bound: each character gives at least one byte, and an escaped one gives more.
    out.reserve(text.size());
    // One pass over the input, so the & of a reference just written is not escaped again: <a>
    // becomes &lt;a&gt;. Escaping text twice would show the references to the reader.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string index_page(std::string_view client_server_url) {
    std::string body = "<h1>vexor tunnel server</h1>\n";
    body += "<p>This server makes web applications running on other machines reachable at "
            "public URLs, through the <code>vexor</code> client.</p>\n";
    body += "<p>To share the application on your local port 3000, run:</p>\n<pre><code>vexor start "
            "3000 --server ";
    body += html_escape(client_server_url);
    body += "</code></pre>\n<p>The client prints the public URL of your tunnel.</p>";
    return page("vexor tunnel server", body);
}

std::string unknown_tunnel_page(std::string_view name) {
    std::string body = "<h1>No such tunnel</h1>\n<p>No tunnel named <code>";
    // Escaped here, so the page does not depend on what the caller checked about the name.
    body += html_escape(name);
    body += "</code> is connected to this server. Its client may have stopped; once it connects "
            "again, this address works again.</p>";
    return page("404 No such tunnel", body);
}

std::string error_page(unsigned status, std::string_view detail) {
    // For a number it has no phrase for, Beast returns a placeholder in angle brackets. The title
    // is therefore escaped in the heading and again for page(), though no visitor wrote it. 404
    // gives "404 Not Found".
    const auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(status));
    const std::string title = std::to_string(status) + " " + std::string(reason);
    std::string body = "<h1>" + html_escape(title) + "</h1>\n<p>";
    body += html_escape(detail);
    body += "</p>";
    return page(html_escape(title), body);
}

}  // namespace vexor::server
