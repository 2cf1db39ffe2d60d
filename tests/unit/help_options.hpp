// The option lines of a --help text taken apart, for tests of what the help shows.
#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace vexor::test {

/// Each line under "Options:" and "Positionals:" in `help`, as its names mapped to the one
/// placeholder between them and the text ("" for a flag). A line there that is not names, at most
/// one placeholder and the text on the same line (anything the parser adds to the placeholder
/// pushes the text to a line of its own) is kept whole, mapped to "not an option line".
inline std::map<std::string, std::string> help_placeholders(const std::string& help) {
    static const std::regex option_line(R"(  (\S+)(?: (\S+))?  +\S.*)");
    std::map<std::string, std::string> found;
    std::istringstream lines(help);
    bool in_options = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') {
            in_options = line == "Options:" || line == "Positionals:";
            continue;
        }
        if (!in_options || line.empty()) continue;
        std::smatch parts;
        if (std::regex_match(line, parts, option_line)) {
            found[parts[1]] = parts[2];
        } else {
            found[line] = "not an option line";
        }
    }
    return found;
}

}  // namespace vexor::test
