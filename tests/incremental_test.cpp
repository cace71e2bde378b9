// Incremental runs over a database that changes between them: every Nugget
// File exported exactly once, the damaged and the unfinished ones once they
// are whole; and the checks that refuse a state that cannot go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "engine/exportstate.h"
#include "engine/zarnconverterutils.h"
#include "platform/filesystem.h"
#include "support/datafolder.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const char kDevice1[] = "Firewall/10.0.0.1/y2020/";
const char kDevice2[] = "Firewall/10.0.0.2/y2020/";
const char kFormatFolder[] = "output-tidebridge";

// A Nugget File holding the messages "<prefix> 0" .. "<prefix> n-1".
std::string Nugget(const std::string& prefix, int n = 3, const std::string& host = "collector7") {
    test::NuggetSpec spec;
    spec.host = host;
    spec.messages = test::Messages(prefix, n);
    return test::MakeNugget(spec);
}

// An archive as the appliance writes it: a Jump Table with room to grow, so
// that appending Nugget Files leaves the earlier ones where they were.
std::string Archive(const Strings& nuggets, bool deflate = true) {
    sample::ArchiveWriter writer(true, 16);
    int i = 0;
    for (const std::string& nugget : nuggets)
        writer.AddMember("nugget" + std::to_string(i++) + ".nug", nugget,
                         deflate ? sample::Compression::Deflated : sample::Compression::Stored);
    return writer.Build();
}

// The message texts of tidebridge lines (after "[] "), sorted.
Strings Messages(const Strings& lines) {
    Strings messages;
    for (const std::string& line : lines) messages.push_back(line.substr(line.find("[] ") + 3));
    std::sort(messages.begin(), messages.end());
    return messages;
}

Strings Sorted(Strings list) {
    std::sort(list.begin(), list.end());
    return list;
}

class IncrementalTest : public ::testing::Test {
public:
    std::string Data(const std::string& relative) const { return dir_.Path("data/" + relative); }
    std::string Output() const { return dir_.Path("out"); }
    std::string FormatFile(const std::string& name) const { return dir_.Path(std::string("out/") + kFormatFolder + "/" + name); }

    void SetUp() override { test::MakeFolders(Output()); }

    // One incremental run with one thread; the files as they are afterwards.
    test::ExportResult Run(bool clean = false, const std::string& regex = "") {
        ZARNConverterUtils engine;
        engine.settings.incremental.enabled = incremental_;
        engine.settings.collectReports = collectReports_;
        test::ExportSettings settings;
        settings.threads = 1;
        settings.clean = clean;
        settings.regexFilter = regex;
        test::ExportResult result = test::RunExportInto(engine, dir_.Path("data"), Output(), settings);
        refusal_ = engine.results().refusal;
        std::erase_if(result.files,
                      [](const auto& entry) { return entry.first.find(kStateFileName) != std::string::npos; });
        return result;
    }

    // The lines a run added: what each file holds beyond its size before.
    static Strings Added(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
        Strings lines;
        for (const auto& [name, text] : after) {
            auto it = before.find(name);
            size_t from = it == before.end() ? 0 : it->second.size();
            EXPECT_EQ(text.compare(0, from, it == before.end() ? std::string() : it->second), 0) << name;
            for (std::string& line : test::SplitLines(text.substr(from))) lines.push_back(std::move(line));
        }
        return lines;
    }

    // One ordinary run over the data folder as it is now, into a fresh folder.
    std::map<std::string, std::string> OneRun() {
        std::string folder = dir_.Path("oneRun" + std::to_string(oneRuns_++));
        test::MakeFolders(folder);
        ZARNConverterUtils engine;
        test::ExportSettings settings;
        settings.threads = 1;
        return test::RunExportInto(engine, dir_.Path("data"), folder, settings).files;
    }

    test::TempDir dir_;
    std::string refusal_;
    int oneRuns_ = 0;
    bool incremental_ = true;
    bool collectReports_ = false;  // as zarn-export runs
};

