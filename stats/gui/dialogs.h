// The secondary windows of the monitor: parameters, opened files, options, log scheduling and
// the folder picker.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <functional>

#include "gui/monitorlogic.h"
#include "gui/monitorsystem.h"
#include "model/parameterslist.h"
#include "model/statsconfig.h"

class QCheckBox;
class QListWidget;
class tProcCounterQuery;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimeEdit;
class QTreeWidget;

// Shows the parameters list: driver settings, tuning values and file versions.
class ParametersDialog : public QDialog {
    Q_OBJECT
public:
    // Builds the list from a parameters record and an environment.
    ParametersDialog(const ParametersRecord& record, iParameterEnvironment* environment, QWidget* parent = nullptr);
    QTreeWidget* list() const { return m_list; }

private:
    tParametersList m_parameters;
    QTreeWidget* m_list;
};

// Shows the driver's open files as text.
class OpenedFilesDialog : public QDialog {
    Q_OBJECT
public:
    OpenedFilesDialog(const QString& text, QWidget* parent = nullptr);
    QPlainTextEdit* textBox() const { return m_text; }

private:
    QPlainTextEdit* m_text;
};

// The options: history, interval, number format, digits and graph limits.
class OptionsDialog : public QDialog {
    Q_OBJECT
public:
    OptionsDialog(const StatsConfig& config, QWidget* parent = nullptr);
    // Writes the coerced entries into config (interval, history, format, digits, limits).
    void takeOver(StatsConfig* config) const;

    QLineEdit* historyEdit() const { return m_history; }
    QLineEdit* intervalEdit() const { return m_interval; }
    QCheckBox* engineeringBox() const { return m_engineering; }
    QLineEdit* digitsEdit() const { return m_digits; }
    QLineEdit* limitEdit(int i) const { return m_limits[i]; }

private:
    QLineEdit* m_history;
    QLineEdit* m_interval;
    QCheckBox* m_engineering;
    QLineEdit* m_digits;
    QLineEdit* m_limits[4];
};

// The logging service's schedule.
class SchedulingDialog : public QDialog {
    Q_OBJECT
public:
    // Fills the controls from a stored schedule; apply is called with the new schedule on OK
    // and Apply, now gives the current local time.
    SchedulingDialog(const tScheduleSettings& stored, std::function<void(const tScheduleSettings&)> apply,
                     std::function<tLocalTime()> now, QWidget* parent = nullptr);
    // Returns the schedule the controls give now.
    tScheduleSettings schedule() const;

    QSpinBox* intervalBox() const { return m_interval; }
    QComboBox* intervalUnit() const { return m_intervalUnit; }
    QRadioButton* stopAfterButton() const { return m_stopAfter; }
    QSpinBox* stopAfterBox() const { return m_stopAmount; }
    QComboBox* stopAfterUnit() const { return m_stopUnit; }
    QPushButton* applyButton() const { return m_apply; }
    QLineEdit* directoryEdit() const { return m_directory; }
    // Applies the schedule and closes.
    void accept() override;

private:
    void onChanged();
    void onApply();
    void onBrowse();
    void updateEnabled();

    std::function<void(const tScheduleSettings&)> m_applyFn;
    std::function<tLocalTime()> m_now;
    QSpinBox* m_interval;
    QComboBox* m_intervalUnit;
    QLineEdit* m_directory;
    QRadioButton* m_startNow;
    QRadioButton* m_startAt;
    QTimeEdit* m_startTime;
    QDateEdit* m_startDate;
    QRadioButton* m_stopNow;
    QRadioButton* m_stopAfter;
    QSpinBox* m_stopAmount;
    QComboBox* m_stopUnit;
    QRadioButton* m_stopAt;
    QTimeEdit* m_stopTime;
    QDateEdit* m_stopDate;
    QPushButton* m_apply;
};

// Picks a folder; a typed folder is checked before it is accepted.
class DirDialog : public QFileDialog {
    Q_OBJECT
public:
    // Asks a question (yesNo) or shows a message; answers whether Yes was chosen.
    using tAsk = std::function<bool(const QString& text, bool yesNo)>;
    DirDialog(QWidget* parent, iFolderProbe* probe, const QString& start = QString());
    // Replaces the message boxes (tests).
    void setAsk(tAsk ask) { m_ask = std::move(ask); }
    // Checks a typed folder with the messages of the checks; true when it is accepted.
    bool checkFolder(const QString& path);
    // Accepts the selected folder once it passes the checks.
    void accept() override;

private:
    iFolderProbe* m_probe;
    tAsk m_ask;
};

// Picks performance counters: an object, its counters and instances ("*" for all).
class CounterBrowserDialog : public QDialog {
    Q_OBJECT
public:
    CounterBrowserDialog(tProcCounterQuery* query, QWidget* parent = nullptr);
    // Returns the counter paths chosen, each "\Object(instance)\Counter" or "\Object\Counter".
    std::vector<std::string> paths() const;

    QComboBox* objectBox() const { return m_object; }
    QListWidget* counterList() const { return m_counters; }
    QListWidget* instanceList() const { return m_instances; }

private:
    void onObjectChanged();

    tProcCounterQuery* m_query;
    QComboBox* m_object;
    QListWidget* m_counters;
    QListWidget* m_instances;
};
