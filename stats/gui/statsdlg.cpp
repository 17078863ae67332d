// The monitor's main window.
#include "gui/statsdlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/dialogs.h"
#include "gui/graphctrl.h"
#include "gui/monitorsystem.h"
#include "gui/texts.h"
#include "settings/statssettings.h"
#include "source/zynifcsource.h"

namespace {

QString T(const char* english)
{
    // Looks up the English text in the catalogue and decodes the result as UTF-8.
    return QString::fromUtf8(Tr(english));
}

// Indexed by model column; every column after the name is right-aligned in both the cells and the
// header.
const char* const kColumnTitles[6] = {"Statistic Name", "Value", "Derivative", "Mean", "Min", "Max"};

}  // namespace

// ---- Table model ------------------------------------------------------------------------------

void StatsTableModel::setDataset(tStatSet* set, int point, int format, int digits)
{
    // A full model reset. The row count is cached here from the set, and a null set gives an empty
    // table. m_point of -1 means the live, current values.
    beginResetModel();
    m_set = set;
    m_rows = set ? set->GetCount() : 0;
    m_point = point;
    m_format = format;
    m_digits = digits;
    endResetModel();
}

void StatsTableModel::refresh(int point, int format, int digits)
{
    const int rows = m_set ? m_set->GetCount() : 0;
    // If the set gained or lost rows since the last reset, only a reset can tell the view, so the
    // cheaper repaint below is skipped.
    if (rows != m_rows) {
        setDataset(m_set, point, format, digits);
        return;
    }
    m_point = point;
    m_format = format;
    m_digits = digits;
    if (m_rows > 0) {
        // Column 0 holds names, which do not change between samples, so only columns 1 to 5 are
        // repainted. With 40 rows that is index(0,1) to index(39,5).
        Q_EMIT dataChanged(index(0, 1), index(m_rows - 1, 5), {Qt::DisplayRole});
    }
}

int StatsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int StatsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 6;
}

QVariant StatsTableModel::data(const QModelIndex& index, int role) const
{
    if (!m_set || !index.isValid()) {
        return {};
    }
    if (role == Qt::TextAlignmentRole && index.column() > 0) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    const iStatItem* item = m_set->GetItem(index.row());
    if (!item) {
        return {};
    }
    std::string text;
    switch (index.column()) {
    case 0: text = item->Name(); break;
    // At point -1 the Value and Derivative columns show the latest sample, otherwise the sample at
    // that history point. Mean, Min and Max always cover the whole history.
    case 1: text = m_point < 0 ? item->ValueText(m_format, m_digits) : item->ValueTextAt(m_point, m_format, m_digits); break;
    case 2:
        text = m_point < 0 ? item->DerivativeText(m_format, m_digits) : item->DerivativeTextAt(m_point, m_format, m_digits);
        break;
    case 3: text = item->MeanText(m_format, m_digits); break;
    case 4: text = item->MinText(m_format, m_digits); break;
    default: text = item->MaxText(m_format, m_digits); break;
    }
    // Leading and trailing spaces are trimmed so that padded item texts line up under the right
    // alignment.
    return QString::fromStdString(text).trimmed();
}

QVariant StatsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 6) {
        return T(kColumnTitles[section]);
    }
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole && section > 0) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

// ---- Icons ------------------------------------------------------------------------------------

