// Fixtures for the dialog's tests: the real window with answered message
// boxes, control look-up by id, a hook into a run's event dispatch, and
// small data folders.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QString>
#include <QWidget>

#include "ui/zarnexportutilitydlg.h"

namespace zarn::test {

// The control that carries `id` as its "controlId" property.
template <class T>
T* Control(QWidget* root, int id) {
    for (T* widget : root->findChildren<T*>()) {
        if (widget->property("controlId").toInt() == id) return widget;
    }
    return nullptr;
}

// The dialog as the program runs it: the application's main window,
// initialised with a command line. Message boxes are recorded and answered
// from `answers` (No to a question and OK to a notice when it is empty).
class DialogHarness {
public:
    // `options` are the arguments after the program's name.
    explicit DialogHarness(const std::vector<std::string>& options = {}, bool initialise = true);
    ~DialogHarness();

    CZARNExportUtilityDlg& dlg() { return *dialog_; }
    template <class T>
    T* Get(int id) {
        return Control<T>(dialog_.get(), id);
    }
    bool Enabled(int id) { return Get<QWidget>(id)->isEnabled(); }
    // Visible as far as the dialog decides (the window itself is not shown).
    bool Shown(int id) { return !Get<QWidget>(id)->isHidden(); }

    // Sets a folder field's text as the browse button does.
    void SetFolder(int id, const std::string& path);

    std::vector<QString> asked;
    std::deque<QMessageBox::StandardButton> answers;

private:
    std::unique_ptr<CZARNExportUtilityDlg> dialog_;
};

// Called at every event dispatch of a run, after the window's own events;
// null outside the tests that set it.
extern std::function<void()> gDuringRun;
// The dispatch hook that runs gDuringRun; DialogHarness installs it.
void DispatchForTests();

// Writes one archive of `messages` messages "<relative> <i>" for the device
// folder `relative` below `data` (its last component is the device name).
void AddDevice(const std::string& data, const std::string& relative, int messages);
// Makes an empty folder (and those above it).
void AddFolder(const std::string& data, const std::string& relative);

// The lines of every file below `folder`, sorted.
std::vector<std::string> AllLines(const std::string& folder);

}  // namespace zarn::test
