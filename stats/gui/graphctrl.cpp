// Painting and interaction of the graph control, and the graph window.
#include "gui/graphctrl.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "gui/texts.h"
#include "model/numberformat.h"

namespace {

// Margins of the plot rectangle inside the control, in pixels.
constexpr int kLeftMargin = 78;
constexpr int kTopMargin = 40;
constexpr int kRightMargin = 34;
constexpr int kBottomMargin = 52;

const QColor kBackColor(250, 250, 252);
const QColor kPlotColor(255, 255, 255);
const QColor kFrameColor(150, 154, 162);
const QColor kGridColor(226, 229, 235);
const QColor kTextColor(40, 44, 52);

QFont TitleFont()
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(16);
    f.setBold(true);
    return f;
}

QFont TextFont()
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(13);
    return f;
}

}  // namespace

GraphCtrl::GraphCtrl(QWidget* parent) : QWidget(parent)
{
    setMouseTracking(true);
    setToolTip(QString::fromUtf8(Tr("Graph")));
    setMinimumSize(240, 180);
}

void GraphCtrl::modelChanged()
{
    m_backgroundValid = false;
    update();
}

// Right and bottom are kept at least 10 pixels past left and top, so the plot rectangle never
// inverts on a narrow control. At the minimum width of 240, right = max(88, 240 - 34) = 206.
tPlotMap GraphCtrl::plotMap() const
{
    tPlotMap map;
    map.left = kLeftMargin;
    map.top = kTopMargin;
    map.right = std::max(kLeftMargin + 10, width() - kRightMargin);
    map.bottom = std::max(kTopMargin + 10, height() - kBottomMargin);
    map.range = m_model.Range();
    return map;
}

// Magnitudes below 1e-12 snap to zero, so a tick that rounding leaves as a tiny residue prints as
// "0". In engineering format a trailing letter suffix is split off first. Trailing zeros are then
// stripped only when a decimal point exists, so "8.400" becomes "8.4", while "106" keeps its
// zeros. Other formats use printf "%g".
QString GraphCtrl::numberText(double v) const
{
    if (std::fabs(v) < 1e-12) v = 0.0;
    if (m_model.format == kFormatEngineering) {
        // Axis numbers without trailing zeros: "8.4", "106", "1.5k".
        QString text = QString::fromStdString(FormatEngineering(v, 3)).trimmed();
        QString prefix;
        if (!text.isEmpty() && text.back().isLetter()) {
            prefix = text.back();
            text.chop(1);
        }
        if (text.contains(QLatin1Char('.'))) {
            while (text.endsWith(QLatin1Char('0'))) text.chop(1);
            if (text.endsWith(QLatin1Char('.'))) text.chop(1);
        }
        return text + prefix;
    }
    return QString::fromStdString(StringPrintf("%g", v));
}

void GraphCtrl::drawBackground(QPainter& p) const
{
    const tPlotMap map = plotMap();
    p.fillRect(rect(), kBackColor);
    p.fillRect(QRectF(QPointF(map.left, map.top), QPointF(map.right, map.bottom)), kPlotColor);
}

// n divisions give n - 1 interior lines in each direction, then the frame. A gridDivisions of zero
// or less counts as 1, which draws only the frame. With n = 4 over a 200-pixel width, lines fall
// at 50, 100 and 150.
void GraphCtrl::drawGrid(QPainter& p) const
{
    const tPlotMap map = plotMap();
    const int n = std::max(1, m_model.gridDivisions);
    p.setPen(QPen(kGridColor, 1));
    for (int i = 1; i < n; ++i) {
        const double x = map.left + (map.right - map.left) * i / n;
        const double y = map.top + (map.bottom - map.top) * i / n;
        p.drawLine(QPointF(x, map.top), QPointF(x, map.bottom));
        p.drawLine(QPointF(map.left, y), QPointF(map.right, y));
    }
    p.setPen(QPen(kFrameColor, 1));
    p.drawRect(QRectF(QPointF(map.left, map.top), QPointF(map.right, map.bottom)));
}