QIcon StatsIcon(bool main)
{
    // Drawn at run time; the window icon uses the blue variant and the tray icon the green one.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(main ? QColor(38, 84, 160) : QColor(30, 120, 90));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 30, 30, 6, 6);
    p.setPen(QPen(QColor(255, 255, 255), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF beam[] = {{6, 23}, {12, 15}, {17, 19}, {25, 8}};
    p.drawPolyline(beam, 4);
    return QIcon(pixmap);
}

// ---- Window -----------------------------------------------------------------------------------

KzStatsDlg::KzStatsDlg(const StatsEnvironment& environment, QWidget* parent)
    : QMainWindow(parent), m_env(environment), m_model(new StatsTableModel(this)), m_view(new QTreeView(this)), m_preview(new GraphCtrl(this))
{
    // Counter commands ask for confirmation through this member, and Ok counts as consent.
    m_confirm = [this](const QString& title, const QString& text) {
        return QMessageBox::warning(this, title, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    buildTray();
    buildMenus();

    // Settings, with the window's top-left brought inside the virtual screen.
    if (m_env.persist) {
        LoadStatsConfig(&m_config);
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect v = screen->virtualGeometry();
        // Keeps the saved top-left at least 100 px inside the virtual screen's right and bottom
        // edges. For a screen 1920 wide starting at 0, x = 3000 becomes clamp(3000, 0, 1820) =
        // 1820. The max keeps the upper bound from going below the lower one on a screen narrower
        // than 100 px.
        m_config.x = std::clamp(m_config.x, v.left(), std::max(v.left(), v.left() + v.width() - 100));
        m_config.y = std::clamp(m_config.y, v.top(), std::max(v.top(), v.top() + v.height() - 100));
    }

    // The live set and its sampler.
    m_live = std::make_unique<tKzStatSet>(m_env.source, m_env.clock);
    // The sampler's notification is queued back to this window, so onSampleMessage runs from the
    // event loop and not inside the callback.
    m_live->SetNotifyTarget([this](unsigned) { QMetaObject::invokeMethod(this, [this] { onSampleMessage(); }, Qt::QueuedConnection); },
                            kSampleMessage);
    m_live->SetConfig(&m_config);
    m_live->SetTextLookup([](int id) { return CatalogueText(id); });
    m_live->SetWarningSink([this](const std::string& title, const std::string& text) {
        QMessageBox::warning(this, QString::fromStdString(title), QString::fromStdString(text));
    });
    m_live->SetCounterQuery(m_env.counters);
    m_live->SetPathMapper(MakeDrivePathMapper());
    m_live->SetParameterEnvironment(m_env.parameters);
    // The stat list is built before the set is appended, so the live set is the first and current
    // dataset when the rows are first built.
    m_live->BuildStatList(m_env.advanced);
    m_datasets.Append(m_live.get());

    // The table.
    m_view->setModel(m_model);
    m_view->setRootIsDecorated(false);
    m_view->setUniformRowHeights(true);
    m_view->setAlternatingRowColors(true);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    m_view->header()->setStretchLastSection(false);
    m_view->installEventFilter(this);
    m_view->viewport()->installEventFilter(this);
    connect(m_view, &QTreeView::activated, this, [this] { graphSelected(1, false); });
    connect(m_view, &QTreeView::customContextMenuRequested, this,
            [this](const QPoint& pos) { m_contextMenu->popup(m_view->viewport()->mapToGlobal(pos)); });
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { updatePreview(); });
    connect(this, &KzStatsDlg::currentChanged, this, [this] { updatePreview(); });

    // The table above, the current row's history below it.
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 10, 10, 10);
    auto* splitter = new QSplitter(Qt::Vertical, central);
    splitter->addWidget(m_view);
    splitter->addWidget(m_preview);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    splitter->setChildrenCollapsible(true);
    layout->addWidget(splitter);
    setCentralWidget(central);

    setWindowIcon(StatsIcon(true));
    // The rows exist before the saved column widths are applied.
    rebuildRows();
    for (int i = 0; i < 6; ++i) {
        m_view->setColumnWidth(i, m_config.columnWidths[i]);
    }
    connect(m_view->header(), &QHeaderView::sectionResized, this, [this] {
        // m_ready is false until the constructor ends, so width changes made while the window is
        // being built are not written into the settings.
        if (!m_ready) return;
        for (int i = 0; i < 6; ++i) m_config.columnWidths[i] = m_view->columnWidth(i);
    });
    // move and resize trigger moveEvent and resizeEvent, which likewise record nothing while
    // m_ready is still false.
    move(m_config.x, m_config.y);
    resize(m_config.cx, m_config.cy);
    updateMenuStates();
    updateTitle();
    m_ready = true;

    if (m_env.sample) {
        m_live->StartSampling();
    }
    if (m_env.startLog) {
        startLog(false);
    }
}

KzStatsDlg::~KzStatsDlg()
{
    // Sampling stops first so no further notifications are queued while the window is torn down,
    // and the settings are saved next. The file sets are destroyed before the live set.
    m_live->StopSampling();
    if (m_env.persist) {
        SaveStatsConfig(m_config);
    }
    m_fileSets.clear();
    m_live.reset();
}

QAction* KzStatsDlg::addCommand(QMenu* menu, const char* text, std::function<void()> handler, const QKeySequence& key)
{
    QAction* a = menu->addAction(T(text));
    if (!key.isEmpty()) {
        a->setShortcut(key);
        // The shortcut only fires while focus is in this window or one of its children.
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    }
    connect(a, &QAction::triggered, this, [handler = std::move(handler)] { handler(); });
    // The untranslated text is kept as the action's key for action() lookups.
    m_actions.emplace_back(text, a);
    return a;
}

QAction* KzStatsDlg::action(const char* englishText) const
{
    for (const auto& [text, a] : m_actions) {
        // An exact comparison on the English text, ampersand included. updateMenuStates uses the
        // result without a null check, so the names there must match those given to addCommand.
        if (std::string(text) == englishText) return a;
    }
    return nullptr;
}

void KzStatsDlg::buildMenus()
{
    QMenu* file = menuBar()->addMenu(T("&File"));
    addCommand(file, "Open Z&ynLive!", [this] { openLive(); });
    addCommand(file, "&Open (.csv)...", [this] { onOpenCsvDialog(); });
    addCommand(file, "&Close", [this] { closeCurrent(); });
    addCommand(file, "C&lose All", [this] { closeAll(); });
    file->addSeparator();
    addCommand(file, "Op&tions...", [this] { onOptions(); });
    file->addSeparator();
    addCommand(file, "E&xit", [this] { close(); });

    QMenu* view = menuBar()->addMenu(T("&View"));
    addCommand(view, "&Refresh (F5)", [this] { m_live->Wake(); });
    view->addSeparator();
    addCommand(view, "&Parameters", [this] { onParameters(); });
    addCommand(view, "&Opened Files", [this] { onOpenedFiles(); });
    view->addSeparator();
    addCommand(view, "Next DataSet (+)", [this] { nextDataset(); });
    addCommand(view, "Previous DataSet (-)", [this] { previousDataset(); });
    view->addSeparator();
    addCommand(view, "Next Point (right arrow)", [this] { nextPoint(); });
    addCommand(view, "Previous Point (left arrow)", [this] { previousPoint(); });
    addCommand(view, "Last/Current Point (END)", [this] { lastPoint(); });
    addCommand(view, "First Point (HOME)", [this] { firstPoint(); });

    m_perfmonMenu = menuBar()->addMenu(T("Perfmon"));
    QAction* enable = addCommand(m_perfmonMenu, "&Enable Counters", [this] { toggleCounters(); });
    enable->setCheckable(true);
    addCommand(m_perfmonMenu, "&Add Counters", [this] { addCounters(); });
    addCommand(m_perfmonMenu, "&Remove Counters", [this] { removeCounters(); });
    addCommand(m_perfmonMenu, "Restore &Default Counter List", [this] { restoreDefaultCounters(); });

    QMenu* graph = menuBar()->addMenu(T("&Graph"));
    addCommand(graph, "Graph &Variable", [this] { graphSelected(1, false); });
    addCommand(graph, "Graph &Derivative", [this] { graphSelected(2, false); });
    addCommand(graph, "Graph &Integral", [this] { graphSelected(3, false); });
    graph->addSeparator();
    addCommand(graph, "Graph &Current File Variable", [this] { graphSelected(1, true); });
    addCommand(graph, "Graph C&urrent File Derivative", [this] { graphSelected(2, true); });
    addCommand(graph, "Graph Cu&rrent File Integral", [this] { graphSelected(3, true); });

    QMenu* log = menuBar()->addMenu(T("&Log File"));
    addCommand(log, "&Start Log...", [this] { startLog(true); });
    addCommand(log, "Sto&p Log", [this] { stopLog(); });
    log->addSeparator();
    addCommand(log, "Schedule &Logging...", [this] { onScheduleLogging(); });

    // Opens every CSV log under a folder; in no menu.
    auto* folder = new QAction(this);
    // Not placed in any menu; adding it to the window with addAction is what lets its shortcut
    // work.
    folder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    connect(folder, &QAction::triggered, this, [this] {
        tMachineFolderProbe probe;
        DirDialog dialog(this, &probe);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            // Only the first selected folder is opened.
            openCsvFolder(dialog.selectedFiles().first());
        }
    });
    addAction(folder);

    m_contextMenu = new QMenu(this);
    m_contextMenu->addAction(T("Graph &Variable"), this, [this] { graphSelected(1, false); });
    m_contextMenu->addAction(T("Graph &Derivative"), this, [this] { graphSelected(2, false); });
    m_contextMenu->addAction(T("Graph &Integral"), this, [this] { graphSelected(3, false); });
    m_contextMenu->addAction(T("&Remove"), this, [this] { removeCounters(); });
}

void KzStatsDlg::buildTray()
{
    m_trayMenu = new QMenu(this);
    QAction* restore = m_trayMenu->addAction(T("&Restore"), this, [this] { restoreFromTray(); });
    m_trayMenu->addAction(T("&Exit"), this, [this] { close(); });
    m_trayMenu->setDefaultAction(restore);
    m_tray = new QSystemTrayIcon(StatsIcon(false), this);
    m_tray->setToolTip(T("ZYN Stats"));
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, &KzStatsDlg::onTrayActivated);
}

