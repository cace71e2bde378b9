/*
 * Builds the documentation and the shell completion of zarn-export. Options are read either from
 * the exporter's option table (ExportOptions) or from a help text (ParseHelpOptions) into
 * DocOption records. ManOptions renders them as roff tagged paragraphs through RoffText's
 * escaping, FillTemplate puts generated texts into a template's @KEY@ placeholders, and
 * BashCompletion writes a completion function whose value completion follows each option's value
 * name.
 */
#include "tools/docgen.h"

#include <cctype>

#include "tools/exportoptions.h"

namespace zarn::docgen {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are trimmed.
std::string Trim(const std::string& text) {
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// Empty parts are dropped: "a  b" split at ' ' gives ["a", "b"].
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Value names that stand for paths; other names (N, DAY, TIME, EXPR, K/N)
// get no completion, and a name not known here gets file names, as bash
// offers by default.
ValueCompletion CompletionOf(const std::string& valueName) {
    static const char* const kFolders[] = {"DATA", "OUT", "DIR", "PATH"};
    static const char* const kPlain[] = {"N", "DAY", "TIME", "EXPR", "K/N", "YYYYMMDD"};
    if (valueName.empty()) return ValueCompletion::None;
    for (const char* name : kFolders) {
        if (valueName == name) return ValueCompletion::Folder;
    }
    for (const char* name : kPlain) {
        if (valueName == name) return ValueCompletion::None;
    }
    return ValueCompletion::File;
}

// A word a shell takes literally in a word list and a case pattern.
bool IsPlainOptionName(const std::string& name) {
    if (name.size() < 2 || name[0] != '-') return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

// Matches "-x", "--" and "-?", but not a negative number like "-1".
bool StartsOptionWord(const std::string& text, size_t at) {
    return at + 1 < text.size() && text[at] == '-' &&
           (std::isalpha(static_cast<unsigned char>(text[at + 1])) || text[at + 1] == '-' || text[at + 1] == '?');
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += separator;
        text += word;
    }
    return text;
}

// Adds `words` to a paragraph, a blank between.
void AddWords(std::string& paragraph, const std::string& words) {
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += words;
}

// `text` between two roff font escapes.
std::string InFont(const char* font, const std::string& text) {
    std::string out = font;
    out += text;
    out += "\\fR";
    return out;
}

}  // namespace

// Each option is named "-" plus its name, then its aliases. Example: help lines "Write to\n   DIR"
// become "Write to DIR.", with the needs and excludes notes before the final period.
std::vector<DocOption> ExportOptions() {
    std::vector<DocOption> options;
    for (const exporter::OptionSpec& spec : exporter::OptionTable()) {
        DocOption option;
        option.names.push_back(std::string("-") + spec.name);
        if (spec.aliases != nullptr) {
            for (const std::string& alias : Split(spec.aliases, ' ')) option.names.push_back("-" + alias);
        }
        if (spec.valueName != nullptr) option.valueName = spec.valueName;
        // The help text is wrapped for a terminal; a manual page fills its own lines.
        for (const std::string& line : Split(spec.help, '\n')) {
            AddWords(option.help, Trim(line));
        }
        if (spec.needs != nullptr) option.help += std::string(". Needs -") + spec.needs;
        if (spec.excludes != nullptr) option.help += std::string(". Not together with -") + spec.excludes;
        option.help += ".";
        option.completion = CompletionOf(option.valueName);
        option.repeatable = spec.kind == exporter::ArgKind::Repeated;
        options.push_back(option);
    }
    return options;
}

// A line whose first word starts an option opens an option: names and value end at the first tab
// or double space. Example: "  -o FILE  write to FILE" gives "-o", value FILE, help "write to
// FILE". Deeper-indented lines continue the help; a blank or other line closes it.
std::vector<DocOption> ParseHelpOptions(const std::string& helpText) {
    std::vector<DocOption> options;
    bool open = false;
    size_t optionIndent = 0;
    for (const std::string& line : Split(helpText, '\n')) {
        size_t indent = 0;
        while (indent < line.size() && IsBlank(line[indent])) ++indent;
        if (indent == line.size()) {
            open = false;
            continue;
        }
        const std::string rest = line.substr(indent);
        if (StartsOptionWord(rest, 0)) {
            size_t gap = rest.find_first_of('\t');
            size_t spaces = rest.find("  ");
            if (spaces < gap) gap = spaces;
            const std::vector<std::string> left = Split(rest.substr(0, gap), ' ');
            DocOption option;
            // rest starts with a dash, so Split returns at least one part.
            option.names.push_back(left.at(0));
            if (left.size() > 1) option.valueName = left[1];
            option.help = gap == std::string::npos ? std::string() : Trim(rest.substr(gap));
            option.completion = CompletionOf(option.valueName);
            options.push_back(option);
            open = true;
            optionIndent = indent;
        } else if (open && indent > optionIndent) {
            DocOption& option = options.back();
            AddWords(option.help, Trim(rest));
        } else {
            open = false;
        }
    }
    return options;
}

// Option dashes become \- so roff does not print them as hyphens. A dash counts when it starts a
// word (text start or after one of the listed characters) and begins an option word or stands
// alone, and every dash right after such a dash counts too: "use --all" becomes "use \-\-all",
// while the dash in "x-y" stays. Backslashes become \e.
std::string RoffText(const std::string& text) {
    std::string out;
    bool inOptionWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-') {
            const bool wordStart = i == 0 || std::string(" (\"'[,/").find(text[i - 1]) != std::string::npos;
            if (inOptionWord || (wordStart && StartsOptionWord(text, i)) ||
                (wordStart && (i + 1 == text.size() || IsBlank(text[i + 1])))) {
                out += "\\-";
                inOptionWord = true;
                continue;
            }
        } else if (c == '\\') {
            out += "\\e";
            inOptionWord = false;
            continue;
        }
        // Any character other than a dash ends the option word.
        inOptionWord = inOptionWord && c == '-';
        // A line that starts with a dot or a quote would be read as a request.
        if ((c == '.' || c == '\'') && (i == 0 || text[i - 1] == '\n')) out += "\\&";
        out.push_back(c);
    }
    return out;
}

