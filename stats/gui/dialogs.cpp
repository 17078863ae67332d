// The secondary windows of the monitor.
#include "gui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

#include "counters/proccounterquery.h"
#include "gui/texts.h"
#include "model/numberformat.h"

namespace {

// Tr's result is read as UTF-8, so translated text outside ASCII reaches Qt intact.
QString T(const char* english)
{
    return QString::fromUtf8(Tr(english));
}

}  // namespace

// ---- Parameters -------------------------------------------------------------------------------

ParametersDialog::ParametersDialog(const ParametersRecord& record, iParameterEnvironment* environment, QWidget* parent)
    : QDialog(parent), m_list(new QTreeWidget(this))
{
    // The dialog deletes itself on close, so a caller must not keep its pointer once it has been
    // closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(T("ZYN Parameters"));
    // The entries must be built from the record before the list below can show them.
    m_parameters.Build(record, environment);
    m_list->setColumnCount(3);
    m_list->setHeaderLabels({T("Parameter"), T("Value"), T("Hex Value")});
    m_list->setRootIsDecorated(false);
    m_list->setAlternatingRowColors(true);
    m_list->setUniformRowHeights(true);
    for (const tParameterEntry& e : m_parameters.Entries()) {
        auto* row = new QTreeWidgetItem(m_list);
        row->setText(0, QString::fromStdString(e.name));
        const std::string value = e.item->ValueText(kFormatPlain, 0);
        // The value and hex columns are left blank unless the value text is non-empty or the item
        // reports itself valid.
        if (!value.empty() || e.item->IsValid()) {
            row->setText(1, QString::fromStdString(value));
            row->setText(2, QString::fromStdString(e.item->HexText()));
        }
        // Rows whose name starts with "--" get a bold, blue first column.
        if (e.name.rfind("--", 0) == 0) {
            QFont bold = row->font(0);
            bold.setBold(true);
            row->setFont(0, bold);
            row->setForeground(0, QColor(30, 70, 140));
        }
        row->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    }
    // Together the three columns take 710 pixels, which fits the 760-pixel window width set below.
    m_list->setColumnWidth(0, 250);
    m_list->setColumnWidth(1, 370);
    m_list->setColumnWidth(2, 90);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(m_list);
    resize(760, 600);
}

// ---- Opened files -----------------------------------------------------------------------------