void KzStatsDlg::onTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) {
        restoreFromTray();
    }
}

void KzStatsDlg::restoreFromTray()
{
    m_tray->hide();
    showNormal();
    activateWindow();
}

void KzStatsDlg::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange && isMinimized() && !m_tray->isVisible() &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray->show();
        // The hide is queued so it runs after the state change has been fully handled.
        QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
    }
    QMainWindow::changeEvent(event);
}

void KzStatsDlg::moveEvent(QMoveEvent* event)
{
    // Geometry while minimized is not saved, so restoring brings back the last normal position.
    if (m_ready && !isMinimized()) {
        m_config.x = x();
        m_config.y = y();
    }
    QMainWindow::moveEvent(event);
}

void KzStatsDlg::resizeEvent(QResizeEvent* event)
{
    if (m_ready && !isMinimized()) {
        m_config.cx = width();
        m_config.cy = height();
    }
    QMainWindow::resizeEvent(event);
}

void KzStatsDlg::closeEvent(QCloseEvent* event)
{
    m_tray->hide();
    QMainWindow::closeEvent(event);
}

bool KzStatsDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Space: graphSelected(1, false); return true;
        case Qt::Key_End: lastPoint(); return true;
        case Qt::Key_Home: firstPoint(); return true;
        case Qt::Key_Left: previousPoint(); return true;
        case Qt::Key_Right: nextPoint(); return true;
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            // Only the main-keyboard plus and minus switch datasets; their keypad versions go on
            // to normal handling.
            if (!(key->modifiers() & Qt::KeypadModifier)) { nextDataset(); return true; }
            break;
        case Qt::Key_Minus:
            if (!(key->modifiers() & Qt::KeypadModifier)) { previousDataset(); return true; }
            break;
        case Qt::Key_F5: m_live->Wake(); return true;
        case Qt::Key_Escape: close(); return true;
        default: break;
        }
    }
    // A right-button double-click on the table graphs the derivative, while activation (plain
    // double-click or Enter) graphs the variable.
    if (watched == m_view->viewport() && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
        graphSelected(2, false);
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Rows, title and menu states --------------------------------------------------------------

void KzStatsDlg::rebuildRows()
{
    // A full rebuild for a dataset change; refreshRows is used instead when only the viewed point
    // moves.
    m_model->setDataset(m_datasets.Current(), m_datasets.Point(), m_config.format, m_config.digits);
    updatePreview();
}

void KzStatsDlg::refreshRows()
{
    m_model->refresh(m_datasets.Point(), m_config.format, m_config.digits);
}

void KzStatsDlg::updateTitle()
{
    // The title is catalogue text 2002 plus either catalogue text 2003 when no set is open, or the
    // set name followed by catalogue text 2004 at the live point or "(n)" at history point n.
    QString title = QString::fromStdString(CatalogueText(2002));
    const tStatSet* set = m_datasets.Current();
    if (!set) {
        title += QString::fromStdString(CatalogueText(2003));
    } else {
        title += QString::fromStdString(set->GetName());
        if (m_datasets.Point() == -1) {
            title += QLatin1Char(' ') + QString::fromStdString(CatalogueText(2004));
        } else {
            title += QStringLiteral("(%1)").arg(m_datasets.Point());
        }
    }
    setWindowTitle(title);
}

void KzStatsDlg::updateMenuStates()
{
    const bool logging = m_live->IsLogging();
    const bool countersOn = m_config.enablePerfmon != 0;
    m_perfmonMenu->setEnabled(m_env.advanced);
    m_perfmonMenu->menuAction()->setEnabled(m_env.advanced);
    action("&Enable Counters")->setChecked(countersOn);
    action("&Enable Counters")->setEnabled(!logging);
    for (const char* name : {"&Add Counters", "&Remove Counters", "Restore &Default Counter List"}) {
        // Counter list edits are allowed only while counters are on and no log is being written.
        action(name)->setEnabled(countersOn && !logging);
    }
    action("&Start Log...")->setEnabled(!logging);
    action("Sto&p Log")->setEnabled(logging);
    // Open ZynLive! is enabled only after the live set has been closed out of the dataset list.
    action("Open Z&ynLive!")->setEnabled(!m_datasets.Contains(m_live.get()));
}

// ---- Sampling ---------------------------------------------------------------------------------

void KzStatsDlg::onSampleMessage()
{
    // The sample is processed even when another dataset is shown; the window only refreshes when
    // the live set is current.
    if (!m_live) return;
    m_live->HandleSampleMessage();
    if (m_datasets.Current() == m_live.get()) {
        updateTitle();
        // Rows refresh only at the live point, so a history point the user is viewing is not
        // overwritten by new samples.
        if (m_datasets.Point() == -1) {
            refreshRows();
        }
        updatePreview();
    }
}

void KzStatsDlg::updatePreview()
{
    tGraphModel& model = m_preview->model();
    // The model is reset every time, so nothing from the previous row carries over into the
    // preview.
    model = tGraphModel();
    model.format = m_config.format;
    model.title = Tr("Select a statistic to see its history");
    model.xTitle = Tr("Elapsed Seconds");
    model.yTitle.clear();
    tStatSet* set = m_datasets.Current();
    iStatItem* item = set ? set->GetItem(m_view->currentIndex().row()) : nullptr;
    if (set && (!item || !item->IsValid() || item == set->GetTimeItem())) {
        // When the current row gives no usable item, or gives the time item itself, the preview
        // falls back to the item at kElapsedItemIndex + 2, capped at the last row.
        item = set->GetItem(std::min(kElapsedItemIndex + 2, set->GetCount() - 1));  // a statistic after the times
    }
    if (item && set->GetTimeItem()) {
        const double automatic[4] = {NAN, NAN, NAN, NAN};
        PrepareGraph(&model, {{set->GetTimeItem(), item, set->GetName()}}, 1, automatic);
        const int point = m_datasets.Point();
        const int count = set->GetTimeItem()->Count();
        // The marker is placed only when a history point is selected and falls inside the time
        // history; at point -1 there is no marker.
        if (point >= 0 && point < count) {
            std::vector<double> x(count);
            set->GetTimeItem()->CopyHistory(x.data(), count);
            model.markerX = x[point];
        }
    }
    m_preview->modelChanged();
}

// ---- Datasets and points ----------------------------------------------------------------------

void KzStatsDlg::openLive()
{
    // Does nothing if the live set is already open; it is never rebuilt, only re-listed and woken.
    if (m_datasets.Contains(m_live.get())) return;
    m_datasets.Append(m_live.get());
    rebuildRows();
    updateTitle();
    updateMenuStates();
    m_live->Wake();
    Q_EMIT currentChanged();
}

bool KzStatsDlg::openCsv(const QString& path)
{
    auto set = std::make_unique<tCsvFileSet>();
    // A file that fails to load is discarded and nothing changes. m_fileSets owns loaded files and
    // the dataset list only points at them.
    if (!set->Load(path.toStdString())) {
        return false;
    }
    set->SetName(QFileInfo(path).fileName().toStdString());
    m_datasets.Append(set.get());
    m_fileSets.push_back(std::move(set));
    rebuildRows();
    updateTitle();
    Q_EMIT currentChanged();
    return true;
}

void KzStatsDlg::onOpenCsvDialog()
{
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), T("Comma Separated Files (*.csv)"));
    if (!path.isEmpty()) openCsv(path);
}

