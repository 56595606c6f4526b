/*
 * Drives the XML scanner with text cut into pieces of chosen sizes and compares the events it
 * reports, or the error it throws. A recording handler turns the callbacks into one string, so a
 * whole document is checked with a single comparison. A last test goes through the full workbook
 * loader instead, with sheets damaged at random.
 */
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "workbook_fixture.hpp"
#include "xlsx/xml_scanner.hpp"

namespace {

using namespace ravenquill::sheets;
using namespace ravenquill::sheets::detail;

// Records events as text: "<name a=v>", "</name>", "[text]" (adjacent text pieces joined).
class Recorder : public XmlHandler {
public:
  std::string events;
  // Names and values are copied into the string at once, so nothing depends on the views staying
  // valid after the callback.
  void start(std::string_view element, std::span<const XmlAttribute> attributes) override {
    events += "<" + std::string(element);
    for (const auto& [name, value] : attributes)
      events += " " + std::string(name) + "=" + std::string(value);
    events += ">";
  }
  void end(std::string_view element) override { events += "</" + std::string(element) + ">"; }
  void text(std::string_view text) override {
    // Text may arrive in several pieces depending on the chunks. A piece that follows another goes
    // in before the closing bracket, so "a" then "b" gives "[ab]" and not "[a][b]".
    if (!events.ends_with(']'))
      events += "[]";
    events.insert(events.size() - 1, text);
  }
};

std::string scan_in_chunks(std::string_view xml, std::size_t chunk) {
  Recorder recorder;
  XmlScanner scanner(recorder);
  // substr shortens the last chunk to what is left. For an empty document nothing is fed, and
  // finish() alone must report the error.
  for (std::size_t at = 0; at < xml.size(); at += chunk)
    scanner.feed(xml.substr(at, chunk));
  scanner.finish();
  return recorder.events;
}

TEST(XmlScanner, ReportsTheSameEventsHoweverTheBytesArrive) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<!-- made by hand -->"
      "<x:sst xmlns:x=\"urn:main\" count='2'>"
      "<x:si><x:t xml:space=\"preserve\"> a &amp; b &lt;c&gt; &#233;&#x20AC;&#x1F600; </x:t></x:si>"
      "<x:si><x:t><![CDATA[<raw> & text]]></x:t><empty/><e a=\"&quot;q&apos;\" b = 'x>y' /></x:si>"
      "</x:sst>\n";
  // Elements lose their prefix (x:sst becomes sst) but attributes keep theirs. An empty-element
  // tag gives a start and an end, and the declaration, the comment and white space outside the
  // text leave no event.
  const std::string expected =
      "<sst xmlns:x=urn:main count=2><si><t xml:space=preserve>[ a & b <c> é€😀 ]</t></si>"
      "<si><t>[<raw> & text]</t><empty></empty><e a=\"q' b=x>y></e></si></sst>";
  // Chunks of one byte cut through every tag, entity and multi-byte character, while the full size
  // cuts nothing.
  for (const std::size_t chunk : {xml.size(), std::size_t{1}, std::size_t{2}, std::size_t{7},
                                  std::size_t{13}, std::size_t{64}}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    EXPECT_EQ(scan_in_chunks(xml, chunk), expected);
  }
}

TEST(XmlScanner, RefusesMalformedXml) {
  // The messages are fragments, matched anywhere in the error. &#0; and &#xD800; are well-formed
  // references to code points XML does not allow, a NUL and a surrogate.
  const struct {
    const char* xml;
    const char* message;
  } cases[] = {
      {"<a><b></a>", "end tag </a> does not match <b>"},
      {"<a></a></a>", "does not match any open element"},
      {"<a>", "ends before element <a> is closed"},
      {"<a><b c=\"1", "ends inside a tag"},
      {"<a>&bogus;</a>", "unknown or malformed entity"},
      {"<a>&#0;</a>", "unknown or malformed entity"},
      {"<a>&#xD800;</a>", "unknown or malformed entity"},
      {"<a>fish &amp</a>", "unknown or malformed entity"},
      {"<a b=c/>", "without quotes"},
      {"<a b/>", "malformed attribute"},
      {"<a/><b/>", "a second root element <b>"},
      {"junk<a/>", "text outside the root element"},
      {"", "holds no element"},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "document type declaration"},
      {"<!ELEMENT a ANY><a/>", "unknown declaration"},
  };
  for (const auto& c : cases) {
    // At 64 every document here fits in one chunk, so errors are checked both with and without
    // cuts.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.xml) + " in chunks of " + std::to_string(chunk));
      EXPECT_THAT([&] { scan_in_chunks(c.xml, chunk); },
                  testing::ThrowsMessage<SpreadsheetError>(testing::HasSubstr(c.message)));
    }
  }
}

