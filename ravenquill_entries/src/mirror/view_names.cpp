/*
 * Turns form IDs and field names into names a database accepts and keeps apart. column_names() and
 * view_name_for() take the same path: NULs are replaced, the text is fitted to the byte limit
 * together with its suffix, and the result's key is looked up among those in use, with another
 * suffix tried until one is free. Nothing is kept between calls, so the same arguments give the
 * same names.
 */
#include "mirror/view_names.hpp"

#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

// The first `most` bytes of `text`, cut before a character rather than inside one.
std::string_view cut(std::string_view text, std::size_t most) {
  if (text.size() <= most)
    return text;
  // A byte 10xxxxxx continues a UTF-8 character, so the cut moves back while the first byte left
  // out is one. "é" cut to 1 byte gives an empty text, not half a letter.
  while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80)
    --most;
  return text.substr(0, most);
}

// `base` followed by `suffix`, `base` cut so that both fit.
std::string fitted(std::string_view base, std::string_view suffix, const NameRules& rules) {
  std::string out;
  if (rules.max_bytes == 0 || base.size() + suffix.size() <= rules.max_bytes)
    out = base;
  else
    out = cut(base, rules.max_bytes > suffix.size() ? rules.max_bytes - suffix.size() : 0);
  return out.append(suffix);
}

std::string short_digest(std::string_view text) {
  return codec::hex_digest(codec::Digest::sha256, text).substr(0, 8);
}

// How a field's ID is written in a suffix: as it is, or by a digest when it is long, so that a
// suffix always leaves room for the name.
std::string id_mark(const std::string& field_id) {
  return field_id.size() <= 20 ? without_nul(field_id) : "~" + short_digest(field_id);
}

} // namespace

std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    out += c == '\0' ? std::string_view("\xEF\xBF\xBD") : std::string_view(&c, 1);
  return out;
}

std::string name_key(std::string_view name, const NameRules& rules) {
  return rules.letter_case == NameRules::LetterCase::ascii_ignored ? unicode::to_lower_ascii(name)
                                                                   : std::string(name);
}

std::vector<std::string> column_names(const std::vector<ColumnRequest>& requests,
                                      const NameRules& rules) {
  std::set<std::string> keys{name_key(REFERENCE_VIEW_COLUMN, rules),
                             name_key(SUBMITTED_VIEW_COLUMN, rules)};
  std::vector<std::string> names;
  names.reserve(requests.size());
  for (const auto& request : requests) {
    std::string base = without_nul(request.field_name);
    const std::string mark = id_mark(request.field_id);
    if (base.empty())
      base = mark.empty() ? "Field" : "Field " + mark;
    std::string name = fitted(base, "", rules);
    // The insert both tests the key and claims it. For a second "Email" with ID 8 the name becomes
    // "Email (8)", and if that is taken too, "Email (8) 2".
    for (int attempt = 1; !keys.insert(name_key(name, rules)).second; ++attempt) {
      const std::string suffix =
          " (" + mark + ")" + (attempt > 1 ? " " + std::to_string(attempt) : std::string());
      name = fitted(base, suffix, rules);
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::string view_name_for(const std::string& form_id, const std::set<std::string>& taken,
                          const NameRules& rules) {
  std::string base = "form_" + unicode::to_lower_ascii(without_nul(form_id));
  if ((rules.max_bytes == 0 || base.size() <= rules.max_bytes) &&
      !taken.contains(name_key(base, rules)))
    return base;
  // The digest is of the ID as given, so "Signup" and "SIGNUP", whose bases are equal, normally
  // still get different suffixes.
  const std::string digest = "_" + short_digest(form_id);
  std::string name = fitted(base, digest, rules);
  for (int attempt = 2; taken.contains(name_key(name, rules)); ++attempt)
    name = fitted(base, digest + "_" + std::to_string(attempt), rules);
  return name;
}

} // namespace ravenquill::entries_cli::mirror
