/*
 * Builds and runs the export dialog: CreateControls makes every control, tags it with an id and
 * name, and hands it to layout_ with its template rectangle in dialog units, then FitToScreen
 * picks a font size that lets that layout fit the screen. DoModal calls OnInitDialog once, which
 * sets the starting values, applies the command line and only then shows the window. Edits to the
 * folder fields, regex and thread count are checked into criteria_, whose validity flags, together
 * with deviceTree_->treeReady, drive UpdateControlStates. UpdateControlStates enables the controls
 * and, once everything is valid, can queue an automatic Export. Message boxes, folder picking and
 * opening paths go through replaceable function members (messageBox, browseFolder, openPath) set
 * in the constructor.
 */
#include "ui/zarnexportutilitydlg.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>

#include "output/regexfilter.h"
#include "platform/civiltime.h"
#include "ui/pathtext.h"
#include "ui/shelltreectrlex.h"
#include "ui/templatelayout.h"
#include "ui/zarnexportutilityapp.h"

namespace zarn {

namespace {

// The template's font is 8 points; the platform's own family stands in.
QFont DialogFont() {
    QFont font = QApplication::font();
    // Only the point size changes, so the platform's family stays; FitToScreen later overrides
    // this with a pixel size when it needs a smaller font.
    font.setPointSize(8);
    return font;
}

// Tooltips wrapped at a maximum width and hidden after a delay; the
// widget's toolTip() keeps the text unchanged.
class ToolTipCtrl : public QObject {
public:
    using QObject::QObject;

    // The text stays on the widget; the filter installed here takes over that widget's ToolTip
    // events, so Qt's own unwrapped tip never shows for it.
    void AddTool(QWidget* widget, const QString& text) {
        widget->setToolTip(text);
        widget->installEventFilter(this);
    }
    void SetMaxTipWidth(int pixels) { maxTipWidth_ = pixels; }
    void SetAutoPopDelay(int milliseconds) { autoPop_ = milliseconds; }
    void Activate(bool active) { active_ = active; }

protected:
    // Every ToolTip event for a watched widget is consumed, even while inactive, so before
    // Activate(true) these widgets show no tip at all. The widget and empty rect tie the tip to
    // that widget, and autoPop_ is the display time in milliseconds.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (active_) {
            auto* help = static_cast<QHelpEvent*>(event);
            QToolTip::showText(help->globalPos(), Wrapped(widget->toolTip()), widget, QRect(), autoPop_);
        }
        return true;
    }

private:
    // Greedy word wrap by pixel width: words are added to the current line until the next one
    // would pass the limit, then the line is closed. With the default 350 the limit is 338 pixels.
    QString Wrapped(const QString& text) const {
        QFontMetrics metrics(QToolTip::font());
        const int limit = maxTipWidth_ - 12;  // the tip's own margins
        QStringList lines;
        QString line;
        for (const QString& word : text.split(QLatin1Char(' '))) {
            // A doubled space, as in the tooltip texts, splits into an empty word; if that empty
            // word was the one that overflowed, the new line starts empty and further empty words
            // are dropped, so the next line begins at the following real word.
            if (line.isEmpty() && word.isEmpty() && !lines.isEmpty()) continue;
            QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
            // The check needs a non-empty line, so a single word wider than the limit is kept
            // whole on its own line rather than split.
            if (!line.isEmpty() && metrics.horizontalAdvance(candidate) > limit) {
                lines << line;
                line = word;
            } else {
                line = candidate;
            }
        }
        // The last line is always added, so an empty text gives one empty line and an empty tip.
        lines << line;
        return lines.join(QLatin1Char('\n'));
    }

    // The same values SetupToolTips sets, so the control behaves alike without those calls.
    int maxTipWidth_ = 350;
    int autoPop_ = 10000;
    bool active_ = false;
};

// A fixed-size about box laid out in dialog units of the parent's font, so it grows and shrinks
// with the font FitToScreen chose; the icon alone stays 32 by 32 pixels.
class CAboutDlg : public QDialog {
public:
    CAboutDlg(QWidget* parent, const QIcon& icon) : QDialog(parent) {
        setWindowTitle(QStringLiteral("About ZARNExportUtility"));
        setFont(parent->font());
        DialogUnits du(font());
        setFixedSize(du.X(170), du.Y(62));
        auto* picture = new QLabel(this);
        picture->setPixmap(icon.pixmap(32, 32));
        picture->setGeometry(du.X(14), du.Y(14), 32, 32);
        auto* text = new QLabel(QStringLiteral("ZARNExportUtility, Version 1.0.0"), this);
        text->setObjectName(QStringLiteral("aboutText"));
        text->setGeometry(du.Rect(42, 14, 114, 8));
        auto* ok = new QPushButton(QStringLiteral("OK"), this);
        ok->setProperty("controlId", 1);
        ok->setDefault(true);
        ok->setGeometry(du.Rect(113, 41, 50, 14));
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
};

// True when both texts name one folder: equal without regard to letter case
// and, where case matters to the file system, the same folder on disk.
bool SameFolder(FileSystem& fileSystem, const std::string& a, const std::string& b) {
    // Different lengths or a case-insensitive mismatch rule a match out at once. For "C:/Data"
    // against "c:/data" the check passes, the texts differ, and the file system's folder ids
    // decide; an id it does not know counts as a different folder, so the tree is then reloaded.
    if (a.size() != b.size() || strcasecmp(a.c_str(), b.c_str()) != 0) return false;
    if (a == b) return true;
    const FolderId id = fileSystem.IdOf(a);
    return id.Known() && id == fileSystem.IdOf(b);
}

// Handed to the engine as its dispatch callback, so pending window events are handled each time
// the engine calls it.
void DispatchWindowEvents() { QCoreApplication::processEvents(); }

}  // namespace

