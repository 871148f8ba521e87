#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tspiotcli {

// What the command line asks for. parse() checks the shape only; whether the service agrees is
// for the service to say.
struct CliOptions
{
    enum class Command { None, List, Connect, Info, Permission, Encrypt, Decrypt, Watch };

    static constexpr const char kDefaultAddress[] = "127.0.0.1:4042";

    std::string address = kDefaultAddress;
    bool json = false;
    bool help = false;
    Command command = Command::None;
    std::string commandName;
    std::vector<std::string> arguments; // the command's own words, options taken out
    bool trusted = false;
    std::optional<std::string> extra;

    // Fills options from the words after the program name; on bad usage returns false and says
    // why in error.
    static bool parse(const std::vector<std::string> &words, CliOptions *options,
                      std::string *error);

    static const char *usage();
};

} // namespace tspiotcli
