/*
 * Turns the words of a command line into a CliOptions. parse() first looks for a request for help,
 * then walks the words once: the first that is not an option names the command, later ones become
 * its arguments, and options may stand before or after the command. checkArguments() then holds
 * the result against the chosen command. The caller's options are written only on success and the
 * error text only on failure.
 */
#include "clioptions.h"

#include "eventkinds.h"

#include <utility>

namespace tspiotcli {

namespace {

struct CommandName
{
    const char *name;
    CliOptions::Command command;
};

// A command added here also needs a case in checkArguments(), which otherwise returns false
// without an error text.
const CommandName kCommands[] = {
    {"list", CliOptions::Command::List},       {"connect", CliOptions::Command::Connect},
    {"info", CliOptions::Command::Info},       {"permission", CliOptions::Command::Permission},
    {"encrypt", CliOptions::Command::Encrypt}, {"decrypt", CliOptions::Command::Decrypt},
    {"watch", CliOptions::Command::Watch},
};

// Takes the value of an option given as "--name VALUE" or "--name=VALUE".
bool takeValue(const std::vector<std::string> &words, size_t *i, const std::string &name,
               std::string *value, std::string *error)
{
    const std::string &word = words[*i];
    // Relies on isOption() having matched the word, so only the character after the name is looked
    // at. For "--address=localhost:4042" the name has 9 characters, word[9] is '=' and the value
    // starts at 10. "--extra=" gives an empty value.
    if (word.size() > name.size() && word[name.size()] == '=') {
        *value = word.substr(name.size() + 1);
        return true;
    }
    // The next word is taken whatever it looks like: "--extra --json" sets the extra data to
    // "--json". The index moves onto it, so the loop in parse() does not read it again.
    if (*i + 1 >= words.size()) {
        *error = name + " needs a value";
        return false;
    }
    *value = words[++*i];
    return true;
}

bool isOption(const std::string &word, const char *name)
{
    const std::string option(name);
    // The name must end the word or be followed by '=', so "--extras" does not pass for "--extra".
    // Searching from position 0 makes rfind() test the start of the word only.
    return word == option || word.rfind(option + "=", 0) == 0;
}

bool checkArguments(const CliOptions &options, std::string *error)
{
    const size_t count = options.arguments.size();
    const bool crypt = options.command == CliOptions::Command::Encrypt ||
                       options.command == CliOptions::Command::Decrypt;
    // Tests whether --extra was given, not what it holds, so an empty value is refused here as
    // well.
    if (!crypt && (options.trusted || options.extra)) {
        *error = "--trusted and --extra apply only to encrypt and decrypt";
        return false;
    }
    switch (options.command) {
    case CliOptions::Command::None:
        *error = "no command given";
        return false;
    case CliOptions::Command::List:
    case CliOptions::Command::Info:
        if (count != 0) {
            *error = options.commandName + " takes no arguments";
            return false;
        }
        return true;
    case CliOptions::Command::Connect:
        if (count != 1) {
            *error = "connect needs exactly one SERIAL";
            return false;
        }
        return true;
    case CliOptions::Command::Permission:
        // The count is tested first, so arguments[0] exists when it is compared.
        if (count < 1 || count > 2 ||
            (options.arguments[0] != "allow" && options.arguments[0] != "deny")) {
            *error = "permission needs allow or deny and at most one REASON";
            return false;
        }
        return true;
    case CliOptions::Command::Encrypt:
    case CliOptions::Command::Decrypt:
        if (count != 1) {
            *error = options.commandName + " needs exactly one TEXT";
            return false;
        }
        return true;
    case CliOptions::Command::Watch:
        // Without arguments the loop refuses nothing, and watch then stands for all kinds.
        for (const std::string &kind : options.arguments) {
            if (!EventKinds::isKind(kind)) {
                *error = "unknown event kind " + kind;
                return false;
            }
        }
        return true;
    }
    return false;
}

} // namespace

bool CliOptions::parse(const std::vector<std::string> &words, CliOptions *options,
                       std::string *error)
{
    CliOptions parsed;
    // Asking for help is never bad usage, whatever else the line holds.
    for (const std::string &word : words) {
        // Words after "--" are plain text, so "encrypt -- --help" encrypts "--help". Before it,
        // even a word meant as a value counts: "--extra -h" asks for help.
        if (word == "--")
            break;
        if (word == "--help" || word == "-h") {
            // Only the help flag is set and nothing else from the line is kept, so callers have to
            // look at it before the command.
            parsed.help = true;
            *options = std::move(parsed);
            return true;
        }
    }

    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        // A lone "-" is an ordinary word, while "-5" is taken for an option and needs "--" before
        // it. Once options have ended, a second "--" is an argument too.
        const bool looksLikeOption = !optionsEnded && word.size() > 1 && word[0] == '-';
        if (!looksLikeOption) {
            // Only the first plain word is looked up as a command, so "encrypt list" encrypts the
            // text "list".
            if (parsed.command != Command::None) {
                parsed.arguments.push_back(word);
                continue;
            }
            for (const CommandName &candidate : kCommands) {
                if (word == candidate.name)
                    parsed.command = candidate.command;
            }
            if (parsed.command == Command::None) {
                *error = "unknown command " + word;
                return false;
            }
            parsed.commandName = word;
        } else if (word == "--") {
            optionsEnded = true;
        } else if (word == "--json") {
            parsed.json = true;
        } else if (word == "--trusted") {
            parsed.trusted = true;
        } else if (isOption(word, "--address")) {
            if (!takeValue(words, &i, "--address", &parsed.address, error))
                return false;
            // Catches "--address=", which takeValue() accepts; --extra may be empty.
            if (parsed.address.empty()) {
                *error = "--address needs HOST:PORT";
                return false;
            }
        } else if (isOption(word, "--extra")) {
            // Read into a local first, so the field is set only once a value was found and an
            // empty one still counts as given.
            std::string extra;
            if (!takeValue(words, &i, "--extra", &extra, error))
                return false;
            parsed.extra = std::move(extra);
        } else {
            *error = "unknown option " + word;
            return false;
        }
    }
    // Has to wait until all words are read, because "--trusted encrypt TEXT" names the option
    // before the command it depends on.
    if (!checkArguments(parsed, error))
        return false;
    *options = std::move(parsed);
    return true;
}

