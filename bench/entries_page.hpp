/*
 * Builds the page wholly in memory. The form's fields are laid out first, then each entry's values
 * in the same field order, so a value belongs to a field by its position in the array. Both arrays
 * are moved into the returned object. Contents derive from the entry and field indices alone, so
 * repeated calls give identical JSON.
 */
#pragma once
// A by-dates page as the service sends it: 250 entries of a 40-field form of mixed kinds.

#include <string>

#include <nlohmann/json.hpp>

namespace rqbench {

inline constexpr int kPageEntries = 250;
inline constexpr int kPageFields = 40;

inline nlohmann::ordered_json entries_page() {
  using nlohmann::ordered_json;
  // Ten kinds, four fields of each.
  static const char* types[] = {"text", "email",  "number",    "posint", "boolean",
                                "date", "upload", "signature", "option", "textarea"};
  ordered_json fields = ordered_json::array();
  for (int f = 0; f < kPageFields; ++f)
    fields.push_back({{"id", 1000 + f},
                      {"type", types[f % 10]},
                      {"name", std::string("Question ") + std::to_string(f) + " of the form"}});
  ordered_json entries = ordered_json::array();
  for (int e = 0; e < kPageEntries; ++e) {
    ordered_json values = ordered_json::array();
    for (int f = 0; f < kPageFields; ++f) {
      // A running number over the whole page: entry 2, field 3 gives 2 * 40 + 3 = 83. No two cells
      // share one, so values built from it do not repeat.
      const std::string n = std::to_string(e * kPageFields + f);
      // The cases follow the order of `types` above; reordering one without the other would give
      // fields values of the wrong kind.
      switch (f % 10) {
      case 0:
        values.push_back("Zoé Lefèvre " + n);
        break;
      case 1:
        values.push_back("person" + n + "@example.org");
        break;
      case 2:
        // Entries 0, 7, 14 and so on leave their number fields blank, so the page also holds
        // numbers that were not filled in.
        values.push_back(e % 7 == 0 ? "" : n + ".50");
        break;
      case 3:
        values.push_back(n);
        break;
      case 4:
        values.push_back(e % 2 ? "yes" : "no");
        break;
      case 5:
        // Days run from 10 to 27, always two digits and valid in March.
        values.push_back("2024-03-" + std::to_string(10 + e % 18));
        break;
      case 6:
        values.push_back({{"filename", "scan-" + n + ".pdf"}, {"attachment_id", "att-" + n}});
        break;
      case 7:
        values.push_back({{"text", "Signed " + n}});
        break;
      case 8:
        values.push_back("Choice " + std::to_string(f % 3));
        break;
      default:
        values.push_back("A longer answer written in a text area, number " + n);
        break;
      }
    }
    entries.push_back({{"metadata",
                        {{"reference_number", "RQ-" + std::to_string(100000 + e)},
                         {"date_submitted", "2024-03-05T14:30:00+01:00"},
                         {"ip_address", "203.0.113.7"}}},
                       {"entry", std::move(values)},
                       {"payment", {{"amount", "12.50"}, {"currency", "EUR"}}}});
  }
  return {
      {"form", {{"id", "bench"}}}, {"fields", std::move(fields)}, {"entries", std::move(entries)}};
}

} // namespace rqbench
