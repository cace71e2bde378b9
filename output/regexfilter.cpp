#include "output/regexfilter.h"

#include <time.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace zarn {
namespace {

// The grammar comes as close to ECMAScript as the library allows: \uXXXX and
// \xXX escapes, an unset back-reference matching empty, "$" only at the very
// end, and "." stopping at CR as well as LF. No multi-line mode.
constexpr uint32_t kCompileOptions =
    PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF;

// Bounds on one match attempt, so that a backtracking pattern gives up within
// a few milliseconds instead of stalling its thread. Measured: (a+)+$ gives up
// after about 1.5-3.5 ms under either count below; the interpreter's steps are
// dearer and counted more finely than the JIT's. The library restarts the
// count at every start position in the text, and a step may scan the whole
// text, so the whole search is bounded by the callout's budget below.
// Each automatic callout counts as a step too, ten times as many as without.
constexpr uint32_t kJitMatchLimit = 10000000;
constexpr uint32_t kInterpreterMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;     // interpreter: nested backtracking points
constexpr uint32_t kHeapLimitKiB = 4096;    // interpreter: memory for those points
// The callout reads the clock once this much work has been done since it
// last did: a realistic search ends before it reads it at all.
constexpr uint64_t kWorkPerClockRead = 4096;
// Room for about 16,000 repetitions of a group such as (a|b)*.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 512 * 1024;

// The longest pattern whose search is taken as linear in the text without
// checking (see SearchIsLinear): each start position costs at most about
// this many steps.
constexpr size_t kLinearPatternMax = 64;

// Whether every search of `pattern` costs a bounded number of steps per start
// position in the text, so that it cannot outgrow its budget and needs no
// callouts: no repetition ("*", "+", "?", "{"), no alternation once there are
// groups (a path per branch combination), no escape that matches a run of any
// length, quotes text or calls a group. Conservative: any of those characters,
// even escaped or in a class, makes the pattern take the callouts.
bool SearchIsLinear(const std::string& pattern) {
    if (pattern.size() > kLinearPatternMax) return false;
    bool groups = false;
    bool alternation = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        switch (pattern[i]) {
            case '*':
            case '+':
            case '?':
            case '{':
                return false;
            case '(':
                groups = true;
                break;
            case '|':
                alternation = true;
                break;
            case '\\':
                if (++i < pattern.size()) {
                    const char escaped = pattern[i];
                    if (escaped == 'X' || escaped == 'Q' || escaped == 'g' || escaped == 'k') return false;
                }
                break;
            default:
                break;
        }
    }
    return !(groups && alternation);
}

