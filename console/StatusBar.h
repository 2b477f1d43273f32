// A status bar of fixed panels, each a sunken frame with one text. As on the
// platform's native status bar, the last panel reaches the bar's right edge.
#pragma once

#include <QFrame>
#include <QLabel>
#include <initializer_list>
#include <vector>

struct StatusPanel {
  int width;
  Qt::Alignment alignment;
};

class TStatusBar : public QFrame {
  Q_OBJECT

 public:
  TStatusBar(const QString& name, std::initializer_list<StatusPanel> panels, const QRect& geometry,
             QWidget* parent);

  void SetPanelText(int index, const QString& text);
  QString PanelText(int index) const;
  QLabel* Panel(int index) const { return panels_.at(static_cast<size_t>(index)); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PlacePanels();

  std::vector<int> widths_;
  std::vector<QLabel*> panels_;
};
