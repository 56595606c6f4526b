// Sheets streamed as XLSX: the rows' XML compressed as it is formatted, straight into the
// archive's sheet entry, and the links kept aside in unnamed files until the rows end, since
// the sheet lists them after its rows and their targets go in a part of their own.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "output/output_error.hpp"
#include "output/unfinished_file.hpp"
#include "ravenquill_sheets/sheet_stream.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"
#include "table/sheet_rows.hpp"
#include "xlsx/package_parts.hpp"
#include "xlsx/parallel_deflate.hpp"
#include "xlsx/sheet_xml.hpp"
#include "xlsx/workbook_text.hpp"
#include "xlsx/zip_writer.hpp"

namespace ravenquill::sheets {
namespace {

// Without ZIP64 (which some programs still stumble over) an entry stops at 4 GiB.
constexpr std::uint64_t kMaxSheetBytes = 0xFFFF'FFFFull - (64u << 20);

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void check_sheet_name(std::string_view name) {
  const auto refuse = [&](const char* why) {
    std::string message("the sheet name \"");
    message.append(name).append("\" ").append(why);
    throw std::invalid_argument(message);
  };
  if (name.empty())
    refuse("is empty");
  if (character_count(name) > 31)
    refuse("is longer than 31 characters");
  if (name.find_first_of(":\\/?*[]") != std::string_view::npos)
    refuse("holds one of : \\ / ? * [ ]");
  if (name.front() == '\'' || name.back() == '\'')
    refuse("begins or ends with an apostrophe");
}

// A link's target as a URI: spaces and control characters, which neither a URI nor (some of
// them) XML may hold, percent-encoded.
void append_link_target(std::string& xml, std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    } else {
      encoded += c;
    }
  }
  detail::append_attribute_text(xml, encoded);
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A file with no name in `folder` (beside the output, where there is room for it), or in the
// system's temporary folder where the file system has no unnamed files. Either way it is gone
// when closed, however the program ends.
File unnamed_file(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (File file{::fdopen(fd, "w+")})
      return file;
    ::close(fd);
  }
  File file{std::tmpfile()};
  if (!file)
    throw std::system_error(errno, std::generic_category(), "cannot create a file for the links");
  return file;
}

} // namespace

class XlsxSheetStream::Writer {
public:
  Writer(const std::filesystem::path& target, std::string_view sheet_name)
      : target_(target), file_(create(target)), zip_(file_.path(), context(target)),
        deflate_([this](std::string_view bytes) { zip_.write_raw(bytes); }), sheet_(deflate_) {
    for (const auto& [name, content] : detail::package_parts(sheet_name))
      zip_.add(name, content);
    zip_.open_raw("xl/worksheets/sheet1.xml", false);
  }

  void add_row(std::size_t row, std::span<const Cell> cells, std::span<const std::string> links) {
    if (broken_)
      throw std::logic_error(detail::output_message(target_, "an earlier write failed"));
    check_size(row, cells.size(), links.size());
    if (row == 0 && !begun_) {
      // The header waits for the first row of data, whose cells help size the columns: a
      // date-time under a short label needs more room than the label.
      header_.assign(cells.begin(), cells.end());
      header_links_.assign(links.begin(), links.end());
      return;
    }
    if (!begun_) {
      begin_sheet(header_, cells);
      write_row(0, header_, header_links_);
    }
    write_row(row, cells, links);
  }

  void write_row(std::size_t row, std::span<const Cell> cells, std::span<const std::string> links) {
    sheet_.begin_row(row);
    try {
      write_cells(cells, links);
    } catch (const SpreadsheetError& error) {
      sheet_.drop_row(); // refused for its content: the stream goes on without it
      link_columns_.clear();
      links_left_out_pending_ = 0;
      throw SpreadsheetError(detail::output_message(target_, error.what()));
    } catch (...) {
      broken_ = true; // out of memory, say: the row is half written
      file_.discard();
      throw;
    }
    guarded([&] {
      sheet_.end_row();
      keep_links(row, links);
    });
  }

  void finish(std::size_t rows) {
    guarded([&] {
      if (!begun_) {
        begin_sheet(header_, {});
        if (rows > 0)
          write_row(0, header_, header_links_);
      }
      sheet_.end_rows();
      if (link_count_ > 0) {
        sheet_.append("<hyperlinks>");
        copy(link_elements_.get(), [&](std::string_view xml) { sheet_.append(xml); });
        sheet_.append("</hyperlinks>");
      }
      sheet_.end_sheet();
      zip_.close_raw(deflate_.size(), deflate_.crc32());
      if (link_count_ > 0)
        write_link_targets();
      zip_.close();
    });
    if (const auto error = file_.flush())
      fail(error);
    if (const auto error = file_.move_over(target_))
      fail(error);
  }