TEST_F(IncrementalTest, EachRunExportsExactlyTheNewNuggetFiles) {
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", Archive({Nugget("a1"), Nugget("a2")}));
    test::PutFile(Data(kDevice2) + "10.0.0.2_0001.dat", Archive({Nugget("b1")}));
    test::ExportResult first = Run();
    ASSERT_TRUE(first.ran);
    EXPECT_FALSE(first.errors);
    EXPECT_EQ(Messages(Added({}, first.files)),
              Sorted({"a1 0", "a1 1", "a1 2", "a2 0", "a2 1", "a2 2", "b1 0", "b1 1", "b1 2"}));

    // Nothing new: nothing written.
    test::ExportResult idle = Run();
    EXPECT_EQ(idle.files, first.files);
    EXPECT_EQ(idle.totalMessages, 0);

    // The newest archive of device 1 grows, device 1 gets a new archive.
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", Archive({Nugget("a1"), Nugget("a2"), Nugget("a3")}));
    test::PutFile(Data(kDevice1) + "10.0.0.1_0002.dat", Archive({Nugget("c1", 2)}));
    test::ExportResult grown = Run();
    EXPECT_FALSE(grown.errors);
    EXPECT_EQ(Messages(Added(first.files, grown.files)), Sorted({"a3 0", "a3 1", "a3 2", "c1 0", "c1 1"}));
    // Up to here the database only grew: the runs together are one run over it.
    EXPECT_EQ(grown.files, OneRun());

    // Device 2's archive is replaced by a different one of the same name.
    test::PutFile(Data(kDevice2) + "10.0.0.2_0001.dat", Archive({Nugget("d1", 4), Nugget("d2", 1)}));
    test::ExportResult replaced = Run();
    EXPECT_FALSE(replaced.errors);
    EXPECT_EQ(Messages(Added(grown.files, replaced.files)), Sorted({"d1 0", "d1 1", "d1 2", "d1 3", "d2 0"}));
    EXPECT_NE(replaced.log.find("changed since the last run"), std::string::npos);

    // All runs together: one run over the final database, plus the replaced
    // archive's Nugget File, exported before it was replaced.
    Strings total;
    Strings expected;
    for (const auto& [name, text] : replaced.files)
        for (std::string& line : test::SplitLines(text)) total.push_back(std::move(line));
    for (const auto& [name, text] : OneRun())
        for (std::string& line : test::SplitLines(text)) expected.push_back(std::move(line));
    for (const auto& [name, text] : first.files)
        for (std::string& line : test::SplitLines(text))
            if (line.find("] b1 ") != std::string::npos) expected.push_back(line);
    EXPECT_EQ(Sorted(total), Sorted(expected));
}

TEST_F(IncrementalTest, DamagedAndUnfinishedNuggetFilesAreExportedOnceWhenWhole) {
    const std::string whole = Archive({Nugget("a1"), Nugget("a2"), Nugget("a3")}, false);
    // A stored Nugget File with one byte changed in its last message: its
    // lines are written before the CRC-32 check at its end fails.
    std::string damaged = Archive({Nugget("a1"), Nugget("a2"), Nugget("a3")}, false);
    size_t pos = damaged.find("a2 2");
    ASSERT_NE(pos, std::string::npos);
    damaged[pos] = 'x';
    // The newest archive's last Nugget File, half written.
    const std::string growing = Archive({Nugget("n1"), Nugget("n2", 50)}, true);
    const std::string older = Archive({Nugget("n1")}, true);
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", damaged);
    test::PutFile(Data(kDevice1) + "10.0.0.1_0002.dat", growing.substr(0, older.size() + 60));

    test::ExportResult first = Run();
    EXPECT_TRUE(first.errors);
    EXPECT_NE(first.log.find("ERROR Nugget File CRC Mismatch"), std::string::npos);
    EXPECT_NE(first.log.find("is still being written: left for the next run"), std::string::npos);
    EXPECT_EQ(first.log.find("ends before the size"), std::string::npos);
    EXPECT_EQ(Messages(Added({}, first.files)),
              Sorted({"a1 0", "a1 1", "a1 2", "a3 0", "a3 1", "a3 2", "n1 0", "n1 1", "n1 2"}));

    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", whole);
    test::PutFile(Data(kDevice1) + "10.0.0.1_0002.dat", growing);
    test::ExportResult second = Run();
    EXPECT_FALSE(second.errors) << second.log;
    Strings n2 = test::Messages("n2", 50);
    Strings added = {"a2 0", "a2 1", "a2 2"};
    added.insert(added.end(), n2.begin(), n2.end());
    EXPECT_EQ(Messages(Added(first.files, second.files)), Sorted(added));
}