OpenedFilesDialog::OpenedFilesDialog(const QString& text, QWidget* parent) : QDialog(parent), m_text(new QPlainTextEdit(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(T("Opened Files"));
    // The Monospace hint makes Qt fall back to a fixed-width font when Courier is missing, which
    // keeps columns of the text aligned.
    QFont courier(QStringLiteral("Courier"));
    courier.setStyleHint(QFont::Monospace);
    courier.setPixelSize(12);
    m_text->setFont(courier);
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    QString body = text;
    // CRLF line ends are turned into "\n" before display.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_text->setPlainText(body);
    // The view opens scrolled to the end, so the last lines show first.
    m_text->moveCursor(QTextCursor::End);
    m_text->ensureCursorVisible();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(m_text);
    resize(560, 360);
}

// ---- Options ----------------------------------------------------------------------------------

OptionsDialog::OptionsDialog(const StatsConfig& config, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(T("Options"));
    m_history = new QLineEdit(QString::number(config.historyLength), this);
    // The interval is held in milliseconds but shown in seconds with "%f", so 1500 shows as
    // "1.500000".
    m_interval = new QLineEdit(QString::fromStdString(StringPrintf("%f", config.interval / 1000.0)), this);
    m_engineering = new QCheckBox(T("Use Engineering Notation"), this);
    m_engineering->setChecked(config.format == kFormatEngineering);
    m_digits = new QLineEdit(QString::number(config.digits), this);
    // The digits field starts enabled only when engineering notation is checked, and the toggled
    // connection keeps it in step afterwards.
    m_digits->setEnabled(m_engineering->isChecked());
    connect(m_engineering, &QCheckBox::toggled, m_digits, &QWidget::setEnabled);
    auto* form = new QFormLayout;
    form->addRow(T("History Length:"), m_history);
    form->addRow(T("Update Interval (s):"), m_interval);
    form->addRow(m_engineering);
    form->addRow(T("Decimal Digits:"), m_digits);
    auto* limits = new QGroupBox(T("Graph Limits"), this);
    auto* grid = new QGridLayout(limits);
    const char* names[4] = {"X Min:", "X Max:", "Y Min:", "Y Max:"};
    // Label i goes to row i/2 and column (i%2)*2, with its edit in the column after it. X Min and
    // X Max share row 0, and Y Min and Y Max share row 1.
    for (int i = 0; i < 4; ++i) {
        m_limits[i] = new QLineEdit(QString::fromStdString(GraphLimitText(config.graphLimits[i])), limits);
        grid->addWidget(new QLabel(T(names[i]), limits), i / 2, (i % 2) * 2);
        grid->addWidget(m_limits[i], i / 2, (i % 2) * 2 + 1);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(T("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(T("Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(limits);
    layout->addWidget(buttons);
}

void OptionsDialog::takeOver(StatsConfig* config) const
{
    // Blank or whitespace-only text gives 0.0. Otherwise strtod reads the untrimmed text, skipping
    // leading spaces, and returns 0 when no number starts it. The coercion function receives
    // whatever number results.
    config->interval = CoerceIntervalMs(m_interval->text().trimmed().toStdString().empty()
                                            ? 0.0
                                            : std::strtod(m_interval->text().toStdString().c_str(), nullptr));
    // strtoll returns 0 for text that does not start with a number, and that 0 is what the
    // coercion function sees.
    config->historyLength = CoerceHistoryLength(std::strtoll(m_history->text().toStdString().c_str(), nullptr, 10));
    config->digits = CoerceDigits(std::strtoll(m_digits->text().toStdString().c_str(), nullptr, 10));
    config->format = m_engineering->isChecked() ? kFormatEngineering : kFormatPlain;
    for (int i = 0; i < 4; ++i) {
        config->graphLimits[i] = ParseGraphLimit(m_limits[i]->text().trimmed().toStdString());
    }
}

// ---- Scheduling -------------------------------------------------------------------------------

namespace {

QComboBox* UnitBox(QWidget* parent, int unit)
{
    auto* box = new QComboBox(parent);
    box->addItems({T("seconds"), T("minutes"), T("hours"), T("days")});
    // Units 1 to 4 (seconds to days) map to indices 0 to 3. Anything outside is clamped, so 0
    // selects seconds and 9 selects days.
    box->setCurrentIndex(std::clamp(unit, 1, 4) - 1);
    return box;
}

QDate ToDate(const tLocalTime& t)
{
    return QDate(t.year, t.month, t.day);
}

QTime ToTime(const tLocalTime& t)
{
    return QTime(t.hour, t.minute, t.second);
}

tLocalTime Combine(const QDate& d, const QTime& t)
{
    // The fields of each part are copied as they stand, and the trailing field is always 0.
    return {d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), 0};
}

}  // namespace

SchedulingDialog::SchedulingDialog(const tScheduleSettings& stored, std::function<void(const tScheduleSettings&)> apply,
                                   std::function<tLocalTime()> now, QWidget* parent)
    : QDialog(parent), m_applyFn(std::move(apply)), m_now(std::move(now))
{
    setWindowTitle(T("Schedule Logging"));
    m_interval = new QSpinBox(this);
    m_interval->setRange(0, 1000000000);
    // The stored milliseconds are shown in the stored unit, cast to int for the spin box.
    m_interval->setValue(static_cast<int>(IntervalInUnit(stored.intervalMs, static_cast<int>(stored.unit))));
    m_intervalUnit = UnitBox(this, static_cast<int>(stored.unit));
    m_directory = new QLineEdit(QString::fromStdString(stored.directory), this);
    auto* browse = new QPushButton(T("&Browse..."), this);

    m_startNow = new QRadioButton(T("&Manually (now)"), this);
    m_startAt = new QRadioButton(T("A&t:"), this);
    m_startTime = new QTimeEdit(ToTime(stored.start), this);
    m_startDate = new QDateEdit(ToDate(stored.start), this);
    m_startDate->setCalendarPopup(true);
    // The dialog always opens with start set to "now"; the stored start only fills the time and
    // date editors.
    m_startNow->setChecked(true);

    m_stopNow = new QRadioButton(T("Manua&lly (now)"), this);
    m_stopAfter = new QRadioButton(T("Aft&er:"), this);
    m_stopAmount = new QSpinBox(this);
    m_stopAmount->setRange(0, 1000000);
    m_stopAmount->setValue(1);
    // The "after" stop choice is preset to 1 day (unit 4).
    m_stopUnit = UnitBox(this, 4);
    m_stopAt = new QRadioButton(T("A&t:"), this);
    m_stopTime = new QTimeEdit(ToTime(stored.end), this);
    m_stopDate = new QDateEdit(ToDate(stored.end), this);
    m_stopDate->setCalendarPopup(true);
    m_stopNow->setChecked(true);

    auto* sample = new QHBoxLayout;
    sample->addWidget(new QLabel(T("Sample data every:"), this));
    sample->addWidget(m_interval);
    sample->addWidget(m_intervalUnit);
    sample->addStretch();
    auto* dir = new QHBoxLayout;
    dir->addWidget(new QLabel(T("Log &Directory:"), this));
    dir->addWidget(m_directory, 1);
    dir->addWidget(browse);

    auto* startBox = new QGroupBox(T("Start Log"), this);
    auto* sg = new QGridLayout(startBox);
    sg->addWidget(m_startNow, 0, 0, 1, 3);
    sg->addWidget(m_startAt, 1, 0);
    sg->addWidget(m_startTime, 1, 1);
    sg->addWidget(m_startDate, 1, 2);
    auto* stopBox = new QGroupBox(T("Stop Log"), this);
    auto* tg = new QGridLayout(stopBox);
    tg->addWidget(m_stopNow, 0, 0, 1, 3);
    tg->addWidget(m_stopAfter, 1, 0);
    tg->addWidget(m_stopAmount, 1, 1);
    tg->addWidget(m_stopUnit, 1, 2);
    tg->addWidget(m_stopAt, 2, 0);
    tg->addWidget(m_stopTime, 2, 1);
    tg->addWidget(m_stopDate, 2, 2);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    buttons->button(QDialogButtonBox::Ok)->setText(T("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(T("Cancel"));
    m_apply = buttons->button(QDialogButtonBox::Apply);
    m_apply->setText(T("&Apply"));
    // Apply stays disabled until onChanged runs.
    m_apply->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_apply, &QPushButton::clicked, this, &SchedulingDialog::onApply);
    connect(browse, &QPushButton::clicked, this, &SchedulingDialog::onBrowse);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(sample);
    layout->addLayout(dir);
    layout->addWidget(startBox);
    layout->addWidget(stopBox);
    layout->addWidget(buttons);

    // Every editor is wired to onChanged, which refreshes the enabled states and enables Apply.
    for (QRadioButton* r : {m_startNow, m_startAt, m_stopNow, m_stopAfter, m_stopAt}) {
        connect(r, &QRadioButton::toggled, this, &SchedulingDialog::onChanged);
    }
    for (QSpinBox* s : {m_interval, m_stopAmount}) connect(s, &QSpinBox::valueChanged, this, &SchedulingDialog::onChanged);
    for (QComboBox* c : {m_intervalUnit, m_stopUnit}) {
        connect(c, &QComboBox::currentIndexChanged, this, &SchedulingDialog::onChanged);
    }
    for (QDateTimeEdit* e : std::initializer_list<QDateTimeEdit*>{m_startTime, m_startDate, m_stopTime, m_stopDate}) {
        connect(e, &QDateTimeEdit::dateTimeChanged, this, &SchedulingDialog::onChanged);
    }
    // textEdited fires only on typing, so onBrowse calls onChanged itself after setText.
    connect(m_directory, &QLineEdit::textEdited, this, &SchedulingDialog::onChanged);
    // This sets the editors' initial enabled state to match the preset radio buttons.
    updateEnabled();
}

tScheduleSettings SchedulingDialog::schedule() const
{
    tScheduleSettings s;
    // The time is read once, so a "now" start and an "after" end are measured from the same
    // instant.
    const tLocalTime now = m_now();
    s.start = m_startAt->isChecked() ? Combine(m_startDate->date(), m_startTime->time()) : now;
    if (m_stopAt->isChecked()) {
        s.end = Combine(m_stopDate->date(), m_stopTime->time());
    } else if (m_stopAfter->isChecked()) {
        // The unit index plus 1 gives units 1 to 4. The preset stop gives now plus 1 day.
        s.end = AddToLocalTime(now, m_stopAmount->value(), m_stopUnit->currentIndex() + 1);
    } else {
        s.end = now;
    }
    // The unit is stored 1-based to match UnitBox's numbering.
    s.unit = static_cast<std::uint32_t>(m_intervalUnit->currentIndex() + 1);
    s.intervalMs = ScheduleIntervalMs(static_cast<std::uint64_t>(m_interval->value()), static_cast<int>(s.unit));
    s.directory = m_directory->text().toStdString();
    return s;
}

void SchedulingDialog::updateEnabled()
{
    m_startTime->setEnabled(m_startAt->isChecked());
    m_startDate->setEnabled(m_startAt->isChecked());
    m_stopAmount->setEnabled(m_stopAfter->isChecked());
    m_stopUnit->setEnabled(m_stopAfter->isChecked());
    m_stopTime->setEnabled(m_stopAt->isChecked());
    m_stopDate->setEnabled(m_stopAt->isChecked());
}

void SchedulingDialog::onChanged()
{
    updateEnabled();
    m_apply->setEnabled(true);
}

void SchedulingDialog::onApply()
{
    m_applyFn(schedule());
    // Apply is disabled until the next change, so the same schedule is not applied twice through
    // Apply.
    m_apply->setEnabled(false);
}

void SchedulingDialog::accept()
{
    // OK hands the schedule to the callback even when Apply has just sent the same one.
    m_applyFn(schedule());
    QDialog::accept();
}

void SchedulingDialog::onBrowse()
{
    QFileDialog dialog(this);
    // A save-mode dialog lets a name be typed. The chosen path then replaces the directory field's
    // text.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("kzStats"));
    dialog.setNameFilters({T("Comma Separated Values (*.csv)"), T("All Files (*.*)")});
    dialog.setDirectory(QString::fromStdString(MachinePath(m_directory->text().toStdString())));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        m_directory->setText(dialog.selectedFiles().first());
        onChanged();
    }
}

// ---- Folder picker ----------------------------------------------------------------------------

DirDialog::DirDialog(QWidget* parent, iFolderProbe* probe, const QString& start) : QFileDialog(parent), m_probe(probe)
{
    setWindowTitle(T("Select Folder"));
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, true);
    setOption(QFileDialog::DontUseNativeDialog, true);
    setLabelText(QFileDialog::FileName, T("Folder:"));
    setLabelText(QFileDialog::Accept, T("Open"));
    if (!start.isEmpty()) setDirectory(start);
    // With yesNo set, m_ask asks a question and returns true only for Yes. Otherwise it shows a
    // warning and returns false.
    m_ask = [this](const QString& text, bool yesNo) {
        if (yesNo) {
            return QMessageBox::question(this, windowTitle(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        }
        QMessageBox::warning(this, windowTitle(), text);
        return false;
    };
}

bool DirDialog::checkFolder(const QString& path)
{
    std::string message;
    const std::string p = path.toStdString();
    // Each verdict decides the result. Accept passes. Reject warns and fails. AskCreate fails on
    // No, passes when the folder is created, and otherwise reports the creation failure.
    switch (CheckFolder(p, *m_probe, &message)) {
    case tFolderVerdict::Accept:
        return true;
    case tFolderVerdict::Reject:
        m_ask(QString::fromStdString(message), false);
        return false;
    case tFolderVerdict::AskCreate:
        if (!m_ask(QString::fromStdString(message), true)) return false;
        if (m_probe->Create(p)) return true;
        {
            // The drive type is looked up only for paths whose second character is ':', using
            // their first three characters; any other path passes 3.
            const unsigned type = p.size() >= 3 && p[1] == ':' ? m_probe->DriveType(p.substr(0, 3)) : 3;
            m_ask(QString::fromStdString(CreateFolderFailedText(type)), false);
        }
        return false;
    }
    // Any verdict value not handled above is rejected.
    return false;
}

void DirDialog::accept()
{
    const QStringList files = selectedFiles();
    // The dialog closes only when the first selected path passes checkFolder; otherwise it stays
    // open.
    if (!files.isEmpty() && checkFolder(files.first())) {
        QFileDialog::accept();
    }
}

// ---- Counter browser --------------------------------------------------------------------------

CounterBrowserDialog::CounterBrowserDialog(tProcCounterQuery* query, QWidget* parent)
    : QDialog(parent), m_query(query), m_object(new QComboBox(this)), m_counters(new QListWidget(this)),
      m_instances(new QListWidget(this))
{
    setWindowTitle(T("Select a counter to monitor"));
    // The combo is filled before its signal is connected, so filling it runs no handler. The call
    // to onObjectChanged below fills the lists for the first object.
    for (const std::string& object : m_query->Objects()) m_object->addItem(QString::fromStdString(object));
    m_counters->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_instances->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(T("&Add Counters"));
    buttons->button(QDialogButtonBox::Cancel)->setText(T("Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_object, &QComboBox::currentIndexChanged, this, &CounterBrowserDialog::onObjectChanged);
    auto* lists = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel(T("Counters:"), this));
    left->addWidget(m_counters);
    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel(T("Instances:"), this));
    right->addWidget(m_instances);
    lists->addLayout(left, 3);
    lists->addLayout(right, 2);
    auto* layout = new QVBoxLayout(this);
    auto* objectRow = new QHBoxLayout;
    objectRow->addWidget(new QLabel(T("Object:"), this));
    objectRow->addWidget(m_object, 1);
    layout->addLayout(objectRow);
    layout->addLayout(lists);
    layout->addWidget(buttons);
    onObjectChanged();
    resize(560, 420);
}

void CounterBrowserDialog::onObjectChanged()
{
    const std::string object = m_object->currentText().toStdString();
    m_counters->clear();
    m_instances->clear();
    for (const std::string& counter : m_query->Counters(object)) m_counters->addItem(QString::fromStdString(counter));
    const std::vector<std::string> instances = m_query->Instances(object);
    // "*" heads the instance list only when the object has instances, so an object without them
    // leaves the list empty.
    if (!instances.empty()) {
        m_instances->addItem(QStringLiteral("*"));
        for (const std::string& instance : instances) m_instances->addItem(QString::fromStdString(instance));
    }
    if (m_counters->count() > 0) m_counters->item(0)->setSelected(true);
    // The first counter and the first real instance, at index 1 after "*", start selected.
    if (m_instances->count() > 1) m_instances->item(1)->setSelected(true);
}

std::vector<std::string> CounterBrowserDialog::paths() const
{
    std::vector<std::string> result;
    const std::string object = m_object->currentText().toStdString();
    std::vector<std::string> instances;
    for (int i = 0; i < m_instances->count(); ++i) {
        // Each selected instance is wrapped in parentheses, so a selected "*" yields a wildcard
        // path such as "(*)".
        if (m_instances->item(i)->isSelected()) instances.push_back("(" + m_instances->item(i)->text().toStdString() + ")");
    }
    // An object without instances gets one empty instance, so each selected counter gives one
    // plain path. When instances exist but none is selected, no path results. With "% Processor
    // Time" and instances "0" and "_Total" selected, this gives \Processor(0)\% Processor Time and
    // \Processor(_Total)\% Processor Time.
    if (m_instances->count() == 0) instances.push_back(std::string());
    for (int c = 0; c < m_counters->count(); ++c) {
        if (!m_counters->item(c)->isSelected()) continue;
        for (const std::string& instance : instances) {
            result.push_back("\\" + object + instance + "\\" + m_counters->item(c)->text().toStdString());
        }
    }
    return result;
}