// ---- Date picker ----

CDateTimeCtrl::CDateTimeCtrl(QWidget* parent) : QDateEdit(parent) {
    // The calendar pops up as a separate window, which the constructor watches to place it.
    setCalendarPopup(true);
    // The locale's short date, with the year in four digits so that typing
    // a year cannot land in another century.
    QString format = locale().dateFormat(QLocale::ShortFormat);
    // For example a locale format "dd.MM.yy" becomes "dd.MM.yyyy"; a format that already has
    // "yyyy" is left as it is.
    if (!format.contains(QStringLiteral("yyyy"))) format.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    setDisplayFormat(format);
    // The filter sees the popup's Show event, when its size is known, so eventFilter can move it.
    calendarWidget()->window()->installEventFilter(this);
}

// Right-aligns the calendar with the edit's right edge and clamps it to the screen. For an edit
// 100 pixels wide at global x 50 and a popup 250 wide, below.x is 50 + 100 - 250 = -100, which the
// clamp raises to the area's left edge.
bool CDateTimeCtrl::eventFilter(QObject* watched, QEvent* event) {
    QWidget* popup = calendarWidget() != nullptr ? calendarWidget()->window() : nullptr;
    if (watched == popup && event->type() == QEvent::Show) {
        // Qt has placed it already, left-aligned; the size is final here.
        QRect area = screen()->availableGeometry();
        QPoint below = mapToGlobal(QPoint(width() - popup->width(), height()));
        int x = std::max(area.left(), std::min(below.x(), area.right() + 1 - popup->width()));
        int y = below.y();
        if (y + popup->height() > area.bottom() + 1) y = mapToGlobal(QPoint(0, 0)).y() - popup->height();
        popup->move(x, std::max(y, area.top()));
    }
    // The base handler still runs, so the Show itself is not stopped.
    return QDateEdit::eventFilter(watched, event);
}

// The control edits only the day; the time of day comes from the last SetTime. False when the date
// is invalid or the combined local date and time is not a valid QDateTime.
bool CDateTimeCtrl::GetTime(QDateTime& time) const {
    QDate day = date();
    if (!day.isValid()) return false;
    time = QDateTime(day, timeOfDay_, Qt::LocalTime);
    return time.isValid();
}

// Signals are blocked, so setting a date from code does not reach OnDtnDatetimechangeStartDay or
// OnDtnDatetimechangeEndDay; the time of day is kept to whole seconds.
void CDateTimeCtrl::SetTime(const QDateTime& time) {
    QSignalBlocker blocker(this);
    QDateTime local = time.toLocalTime();
    timeOfDay_ = QTime(local.time().hour(), local.time().minute(), local.time().second());
    setDate(local.date());
}

// Only the local calendar dates of the bounds are used; their times of day are dropped.
void CDateTimeCtrl::SetRange(const QDateTime& first, const QDateTime& last) {
    QSignalBlocker blocker(this);
    setDateRange(first.toLocalTime().date(), last.toLocalTime().date());
}

// ---- Dialog ----

CZARNExportUtilityDlg::CZARNExportUtilityDlg(std::vector<std::string> arguments, QWidget* parent)
    : QDialog(parent), arguments_(std::move(arguments)) {
    // Shows a question icon only when Yes is among the buttons, and returns the button that was
    // pressed.
    messageBox = [this](const QString& text, QMessageBox::StandardButtons buttons) {
        QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, buttons, this);
        if (buttons.testFlag(QMessageBox::Yes)) box.setIcon(QMessageBox::Question);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };
    browseFolder = [this](const QString& start) {
        return QFileDialog::getExistingDirectory(this, QString(), start);
    };
    openPath = [](const std::string& path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(TextOfPath(path)));
    };
    // Set before any run, so window events can be handled while the engine works.
    engine_.dispatchCallback = DispatchWindowEvents;
    // The counts of what a run wrote, for its end (files and bytes).
    engine_.settings.collectReports = true;
    // CreateControls must come first: FitToScreen measures layout_, which only holds the controls
    // added there.
    CreateControls();
    FitToScreen(OpeningScreen());
}

CZARNExportUtilityDlg::~CZARNExportUtilityDlg() = default;

// Reads the pointer kept in the application object, which is null until that object sets it.
CZARNExportUtilityDlg* CZARNExportUtilityDlg::MainWindow() { return theApp.mainWindow; }

