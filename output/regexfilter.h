// The message filter: one compiled expression searched in each message text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace zarn {

class RegexFilter {
public:
    RegexFilter() = default;
    ~RegexFilter();
    RegexFilter(const RegexFilter&) = delete;
    RegexFilter& operator=(const RegexFilter&) = delete;

    // Compiles `pattern` with the filter's options. On failure returns false
    // and puts the library's description with the offset into `errorText`.
    bool Compile(const std::string& pattern, std::string& errorText);
    bool IsCompiled() const { return code_ != nullptr; }
    void Clear();

    enum class SearchResult { Found, NotFound, GaveUp };
    // Searches the whole text for a match anywhere in it. GaveUp puts the
    // matcher's description into `errorText`.
    SearchResult Search(const char* text, size_t length, std::string& errorText);

    // The work one search may cost, in thread CPU time, so that a busy machine
    // does not make a message give up. The share per byte lets a search that
    // is linear in the text finish (measured: a{5}$ costs 56 ms on 1 MiB with
    // the callouts); anything worse gives up.
    static constexpr int64_t kSearchBudgetNs = 5'000'000;
    static constexpr int64_t kSearchBudgetNsPerByte = 96;
#ifdef ZARN_INSTRUMENTED_BUILD
    // Sanitizer builds spend several times the CPU on the same search.
    static constexpr int64_t kSearchBudgetScale = 20;
#else
    static constexpr int64_t kSearchBudgetScale = 1;
#endif

    // Where the running search stands against its budget (used by the matcher's callout).
    struct Budget {
        int64_t startNs = 0;
        uint64_t work = 0;       // callouts plus the distance the match position moved
        uint64_t nextCheck = 0;  // the work at which the clock is read next
        size_t lastPosition = 0;
        int64_t limitNs = 0;
    };

private:
    pcre2_real_code_8* code_ = nullptr;
    bool jit_ = false;  // the code was compiled by the JIT
    pcre2_real_match_data_8* matchData_ = nullptr;
    pcre2_real_match_context_8* matchContext_ = nullptr;
    pcre2_real_jit_stack_8* jitStack_ = nullptr;
    Budget budget_;
};

// Whether `pattern` is empty or compiles; the description when it does not.
bool CheckRegex(const std::string& pattern, std::string& errorText);

// A thread's filter decision: keep the messages the expression finds, or with
// `exclude` those it does not. Without a compiled expression every message is
// kept; when the matcher gives up the message is kept and `gaveUp` set.
class MessageFilter {
public:
    bool Compile(const std::string& pattern, bool exclude, std::string& errorText);
    bool IsCompiled() const { return regex_.IsCompiled(); }
    bool Matches(const char* text, size_t length, bool& gaveUp, std::string& errorText);

private:
    RegexFilter regex_;
    bool exclude_ = false;
};

}  // namespace zarn
