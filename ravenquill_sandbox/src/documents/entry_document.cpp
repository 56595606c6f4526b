#include "documents/entry_document.hpp"

#include <memory>
#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

constexpr double kPageWidth = 595.0; // A4 in points
constexpr double kPageHeight = 842.0;
constexpr double kMargin = 56.0;
constexpr const char* kFont = "DejaVu Sans";

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cairo) const noexcept { cairo_destroy(cairo); }
};

cairo_status_t append_bytes(void* target, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(target)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The text cut at a character boundary so that it fits `width`, with "…" when cut.
std::string fitted(cairo_t* cairo, std::string text, double width) {
  cairo_text_extents_t extents;
  cairo_text_extents(cairo, text.c_str(), &extents);
  if (extents.x_advance <= width)
    return text;
  while (!text.empty()) {
    do
      text.pop_back();
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
    std::string candidate = text + "…";
    cairo_text_extents(cairo, candidate.c_str(), &extents);
    if (extents.x_advance <= width)
      return candidate;
  }
  return "…";
}

class Page {
public:
  explicit Page(cairo_t* cairo) : cairo_(cairo) {}

  void line(const std::string& text, double size, bool bold, double gap_after = 4) {
    if (y_ + size > kPageHeight - kMargin)
      return; // one page: what does not fit is left out
    cairo_select_font_face(cairo_, kFont, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cairo_, size);
    y_ += size;
    cairo_move_to(cairo_, kMargin, y_);
    cairo_show_text(cairo_, fitted(cairo_, text, kPageWidth - 2 * kMargin).c_str());
    y_ += gap_after;
  }

private:
  cairo_t* cairo_;
  double y_ = kMargin;
};

} // namespace

std::string shown_value(const ordered_json& value) {
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_object()) {
    for (const char* name : {"filename", "text"})
      if (const auto found = value.find(name); found != value.end() && found->is_string())
        return found->get<std::string>();
  }
  return value.is_null() ? "" : value.dump();
}

std::string entry_text(const StoredEntry& entry, const ordered_json& fields) {
  std::string text;
  for (const auto& field : fields) {
    if (field.value("type", "") == "readonly")
      continue;
    const auto value = entry.values.find(id_text(field["id"]));
    text += field.value("name", "") + ": " +
            (value == entry.values.end() ? std::string() : shown_value(*value)) + "\n";
  }
  return text;
}

std::string entry_pdf(const StoredEntry& entry, const ordered_json& fields,
                      const date::time_zone& zone) {
  std::string document;
  {
    const std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_pdf_surface_create_for_stream(append_bytes, &document, kPageWidth, kPageHeight));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                   ("Entry " + entry.reference_number).c_str());
    const std::unique_ptr<cairo_t, ContextDeleter> cairo(cairo_create(surface.get()));
    cairo_set_source_rgb(cairo.get(), 0.1, 0.1, 0.1);
    Page page(cairo.get());
    page.line("Entry of the form " + entry.form_id, 18, true, 14);
    page.line("Reference number: " + entry.reference_number, 11, false);
    page.line("Submitted: " + date::format("%F %T %Ez", date::zoned_time(&zone, entry.submitted)) +
                  " (" + zone.name() + ")",
              11, false, 18);
    for (const auto& field : fields) {
      if (field.value("type", "") == "readonly")
        continue;
      const auto value = entry.values.find(id_text(field["id"]));
      page.line(field.value("name", ""), 10, true, 2);
      page.line(value == entry.values.end() ? std::string() : shown_value(*value), 10, false, 8);
    }
    cairo_show_page(cairo.get());
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error(std::string("cannot draw the entry: ") +
                               cairo_status_to_string(cairo_status(cairo.get())));
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error(std::string("cannot write the PDF: ") +
                               cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  return document;
}

} // namespace ravenquill::sandbox