// One .TP paragraph per option: bold names joined by commas, an italic value name, and the help on
// the next line.
std::string ManOptions(const std::vector<DocOption>& options) {
    std::string text;
    for (const DocOption& option : options) {
        std::vector<std::string> names;
        for (const std::string& name : option.names) names.push_back(InFont("\\fB", RoffText(name)));
        text += ".TP\n";
        text += Join(names, ", ");
        if (!option.valueName.empty()) {
            text += ' ';
            text += InFont("\\fI", RoffText(option.valueName));
        }
        text += '\n';
        text += RoffText(option.help);
        text += '\n';
    }
    return text;
}

// A placeholder is @KEY@ with KEY made of capitals and underscores only. Any other '@' is copied
// and scanning resumes right after it: in "a@b @NAME@" the key "b " fails, that '@' is kept, and
// @NAME@ is replaced. A key without a value stops with an error, leaving result partly filled.
bool FillTemplate(const std::string& text, const std::map<std::string, std::string>& values, std::string& result,
                  std::string& error) {
    result.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find('@', at);
        if (open == std::string::npos) break;
        result.append(text, at, open - at);
        size_t close = text.find('@', open + 1);
        std::string key = close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
        bool placeholder = !key.empty();
        for (char c : key) placeholder = placeholder && (std::isupper(static_cast<unsigned char>(c)) || c == '_');
        if (!placeholder) {
            result.push_back('@');
            at = open + 1;
            continue;
        }
        auto value = values.find(key);
        if (value == values.end()) {
            error = "no value for the placeholder @" + key + "@";
            return false;
        }
        result += value->second;
        at = close + 1;
    }
    // The text after the last placeholder.
    if (at < text.size()) result.append(text, at, std::string::npos);
    return true;
}

// The function name is "_" plus the program name with every non-alphanumeric character replaced,
// so "zarn-export" gives "_zarn_export". Options without a value are only offered as words;
// options with one are grouped into case branches by completion kind, in both dash forms.
std::string BashCompletion(const std::string& program, const std::vector<DocOption>& options) {
    std::string function = "_";
    for (char c : program) function.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    std::vector<std::string> single, dashed, folders, files, plain;
    for (const DocOption& option : options) {
        for (const std::string& name : option.names) {
            if (!IsPlainOptionName(name)) continue;
            // Example: "--limit" gives "limit".
            const std::string bare = name.substr(name.find_first_not_of('-'));
            // "-h", not "--h": the double dash is offered for words only.
            const bool word = bare.size() > 1;
            single.push_back("-" + bare);
            if (word) dashed.push_back("--" + bare);
            if (option.valueName.empty()) continue;
            std::vector<std::string>& list = option.completion == ValueCompletion::Folder ? folders
                                             : option.completion == ValueCompletion::File ? files
                                                                                          : plain;
            list.push_back("-" + bare);
            if (word) list.push_back("--" + bare);
        }
    }
    std::string text =
        "# bash completion for " + program + ", made from its option table at build time.\n" +
        function + "()\n"
        "{\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev= prefix=\n"
        "    if [ \"$COMP_CWORD\" -gt 0 ]; then prev=${COMP_WORDS[COMP_CWORD-1]}; fi\n"
        "    # --name=VALUE: bash splits the word at the '=' (COMP_WORDBREAKS) or not.\n"
        "    if [ \"$cur\" = = ]; then\n"
        "        cur=\n"
        "    elif [ \"$prev\" = = ] && [ \"$COMP_CWORD\" -gt 1 ]; then\n"
        "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
        "    elif [[ $cur == -*=* ]]; then\n"
        "        prev=${cur%%=*}\n"
        "        prefix=$prev=\n"
        "        cur=${cur#*=}\n"
        "    fi\n"
        "    case $prev in\n";
    if (!folders.empty()) {
        text += "        " + Join(folders, "|") + ")\n"
                "            compopt -o filenames 2>/dev/null || true\n"
                "            mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
                "            ;;\n";
    }
    if (!files.empty()) {
        text += "        " + Join(files, "|") + ")\n"
                "            compopt -o filenames 2>/dev/null || true\n"
                "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
                "            ;;\n";
    }
    if (!plain.empty()) {
        text += "        " + Join(plain, "|") + ")\n"
                "            COMPREPLY=()\n"
                "            ;;\n";
    }
    // Offers the option words matching the dash form typed; return 0 skips the prefix step below,
    // which only value completions need.
    text += "        *)\n"
            "            if [[ $cur == --* ]]; then\n"
            "                mapfile -t COMPREPLY < <(compgen -W \"" + Join(dashed, " ") + "\" -- \"$cur\")\n"
            "            else\n"
            "                mapfile -t COMPREPLY < <(compgen -W \"" + Join(single, " ") + "\" -- \"$cur\")\n"
            "            fi\n"
            "            return 0\n"
            "            ;;\n"
            "    esac\n"
            "    if [ -n \"$prefix\" ] && [ ${#COMPREPLY[@]} -gt 0 ]; then COMPREPLY=(\"${COMPREPLY[@]/#/$prefix}\"); fi\n"
            "    return 0\n"
            "}\n"
            "complete -F " + function + " " + program + "\n";
    return text;
}

}  // namespace zarn::docgen