const char *CliOptions::usage()
{
    // Written by hand: a change to kCommands, to the options in parse() or to the event kinds
    // needs the same change here.
    return R"(Usage: tspiot-cli [--address HOST:PORT] [--json] COMMAND [ARGUMENTS]

Talks to a running MeroEsm service through its terminal API (dkkt_tspiot.TSPIOTService).

Commands:
  list                             the cash registers the driver knows, as a table
  connect SERIAL                   make the register with this serial number the current one
  info                             details of the current register and its fiscal storage
  permission allow|deny [REASON]   answer a marking-code permission request
  encrypt TEXT [--trusted] [--extra DATA]
                                   pass TEXT through the register's encryption
  decrypt TEXT [--trusted] [--extra DATA]
                                   pass TEXT through the register's decryption
  watch [KIND...]                  print each event on one line, prefixed by its kind, until
                                   Ctrl+C; kinds: errors shift-open shift-close
                                   permission-requests local-checks online-checks receipts
                                   cashier notices (all of them by default)

Options:
  --address HOST:PORT   where the service listens (default 127.0.0.1:4042)
  --json                print replies as protobuf JSON; watch prints one object per line
  --trusted             use the trusted protocol instead of the controlled one
  --extra DATA          send DATA as extra_data
  -h, --help            show this text
  --                    end of options, for a TEXT that starts with '-'

Exit status: 0 done; 1 the service cannot be reached, answers with an error status or
reports a failure; 2 bad usage; 130 interrupted.
)";
}

} // namespace tspiotcli