// Each axis gets n + 1 labels, at i = 0..n. The y positions run upward, so i = 0 labels the bottom
// edge. Each label's value is found by mapping its pixel back through DataX or DataY, so the
// labels always agree with the model's current range.
void GraphCtrl::drawAxisText(QPainter& p) const
{
    const tPlotMap map = plotMap();
    const int n = std::max(1, m_model.gridDivisions);
    p.setPen(kTextColor);
    p.setFont(TitleFont());
    p.drawText(QRectF(0, 6, width(), kTopMargin - 10), Qt::AlignCenter, QString::fromStdString(m_model.title));
    p.setFont(TextFont());
    const QFontMetricsF metrics(p.font());
    for (int i = 0; i <= n; ++i) {
        const double px = map.left + (map.right - map.left) * i / n;
        const double py = map.bottom - (map.bottom - map.top) * i / n;
        const QString xt = numberText(map.DataX(px));
        const QString yt = numberText(map.DataY(py));
        p.drawText(QRectF(px - 50, map.bottom + 4, 100, metrics.height()), Qt::AlignHCenter | Qt::AlignTop, xt);
        p.drawText(QRectF(4, py - metrics.height() / 2, map.left - 10, metrics.height()), Qt::AlignRight | Qt::AlignVCenter, yt);
    }
    p.drawText(QRectF(map.left, height() - metrics.height() - 6, map.right - map.left, metrics.height() + 2),
               Qt::AlignCenter, QString::fromStdString(m_model.xTitle));
    // Save and restore bracket the translate and rotate, so the rotated frame used for the y title
    // does not leak into later drawing on this painter.
    p.save();
    p.translate(14, (map.top + map.bottom) / 2);
    p.rotate(-90);
    p.drawText(QRectF(-(map.bottom - map.top) / 2, -metrics.height() / 2 - 2, map.bottom - map.top, metrics.height() + 4),
               Qt::AlignCenter, QString::fromStdString(m_model.yTitle));
    p.restore();
}

// The clip is inset by one pixel so series lines do not paint over the frame. Hidden or empty
// elements are skipped. A lineStyle of 2 draws dotted and every other value draws solid.
void GraphCtrl::drawBeam(QPainter& p) const
{
    const tPlotMap map = plotMap();
    p.save();
    p.setClipRect(QRectF(QPointF(map.left, map.top), QPointF(map.right, map.bottom)).adjusted(1, 1, -1, -1));
    p.setRenderHint(QPainter::Antialiasing, true);
    for (const tGraphModel::tElement& e : m_model.Elements()) {
        if (!e.visible || e.points.empty()) {
            continue;
        }
        QPen pen(QColor(e.r, e.g, e.b), e.width, e.lineStyle == 2 ? Qt::DotLine : Qt::SolidLine, Qt::RoundCap,
                 Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath path;
        path.moveTo(map.PixelX(e.points[0].x), map.PixelY(e.points[0].y));
        for (std::size_t j = 1; j < e.points.size(); ++j) {
            path.lineTo(map.PixelX(e.points[j].x), map.PixelY(e.points[j].y));
        }
        p.drawPath(path);
    }
    // A NaN markerX means no marker, so the dashed vertical line is drawn only for a real
    // position.
    if (!std::isnan(m_model.markerX)) {
        const double x = map.PixelX(m_model.markerX);
        p.setPen(QPen(QColor(70, 90, 130), 1, Qt::DashLine));
        p.drawLine(QPointF(x, map.top), QPointF(x, map.bottom));
    }
    p.restore();
}

// Both readout boxes sit at the top right of the plot. The drag box is placed one text height plus
// 6 pixels below the cursor box, so the two never overlap.
void GraphCtrl::drawReadouts(QPainter& p) const
{
    const tPlotMap map = plotMap();
    p.setFont(TextFont());
    const QFontMetricsF metrics(p.font());
    auto box = [&](const QString& text, double y) {
        const double w = metrics.horizontalAdvance(text) + 12;
        const QRectF r(map.right - w - 6, y, w, metrics.height() + 6);
        p.setPen(QPen(kFrameColor, 1));
        p.setBrush(QColor(255, 255, 255, 225));
        p.drawRoundedRect(r, 3, 3);
        p.setPen(kTextColor);
        p.drawText(r, Qt::AlignCenter, text);
    };
    if (m_dragging) {
        p.setPen(QPen(QColor(90, 90, 90), 1, Qt::DashLine));
        p.drawLine(m_dragStart, m_dragEnd);
    }
    if (!m_cursorText.isEmpty()) {
        box(m_cursorText, map.top + 6);
    }
    if (!m_dragText.isEmpty()) {
        box(m_dragText, map.top + 12 + metrics.height());
    }
}

// The background, grid and axis text are cached in a pixmap at the device pixel ratio. The cache
// is rebuilt when it has been invalidated or its size no longer matches, for example after a move
// to a screen with another ratio. Series and readouts change often, so they are painted fresh on
// top each time.
void GraphCtrl::paintEvent(QPaintEvent*)
{
    const qreal ratio = devicePixelRatioF();
    if (!m_backgroundValid || m_background.size() != size() * ratio) {
        m_background = QPixmap(size() * ratio);
        m_background.setDevicePixelRatio(ratio);
        QPainter bp(&m_background);
        drawBackground(bp);
        drawGrid(bp);
        drawAxisText(bp);
        m_backgroundValid = true;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, m_background);
    drawBeam(p);
    drawReadouts(p);
}

// Every layout value comes from plotMap, which depends on the control's size, so a resize must
// rebuild the cached background.
void GraphCtrl::resizeEvent(QResizeEvent* event)
{
    m_backgroundValid = false;
    QWidget::resizeEvent(event);
}

// The cursor text is empty outside the plot. While dragging, the end point is clamped into the
// plot, so the measured delta stays within the visible range. The delta is always shown in
// engineering format. cursorTextChanged is emitted only when the text differs, but a repaint is
// requested on every move.
void GraphCtrl::updateReadouts(const QPointF& pos)
{
    const tPlotMap map = plotMap();
    QString text;
    if (map.Contains(pos.x(), pos.y())) {
        text = QString::fromStdString(CoordinateText(map.DataX(pos.x()), map.DataY(pos.y()), m_model.format, false));
    }
    if (m_dragging) {
        m_dragEnd = QPointF(std::clamp(pos.x(), map.left, map.right), std::clamp(pos.y(), map.top, map.bottom));
        const double dx = map.DataX(m_dragEnd.x()) - map.DataX(m_dragStart.x());
        const double dy = map.DataY(m_dragEnd.y()) - map.DataY(m_dragStart.y());
        m_dragText = QString::fromStdString(CoordinateText(dx, dy, kFormatEngineering, true));
    }
    if (text != m_cursorText) {
        m_cursorText = text;
        Q_EMIT cursorTextChanged(m_cursorText);
    }
    update();
}

void GraphCtrl::mouseMoveEvent(QMouseEvent* event)
{
    updateReadouts(event->position());
}

// A drag starts only with the left button inside the plot. Start and end begin equal, so the first
// delta is zero.
void GraphCtrl::mousePressEvent(QMouseEvent* event)
{
    const tPlotMap map = plotMap();
    if (event->button() == Qt::LeftButton && map.Contains(event->position().x(), event->position().y())) {
        m_dragging = true;
        m_dragStart = m_dragEnd = event->position();
        m_dragText.clear();
        updateReadouts(event->position());
    }
}

// Releasing ends the drag but keeps m_dragText, so the last delta box stays visible until the next
// press clears it.
void GraphCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_dragging) {
        m_dragging = false;
        update();
    }
}

