#include "documents/entry_document.hpp"

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>

#include "ravenquill_text/codec.hpp"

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

// The most characters of one line that are measured and drawn. A line of the page holds about a
// hundred and fifty of the narrowest; past this many a value is cut short with "…" unmeasured, so
// that a value of any length costs the same few measures.
constexpr std::size_t kMostCharactersDrawn = 400;

double advance(cairo_t* cairo, const std::string& text) {
  cairo_text_extents_t extents;
  cairo_text_extents(cairo, text.c_str(), &extents);
  return extents.x_advance;
}

// The text cut at a character boundary so that it fits `width`, with "…" when cut.
std::string fitted(cairo_t* cairo, std::string_view text, double width) {
  // ends[k]: where the first k characters end, for k up to kMostCharactersDrawn.
  std::vector<std::size_t> ends{0};
  for (std::size_t at = 1; at <= text.size() && ends.size() <= kMostCharactersDrawn; ++at)
    if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
      ends.push_back(at);
  const bool whole = ends.back() == text.size();
  if (whole && advance(cairo, std::string(text)) <= width)
    return std::string(text);
  const auto cut = [&](std::size_t characters) {
    return std::string(text.substr(0, ends[characters])) + "…";
  };
  // The most characters that fit before "…", found by halving (about nine measures): none
  // always do, as "…" alone stands for a value too wide to show any of; all of a whole text
  // never do, or it would have been drawn as it is.
  std::size_t fits = 0;
  std::size_t too_many = whole ? ends.size() - 1 : ends.size();
  while (too_many - fits > 1) {
    const std::size_t middle = fits + (too_many - fits) / 2;
    if (advance(cairo, cut(middle)) <= width)
      fits = middle;
    else
      too_many = middle;
  }
  return cut(fits);
}

// Valid UTF-8 text as cairo draws it: it refuses the Unicode noncharacters (U+FDD0 to U+FDEF,
// and the last two of every plane), which a value may hold, so each becomes U+FFFD here, in the
// document alone.
std::string drawable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
      code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    const bool noncharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
    out.append(noncharacter ? std::string_view("\xEF\xBF\xBD") : text.substr(at, length));
    at += length;
  }
  return out;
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
    // Drawn whatever its bytes: text that is not UTF-8 (kept by an older sandbox) would leave
    // the document unfinished.
    const std::string shown = drawable(codec::decode_utf8_lossy(text));
    cairo_show_text(cairo_, fitted(cairo_, shown, kPageWidth - 2 * kMargin).c_str());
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
