#include "field_options_dialog.hpp"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace ravenquill::prefill {
namespace {

constexpr const char* kListBackground = "#f0f0f0";

int floor_half(int value) {
  return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

// A column's check box. A label too long for the list is elided in the middle (its start and its
// end are what tell columns apart) and given whole as the tooltip; the box never asks for more
// width than the list has, so the list never scrolls sideways and hides its boxes.
class ColumnBox : public QCheckBox {
public:
  explicit ColumnBox(QString label) : label_(std::move(label)) { show_label(label_); }

  QSize sizeHint() const override { return narrowed(QCheckBox::sizeHint()); }
  QSize minimumSizeHint() const override { return narrowed(QCheckBox::minimumSizeHint()); }

protected:
  void resizeEvent(QResizeEvent* event) override {
    QCheckBox::resizeEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this) +
                          style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
    // A few pixels spare: the style draws the text with a margin of its own.
    const int room = std::max(0, width() - indicator - 4);
    show_label(fontMetrics().elidedText(label_, Qt::ElideMiddle, room));
  }

private:
  static constexpr int kNarrowest = 60;

  static QSize narrowed(QSize hint) { return {std::min(hint.width(), kNarrowest), hint.height()}; }

  void show_label(const QString& shown) {
    // "&&" shows one "&": a single one would hide itself and mark a keyboard shortcut.
    QString text = shown;
    text.replace("&", "&&");
    if (text != this->text())
      setText(text);
    setToolTip(shown == label_ ? QString() : label_);
  }

  QString label_;
};

} // namespace

QPoint FieldOptionsDialog::centred_position(QPoint position, QSize size, QSize dialog_size) {
  return {position.x() + floor_half(size.width()) - floor_half(dialog_size.width()),
          position.y() + floor_half(size.height()) - floor_half(dialog_size.height())};
}

FieldOptionsDialog::FieldOptionsDialog(QWidget* root, const std::vector<std::string>& headers,
                                       std::function<void(ReadonlyMapping)> confirmed)
    : QDialog(root), headers_(headers), confirmed_(std::move(confirmed)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Field Options");
  setFixedSize(WIDTH, HEIGHT);
  // Both windows report their current sizes only once their layouts are done.
  QApplication::sendPostedEvents(root, QEvent::LayoutRequest);
  QApplication::sendPostedEvents(this, QEvent::LayoutRequest);
  move(centred_position(root->pos(), root->size(), size()));
  // A child dialog stays above its parent; application modality is the input grab.
  setWindowModality(Qt::ApplicationModal);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* heading = new QLabel("Select fields to be Read-Only in the form:");
  QFont heading_font = QApplication::font();
  heading_font.setPointSize(10);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  heading->setAlignment(Qt::AlignCenter);
  layout->addSpacing(10);
  layout->addWidget(heading);
  layout->addSpacing(10);

  auto* list = new QScrollArea;
  list->setFrameShape(QFrame::NoFrame);
  list->setFocusPolicy(Qt::NoFocus);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setWidgetResizable(true);
  list->setStyleSheet(QString("QScrollArea, QScrollArea > QWidget > QWidget { background: %1; }")
                          .arg(kListBackground));
  auto* panel = new QWidget;
  panel->setObjectName("panel");
  auto* boxes = new QVBoxLayout(panel);
  boxes->setContentsMargins(20, 2, 20, 2);
  boxes->setSpacing(4); // 2 pixels below one box and 2 above the next
  for (const auto& header : headers_) {
    auto* box = new ColumnBox(QString::fromStdString(header));
    box->setStyleSheet(
        QString("QCheckBox, QCheckBox:hover { background: %1; }").arg(kListBackground));
    box->setChecked(false);
    boxes->addWidget(box);
    check_boxes_.push_back(box);
  }
  boxes->addStretch();
  list->setWidget(panel);
  auto* list_area = new QVBoxLayout;
  list_area->setContentsMargins(5, 5, 5, 5);
  list_area->addWidget(list);
  layout->addLayout(list_area, 1);

  confirm_ = new QPushButton("Generate URLs");
  layout->addSpacing(15);
  layout->addWidget(confirm_, 0, Qt::AlignHCenter);
  layout->addSpacing(15);
  connect(confirm_, &QPushButton::clicked, this, [this] { on_confirm(); });
}

void FieldOptionsDialog::on_confirm() {
  ReadonlyMapping mapping;
  for (std::size_t i = 0; i < headers_.size(); ++i)
    mapping[headers_[i]] = check_boxes_[i]->isChecked();
  auto confirmed = std::move(confirmed_);
  close(); // ends the input grab; the dialog deletes itself later
  confirmed(std::move(mapping));
}

} // namespace ravenquill::prefill