QScreen* CZARNExportUtilityDlg::OpeningScreen() {
    // Where a dialog without a parent is centred.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // A cursor position outside every screen falls back to the primary screen.
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

// Starts at the dialog font's pixel size and drops one pixel at a time until the layout's minimum
// size fits in 90% of the available area, stopping at 7 pixels anyway. On a 1366 by 768 area the
// limit is 1229 by 691; if the minimum is 720 high at 11 pixels, 10 pixels is tried next, and so
// on. With no screen a 1920 by 1080 area is assumed.
void CZARNExportUtilityDlg::FitToScreen(QScreen* screen) {
    // Below this the text is no longer legible; the window then stays larger.
    constexpr int kSmallestFontPixels = 7;
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    const QSize limit(area.width() * 9 / 10, area.height() * 9 / 10);
    const int preferred = QFontInfo(DialogFont()).pixelSize();
    for (int pixels = preferred;; --pixels) {
        QFont font = DialogFont();
        // At the preferred size the font keeps its 8-point size, so it still follows the screen's
        // scaling; only the smaller steps use fixed pixel sizes.
        if (pixels < preferred) font.setPixelSize(pixels);
        setFont(font);
        DialogUnits du(font);
        layout_.Measure(du);
        // The indent is in dialog units, so it is recomputed with every font tried.
        statusLine_->setIndent(du.X(2));
        const QSize least = layout_.MinimumSize();
        if ((least.width() <= limit.width() && least.height() <= limit.height()) || pixels <= kSmallestFontPixels) {
            break;
        }
    }
    // When even 7 pixels does not fit, the minimum can exceed the limit; expandedTo then makes the
    // window at least that large.
    setMinimumSize(layout_.MinimumSize());
    resize(layout_.BaseSize().boundedTo(limit).expandedTo(minimumSize()));
    // Places the controls for the final size right away, before any resize event arrives.
    layout_.Apply(size());
}

void CZARNExportUtilityDlg::resizeEvent(QResizeEvent* event) {
    // Each resize places the controls again from their template rectangles.
    layout_.Apply(event->size());
    QDialog::resizeEvent(event);
}

void CZARNExportUtilityDlg::CreateControls() {
    setWindowTitle(QStringLiteral("Kovra Lumacore ZARN Export Utility"));
    // CustomizeWindowHint drops the default title-bar buttons, so only the title, system menu and
    // close button are requested.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(DialogFont());
    programIcon_ = style()->standardIcon(QStyle::SP_DriveHDIcon);

    using Across = TemplateLayout::Across;
    using Down = TemplateLayout::Down;
    // Rectangles are the template's, in dialog units; the fields' column
    // (x 101 to 541) takes the extra width and what lies right of it moves.
    auto tag = [this](QWidget* widget, int id, const char* name, QRect units, Across across, Down down,
                      QStringList texts = {}) {
        // The object names are how SetupToolTips later finds the labels again with findChild, so
        // renaming one here must be matched there.
        widget->setProperty("controlId", id);
        widget->setObjectName(QString::fromLatin1(name));
        layout_.Add(widget, units, across, down, std::move(texts));
    };
    auto label = [&](int id, const char* name, const char* text, QRect units, Across across, Down down,
                     Qt::Alignment align = Qt::AlignLeft) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        l->setAlignment(align | Qt::AlignVCenter);
        tag(l, id, name, units, across, down);
        return l;
    };
    auto group = [&](const char* name, const char* text, QRect units, Across across, Down down) {
        auto* g = new QGroupBox(QString::fromLatin1(text), this);
        tag(g, kStaticId, name, units, across, down);
        // Frames only: drawn under and transparent to the controls inside.
        g->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Each group is lowered as it is made; the final stacking is set again after all controls
        // exist.
        g->lower();
        return g;
    };
    // A path may be typed or pasted; the browse button beside it is a tab
    // stop with a shortcut of its own, and F4 or Enter in the field opens it.
    auto folderEdit = [&](int id, const char* name, QRect units, Down down, const QString& what,
                          const QKeySequence& key, QAction*& browse) {
        auto* edit = new QLineEdit(this);
        // Qt makes a tool button inside the line edit for this action; the loop below finds it by
        // type and makes it a tab stop.
        browse = edit->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
        browse->setObjectName(QString::fromLatin1(name) + QStringLiteral("Browse"));
        browse->setText(QStringLiteral("Browse for the %1").arg(what));
        browse->setToolTip(QStringLiteral("Browse for the %1 (%2, or F4 in the field)")
                               .arg(what, key.toString(QKeySequence::NativeText)));
        // The shortcut also fires while the field is disabled, which is why OnBrowseFolder checks
        // isEnabled first.
        browse->setShortcut(key);
        connect(browse, &QAction::triggered, this, [this, edit]() { OnBrowseFolder(edit); });
        for (QToolButton* button : edit->findChildren<QToolButton*>()) {
            button->setObjectName(QString::fromLatin1(name) + QStringLiteral("BrowseButton"));
            button->setFocusPolicy(Qt::TabFocus);
            button->setAccessibleName(browse->text());
            button->setToolTip(browse->toolTip());
        }
        // The filter catches F4, Alt+Down and Enter in the field; see eventFilter.
        edit->installEventFilter(this);
        // A text set from code is checked at once, while typed text waits for editingFinished;
        // OnFolderTextChanged tells the two apart by isModified.
        connect(edit, &QLineEdit::textChanged, this, [this, edit]() { OnFolderTextChanged(edit); });
        connect(edit, &QLineEdit::editingFinished, this, [this, edit]() { OnFolderEditingFinished(edit); });
        tag(edit, id, name, units, Across::Stretches, down);
        return edit;
    };
    auto checkBox = [&](int id, const char* name, const char* text, QRect units, Across across, Down down) {
        auto* box = new QCheckBox(QString::fromLatin1(text), this);
        tag(box, id, name, units, across, down);
        return box;
    };
    auto radio = [&](int id, const char* name, const char* text, QRect units) {
        auto* button = new QRadioButton(QString::fromLatin1(text), this);
        tag(button, id, name, units, Across::Stays, Down::BelowTree);
        return button;
    };
    auto pushButton = [&](int id, const char* name, const char* text, QRect units) {
        auto* button = new QPushButton(QString::fromLatin1(text), this);
        // Enter does nothing in this window, not even on a focused button.
        button->setAutoDefault(false);
        button->setDefault(false);
        tag(button, id, name, units, Across::Stays, Down::BelowTree);
        return button;
    };

    // Template order, which is also the tab order. The output frame is 6
    // units taller than the template's, so that the thread-count warning
    // lies inside it; the rows below it move down by as much.
    layout_.SetTemplateSize(QSize(851, 487));
    deviceTree_ = new CMFCShellTreeCtrlEx(this);
    tag(deviceTree_, kDeviceTreeId, "deviceTree", QRect(102, 40, 438, 108), Across::Stretches, Down::TreeHeight);
    startDayPicker_ = new CDateTimeCtrl(this);
    tag(startDayPicker_, kStartDayId, "startDayPicker", QRect(197, 191, 71, 15), Across::Stays, Down::BelowTree);
    label(kStaticId, "startDayLabel", "Starting Day:", QRect(151, 193, 44, 8), Across::Stays, Down::BelowTree);
    label(kStaticId, "endDayLabel", "Ending Day:", QRect(299, 193, 42, 8), Across::Stays, Down::BelowTree);
    endDayPicker_ = new CDateTimeCtrl(this);
    tag(endDayPicker_, kEndDayId, "endDayPicker", QRect(343, 191, 71, 15), Across::Stays, Down::BelowTree);
    exportButton_ = pushButton(kExportId, "exportButton", "Export", QRect(7, 293, 50, 14));
    progressBar_ = new QProgressBar(this);
    // A plain 0 to 100 bar with no percentage text.
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    tag(progressBar_, kProgressId, "progressBar", QRect(119, 295, 638, 10), Across::Stretches, Down::BelowTree);
    dataFolderEdit_ = folderEdit(kDataFolderId, "dataFolderEdit", QRect(101, 19, 437, 14), Down::Stays,
                                 QStringLiteral("ZARN data folder"), QKeySequence(Qt::ALT | Qt::Key_B),
                                 dataFolderBrowse_);
    previewWindow_ = new CPreviewEdit(this);
    previewWindow_->setReadOnly(true);
    previewWindow_->setLineWrapMode(QPlainTextEdit::NoWrap);
    previewWindow_->setUndoRedoEnabled(false);
    // Both scroll bars always show, so the text area does not change size as the preview fills.
    previewWindow_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    previewWindow_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    previewWindow_->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
    tag(previewWindow_, kPreviewWindowId, "previewWindow", QRect(7, 312, 837, 150), Across::Stretches,
        Down::PreviewHeight);
    pauseButton_ = pushButton(kPauseId, "pauseButton", "Pause", QRect(61, 293, 50, 14));
    outputFolderEdit_ = folderEdit(kOutputFolderId, "outputFolderEdit", QRect(101, 239, 439, 14), Down::BelowTree,
                                   QStringLiteral("output folder"), QKeySequence(Qt::ALT | Qt::Key_U),
                                   outputFolderBrowse_);
    // The labels' mnemonics (Alt+O, Alt+D) put the focus into their fields.
    label(kStaticId, "outputFolderLabel", "&Output Folder:", QRect(22, 242, 48, 8), Across::Stays, Down::BelowTree)
        ->setBuddy(outputFolderEdit_);
    label(kDataFolderLabelId, "dataFolderLabel", "ZARN &Data Folder: ", QRect(22, 22, 60, 8), Across::Stays,
          Down::Stays)
        ->setBuddy(dataFolderEdit_);
    label(kTimeFilterLabelId, "timeFilterLabel", "Time Filter:", QRect(22, 193, 36, 8), Across::Stays,
          Down::BelowTree);
    label(kRegexLabelId, "regexLabel", "Regex Filter:", QRect(22, 159, 42, 8), Across::Stays, Down::BelowTree);
    regexEdit_ = new QPlainTextEdit(this);
    regexEdit_->setLineWrapMode(QPlainTextEdit::NoWrap);
    regexEdit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    regexEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab leaves the regex field instead of being typed into it; together with the Enter filter
    // this keeps a typed expression on one line.
    regexEdit_->setTabChangesFocus(true);
    tag(regexEdit_, kRegexId, "regexEdit", QRect(101, 156, 440, 25), Across::Stretches, Down::BelowTree);
    dataFolderWarning_ = new QLabel(QStringLiteral("<<Select ZARN data directory>>"), this);
    dataFolderWarning_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Room for the wording that replaces it once a folder was rejected.
    tag(dataFolderWarning_, kDataFolderWarningId, "dataFolderWarning", QRect(545, 23, 125, 8), Across::Moves,
        Down::Stays, {dataFolderWarning_->text(), QStringLiteral("<<Select Valid ZARN data directory>>")});
    outputFolderWarning_ = label(kOutputFolderWarningId, "outputFolderWarning", "<<Select Output directory>>",
                                 QRect(544, 242, 98, 8), Across::Moves, Down::BelowTree);
    label(kDeviceLabelId, "deviceLabel", "Device Selection:", QRect(22, 41, 56, 8), Across::Stays, Down::Stays);
    QGroupBox* criteriaGroup =
        group("criteriaGroup", "ZARN Criteria", QRect(7, 7, 837, 215), Across::Stretches, Down::TreeHeight);
    QGroupBox* outputGroup =
        group("outputGroup", "Output Criteria", QRect(7, 228, 837, 54), Across::Stretches, Down::BelowTree);
    label(kStaticId, "messageFormatLabel", "Message Format:", QRect(97, 259, 63, 8), Across::Stays, Down::BelowTree,
          Qt::AlignRight);
    QGroupBox* formatGroup = group("formatGroup", "", QRect(164, 256, 181, 15), Across::Stays, Down::BelowTree);
    // Kept but hidden; the three radio buttons are placed on their own rectangles.
    formatGroup->setVisible(false);
    simpleRadio_ = radio(kSimpleId, "simpleRadio", "Simple", QRect(225, 259, 36, 10));
    tidebridgeRadio_ = radio(kTidebridgeId, "tidebridgeRadio", "tidebridge", QRect(169, 259, 51, 10));
    syslogRadio_ = radio(kSyslogId, "syslogRadio", "syslog (RFC5424)", QRect(265, 259, 73, 10));
    regexWarning_ = label(kRegexWarningId, "regexWarning", "<<Invalid Regex>>", QRect(545, 170, 66, 8),
                          Across::Moves, Down::BelowTree);
    QGroupBox* dayGroup = group("dayGroup", "", QRect(101, 184, 440, 26), Across::Stretches, Down::BelowTree);
    previewCheck_ = checkBox(kPreviewId, "previewCheck", "Message Preview", QRect(765, 295, 71, 10), Across::Moves,
                             Down::BelowTree);
    statusLine_ = new QLabel(QStringLiteral("Ready"), this);
    statusLine_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    statusLine_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The summary can be selected and copied; its context menu (also the
    // Menu key) opens the run log or the output folder.
    statusLine_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    statusLine_->setFocusPolicy(Qt::StrongFocus);
    statusLine_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(statusLine_, &QLabel::customContextMenuRequested, this, &CZARNExportUtilityDlg::OnStatusContextMenu);
    statusLine_->installEventFilter(this);
    // The status line shows what fits of a long text instead of widening.
    tag(statusLine_, kStatusId, "statusLine", QRect(7, 466, 837, 14), Across::Stretches, Down::BelowPreview,
        {QString()});
    label(kThreadsLabelId, "threadsLabel", "Processing Threads:", QRect(434, 257, 66, 8), Across::Moves,
          Down::BelowTree, Qt::AlignRight);
    threadsEdit_ = new QLineEdit(this);
    // Digits only, of any length and including empty; the 1 to kMaxThreads range is checked when
    // the field is left.
    threadsEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), threadsEdit_));
    tag(threadsEdit_, kThreadsId, "threadsEdit", QRect(501, 255, 40, 14), Across::Moves, Down::BelowTree);
    threadsWarning_ = label(kThreadsWarningId, "threadsWarning", " <<Must be between 1 and 64>>",
                            QRect(434, 271, 111, 8), Across::Moves, Down::BelowTree);
    cleanCheck_ = checkBox(kCleanId, "cleanCheck", " Replace Contents of Output Folder", QRect(690, 257, 130, 10),
                           Across::Moves, Down::BelowTree);
    limitCheck_ = checkBox(kLimitId, "limitCheck", " Limit Output File Sizes to 4GB", QRect(564, 257, 111, 10),
                           Across::Moves, Down::BelowTree);
    excludeCheck_ = checkBox(kExcludeId, "excludeCheck", " Exclude messages based on regex", QRect(564, 159, 147, 10),
                             Across::Moves, Down::BelowTree);

    // The group boxes go below everything, the outer frames lowest.
    dayGroup->lower();
    formatGroup->lower();
    outputGroup->lower();
    criteriaGroup->lower();


    connect(exportButton_, &QPushButton::clicked, this, &CZARNExportUtilityDlg::OnBnClickedExport);
    // clicked fires only on user clicks, not on setChecked from SelectFormat, which sets
    // criteria_.format itself.
    connect(simpleRadio_, &QRadioButton::clicked, this, &CZARNExportUtilityDlg::OnBnClickedSimple);
    connect(tidebridgeRadio_, &QRadioButton::clicked, this, &CZARNExportUtilityDlg::OnBnClickedTidebridge);
    connect(syslogRadio_, &QRadioButton::clicked, this, &CZARNExportUtilityDlg::OnBnClickedSyslog);
    for (QRadioButton* radio : {simpleRadio_, tidebridgeRadio_, syslogRadio_})
        connect(radio, &QRadioButton::toggled, this, &CZARNExportUtilityDlg::UpdateFormatTabStops);
    // SetTime and SetRange block signals, so these handlers run only for the user's changes.
    connect(startDayPicker_, &QDateEdit::dateChanged, this, &CZARNExportUtilityDlg::OnDtnDatetimechangeStartDay);
    connect(endDayPicker_, &QDateEdit::dateChanged, this, &CZARNExportUtilityDlg::OnDtnDatetimechangeEndDay);
    connect(previewCheck_, &QCheckBox::clicked, this, &CZARNExportUtilityDlg::OnBnClickedPreview);
    connect(pauseButton_, &QPushButton::clicked, this, &CZARNExportUtilityDlg::OnBnClickedPause);
    // Focus and key events of the regex and thread fields are handled in eventFilter.
    regexEdit_->installEventFilter(this);
    threadsEdit_->installEventFilter(this);
}