// Neither input is ever closed, so the limits must act while data is still arriving.
TEST(XmlScanner, BoundsNestingAndTokenSize) {
  std::string deep;
  for (int i = 0; i < 300; ++i)
    deep += "<a>";
  EXPECT_THAT([&] { scan_in_chunks(deep, 4096); },
              testing::ThrowsMessage<SpreadsheetError>(testing::HasSubstr("nested deeper")));
  // 17 MiB of one attribute value, fed 1 MiB at a time, passes the 16 MiB limit before the input
  // runs out.
  const std::string endless_tag = "<a b=\"" + std::string(17u << 20, 'x');
  EXPECT_THAT([&] { scan_in_chunks(endless_tag, 1u << 20); },
              testing::ThrowsMessage<SpreadsheetError>(testing::HasSubstr("exceeds 16 MiB")));
}

// Random damage to a valid workbook's sheet ends in a table or a SpreadsheetError, never in
// a crash, a hang or another exception (the sanitizer build runs this too).
TEST(XmlScanner, SurvivesRandomDamageToASheet) {
  // The undamaged sheet uses shared, rich and inline strings, a boolean, an error, a formula and a
  // date style, so that edits can hit many paths of the reader. Style 1 selects format 14, a date:
  // 45000.5 is noon on 2023-03-15.
  rqtest::WorkbookParts parts;
  parts.shared_strings = "<si><t>shared</t></si><si><r><t>rich</t></r></si>";
  parts.cell_formats = "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/>";
  parts.sheet_data = rqtest::inline_row(1, {"name", "email", "n"}) +
                     "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>1</v>"
                     "</c><c r=\"C2\" s=\"1\"><v>45000.5</v></c></row>"
                     "<row r=\"3\"><c r=\"A3\" t=\"b\"><v>1</v></c><c r=\"B3\" t=\"e\"><v>#N/A</v>"
                     "</c><c r=\"C3\"><f>A1</f><v>3.25</v></c></row>";
  auto entries = rqtest::workbook_entries(parts);
  // A reference into the entries: editing `sheet` changes what write_zip packs. This relies on the
  // sheet being the last entry.
  auto& sheet = entries.back().second;
  const std::string original = sheet;
  const std::string alphabet = "<>/=\"'&;#x0123456789ABCrcvtsi: \n![]-?";
  // A fixed seed: the same damaged workbooks every run, so that a failure can be reproduced.
  std::mt19937 random(20261216); // NOLINT(cert-msc32-c,cert-msc51-cpp)
  rqtest::TempDir dir;
  const auto path = dir.path() / "damaged.xlsx";
  int tables = 0, errors = 0;
  for (int round = 0; round < 400; ++round) {
    sheet = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int edit = 0; edit < edits; ++edit) {
      // The sheet cannot become empty, which would make this modulo a division by zero: four edits
      // remove at most 32 characters and it is far longer.
      const auto at = random() % sheet.size();
      switch (random() % 3) {
      case 0:
        sheet[at] = alphabet[random() % alphabet.size()];
        break;
      case 1:
        // erase stops at the end of the string, so a count that reaches past it is harmless. The
        // same goes for substr below.
        sheet.erase(at, 1 + random() % 8);
        break;
      default:
        sheet.insert(at, sheet.substr(random() % sheet.size(), 1 + random() % 16));
      }
    }
    rqtest::write_zip(path, entries);
    // Only SpreadsheetError is caught; any other exception escapes and fails the test.
    try {
      smart_load_spreadsheet(path);
      ++tables;
    } catch (const SpreadsheetError&) {
      ++errors;
    }
  }
  // Both outcomes must occur, or the damage would be too mild or too severe to test anything.
  EXPECT_GT(tables, 0);
  EXPECT_GT(errors, 0);
}

} // namespace
