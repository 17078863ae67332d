// The graph windows: GraphCtrl paints a tGraphModel as an XY strip chart with a cursor readout
// and a drag measurement; GraphDialog shows one graph request as a chart and a series list.
#pragma once

#include <QListWidget>
#include <QPixmap>
#include <QWidget>

#include "gui/monitorlogic.h"

class GraphCtrl : public QWidget {
    Q_OBJECT
public:
    explicit GraphCtrl(QWidget* parent = nullptr);

    // Returns the graph the control paints; call modelChanged() after changing it.
    tGraphModel& model() { return m_model; }
    // Repaints after the graph changed (titles, range, series).
    void modelChanged();
    // Returns the plot rectangle's mapping for the current size.
    tPlotMap plotMap() const;
    // Returns the cursor readout ("" outside the plot area) and the drag readout.
    const QString& cursorText() const { return m_cursorText; }
    const QString& dragText() const { return m_dragText; }

Q_SIGNALS:
    // The cursor readout changed.
    void cursorTextChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // Static layers, drawn into the cached background pixmap.
    void drawBackground(QPainter& p) const;
    void drawGrid(QPainter& p) const;
    void drawAxisText(QPainter& p) const;
    // The series and the readouts, drawn on every paint.
    void drawBeam(QPainter& p) const;
    void drawReadouts(QPainter& p) const;
    QString numberText(double v) const;
    void updateReadouts(const QPointF& pos);

    tGraphModel m_model;
    QPixmap m_background;         // cached background, grid and axis texts
    bool m_backgroundValid = false;
    bool m_dragging = false;
    QPointF m_dragStart;          // pixel where the measurement started
    QPointF m_dragEnd;            // current (clamped) pixel of the measurement
    QString m_cursorText;
    QString m_dragText;
};

class GraphDialog : public QWidget {
    Q_OBJECT
public:
    // Makes a graph window of kind 1..3 over entries (copied now), in a number format, with the
    // user's limits.
    GraphDialog(const std::vector<tGraphEntry>& entries, int kind, int format, const double limits[4],
                QWidget* parent = nullptr);

    GraphCtrl* graph() const { return m_graph; }
    QListWidget* seriesList() const { return m_list; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void onSeriesItemChanged(QListWidgetItem* item);
    void onSeriesItemDoubleClicked(QListWidgetItem* item);
    void layoutChildren();

    GraphCtrl* m_graph;
    QListWidget* m_list;
};
