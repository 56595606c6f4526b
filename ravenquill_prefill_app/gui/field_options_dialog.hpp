#pragma once
// The field options dialog: one check box per offered column, ticked for the columns whose
// fields are to be read-only; "Generate URLs" hands the choices on.

#include <functional>
#include <string>
#include <vector>

#include <QDialog>

#include "ravenquill_prefill/generation.hpp"

class QCheckBox;

namespace ravenquill::prefill {

class FieldOptionsDialog : public QDialog {
public:
  static constexpr int WIDTH = 400;
  static constexpr int HEIGHT = 500;

  // Shown at once, non-blocking, over `root` with all of the application's input; closes
  // itself on "Generate URLs" and then calls `confirmed` with every offered column's choice.
  FieldOptionsDialog(QWidget* root, const std::vector<std::string>& headers,
                     std::function<void(ReadonlyMapping)> confirmed);

  // The dialog's top-left corner when centred on a window at `position` of `size`:
  // x + floor(w / 2) - floor(dw / 2), and the same for y.
  static QPoint centred_position(QPoint position, QSize size, QSize dialog_size);

  const std::vector<QCheckBox*>& check_boxes() const { return check_boxes_; }
  QPushButton* confirm_button() const { return confirm_; }

private:
  void on_confirm();

  std::vector<std::string> headers_;
  std::vector<QCheckBox*> check_boxes_;
  QPushButton* confirm_ = nullptr;
  std::function<void(ReadonlyMapping)> confirmed_;
};

} // namespace ravenquill::prefill