// Leaving the control clears the cursor readout and notifies listeners, because no more move
// events will arrive to clear it.
void GraphCtrl::leaveEvent(QEvent*)
{
    if (!m_cursorText.isEmpty()) {
        m_cursorText.clear();
        Q_EMIT cursorTextChanged(m_cursorText);
        update();
    }
}

// The window deletes itself on close. Legend items are added in series order, so list row n
// matches element n, which onSeriesItemChanged relies on. The items get their check state before
// the signals are connected, so construction does not run the handler.
GraphDialog::GraphDialog(const std::vector<tGraphEntry>& entries, int kind, int format, const double limits[4],
                         QWidget* parent)
    : QWidget(parent, Qt::Window), m_graph(new GraphCtrl(this)), m_list(new QListWidget(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(Tr("ZYN Stat Graph")));
    m_graph->model().format = format;
    PrepareGraph(&m_graph->model(), entries, kind, limits);
    const tGraphTitles titles = BuildGraphTitles(entries, kind);
    for (std::size_t n = 0; n < titles.legends.size(); ++n) {
        const tSeriesStyle& style = SeriesStyle(static_cast<int>(n));
        QPixmap swatch(22, 12);
        swatch.fill(Qt::transparent);
        QPainter sp(&swatch);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.setPen(QPen(QColor(style.r, style.g, style.b), style.width + 1, style.lineStyle == 2 ? Qt::DotLine : Qt::SolidLine));
        sp.drawLine(1, 6, 21, 6);
        sp.end();
        auto* item = new QListWidgetItem(QIcon(swatch), QString::fromStdString(titles.legends[n]), m_list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    m_list->setVisible(titles.showList);
    m_list->setWordWrap(true);
    connect(m_list, &QListWidget::itemChanged, this, &GraphDialog::onSeriesItemChanged);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &GraphDialog::onSeriesItemDoubleClicked);
    // PrepareGraph changed the titles and range, so the cached background must be invalidated
    // before the first paint.
    m_graph->modelChanged();
    resize(760, 440);
}

void GraphDialog::onSeriesItemChanged(QListWidgetItem* item)
{
    m_graph->model().ShowElement(m_list->row(item), item->checkState() == Qt::Checked);
    m_graph->update();
}

// Toggling the check state emits itemChanged, which goes through onSeriesItemChanged to show or
// hide the series.
void GraphDialog::onSeriesItemDoubleClicked(QListWidgetItem* item)
{
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

// isVisibleTo is used because it reflects the list's own visibility even before the window is
// shown. The list takes 33 percent of the width: at 760 it is 760 * 33 / 100 = 250 pixels and the
// graph gets 510.
void GraphDialog::layoutChildren()
{
    const int w = width();
    const int h = height();
    if (m_list->isVisibleTo(this)) {
        const int listWidth = w * 33 / 100;
        m_graph->setGeometry(0, 0, w - listWidth, h);
        m_list->setGeometry(w - listWidth, 0, listWidth, h);
    } else {
        m_graph->setGeometry(0, 0, w, h);
    }
}

void GraphDialog::resizeEvent(QResizeEvent* event)
{
    layoutChildren();
    QWidget::resizeEvent(event);
}