int64_t ThreadCpuNs() {
    struct timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Called before each item of the pattern: gives up the search once it has
// spent its budget.
int BudgetCallout(pcre2_callout_block* block, void* data) {
    auto& budget = *static_cast<RegexFilter::Budget*>(data);
    size_t position = block->current_position;
    budget.work += 1 + (position > budget.lastPosition ? position - budget.lastPosition
                                                        : budget.lastPosition - position);
    budget.lastPosition = position;
    if (budget.work < budget.nextCheck) return 0;
    budget.nextCheck = budget.work + kWorkPerClockRead;
    if (budget.startNs == 0) {
        budget.startNs = ThreadCpuNs();
        return 0;
    }
    return ThreadCpuNs() - budget.startNs > budget.limitNs ? PCRE2_ERROR_CALLOUT : 0;
}

std::string ErrorMessage(int code) {
    PCRE2_UCHAR text[256];
    int length = pcre2_get_error_message(code, text, sizeof text);
    if (length < 0) {
        return "regular expression error " + std::to_string(code);
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

}  // namespace

RegexFilter::~RegexFilter() { Clear(); }

void RegexFilter::Clear() {
    pcre2_match_context_free(matchContext_);
    pcre2_jit_stack_free(jitStack_);
    pcre2_match_data_free(matchData_);
    pcre2_code_free(code_);
    matchContext_ = nullptr;
    jitStack_ = nullptr;
    matchData_ = nullptr;
    code_ = nullptr;
    jit_ = false;
}

bool RegexFilter::Compile(const std::string& pattern, std::string& errorText) {
    Clear();
    pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
    if (compileContext == nullptr) {
        errorText = ErrorMessage(PCRE2_ERROR_NOMEMORY);
        return false;
    }
    pcre2_set_compile_extra_options(compileContext, PCRE2_EXTRA_ALT_BSUX);
    pcre2_set_newline(compileContext, PCRE2_NEWLINE_ANYCRLF);

    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // Automatic callouts let the budget be checked while the matcher works;
    // they cost a call before every item, so a pattern whose JIT-compiled
    // search is linear in the text goes without them.
    const bool linear = SearchIsLinear(pattern);
    pcre2_code* code = nullptr;
    bool jit = false;
    for (bool callouts : {!linear, true}) {
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             kCompileOptions | (callouts ? PCRE2_AUTO_CALLOUT : 0), &errorCode, &errorOffset,
                             compileContext);
        if (code == nullptr) break;
        // Without the JIT (unsupported platform, pattern too large for it) the
        // interpreter runs the same code, with the callouts.
        jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
        if (jit || callouts) break;
        pcre2_code_free(code);
        code = nullptr;
    }
    pcre2_compile_context_free(compileContext);
    if (code == nullptr) {
        errorText = ErrorMessage(errorCode) + " at offset " + std::to_string(errorOffset);
        return false;
    }

    // Only whether there is a match counts, so one offset pair is enough.
    pcre2_match_data* matchData = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* matchContext = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* jitStack = jit ? pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr) : nullptr;
    if (matchData == nullptr || matchContext == nullptr || (jit && jitStack == nullptr)) {
        pcre2_jit_stack_free(jitStack);
        pcre2_match_context_free(matchContext);
        pcre2_match_data_free(matchData);
        pcre2_code_free(code);
        errorText = ErrorMessage(PCRE2_ERROR_NOMEMORY);
        return false;
    }
    pcre2_set_match_limit(matchContext, jit ? kJitMatchLimit : kInterpreterMatchLimit);
    pcre2_set_depth_limit(matchContext, kDepthLimit);
    pcre2_set_heap_limit(matchContext, kHeapLimitKiB);
    if (jit) {
        pcre2_jit_stack_assign(matchContext, nullptr, jitStack);
    }
    pcre2_set_callout(matchContext, BudgetCallout, &budget_);

    code_ = code;
    jit_ = jit;
    matchData_ = matchData;
    matchContext_ = matchContext;
    jitStack_ = jitStack;
    return true;
}

RegexFilter::SearchResult RegexFilter::Search(const char* text, size_t length, std::string& errorText) {
    if (code_ == nullptr) {
        return SearchResult::NotFound;
    }
    // The library refuses a null subject even when it is empty.
    PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text != nullptr ? text : "");
    budget_ = Budget{};
    budget_.nextCheck = kWorkPerClockRead;
    budget_.limitNs = (kSearchBudgetNs + kSearchBudgetNsPerByte * static_cast<int64_t>(length)) * kSearchBudgetScale;
    const PCRE2_SIZE size = text != nullptr ? length : 0;
    // The JIT's own entry skips the checks of options and subject that the
    // general one repeats on every call; with neither UTF nor a partial match
    // asked for, none of them apply.
    int rc = jit_ ? pcre2_jit_match(code_, subject, size, 0, 0, matchData_, matchContext_)
                  : pcre2_match(code_, subject, size, 0, 0, matchData_, matchContext_);
    if (rc >= 0) {
        return SearchResult::Found;  // 0 only says the offset vector is full
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
        return SearchResult::NotFound;
    }
    // Limits (match, depth, heap, JIT stack, the budget) and any other failure
    // of the matcher: the caller keeps the message and reports the text.
    errorText = rc == PCRE2_ERROR_CALLOUT ? "matching time limit exceeded" : ErrorMessage(rc);
    return SearchResult::GaveUp;
}

bool CheckRegex(const std::string& pattern, std::string& errorText) {
    if (pattern.empty()) {
        return true;
    }
    RegexFilter regex;
    return regex.Compile(pattern, errorText);
}

bool MessageFilter::Compile(const std::string& pattern, bool exclude, std::string& errorText) {
    exclude_ = exclude;
    if (pattern.empty()) {
        regex_.Clear();
        return true;
    }
    return regex_.Compile(pattern, errorText);
}

bool MessageFilter::Matches(const char* text, size_t length, bool& gaveUp, std::string& errorText) {
    gaveUp = false;
    if (!regex_.IsCompiled()) {
        return true;
    }
    switch (regex_.Search(text, length, errorText)) {
        case RegexFilter::SearchResult::Found:
            return !exclude_;
        case RegexFilter::SearchResult::NotFound:
            return exclude_;
        case RegexFilter::SearchResult::GaveUp:
            break;
    }
    gaveUp = true;
    return true;
}

}  // namespace zarn