// Runs its set-up once however often DoModal calls it. The first UpdateControlStates starts with
// the criteria controls disabled; the command line may then fill criteria_, and the second call
// picks that up and may queue an automatic export.
bool CZARNExportUtilityDlg::OnInitDialog() {
    if (initialised_) return true;
    initialised_ = true;

    aboutAction_ = new QAction(QStringLiteral("About ZARNExportUtility..."), this);
    aboutAction_->setObjectName(QStringLiteral("aboutAction"));
    connect(aboutAction_, &QAction::triggered, this, [this]() { OnSysCommand(kAboutCommand); });
    setWindowIcon(programIcon_);
    SetupToolTips();

    dataFolderWarning_->show();
    outputFolderWarning_->hide();
    regexWarning_->hide();
    threadsWarning_->hide();
    UpdateControlStates(false);

    excludeCheck_->setChecked(false);
    // Tidebridge is checked unless the command line picks another format.
    SelectFormat(Tidebridge);
    threadsEdit_->setText(QString::number(criteria_.threads));
    // Caps how much text the preview holds.
    previewWindow_->SetLimitText(kPreviewTextLimit);

    // Setting the pickers here is not a change: the bounds stay 0.
    QDateTime first(QDate(2000, 1, 1), QTime(0, 0, 0), Qt::LocalTime);
    QDateTime now = QDateTime::currentDateTime();
    startDayPicker_->SetRange(first, now);
    startDayPicker_->SetTime(first);
    endDayPicker_->SetRange(first, now);
    endDayPicker_->SetTime(now);

    // The parsing takes a C-style argc and argv; the array ends with a null, and its pointers stay
    // valid because arguments_ is not changed while they are in use.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments_) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    ApplyCommandLine(static_cast<int>(arguments_.size()), argv.data());
    // The command line asked the program to end, so no further state is set up.
    if (exitRequested_) return true;

    UpdateControlStates(false);
    return true;
}