void KzStatsDlg::openCsvFolder(const QString& folder)
{
    // Searches subfolders too; files that fail to load are skipped without a message.
    QDirIterator it(folder, {QStringLiteral("*.csv")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) openCsv(it.next());
}

void KzStatsDlg::closeCurrent()
{
    tStatSet* closed = m_datasets.CloseCurrent();
    if (!closed) return;
    // The live set is only taken out of the list, so it keeps sampling and can be reopened. File
    // sets are destroyed here.
    if (closed != m_live.get()) {
        std::erase_if(m_fileSets, [closed](const std::unique_ptr<tStatSet>& s) { return s.get() == closed; });
    }
    rebuildRows();
    updateTitle();
    updateMenuStates();
    Q_EMIT currentChanged();
}

// Relies on each closeCurrent removing one set until none is current.
void KzStatsDlg::closeAll()
{
    while (m_datasets.Current()) closeCurrent();
}

void KzStatsDlg::nextDataset()
{
    m_datasets.NextSet();
    rebuildRows();
    updateTitle();
    Q_EMIT currentChanged();
}

void KzStatsDlg::previousDataset()
{
    m_datasets.PreviousSet();
    rebuildRows();
    updateTitle();
    Q_EMIT currentChanged();
}

void KzStatsDlg::nextPoint()
{
    if (!m_datasets.Current()) return;
    m_datasets.NextPoint();
    refreshRows();
    updateTitle();
    Q_EMIT currentChanged();
}

void KzStatsDlg::previousPoint()
{
    if (!m_datasets.Current()) return;
    m_datasets.PreviousPoint();
    refreshRows();
    updateTitle();
    Q_EMIT currentChanged();
}

void KzStatsDlg::lastPoint()
{
    if (!m_datasets.Current()) return;
    m_datasets.LastPoint();
    refreshRows();
    updateTitle();
    Q_EMIT currentChanged();
}

void KzStatsDlg::firstPoint()
{
    if (!m_datasets.Current()) return;
    m_datasets.FirstPoint();
    refreshRows();
    updateTitle();
    Q_EMIT currentChanged();
}

// ---- Logging ----------------------------------------------------------------------------------

void KzStatsDlg::startLog(bool interactive)
{
    // The interactive path suggests the configured file name in its local form, and cancelling
    // leaves logging off.
    if (m_live->IsLogging()) return;
    if (interactive) {
        QFileDialog dialog(this);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilters({T("Comma Separated Values (*.csv)"), T("All Files (*.*)")});
        dialog.selectFile(QString::fromStdString(MachinePath(m_config.filename)));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return;
        }
        m_live->StartLogAs(dialog.selectedFiles().first().toStdString());
    } else {
        m_live->StartLog();
    }
    updateMenuStates();
}