  std::size_t links_left_out() const noexcept { return links_left_out_; }
  std::size_t buffered_bytes() const noexcept { return sheet_.buffered_bytes(); }

private:
  static detail::UnfinishedFile create(const std::filesystem::path& target) {
    std::error_code error;
    auto file = detail::UnfinishedFile::create_beside(target, error);
    if (error)
      throw detail::output_error(target, error);
    return file;
  }

  static std::string context(const std::filesystem::path& target) {
    std::string text("Cannot write ");
    return text.append(target.string());
  }

  [[noreturn]] void fail(std::error_code error) {
    broken_ = true;
    file_.discard();
    throw detail::output_error(target_, error);
  }

  // Runs a step whose failure spoils the file: the archive's state is then unknown.
  template <typename Step> void guarded(Step step) {
    try {
      step();
    } catch (const SpreadsheetError&) {
      broken_ = true;
      file_.discard();
      throw;
    } catch (const std::exception& error) {
      broken_ = true;
      file_.discard();
      throw SpreadsheetError(detail::output_message(target_, error.what()));
    }
  }

  void check_size(std::size_t row, std::size_t cells, std::size_t links) {
    const auto refuse = [&](const std::string& reason) {
      throw SpreadsheetError(detail::output_message(target_, reason));
    };
    if (row >= detail::MAX_SHEET_ROWS)
      refuse("a workbook sheet holds at most " + std::to_string(detail::MAX_SHEET_ROWS) + " rows");
    if (std::max(cells, links) > detail::MAX_SHEET_COLUMNS)
      refuse("row " + std::to_string(row + 1) + " has " + std::to_string(std::max(cells, links)) +
             " cells; a workbook sheet holds at most " + std::to_string(detail::MAX_SHEET_COLUMNS));
    if (deflate_.size() > kMaxSheetBytes)
      refuse("the sheet has grown past the 4 GiB a workbook's part may hold");
  }

  // The characters a cell shows, as far as sizing its column goes.
  static std::size_t shown_characters(const Cell& cell) {
    switch (cell.kind()) {
    case Cell::Kind::missing:
      return 0;
    case Cell::Kind::text:
      return character_count(cell.text());
    case Cell::Kind::date:
      switch (cell.date().kind) {
      case CellDate::Kind::date:
        return 10; // yyyy-mm-dd
      case CellDate::Kind::date_time:
        return 19; // yyyy-mm-dd hh:mm:ss
      case CellDate::Kind::time:
        return 8;
      }
      return 19;
    case Cell::Kind::number:
    case Cell::Kind::boolean:
      return text_form(cell).size();
    }
    return 0;
  }

  // The sheet's opening: the header row frozen, columns as wide as their labels and the first
  // row's values ask (within reason).
  void begin_sheet(std::span<const Cell> header, std::span<const Cell> first_row) {
    if (begun_)
      return;
    begun_ = true;
    std::string xml = detail::XML_DECLARATION;
    xml.append("<worksheet xmlns=\"")
        .append(detail::MAIN_NAMESPACE)
        .append("\" xmlns:r=\"")
        .append(detail::RELATIONSHIPS_NAMESPACE)
        .append("\">");
    if (!header.empty()) {
      xml.append("<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" "
                 "topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
                 "<selection pane=\"bottomLeft\"/></sheetView></sheetViews><cols>");
      for (std::size_t column = 0; column < header.size(); ++column) {
        labels_.push_back(text_form(header[column]));
        const std::size_t shown =
            std::max(character_count(labels_.back()),
                     column < first_row.size() ? shown_characters(first_row[column]) : 0);
        const auto width = std::clamp<std::size_t>(shown + 2, 10, 50);
        const auto number = std::to_string(column + 1);
        xml.append("<col min=\"")
            .append(number)
            .append("\" max=\"")
            .append(number)
            .append("\" width=\"")
            .append(std::to_string(width))
            .append("\" customWidth=\"1\"/>");
      }
      xml.append("</cols>");
    }
    xml.append("<sheetData>");
    sheet_.append(xml);
  }

  const std::string& label(std::size_t column) {
    static const std::string unnamed;
    return column < labels_.size() ? labels_[column] : unnamed;
  }