int CZARNExportUtilityDlg::DoModal() {
    OnInitDialog();
    // The window is never shown when the command line ended the program.
    if (exitRequested_) return QDialog::Rejected;
    // An automatic export still waiting here waits for entries to be
    // corrected; where nobody can, it is refused now.
    if (criteria_.exportAtStart && criteria_.exitAfterExport && refusalEndsProgram) {
        // Refuse gets the text from InvalidEntries and the dialog is never shown.
        Refuse(InvalidEntries());
        return QDialog::Rejected;
    }
    // Otherwise the window runs modally until it is closed.
    return exec();
}

void CZARNExportUtilityDlg::SetupToolTips() {
    // Parented to the dialog, so it lives as long as the window does.
    auto* tips = new ToolTipCtrl(this);
    tips->SetMaxTipWidth(350);
    tips->SetAutoPopDelay(10000);
    tips->AddTool(previewCheck_, QStringLiteral(
        "Enables sample preview of up to 20,000 events depending on event size.  Useful for verifying data and for small filtered search results."));
    tips->AddTool(cleanCheck_, QStringLiteral(
        "Removes all files in the target output directory before starting export."));
    tips->AddTool(limitCheck_, QStringLiteral(
        "Limits the maximum output file size to 4GB, this makes it easier to manage importing."));
    // findChild relies on the names given in CreateControls; a renamed label would not be found.
    tips->AddTool(findChild<QLabel*>(QStringLiteral("threadsLabel")), QStringLiteral(
        "Sets the number of processing threads between 1 and 64 to use for exporting.  If your hardware supports it more threads will help get the work done faster.  Work is divided by eventsource, so more threads won't help if exporting a few eventsources."));
    tips->AddTool(simpleRadio_, QStringLiteral(
        "Formats output event messages in a simple to read output format for view raw log data.  Not to be used for importing into Brightmere."));
    tips->AddTool(syslogRadio_, QStringLiteral(
        "Formats output event messages in RFC5424 syslog format including Brightmere header information used for importing.   Requires Brightmere version 11.5 or higher."));
    tips->AddTool(tidebridgeRadio_, QStringLiteral(
        "Formats output event messages in Brightmere tide-bridge header syslog format.   This is the recommended format for importing into Brightmere"));
    tips->AddTool(findChild<QLabel*>(QStringLiteral("dataFolderLabel")), QStringLiteral(
        "Specifies the location of the ZARN hivedir data folder or sub-folder selection.  If specifying a sub-folder, it must not include the year directory folder."));
    tips->AddTool(findChild<QLabel*>(QStringLiteral("deviceLabel")), QStringLiteral(
        "Optional selection specifying a list of sub-folders within the ZARN data folder to export, default is all devices."));
    tips->AddTool(findChild<QLabel*>(QStringLiteral("regexLabel")), QStringLiteral(
        "Optional regular expression matching pattern to use on the messages for export.  The \"Match Regex Filter\" checkbox determines if regex is a match or not-match condition.   NOTE:  The regex only applies to the raw payload part of the message, and excludes the Syslog5424, tide-bridge, or Simple format headers."));
    tips->AddTool(findChild<QLabel*>(QStringLiteral("timeFilterLabel")), QStringLiteral(
        "Optional time filter selection used to narrow down the scope of the export."));
    tips->AddTool(excludeCheck_, QStringLiteral(
        "Specifies if the Regex is used for exclude filtering.  If checked, the message matching the regex are excluded in the output files.  If unchecked, the messages matching the regex are included in the output files."));
    // Until this call the filter swallows every tip of these widgets.
    tips->Activate(true);
    toolTips_ = tips;
}