void KzStatsDlg::stopLog()
{
    m_live->StopLog();
    updateMenuStates();
}

// ---- Performance counters ---------------------------------------------------------------------

void KzStatsDlg::rebuildLiveList()
{
    // Rebuilds the live items from the current counter settings, then wakes the sampler so new
    // rows fill without waiting for the next interval.
    m_live->BuildStatList(m_env.advanced);
    rebuildRows();
    m_live->Wake();
}

void KzStatsDlg::toggleCounters()
{
    // Turning counters off needs no confirmation and drops the counter items in place. Turning
    // them on asks first and rebuilds the whole list.
    if (m_config.enablePerfmon) {
        m_config.enablePerfmon = 0;
        if (m_env.counters) m_env.counters->Clear();
        m_live->DropCounterItems();
        rebuildRows();
        m_live->Wake();
    } else if (m_confirm(T("Perfmon Warning"), QString::fromStdString(CatalogueText(2503)))) {
        m_config.enablePerfmon = 1;
        if (m_env.counters) m_env.counters->Clear();
        rebuildLiveList();
    }
    updateMenuStates();
}

void KzStatsDlg::addCounters()
{
    if (!m_confirm(T("Perfmon Warning"), QString::fromStdString(CatalogueText(2503)))) return;
    bool grew = false;
    // Uses the counter browser when the environment provides one, otherwise a text box taking one
    // path per line, with blank lines ignored.
    if (m_env.browser) {
        CounterBrowserDialog browser(m_env.browser, this);
        if (browser.exec() != QDialog::Accepted) return;
        for (const std::string& path : browser.paths()) {
            m_config.counters.push_back(path);
            grew = true;
        }
    } else {
        bool ok = false;
        const QString text = QInputDialog::getMultiLineText(this, T("Select a counter to monitor"),
                                                            T("Counter paths, one a line:"), QString(), &ok);
        if (!ok) return;
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!line.trimmed().isEmpty()) {
                m_config.counters.push_back(line.trimmed().toStdString());
                grew = true;
            }
        }
    }
    // Nothing is rebuilt unless at least one path was added.
    if (!grew) return;
    if (m_env.counters) m_env.counters->Clear();
    rebuildLiveList();
    updateMenuStates();
}