  void write_cells(std::span<const Cell> cells, std::span<const std::string> links) {
    link_columns_.clear();
    const auto columns = std::max(cells.size(), links.size());
    for (std::size_t column = 0; column < columns; ++column) {
      const Cell* cell = column < cells.size() ? &cells[column] : nullptr;
      const bool linked = column < links.size() && !links[column].empty();
      if (!linked) {
        if (cell)
          sheet_.cell(column, *cell, label(column));
        continue;
      }
      const auto& url = links[column];
      const bool kept = link_count_ + link_columns_.size() < XlsxSheetStream::MAX_LINKS &&
                        character_count(url) <= XlsxSheetStream::MAX_LINK_CHARACTERS;
      if (kept)
        link_columns_.push_back(column);
      const char* style = kept ? detail::LINK_STYLE : nullptr;
      if (!cell || cell->is_missing() || (cell->is_text() && cell->text().empty()))
        sheet_.cell(column, Cell(url), label(column), style);
      else
        sheet_.cell(column, *cell, label(column), style);
      links_left_out_pending_ += kept ? 0 : 1;
    }
  }

  // The row's links, once the row is written: its hyperlink elements and their targets.
  void keep_links(std::size_t row, std::span<const std::string> links) {
    links_left_out_ += std::exchange(links_left_out_pending_, 0);
    if (link_columns_.empty())
      return;
    if (!link_elements_) {
      const auto folder = output_folder(target_);
      link_elements_ = unnamed_file(folder);
      link_targets_ = unnamed_file(folder);
    }
    const auto row_number = std::to_string(row + 1);
    for (const auto column : link_columns_) {
      const auto id = std::to_string(++link_count_);
      element_.assign("<hyperlink ref=\"")
          .append(detail::column_letters(column))
          .append(row_number)
          .append("\" r:id=\"rId")
          .append(id)
          .append("\"/>");
      target_xml_.assign("<Relationship Id=\"rId")
          .append(id)
          .append("\" Type=\"")
          .append(detail::RELATIONSHIPS_NAMESPACE)
          .append("/hyperlink\" Target=\"");
      append_link_target(target_xml_, links[column]);
      target_xml_.append("\" TargetMode=\"External\"/>");
      put(link_elements_.get(), element_);
      put(link_targets_.get(), target_xml_);
    }
    link_columns_.clear();
  }

  static void put(std::FILE* file, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
      throw std::system_error(errno, std::generic_category(), "cannot keep the links aside");
  }

  // Hands the file's bytes from its start to `sink`, in blocks.
  template <typename Sink> static void copy(std::FILE* file, Sink sink) {
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot read the links back");
    std::vector<char> block(std::size_t{64} << 10);
    std::size_t read = 0;
    while ((read = std::fread(block.data(), 1, block.size(), file)) > 0)
      sink(std::string_view(block.data(), read));
    if (std::ferror(file))
      throw std::system_error(errno, std::generic_category(), "cannot read the links back");
  }

  void write_link_targets() {
    zip_.open("xl/worksheets/_rels/sheet1.xml.rels");
    std::string opening = detail::XML_DECLARATION;
    opening.append("<Relationships xmlns=\"")
        .append(detail::PACKAGE_RELATIONSHIPS_NAMESPACE)
        .append("\">");
    zip_.write(opening);
    copy(link_targets_.get(), [&](std::string_view xml) { zip_.write(xml); });
    zip_.write("</Relationships>");
    zip_.close_entry();
  }

  // In the order they are made and, backwards, ended: the file outlives its archive, the
  // archive its compressor, the compressor the XML it is fed.
  std::filesystem::path target_;
  detail::UnfinishedFile file_;
  detail::ZipWriter zip_;
  detail::ParallelDeflate deflate_;
  detail::SheetXml sheet_;

  std::vector<std::string> labels_;
  std::vector<Cell> header_; // until the first row of data has come
  std::vector<std::string> header_links_;
  bool begun_ = false;
  bool broken_ = false;
  File link_elements_; // <hyperlink> elements of the sheet
  File link_targets_;  // <Relationship> elements of the sheet's relationships part
  std::size_t link_count_ = 0;
  std::size_t links_left_out_ = 0;
  std::size_t links_left_out_pending_ = 0;
  std::vector<std::size_t> link_columns_; // of the row being written
  std::string element_;
  std::string target_xml_;
};

XlsxSheetStream::XlsxSheetStream(const std::filesystem::path& target, std::string_view sheet_name)
    : SheetStream(target) {
  check_sheet_name(sheet_name);
  writer_ = std::make_unique<Writer>(target, sheet_name);
}

XlsxSheetStream::~XlsxSheetStream() = default;

std::size_t XlsxSheetStream::links_left_out() const noexcept {
  return writer_->links_left_out();
}

std::size_t XlsxSheetStream::buffered_bytes() const noexcept {
  return writer_->buffered_bytes();
}

void XlsxSheetStream::write_row(std::span<const Cell> cells, std::span<const std::string> links) {
  writer_->add_row(row_count(), cells, links);
}

void XlsxSheetStream::write_end() {
  writer_->finish(row_count());
}

} // namespace ravenquill::sheets