void CZARNExportUtilityDlg::UpdateControlStates(bool runStarting) {
    // a means the data folder was accepted; b means the output folder and regex were accepted and
    // the device tree is loaded (treeReady is 1).
    const bool a = !criteria_.input.empty() && criteria_.inputValid;
    const bool b = !criteria_.output.empty() && criteria_.outputValid && criteria_.regexValid &&
                   deviceTree_->treeReady == 1;
    // With runStarting false the criteria controls follow a, and Export, Preview and the data
    // folder depend on all entries. With runStarting true and everything valid, the data folder
    // and criteria controls are disabled and only Pause is enabled.
    const bool ready = a && b && !runStarting;
    QWidget* const criteriaControls[] = {outputFolderEdit_, simpleRadio_, syslogRadio_,   tidebridgeRadio_,
                                         threadsEdit_,      cleanCheck_,  limitCheck_,    deviceTree_,
                                         startDayPicker_,   endDayPicker_, regexEdit_,    excludeCheck_};

    dataFolderEdit_->setEnabled(!(a && b && runStarting));
    for (QWidget* control : criteriaControls) control->setEnabled(a && !(b && runStarting));
    exportButton_->setEnabled(ready);
    pauseButton_->setEnabled(a && b && runStarting);
    previewCheck_->setEnabled(ready);
    // The output warning shows only when the data folder is valid and the output folder is the
    // failing part; when a is false or everything is valid it is hidden, and when only the regex
    // or the tree fails it keeps its current state.
    if (a && !b) {
        if (criteria_.output.empty() || !criteria_.outputValid) outputFolderWarning_->show();
    } else {
        outputFolderWarning_->hide();
    }
    if (ready) {
        pauseButton_->setText(QStringLiteral("Pause"));
        if (criteria_.exportAtStart) {
            // Cleared before queuing, so one automatic export is queued at most, even when this
            // runs again before the queued call.
            criteria_.exportAtStart = false;
            // A click of Export, handled once the current handler has returned.
            QMetaObject::invokeMethod(
                this,
                [this]() {
                    // The queued call checks again, because a run may have started before it
                    // arrives.
                    if (!engine_.running) OnBnClickedExport();
                },
                Qt::QueuedConnection);
        }
    }
}