void KzStatsDlg::removeCounters()
{
    if (!m_confirm(T("Perfmon Warning"), QString::fromStdString(CatalogueText(2502)))) return;
    QModelIndexList rows = m_view->selectionModel() ? m_view->selectionModel()->selectedRows() : QModelIndexList();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    const int driverStats = m_live->DriverStatCount();
    int removed = 0;
    for (const QModelIndex& row : rows) {
        // Counter rows follow the driver statistics, and each earlier erase moves later counters
        // up one place. With 30 driver stats and rows 31 and 33 selected: entry 1 is erased, then
        // 33 - 1 - 30 = 2. Rows that are not counters are skipped.
        const int entry = row.row() - removed - driverStats;
        if (entry >= 0 && entry < static_cast<int>(m_config.counters.size())) {
            m_config.counters.erase(m_config.counters.begin() + entry);
            ++removed;
        }
    }
    if (removed > 0 && m_config.enablePerfmon) {
        if (m_env.counters) m_env.counters->Clear();
        rebuildLiveList();
    }
    updateMenuStates();
}

void KzStatsDlg::restoreDefaultCounters()
{
    if (!m_confirm(T("Perfmon Warning"), QString::fromStdString(CatalogueText(2501)))) return;
    m_config.counters = DefaultCounterPaths();
    if (m_config.enablePerfmon) {
        if (m_env.counters) m_env.counters->Clear();
        rebuildLiveList();
    }
    updateMenuStates();
}