TEST_F(IncrementalTest, AnUnfinishedNuggetFileBeforeTheNewestArchiveIsAnError) {
    const std::string growing = Archive({Nugget("n1"), Nugget("n2", 50)}, true);
    const std::string older = Archive({Nugget("n1")}, true);
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", growing.substr(0, older.size() + 60));
    test::PutFile(Data(kDevice1) + "10.0.0.1_0002.dat", Archive({Nugget("m1")}));
    test::ExportResult result = Run();
    EXPECT_TRUE(result.errors);
    const std::string archive = test::Joined(dir_.Path("data"), kDevice1 + std::string("10.0.0.1_0001.dat"));
    EXPECT_NE(result.log.find("ERROR Nugget File " + archive + "[nugget1.nug] ends before the size"), std::string::npos)
        << result.log;
    EXPECT_EQ(result.log.find("left for the next run"), std::string::npos);
}

// A brand-new newest archive whose first Nugget File is still being written,
// cut at each stage of its writing: left for the next run, then exported once.
TEST_F(IncrementalTest, ABrandNewArchiveStillBeingWrittenIsLeftForTheNextRun) {
    // The expected run-log lines are built with '/'; the Windows build names paths with backslashes.
    if (zarn::kPathSeparator != '/') GTEST_SKIP() << "paths in expected lines use '/'";
    // Header 16 bytes, a Jump Table of 16 entries, then the member's 30-byte
    // header and its name "nugget0.nug".
    const size_t memberAt = 16 + 16 * 8;
    const std::string withHeader = Archive({Nugget("n1", 50)});
    sample::ArchiveWriter plainWriter(false);
    plainWriter.AddMember("plain.nug", Nugget("n1", 50), sample::Compression::Deflated);
    const std::string withoutHeader = plainWriter.Build();
    struct Case {
        const char* what;
        const std::string& archive;
        size_t cut;
        const char* member;  // the name in the run-log line
    };
    const Case cases[] = {
        {"empty", withHeader, 0, ""},
        {"inside the archive header", withHeader, 10, ""},
        {"inside the Jump Table", withHeader, 100, ""},
        {"header and Jump Table only", withHeader, memberAt, ""},
        {"inside the member header", withHeader, memberAt + 20, ""},
        {"inside the member name", withHeader, memberAt + 30 + 5, "nugge"},
        {"inside the member data", withHeader, withHeader.size() - 10, "nugget0.nug"},
        {"no archive header, inside the member header", withoutHeader, 3, ""},
        {"no archive header, inside the member data", withoutHeader, withoutHeader.size() / 2, "plain.nug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_.Path("data"));
        fs::remove_all(Output());
        test::MakeFolders(Output());
        const std::string newest = Data(kDevice1) + "10.0.0.1_0002.dat";
        test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", Archive({Nugget("a1")}));
        test::PutFile(newest, c.archive.substr(0, c.cut));

        test::ExportResult first = Run();
        EXPECT_FALSE(first.errors) << first.log;
        EXPECT_NE(first.log.find("Nugget File " + newest + "[" + c.member + "] is still being written: left for the next run"),
                  std::string::npos)
            << first.log;
        EXPECT_EQ(Messages(Added({}, first.files)), Sorted({"a1 0", "a1 1", "a1 2"}));

        test::PutFile(newest, c.archive);
        test::ExportResult second = Run();
        EXPECT_FALSE(second.errors) << second.log;
        EXPECT_EQ(Messages(Added(first.files, second.files)), Sorted(test::Messages("n1", 50)));
        EXPECT_EQ(second.files, OneRun());
    }
}

// What cannot be an archive still being created stays an error: an
// unfinished archive that is not the device's newest, bytes that cannot start
// an archive, and any archive that cannot be opened without -incremental.
TEST_F(IncrementalTest, AnArchiveThatCannotBeOpenedOtherwiseIsAnError) {
    // The expected run-log lines are built with '/'; the Windows build names paths with backslashes.
    if (zarn::kPathSeparator != '/') GTEST_SKIP() << "paths in expected lines use '/'";
    const std::string full = Archive({Nugget("n1", 50)});
    std::string wrongMember = full.substr(0, full.size() - 10);
    wrongMember[16 + 16 * 8 + 2] = 'X';  // the member's signature
    struct Case {
        const char* what;
        std::string first;   // 10.0.0.1_0001.dat, the older archive
        std::string second;  // 10.0.0.1_0002.dat, the newest
        bool incremental;
        const char* failing;  // the archive named in the error line
    };
    const Case cases[] = {
        {"unfinished, not the newest", full.substr(0, full.size() - 10), Archive({Nugget("m1")}), true, "_0001.dat"},
        {"not an archive", Archive({Nugget("m1")}), "no archive starts like this", true, "_0002.dat"},
        {"a wrong member signature", Archive({Nugget("m1")}), wrongMember, true, "_0002.dat"},
        {"unfinished, without -incremental", Archive({Nugget("m1")}), full.substr(0, full.size() - 10), false,
         "_0002.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_.Path("data"));
        fs::remove_all(Output());
        test::MakeFolders(Output());
        test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", c.first);
        test::PutFile(Data(kDevice1) + "10.0.0.1_0002.dat", c.second);
        incremental_ = c.incremental;
        test::ExportResult result = Run();
        EXPECT_TRUE(result.errors);
        EXPECT_NE(result.log.find("ERROR opening Nugget Archive File " + Data(kDevice1) + "10.0.0.1" + c.failing),
                  std::string::npos)
            << result.log;
        EXPECT_EQ(result.log.find("left for the next run"), std::string::npos);
        EXPECT_EQ(Messages(Added({}, result.files)), Sorted({"m1 0", "m1 1", "m1 2"}));
    }
}

// With the per-device reports zarn-export keeps, each device's unfinished
// newest archive is still its own, not an error of the next device's walk.
TEST_F(IncrementalTest, UnfinishedNewestArchivesOfSeveralDevicesWithReports) {
    const std::string growing = Archive({Nugget("n1"), Nugget("n2", 50)});
    const std::string older = Archive({Nugget("n1")});
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", growing.substr(0, older.size() + 60));
    test::PutFile(Data(kDevice2) + "10.0.0.2_0001.dat", growing.substr(0, 40));
    collectReports_ = true;
    test::ExportResult result = Run();
    EXPECT_FALSE(result.errors) << result.log;
    for (const char* archive : {"10.0.0.1_0001.dat[nugget1.nug]", "10.0.0.2_0001.dat[]"})
        EXPECT_NE(result.log.find(std::string(archive) + " is still being written: left for the next run"),
                  std::string::npos)
            << archive << "\n"
            << result.log;
}

TEST_F(IncrementalTest, AnAbortedRunIsFinishedByTheNextOne) {
    // The second Nugget File of each archive names another host: a resumed
    // archive must go on in the file that its first Nugget File opened.
    for (int i = 1; i <= 4; ++i)
        test::PutFile(Data(kDevice1) + "10.0.0.1_000" + std::to_string(i) + ".dat",
                      Archive({Nugget("x" + std::to_string(i)), Nugget("y" + std::to_string(i), 3, "other")}));
    // The abort request arrives while the second archive is being read.
    test::ScriptedFileSystem aborting;
    ZARNConverterUtils engine(aborting);
    aborting.Add({.call = test::FsCall::OpenShared,
                  .path = test::PathMatch::Has("_0002.dat"),
                  .before = [&engine](const test::CallInfo&) { engine.aborted = true; }});
    engine.settings.incremental.enabled = true;
    test::ExportSettings settings;
    settings.threads = 1;
    test::ExportResult aborted = test::RunExportInto(engine, dir_.Path("data"), Output(), settings);
    EXPECT_NE(aborted.log.find("Export Aborted"), std::string::npos);
    std::erase_if(aborted.files, [](const auto& e) { return e.first.find(kStateFileName) != std::string::npos; });
    // The Nugget File under way was finished, nothing after it started.
    EXPECT_EQ(Messages(Added({}, aborted.files)),
              Sorted({"x1 0", "x1 1", "x1 2", "y1 0", "y1 1", "y1 2", "x2 0", "x2 1", "x2 2"}));

    test::ExportResult resumed = Run();
    EXPECT_FALSE(resumed.errors);
    EXPECT_EQ(resumed.files, OneRun());
}

TEST_F(IncrementalTest, LinesOfAnInterruptedRunAreCutBack) {
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", Archive({Nugget("a1")}));
    test::ExportResult first = Run();
    ASSERT_EQ(first.files.size(), 1u);
    const std::string name = first.files.begin()->first;
    const std::string committed = first.files.begin()->second;
    test::WriteFile(FormatFile(name), committed + "half a line of a run that was kill");
    test::ExportResult second = Run();
    EXPECT_TRUE(second.ran);
    EXPECT_NE(second.log.find("Cut back output file"), std::string::npos);
    EXPECT_EQ(second.files.at(name), committed);
}

// Two runs never share a state (and its output files): the second is refused.
TEST_F(IncrementalTest, AStateInUseIsRefused) {
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", Archive({Nugget("a1")}));
    std::string error;
    auto holder = ExportState::Open(FileSystem::Native(), dir_.Path("state"), nullptr, error);
    ASSERT_TRUE(holder) << error;
    for (bool clean : {false, true}) {
        ZARNConverterUtils engine;
        engine.settings.incremental.enabled = true;
        engine.settings.incremental.statePath = dir_.Path("state");
        EXPECT_FALSE(engine.RunExport(dir_.Path("data"), {}, Output(), Tidebridge, 0, 0, "", false, 1, clean, false));
        EXPECT_NE(engine.results().refusal.find("in use by another run"), std::string::npos) << engine.results().refusal;
    }
    holder.reset();
    ZARNConverterUtils engine;
    engine.settings.incremental.enabled = true;
    engine.settings.incremental.statePath = dir_.Path("state");
    EXPECT_TRUE(engine.RunExport(dir_.Path("data"), {}, Output(), Tidebridge, 0, 0, "", false, 1, false, false))
        << engine.results().refusal;
}

// What lies at the state's name is looked at through the run's file system.
TEST_F(IncrementalTest, TheStateLooksAtItsNameThroughTheGivenFileSystem) {
    Strings asked;
    test::ScriptedFileSystem files(FileSystem::Native(),
                                   {{.call = test::FsCall::RegularFileSize,
                                     .error = EINVAL,
                                     .before = [&asked](const test::CallInfo& call) { asked.push_back(call.path); }}});
    std::string error;
    EXPECT_EQ(ExportState::Open(files, dir_.Path("state"), nullptr, error), nullptr);
    EXPECT_EQ(asked, Strings{dir_.Path("state")});
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir_.Path("state")));
}