// Clears inputValid first, so the criteria controls are disabled while the new path is checked. On
// success the tree is rebuilt only when the folder exists and is not the one already shown, so
// retyping the same folder keeps the user's device checks.
void CZARNExportUtilityDlg::OnEnChangeDataFolder() {
    criteria_.inputValid = false;
    UpdateControlStates(false);
    std::string text = PathOf(dataFolderEdit_->text());
    if (engine_.ValidateDataFolder(text)) {
        criteria_.input = text;
        dataFolderWarning_->hide();
        deviceTree_->rootShowsPath = false;
        // An empty text counts as existing here, so it still goes on to the tree comparison.
        bool exists = text.empty() || engine_.fileSystem().Exists(text);
        if (exists && !SameFolder(engine_.fileSystem(), deviceTree_->rootPath, text)) {
            deviceTree_->rootPath = text;
            // treeReady is 0 while the tree is rebuilt, so UpdateControlStates treats the tree as
            // not ready during that time.
            deviceTree_->treeReady = 0;
            deviceTree_->DeleteAllItems();
            deviceTree_->BuildRootItem();
            if (QTreeWidgetItem* top = deviceTree_->GetRootItem()) {
                deviceTree_->setCurrentItem(top);
                // The root is checked and the check is passed down, so every device starts out
                // selected.
                CMFCShellTreeCtrlEx::SetCheck(top, true);
                deviceTree_->PropagateCheck(top, true);
                deviceTree_->Expand(top);
            }
            deviceTree_->treeReady = 1;
        }
        criteria_.inputValid = true;
    } else {
        dataFolderWarning_->setText(QStringLiteral("<<Select Valid ZARN data directory>>"));
        dataFolderWarning_->show();
        // The next valid folder is then always loaded, even the same one.
        deviceTree_->DeleteAllItems();
        deviceTree_->rootPath.clear();
    }
    UpdateControlStates(false);
}

// On failure criteria_.output keeps the last accepted path, but outputValid stays false, so that
// path is not used.
void CZARNExportUtilityDlg::OnEnChangeOutputFolder() {
    criteria_.outputValid = false;
    UpdateControlStates(false);
    std::string text = PathOf(outputFolderEdit_->text());
    if (engine_.IsDirectory(text)) {
        criteria_.output = text;
        criteria_.outputValid = true;
    }
    UpdateControlStates(false);
}

void CZARNExportUtilityDlg::SelectFormat(int32_t format) {
    // Setting all three keeps exactly one checked for a known format; the toggled signals then
    // update the tab stops.
    simpleRadio_->setChecked(format == Simple);
    tidebridgeRadio_->setChecked(format == Tidebridge);
    syslogRadio_->setChecked(format == Syslog5424);
    criteria_.format = format;
}

// These run only on the user's clicks; setting the format from code goes through SelectFormat.
void CZARNExportUtilityDlg::OnBnClickedSimple() { criteria_.format = Simple; }
void CZARNExportUtilityDlg::OnBnClickedTidebridge() { criteria_.format = Tidebridge; }
void CZARNExportUtilityDlg::OnBnClickedSyslog() { criteria_.format = Syslog5424; }

// Export stays disabled until OnEnKillfocusRegex has checked the expression and called
// UpdateControlStates.
void CZARNExportUtilityDlg::OnEnSetfocusRegex() {
    // The expression is being edited; it is checked when the field is left.
    exportButton_->setEnabled(false);
}

void CZARNExportUtilityDlg::OnEnKillfocusRegex() {
    // Cleared before the check, so Export stays off while the expression is being checked.
    criteria_.regexValid = false;
    UpdateControlStates(false);
    std::string text = regexEdit_->toPlainText().toUtf8().toStdString();
    if (engine_.ValidateRegex(text)) {
        criteria_.regexValid = true;
        // regexFilter changes only for an accepted expression; a rejected one leaves the last
        // accepted text there, marked invalid.
        criteria_.regexFilter = text;
        regexWarning_->hide();
        regexWarning_->setToolTip(QString());
        UpdateControlStates(false);
    } else {
        // The library's own reason, with the offset where it gave up.
        std::string reason;
        CheckRegex(text, reason);
        regexWarning_->setToolTip(QString::fromUtf8(reason.c_str()));
        regexWarning_->show();
        exportButton_->setEnabled(false);
    }
}

void CZARNExportUtilityDlg::OnEnKillfocusThreads() {
    int32_t n = ReadDecimal(threadsEdit_->text().toLocal8Bit().toStdString());
    // Empty text, 0 or anything above kMaxThreads shows the warning and keeps the previous count.
    if (n >= 1 && n <= kMaxThreads) {
        criteria_.threads = n;
        threadsWarning_->hide();
    } else {
        threadsWarning_->show();
    }
    // Rewritten with the stored count either way, so an out-of-range entry is replaced by the last
    // accepted one.
    threadsEdit_->setText(QString::number(criteria_.threads));
}

void CZARNExportUtilityDlg::OnDtnDatetimechangeStartDay() {
    QDateTime picked;
    // The picked local day, with its stored time of day, is turned into epoch seconds before
    // StartBoundOf converts it; an invalid pick leaves utcStart as it was.
    if (startDayPicker_->GetTime(picked)) criteria_.utcStart = StartBoundOf(picked.toSecsSinceEpoch());
}

