// The manual pages' and completion's view of the options: help texts read
// into options, text made safe for roff, templates filled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/docgen.h"

namespace zarn::docgen {
namespace {

// `names` flattens an option's names into one blank-separated string, so an option with several
// names compares as one field.
struct ParsedCase {
    std::string names;  // joined by blanks
    std::string valueName;
    std::string help;
    ValueCompletion completion;
};

void ExpectOptions(const std::vector<DocOption>& actual, const std::vector<ParsedCase>& expected) {
    // ASSERT on the sizes first, so the index loop never reads past either vector; every later
    // mismatch is tagged with its index.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Joins the parsed names with single blanks to match ParsedCase::names; {"-help", "-h"}
        // becomes "-help -h".
        std::string names;
        for (const std::string& name : actual[i].names) {
            if (!names.empty()) names += ' ';
            names += name;
        }
        EXPECT_EQ(names, expected[i].names) << i;
        EXPECT_EQ(actual[i].valueName, expected[i].valueName) << i;
        EXPECT_EQ(actual[i].help, expected[i].help) << i;
        EXPECT_EQ(actual[i].completion, expected[i].completion) << i;
    }
}

TEST(DocGen, ReadsTheDialogsHelpText) {
    // The dialog's layout: a heading, tabs after some names, a dash line
    // that continues the option above it, blank lines between groups.
    const std::string help =
        "\n\n  Usage : ZARNExportUtility.exe [options]\n\n"
        "    Options:             Description\n"
        "    ========             ===========\n"
        "      -input             Input directory location\n"
        "                          - Can be a subdirectory\n"
        "\n"
        "      -threads           Number of threads, range is 1-64\n"
        "      -exclude\t\t\t Enable excluding\n"
        "      -help              This help. Also available with -h and -? options\n\n\n";
    // The heading and '=' lines give no options, and the dash line is joined to -input's help with
    // one blank. The tabs after -exclude act as the gap before its help, and this layout yields no
    // value names.
    ExpectOptions(ParseHelpOptions(help), {
                                              {"-input", "", "Input directory location - Can be a subdirectory",
                                               ValueCompletion::None},
                                              {"-threads", "", "Number of threads, range is 1-64", ValueCompletion::None},
                                              {"-exclude", "", "Enable excluding", ValueCompletion::None},
                                              {"-help", "", "This help. Also available with -h and -? options",
                                               ValueCompletion::None},
                                          });
}

TEST(DocGen, ReadsValueNamesAndContinuedLines) {
    const std::string help =
        "Usage: zarn-sample --out DIR [options]\n"
        "Writes a sample ZARN database.\n"
        "\n"
        "  --out DIR         data folder to write (required; created when missing;\n"
        "                    other files are left alone)\n"
        "  --start YYYYMMDD  first day\n"
        "  --seed N          seed of the random generator\n"
        "  --list FILE       a file\n"
        "  --help            show this text and exit\n"
        "\n"
        "Exit status: 0 when the database was written.\n"
        "  not an option line, and no continuation either\n";
    // Here a word after the option is its value name, and the continued line of --out is joined
    // with one blank. Nothing after the blank line becomes an option or a continuation. DIR gets
    // Folder completion, FILE gets File, and YYYYMMDD and N get None.
    ExpectOptions(ParseHelpOptions(help),
                  {
                      {"--out", "DIR", "data folder to write (required; created when missing; other files are left alone)",
                       ValueCompletion::Folder},
                      {"--start", "YYYYMMDD", "first day", ValueCompletion::None},
                      {"--seed", "N", "seed of the random generator", ValueCompletion::None},
                      {"--list", "FILE", "a file", ValueCompletion::File},
                      {"--help", "", "show this text and exit", ValueCompletion::None},
                  });
}

TEST(DocGen, ReadsTheExportOptionTable) {
    const std::vector<DocOption> options = ExportOptions();
    // Matches only an option's first name, so an alias such as -h is reached through -help.
    auto find = [&](const std::string& name) -> const DocOption* {
        for (const DocOption& option : options) {
            if (option.names.front() == name) return &option;
        }
        return nullptr;
    };
    const DocOption* help = find("-help");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->names, (std::vector<std::string>{"-help", "-h", "-?"}));
    const DocOption* input = find("-input");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->valueName, "DATA");
    EXPECT_EQ(input->completion, ValueCompletion::Folder);
    EXPECT_EQ(input->help.find('\n'), std::string::npos) << "the terminal's line breaks are left out";
    const DocOption* exclude = find("-exclude");
    ASSERT_NE(exclude, nullptr);
    EXPECT_NE(exclude->help.find("Needs -regex."), std::string::npos) << exclude->help;
    const DocOption* device = find("-device");
    ASSERT_NE(device, nullptr);
    // -device may be given more than once.
    EXPECT_TRUE(device->repeatable);
}

TEST(DocGen, MakesTextSafeForRoff) {
    const struct {
        const char* text;
        const char* roff;
    } cases[] = {
        {"-regex finds", "\\-regex finds"},
        {"with --since and (-until)", "with \\-\\-since and (\\-until)"},
        {"-starttime/-endtime", "\\-starttime/\\-endtime"},
        {"a sub-folder, 2024-01-06, 1-64", "a sub-folder, 2024-01-06, 1-64"},
        {"-output - writes", "\\-output \\- writes"},
        {"C:\\data", "C:\\edata"},
        {".hidden at the start", "\\&.hidden at the start"},
        {"'quoted' at the start", "\\&'quoted' at the start"},
        {"a dot. inside", "a dot. inside"},
    };
    for (const auto& c : cases) EXPECT_EQ(RoffText(c.text), c.roff) << c.text;
}

TEST(DocGen, RendersOptionsAsTaggedParagraphs) {
    DocOption option;
    option.names = {"-help", "-h"};
    option.valueName = "N";
    option.help = "prints -help";
    // One .TP paragraph: the names in bold separated by ", ", the value name in italics, then the
    // help, passed through RoffText, on the next line.
    EXPECT_EQ(ManOptions({option}), ".TP\n\\fB\\-help\\fR, \\fB\\-h\\fR \\fIN\\fR\nprints \\-help\n");
}

TEST(DocGen, FillsTemplates) {
    const struct {
        const char* text;
        bool ok;
        const char* result;
    } cases[] = {
        {"version @VERSION@ of @DATE@", true, "version 1.2.3 of 2026-01-02"},
        {"@VERSION@@VERSION@", true, "1.2.31.2.3"},
        {"zarn-export@.service and zarn-export@.timer", true, "zarn-export@.service and zarn-export@.timer"},
        {"mail maintainers@example.org", true, "mail maintainers@example.org"},
        {"a lone @ and @lower@", true, "a lone @ and @lower@"},
        {"@VERSOIN@", false, ""},
    };
    // Only @NAME@ with an upper-case name is a placeholder, so "@." sequences, "@lower@" and mail
    // addresses pass through unchanged, and adjacent placeholders are both filled. An unknown
    // upper-case name fails and is named in `error`.
    for (const auto& c : cases) {
        std::string result, error;
        EXPECT_EQ(FillTemplate(c.text, {{"VERSION", "1.2.3"}, {"DATE", "2026-01-02"}}, result, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(result, c.result) << c.text;
        } else {
            EXPECT_NE(error.find("@VERSOIN@"), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace zarn::docgen