// ---- Graphs -----------------------------------------------------------------------------------

std::vector<tGraphEntry> KzStatsDlg::graphEntries(bool currentOnly) const
{
    // Sorted by row. For each selected row, either the current set's item alone or the item of the
    // same name in every open set, in dataset order. Sets without that name are left out.
    std::vector<tGraphEntry> entries;
    tStatSet* current = m_datasets.Current();
    if (!current || !m_view->selectionModel()) return entries;
    QModelIndexList rows = m_view->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& row : rows) {
        iStatItem* item = current->GetItem(row.row());
        if (!item) continue;
        if (currentOnly) {
            entries.push_back({current->GetTimeItem(), item, current->GetName()});
            continue;
        }
        for (tStatSet* set : m_datasets.Sets()) {
            if (iStatItem* found = set->FindItem(item->Name())) {
                entries.push_back({set->GetTimeItem(), found, set->GetName()});
            }
        }
    }
    return entries;
}

QWidget* KzStatsDlg::graphSelected(int kind, bool currentOnly)
{
    const std::vector<tGraphEntry> entries = graphEntries(currentOnly);
    if (entries.empty()) return nullptr;
    // A non-modal window owned by this one. Nothing opens when no row is selected.
    auto* dialog = new GraphDialog(entries, kind, m_config.format, m_config.graphLimits, this);
    dialog->show();
    return dialog;
}

// ---- Secondary windows ------------------------------------------------------------------------

void KzStatsDlg::takeOverOptions(const StatsConfig& options)
{
    // Only the interval, history length, number format, digits and graph limits are taken from the
    // options; the rest of the settings stay as they are.
    m_config.interval = options.interval;
    m_config.historyLength = options.historyLength;
    m_config.format = options.format;
    m_config.digits = options.digits;
    std::copy(std::begin(options.graphLimits), std::end(options.graphLimits), std::begin(m_config.graphLimits));
    refreshRows();
    m_live->Wake();
}

void KzStatsDlg::onOptions()
{
    OptionsDialog dialog(m_config, this);
    if (dialog.exec() == QDialog::Accepted) {
        // The dialog writes into a copy, and only the fields above are then taken over.
        StatsConfig options = m_config;
        dialog.takeOver(&options);
        takeOverOptions(options);
    }
}

void KzStatsDlg::onParameters()
{
    // The record stays zeroed when there is no source to read it from.
    ParametersRecord record = {};
    if (m_env.source) m_env.source->ReadParameters(&record);
    (new ParametersDialog(record, m_env.parameters, this))->show();
}

void KzStatsDlg::onOpenedFiles()
{
    (new OpenedFilesDialog(QString::fromStdString(OpenedFilesText()), this))->show();
}

void KzStatsDlg::onScheduleLogging()
{
    // Settings are saved first, and the dialog gets the stored schedule, the function that applies
    // it and a clock for its defaults.
    if (m_env.persist) SaveStatsConfig(m_config);
    SchedulingDialog dialog(LoadSchedule(LocalNow()), [](const tScheduleSettings& s) { ApplySchedule(s); }, &LocalNow, this);
    dialog.exec();
}