void CZARNExportUtilityDlg::OnDtnDatetimechangeEndDay() {
    QDateTime picked;
    if (endDayPicker_->GetTime(picked)) criteria_.utcEnd = EndBoundOf(picked.toSecsSinceEpoch());
}

void CZARNExportUtilityDlg::OnSysCommand(int command) {
    // The low four bits are masked off before the command is compared.
    if ((command & 0xFFF0) == kAboutCommand) {
        CAboutDlg about(this, programIcon_);
        about.exec();
    }
}

// Empty, so Enter and accept() never close the window.
void CZARNExportUtilityDlg::OnOK() {}

void CZARNExportUtilityDlg::OnBrowseFolder(QLineEdit* field) {
    // The shortcut reaches a field that is disabled just now.
    if (!field->isEnabled()) return;
    // Starts at the field's current text; a cancelled picker returns an empty string and changes
    // nothing.
    QString folder = browseFolder(field->text());
    if (folder.isEmpty()) return;
    // Forward slashes from the picker become the platform's separators, so the text compares equal
    // to a typed native path.
    folder = QDir::toNativeSeparators(folder);
    if (folder != field->text()) {
        // A text set from code is not marked modified, so OnFolderTextChanged checks it at once.
        field->setText(folder);  // the change event checks it
    } else {
        // The folder may have changed on disk since it was last checked,
        // and a typed text equal to the choice is not checked yet.
        field->setModified(false);
        CheckFolderField(field);
    }
}

void CZARNExportUtilityDlg::CheckFolderField(QLineEdit* field) {
    // Any field other than the data folder is taken as the output folder.
    if (field == dataFolderEdit_) {
        OnEnChangeDataFolder();
    } else {
        OnEnChangeOutputFolder();
    }
}

void CZARNExportUtilityDlg::OnFolderTextChanged(QLineEdit* field) {
    // Texts set from code, by the picker or the command line, are checked immediately.
    if (!field->isModified()) {
        CheckFolderField(field);
        return;
    }
    // Being typed: Export waits until the path is complete and checked.
    exportButton_->setEnabled(false);
}

void CZARNExportUtilityDlg::OnFolderEditingFinished(QLineEdit* field) {
    // editingFinished comes with Enter and with focus loss; an unchanged field is not checked
    // again. Clearing the flag means the next Enter in the same field opens the picker instead.
    if (!field->isModified()) return;
    field->setModified(false);
    CheckFolderField(field);
}

void CZARNExportUtilityDlg::UpdateFormatTabStops() {
    // Only the checked button is a tab stop, so Tab passes the group once; the others still take
    // focus on a click.
    for (QRadioButton* radio : {simpleRadio_, tidebridgeRadio_, syslogRadio_})
        radio->setFocusPolicy(radio->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
}

// Routed to OnOK, which does nothing, so nothing closes the dialog through accept().
void CZARNExportUtilityDlg::accept() { OnOK(); }

// Closing and Escape both go through OnCancel.
void CZARNExportUtilityDlg::reject() { OnCancel(); }

void CZARNExportUtilityDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter is consumed here so QDialog does not pass it to a default button.
            OnOK();
            event->accept();
            return;
        case Qt::Key_Escape:
            OnCancel();
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void CZARNExportUtilityDlg::contextMenuEvent(QContextMenuEvent* event) {
    // The About action exists only after OnInitDialog, so no menu opens before then.
    if (aboutAction_ == nullptr) return;
    QMenu menu(this);
    menu.addAction(aboutAction_);
    menu.exec(event->globalPos());
}

bool CZARNExportUtilityDlg::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    auto reason = [event]() { return static_cast<QFocusEvent*>(event)->reason(); };
    // Qt moves the focus off a control that is being disabled (a run
    // starting): that is not the user leaving the field, and neither is a
    // pop-up menu opening over it.
    if (watched == regexEdit_) {
        // Popup focus changes are ignored, so a context menu over the field neither disables
        // Export nor triggers a check.
        if (type == QEvent::FocusIn && reason() != Qt::PopupFocusReason) {
            OnEnSetfocusRegex();
        } else if (type == QEvent::FocusOut && reason() != Qt::PopupFocusReason && regexEdit_->isEnabled()) {
            OnEnKillfocusRegex();
        } else if (type == QEvent::KeyPress) {
            int key = static_cast<QKeyEvent*>(event)->key();
            // Swallowed so that typing Enter adds no line break to the expression.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
        }
    } else if ((watched == dataFolderEdit_ || watched == outputFolderEdit_) && type == QEvent::KeyPress) {
        auto* field = static_cast<QLineEdit*>(watched);
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // F4 and Alt+Down open the picker, as they would open a drop-down list.
        const bool opens = (key->key() == Qt::Key_F4 && key->modifiers() == Qt::NoModifier) ||
                           (key->key() == Qt::Key_Down && key->modifiers() == Qt::AltModifier);
        // Enter checks a typed path; on a path already checked it opens the picker.
        if (opens || (enter && !field->isModified())) {
            OnBrowseFolder(field);
            return true;
        }
    } else if (watched == statusLine_ && type == QEvent::KeyPress) {
        // The keys that open a context menu, as everywhere else.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
            // Opens the same menu as a right-click, at the status line's centre.
            OnStatusContextMenu(statusLine_->rect().center());
            return true;
        }
    } else if (watched == threadsEdit_) {
        // Only when the field is enabled, so the focus moved off it when a run disables it does
        // not trigger a check.
        if (type == QEvent::FocusOut && reason() != Qt::PopupFocusReason && threadsEdit_->isEnabled())
            OnEnKillfocusThreads();
    }
    // Events not consumed above still reach the base filter.
    return QDialog::eventFilter(watched, event);
}

}  // namespace zarn
