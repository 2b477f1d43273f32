/*
 * Turns a list of panel descriptions into child labels laid side by side from the left edge. The
 * widths and the labels are stored in the same order, so one index serves both, and the
 * constructor and the resize handler share one layout pass.
 */
#include "StatusBar.h"

#include <algorithm>

TStatusBar::TStatusBar(const QString& name, std::initializer_list<StatusPanel> panels,
                       const QRect& geometry, QWidget* parent)
    : QFrame(parent) {
  setObjectName(name);
  // A hidden widget gets its resize event only when shown: place the panels now.
  setGeometry(geometry);
  int index = 0;
  for (const StatusPanel& panel : panels) {
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("Panel%1").arg(index++));
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setAlignment(panel.alignment | Qt::AlignVCenter);
    label->setIndent(2);
    widths_.push_back(panel.width);
    panels_.push_back(label);
  }
  PlacePanels();
}

void TStatusBar::SetPanelText(int index, const QString& text) {
  Panel(index)->setText(text);
}

QString TStatusBar::PanelText(int index) const {
  return Panel(index)->text();
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  PlacePanels();
}

void TStatusBar::PlacePanels() {
  int left = 0;
  for (size_t i = 0; i < panels_.size(); ++i) {
    const bool last = i + 1 == panels_.size();
    // The last panel takes the remaining width but never less than its own: widths 100 and 50 give
    // it 200 in a bar of 300, and still 50 in a bar of 120.
    const int w = last ? std::max(widths_[i], width() - left) : widths_[i];
    panels_[i]->setGeometry(left, 0, w, height());
    left += w;
  }
}