// A state that cannot go on refuses the run before anything is written;
// clean starts afresh.
TEST_F(IncrementalTest, AStateThatCannotGoOnIsRefused) {
    struct Case {
        const char* what;
        std::function<void(IncrementalTest&, const std::string& file, const std::string& committed)> change;
        std::string regex;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"other settings", [](IncrementalTest&, const std::string&, const std::string&) {}, "a1",
         "regexFilter=, this run has regexFilter=a1"},
        {"output file shorter than committed",
         [](IncrementalTest&, const std::string& file, const std::string& committed) {
             test::WriteFile(file, committed.substr(0, committed.size() - 1));
         },
         "", "fewer than the"},
        {"output file missing",
         [](IncrementalTest&, const std::string& file, const std::string&) { fs::remove(file); }, "",
         "unreadable (No such file or directory)"},
        {"output file replaced by a link",
         [](IncrementalTest& t, const std::string& file, const std::string& committed) {
             test::WriteFile(t.dir_.Path("elsewhere"), committed);
             fs::remove(file);
             fs::create_symlink(t.dir_.Path("elsewhere"), file);
         },
         "", "unreadable"},
        {"state replaced by a link",
         [](IncrementalTest& t, const std::string&, const std::string&) {
             std::string state = t.FormatFile(kStateFileName);
             fs::rename(state, t.dir_.Path("state-elsewhere"));
             fs::create_symlink(t.dir_.Path("state-elsewhere"), state);
         },
         "", "not a regular file"},
    };
    test::PutFile(Data(kDevice1) + "10.0.0.1_0001.dat", Archive({Nugget("a1")}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Output());
        test::MakeFolders(Output());
        test::ExportResult first = Run();
        ASSERT_EQ(first.files.size(), 1u);
        const std::string file = FormatFile(first.files.begin()->first);
        try {
            c.change(*this, file, first.files.begin()->second);
        } catch (const fs::filesystem_error& e) {
            // Windows' run-time library makes no symbolic links.
            if (e.code() != std::errc::function_not_supported) throw;
            std::printf("skipped, no links here: %s\n", c.what);
            continue;
        }
        const size_t logs = std::distance(fs::directory_iterator(Output()), fs::directory_iterator());

        test::ExportResult refused = Run(false, c.regex);
        EXPECT_FALSE(refused.ran);
        EXPECT_NE(refusal_.find(c.refusal), std::string::npos) << refusal_;
        EXPECT_EQ(std::distance(fs::directory_iterator(Output()), fs::directory_iterator()), logs);

        test::ExportResult afresh = Run(true, c.regex);
        EXPECT_TRUE(afresh.ran) << refusal_;
        EXPECT_EQ(Messages(Added({}, afresh.files)), Sorted({"a1 0", "a1 1", "a1 2"}));
    }
}

}  // namespace
}  // namespace zarn
