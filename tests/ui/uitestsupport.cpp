/*
 * Builds the real dialog from a command line that starts with the program's name, makes it the
 * application's main window and sends the engine's dispatch callback through DispatchForTests. The
 * dialog's message boxes are replaced by a recorder that answers from a queue, and OnInitDialog
 * runs in the constructor unless `initialise` is false. The destructor clears the hook and the
 * main window before it frees the dialog.
 */
#include "uitestsupport.h"

#include <algorithm>
#include <filesystem>

#include <QCoreApplication>
#include <QLineEdit>

#include "support/datafolder.h"
#include "ui/zarnexportutilityapp.h"

namespace zarn::test {

// Empty until a test assigns it, so DispatchForTests then only processes events.
std::function<void()> gDuringRun;

void DispatchForTests() {
    QCoreApplication::processEvents();
    if (gDuringRun) gDuringRun();
}

DialogHarness::DialogHarness(const std::vector<std::string>& options, bool initialise) {
    std::vector<std::string> arguments{"ZARNExportUtility"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    dialog_ = std::make_unique<CZARNExportUtilityDlg>(arguments);
    theApp.mainWindow = dialog_.get();
    dialog_->Engine().dispatchCallback = DispatchForTests;
    // With `answers` empty, a question offering Yes gets No and anything else gets Ok; every text
    // is recorded either way.
    dialog_->messageBox = [this](const QString& text, QMessageBox::StandardButtons buttons) {
        asked.push_back(text);
        if (answers.empty()) return buttons.testFlag(QMessageBox::Yes) ? QMessageBox::No : QMessageBox::Ok;
        QMessageBox::StandardButton answer = answers.front();
        answers.pop_front();
        return answer;
    };
    if (initialise) dialog_->OnInitDialog();
}

DialogHarness::~DialogHarness() {
    // Both globals are cleared before the dialog is freed, so neither can still reach it
    // afterwards.
    gDuringRun = nullptr;
    theApp.mainWindow = nullptr;
    dialog_.reset();
    // Drops events still posted for the window.
    QCoreApplication::processEvents();
}

void DialogHarness::SetFolder(int id, const std::string& path) {
    Get<QLineEdit>(id)->setText(QString::fromStdString(path));
}

void AddDevice(const std::string& data, const std::string& relative, int messages) {
    std::string device = relative.substr(relative.rfind('/') + 1);
    NuggetSpec spec;
    spec.host = "host-" + device;
    spec.appName = "app";
    spec.messages = Messages(relative, messages);
    PutFile(data + "/" + relative + "/y2020/" + device + "_0001.dat", MakeArchive({MakeNugget(spec)}));
}

void AddFolder(const std::string& data, const std::string& relative) {
    std::filesystem::create_directories(data + "/" + relative);
}

std::vector<std::string> AllLines(const std::string& folder) {
    std::vector<std::string> lines;
    for (const auto& [name, text] : ReadTree(folder)) {
        std::vector<std::string> fileLines = SplitLines(text);
        lines.insert(lines.end(), fileLines.begin(), fileLines.end());
    }
    // Sorting makes the result independent of the order in which ReadTree returns files.
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace zarn::test
