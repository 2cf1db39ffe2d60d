// The inspector's command line options, parsed with CLI11 into inspect_settings.
#include "server/inspector/inspect_options.hpp"

#include "server/options/counts.hpp"

#include <CLI/CLI.hpp>

namespace vexor::server::inspector {

// Registers four options on the CLI11 app and writes what they carry into the settings while the
// app parses. CLI11 runs an option's check before its callback, so the keep and memory callbacks
// dereference a parse result that the check has already accepted. The callbacks hold a reference
// to the settings, which must therefore outlive parsing.
void add_inspect_options(CLI::App& app, inspect_settings& settings) {
    auto* inspect = app.add_flag_callback(
        "--inspect", [&settings] { settings.mode = recording::on; },
        "Record each tunnel's last exchanges and WebSockets and show them at "
        "<public scheme>://<domain>/inspect/ to the tunnel's owner");
    auto* keep =
        app.add_option_function<std::string>(
               "--inspect-keep",
               [&settings](const std::string& value) {
                   // Uses the same bounds as the check below; if the two differed, a value could
                   // pass the check and leave nothing to dereference here.
                   settings.keep = static_cast<std::size_t>(
                       *parse_number(value, least_keep, largest_keep));
               },
               "Exchanges (and as many WebSockets) kept per tunnel (default 200)")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    // An empty string tells CLI11 the value is accepted, other text is the error
                    // shown. The message spells out least_keep and largest_keep by hand, so change
                    // them together.
                    if (parse_number(value, least_keep, largest_keep)) return {};
                    return "Value " + value + " is not a whole number from 1 to 100000";
                },
                "", "N"));
    auto* memory =
        app.add_option_function<std::string>(
               "--inspect-memory",
               [&settings](const std::string& value) {
                   settings.memory = *parse_byte_count(value, least_memory, largest_memory);
               },
               "Most bytes of records across all tunnels, the oldest going first; one tunnel "
               "holds at most an eighth; KiB, MiB or GiB may follow the number (default 256MiB, "
               "at least 1MiB)")
            ->type_name("BYTES")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    // Here too the message repeats the bounds: 1 << 20 bytes is 1MiB and 1 << 40
                    // is 1024GiB.
                    if (parse_byte_count(value, least_memory, largest_memory)) return {};
                    return "Value " + value +
                           " is not a byte count from 1MiB to 1024GiB (a whole number, alone or "
                           "followed by KiB, MiB or GiB)";
                },
                "", "BYTES"));
    // Only the path is stored here; install_inspector reads the file later. The empty description
    // keeps the check from adding its own text to FILE in the help.
    auto* secret = app.add_option("--admin-secret-file", settings.admin_secret_file,
                                  "File whose first line is the operator's secret: it logs in to "
                                  "the inspector of every tunnel, lists and closes tunnels")
                       ->type_name("FILE")
                       ->check(CLI::ExistingFile.description(""));
    // The dependency runs one way: --inspect works alone, but any of these three without it fails
    // the parse.
    for (auto* option : {keep, memory, secret}) option->needs(inspect);
}

}  // namespace vexor::server::inspector
