/*
 * Splits the process's arguments into options and their values, keyed by each option token exactly
 * as typed, dashes included. options_ holds the values of an option's first occurrence plus any
 * loose words that follow a later occurrence. repeated_ collects the values from every occurrence.
 * Words that come before any option are dropped, and absent names read as empty.
 */
#include "ui/commandline.h"

namespace zarn {

// A lone "-" is a value, and so is "-5", while "--x" counts as an option. Reading argument[1] is
// within bounds because argument[0] was '-', so the terminator comes no earlier than index 1.
bool CommandLineOptions::IsOptionToken(const char* argument) {
    return argument != nullptr && argument[0] == '-' && argument[1] != '\0' &&
           !(argument[1] >= '0' && argument[1] <= '9');
}

int CommandLineOptions::ParseCommandLine(int argc, const char* const* argv) {
    options_.clear();
    repeated_.clear();
    if (argc < 2) return 0;
    std::string current;
    for (int i = 1; i < argc; ++i) {
        if (IsOptionToken(argv[i])) {
            current = argv[i];
            std::vector<std::string> values;
            // The next word becomes the value unless it is itself an option. An empty word is
            // consumed but not stored, so "-x ''" leaves -x present with no values.
            if (i + 1 < argc && !IsOptionToken(argv[i + 1])) {
                if (argv[i + 1][0] != '\0') values.emplace_back(argv[i + 1]);
                ++i;
            }
            // emplace does not replace an existing key, so with "-f a -f b", options_ gets {"a"}
            // and repeated_ gets {"a", "b"}.
            std::vector<std::string>& all = repeated_[current];
            all.insert(all.end(), values.begin(), values.end());
            // The first occurrence of an option wins.
            options_.emplace(current, std::move(values));
        } else {
            // current is empty until the first option, and no key is empty, so loose words before
            // that point are dropped.
            auto it = options_.find(current);
            if (it != options_.end()) {
                it->second.emplace_back(argv[i]);
                repeated_[current].emplace_back(argv[i]);
            }
        }
    }
    return static_cast<int>(options_.size());
}

bool CommandLineOptions::HasOption(const std::string& name) const { return options_.count(name) != 0; }

std::string CommandLineOptions::GetOptionValue(const std::string& name) const {
    auto it = options_.find(name);
    // Returns an empty string both when the option is absent and when it has no value.
    return it == options_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> CommandLineOptions::GetOptionValues(const std::string& name) const {
    auto it = options_.find(name);
    return it == options_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> CommandLineOptions::GetRepeatedValues(const std::string& name) const {
    auto it = repeated_.find(name);
    return it == repeated_.end() ? std::vector<std::string>() : it->second;
}

}  // namespace zarn
