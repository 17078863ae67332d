// The monitor's main window: the statistics table of the current dataset, the menus, keys,
// the right-click menu, the tray icon and the live dataset's sample handshake.
#pragma once

#include <QAbstractTableModel>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <vector>

#include "gui/monitorlogic.h"
#include "model/kzstatset.h"

class GraphCtrl;
class QAction;
class QMenu;
class QTreeView;
class tProcCounterQuery;

// The rows of the current dataset as the table shows them: name, value, derivative, mean, min
// and max, at the point shown.
class StatsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit StatsTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    // Shows a dataset (null: none) at a point (-1: the latest) in a number format.
    void setDataset(tStatSet* set, int point, int format, int digits);
    // Re-reads every cell of the rows shown; the row count may have changed.
    void refresh(int point, int format, int digits);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    tStatSet* m_set = nullptr;
    int m_rows = 0;
    int m_point = -1;
    int m_format = 2;
    int m_digits = 3;
};

// What the window is built over; tests give fakes.
struct StatsEnvironment {
    iStatsSource* source = nullptr;          // the driver (null: none)
    iStatsClock* clock = nullptr;            // null: the machine's clock
    iCounterQuery* counters = nullptr;       // performance counters (null: none)
    tProcCounterQuery* browser = nullptr;    // what "Add Counters" browses (null: paths typed)
    iParameterEnvironment* parameters = nullptr;  // tuning values for the parameters list
    bool advanced = false;                   // "/advanced"
    bool startLog = false;                   // "/startlog"
    bool persist = true;                     // read and save the settings in the registry
    bool sample = true;                      // run the sampling thread
};

class KzStatsDlg : public QMainWindow {
    Q_OBJECT
public:
    explicit KzStatsDlg(const StatsEnvironment& environment, QWidget* parent = nullptr);
    ~KzStatsDlg() override;

    // Asks OK/Cancel (title, text); replaced by tests.
    using tConfirm = std::function<bool(const QString& title, const QString& text)>;
    void setConfirm(tConfirm confirm) { m_confirm = std::move(confirm); }

    // State, for the tests and the graph commands.
    tKzStatSet* liveSet() const { return m_live.get(); }
    tDatasetList& datasets() { return m_datasets; }
    StatsConfig& config() { return m_config; }
    QTreeView* table() const { return m_view; }
    // Returns the preview chart of the current row's history.
    GraphCtrl* preview() const { return m_preview; }
    StatsTableModel* tableModel() const { return m_model; }
    // Returns the action of a command by its English menu text ("&Start Log...").
    QAction* action(const char* englishText) const;
    // Returns the "Perfmon" menu.
    QMenu* perfmonMenu() const { return m_perfmonMenu; }

    // Commands.
    void openLive();
    bool openCsv(const QString& path);
    void closeCurrent();
    void closeAll();
    void nextDataset();
    void previousDataset();
    void nextPoint();
    void previousPoint();
    void lastPoint();
    void firstPoint();
    void startLog(bool interactive);
    void stopLog();
    void toggleCounters();
    void addCounters();
    void removeCounters();
    void restoreDefaultCounters();
    // Opens a graph of kind 1..3 of the selected rows over every dataset or the current one.
    QWidget* graphSelected(int kind, bool currentOnly);
    // Builds the series request of the selected rows.
    std::vector<tGraphEntry> graphEntries(bool currentOnly) const;
    // Takes over the settings of the options window and wakes the sampler.
    void takeOverOptions(const StatsConfig& options);
    // Opens every ".csv" under a folder as a dataset.
    void openCsvFolder(const QString& folder);

    // Handles the live set's sample message (the dialog side of the handshake).
    void onSampleMessage();
    // Updates the title and the menu states.
    void updateTitle();
    void updateMenuStates();

Q_SIGNALS:
    // The current dataset or point changed.
    void currentChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    void buildTray();
    void rebuildRows();
    void refreshRows();
    void updatePreview();
    void rebuildLiveList();
    void onOptions();
    void onOpenCsvDialog();
    void onParameters();
    void onOpenedFiles();
    void onScheduleLogging();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void restoreFromTray();
    QAction* addCommand(QMenu* menu, const char* text, std::function<void()> handler, const QKeySequence& key = {});

    StatsEnvironment m_env;
    StatsConfig m_config;
    std::unique_ptr<tKzStatSet> m_live;
    std::vector<std::unique_ptr<tStatSet>> m_fileSets;  // CSV datasets, owned
    tDatasetList m_datasets;
    StatsTableModel* m_model;
    QTreeView* m_view;
    GraphCtrl* m_preview;
    QMenu* m_contextMenu = nullptr;
    QMenu* m_perfmonMenu = nullptr;
    QMenu* m_trayMenu = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    std::vector<std::pair<const char*, QAction*>> m_actions;
    tConfirm m_confirm;
    bool m_ready = false;  // the window is placed; moves and sizes are stored from now on
};

// Returns the program's icon (main true) or the tray icon, drawn.
QIcon StatsIcon(bool main);
