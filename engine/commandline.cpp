/*
 * Reads argv into options and their values, and reads decimal and day texts into numbers and
 * Unix-second day bounds. ParseCommandLine fills two maps. options_ holds each option's first
 * occurrence plus any loose values that follow it later, and repeated_ gathers the values of every
 * occurrence. The getters only read these maps, so they return empty results until
 * ParseCommandLine has run. ReadDecimal is the clamping number reader that ParseDay builds on, and
 * StartBoundOf and EndBoundOf widen an instant to its 86400-second day.
 */
#include "engine/commandline.h"

#include <cctype>
#include <ctime>

namespace zarn {

bool CommandLineOptions::IsOptionToken(const char* argument) {
    // A lone "-" is not an option, and "-5" is a value (a negative number), not an option.
    return argument != nullptr && argument[0] == '-' && argument[1] != '\0' &&
           !(argument[1] >= '0' && argument[1] <= '9');
}

// Example: "prog -input A B -input C -x" gives options_ {-input:[A,B], -x:[]} and repeated_
// {-input:[A,B,C], -x:[]}, and returns 2.
int CommandLineOptions::ParseCommandLine(int argc, const char* const* argv) {
    options_.clear();
    repeated_.clear();
    if (argc < 2) return 0;
    std::string current;
    for (int i = 1; i < argc; ++i) {
        if (IsOptionToken(argv[i])) {
            current = argv[i];
            std::vector<std::string> values;
            // Only the token right after an option is taken as its value; it is consumed even when
            // empty, but an empty one is not stored.
            if (i + 1 < argc && !IsOptionToken(argv[i + 1])) {
                if (argv[i + 1][0] != '\0') values.emplace_back(argv[i + 1]);
                ++i;
            }
            std::vector<std::string>& all = repeated_[current];
            all.insert(all.end(), values.begin(), values.end());
            // The first occurrence of an option wins.
            options_.emplace(current, std::move(values));
        } else {
            // A loose token goes to the current option's entry in options_, which after a repeated
            // option is its first occurrence's list. A token before any option has no entry and is
            // dropped.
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

int32_t ReadDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Growth stops once the value passes INT32_MAX, and int64 holds the last step.
        // "-2147483648" still reaches exactly INT32_MIN.
        if (value <= INT32_MAX) value = value * 10 + (text[i] - '0');  // saturates below
    }
    value = negative ? -value : value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

bool ParseDay(const std::string& text, int64_t& localMidnight) {
    if (text.size() != 8) return false;
    int32_t year = ReadDecimal(text.substr(0, 4));
    int32_t month = ReadDecimal(text.substr(4, 2));
    int32_t day = ReadDecimal(text.substr(6, 2));
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    // The zeroed fields put the time at 00:00:00, and mktime reads them as local time, so the
    // result is that local day's midnight.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_isdst = -1;  // the platform decides daylight saving
    time_t t = std::mktime(&fields);
    if (t == static_cast<time_t>(-1)) return false;
    localMidnight = static_cast<int64_t>(t);
    return true;
}

// Whole 86400-second days counted from the epoch. 90000 gives a start of 86400 and an end of
// 172800, and 86400 itself gives 86400 and 172800.
int64_t StartBoundOf(int64_t instant) { return instant / 86400 * 86400; }
int64_t EndBoundOf(int64_t instant) { return (instant / 86400 + 1) * 86400; }

}  // namespace zarn
