// A pre-filled form drawn as the service draws it: each field by its kind, the link's values in
// it, locked ones unchangeable, and the fields the service fills itself shown but disabled.

#include "documents/form_page.hpp"

#include <map>

#include "ravenquill_sandbox/sandbox_state.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

constexpr const char* PAGE_STYLE =
    "body{font-family:sans-serif;max-width:36em;margin:2em auto;padding:0 1em;color:#222}"
    ".field{margin:0 0 1.1em}.field>label,.field>.label{display:block;font-weight:bold;"
    "margin-bottom:.3em}.which{font-weight:normal;color:#666;font-size:.85em;margin-left:.4em}"
    "input,select,textarea{width:100%;box-sizing:border-box;padding:.4em;font:inherit}"
    "textarea{min-height:5em;resize:vertical}"
    "input[readonly],textarea[readonly],select[disabled]{background:#eee;color:#555}"
    ".check label{display:flex;align-items:center;gap:.5em;font-weight:bold}"
    ".check input{width:auto;margin:0}"
    ".content{margin:0 0 1.1em;padding:.6em .8em;background:#f3f5f8;border-left:3px solid #9ab}"
    "h2.content{font-size:1.15em;background:none;border:0;padding:0}"
    ".service input{background:#f6f6f6}small{display:block;color:#666;margin-top:.25em}"
    "button{padding:.5em 1.5em;font-size:1em}.note{color:#666;font-size:.9em}";

// The kinds the service fills itself: a person uploads a file or signs on its own page.
bool filled_on_service(const std::string& type) {
  return type == "upload" || type == "signature";
}

// Content that takes no input (text blocks, headings, dividers): the text kinds, and any field
// the form gives no pre-fill parameter.
bool is_content(const ordered_json& field, const std::string& type) {
  if (type == "readonly")
    return true;
  return !filled_on_service(type) &&
         !(field.contains("prefill_parameter") && field["prefill_parameter"].is_string());
}

// What a check box holds when ticked: the texts the service reads as true, in any case.
bool is_ticked(const std::optional<std::string>& value) {
  const std::string text = unicode::to_lower_ascii(value.value_or(""));
  return text == "yes" || text == "true";
}

// A value a date input can hold: YYYY-MM-DD, digits where digits belong. A browser clears any
// other value of a date input, so such a value is drawn in a text box instead and kept.
bool is_date_text(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))
      return false;
  return true;
}

std::string attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + escape_html(value) + "\"";
}

// One field of the page, with what it needs to be drawn.
struct PageField {
  const ordered_json& field;
  std::string type;
  std::string name;
  std::string parameter;
  std::string element_id; // unique on the page
  std::string which;      // "(2 of 2, ID 108)" when another field has the same name
  PrefilledValue prefilled;
};

std::string label_of(const PageField& f) {
  return "<label for=\"" + f.element_id + "\">" + escape_html(f.name) +
         (f.which.empty() ? "" : "<span class=\"which\">" + escape_html(f.which) + "</span>") +
         "</label>";
}

constexpr const char* LOCKED_NOTE = "<small>Set by the link; it cannot be changed.</small>";

// A check box posts "true" when ticked; the hidden "false" before it is what an unticked box
// posts (a browser sends nothing for one), and the later value wins. A locked box is disabled,
// and the link's own value goes in its place.
std::string check_box(const PageField& f) {
  const bool ticked = is_ticked(f.prefilled.value);
  std::string html = "<div class=\"field check\">";
  if (f.prefilled.locked)
    html += "<input type=\"hidden\"" + attribute("name", f.parameter) +
            attribute("value", f.prefilled.value.value_or("")) + ">";
  else
    html += "<input type=\"hidden\"" + attribute("name", f.parameter) + " value=\"false\">";
  html += "<label><input type=\"checkbox\" id=\"" + f.element_id + "\"" +
          (f.prefilled.locked ? std::string(" disabled") : attribute("name", f.parameter)) +
          " value=\"true\"" + (ticked ? " checked" : "") + ">" + escape_html(f.name) +
          (f.which.empty() ? "" : "<span class=\"which\">" + escape_html(f.which) + "</span>") +
          "</label>" + (f.prefilled.locked ? LOCKED_NOTE : "") + "</div>";
  return html;
}

// The form's options, and the link's value among them even when the form does not offer it:
// the page shows what the link says, and the submission's check then refuses it.
std::string option_list(const PageField& f) {
  const std::string chosen = f.prefilled.value.value_or("");
  std::vector<std::string> options;
  if (const auto listed = f.field.find("options"); listed != f.field.end() && listed->is_array())
    for (const auto& option : *listed)
      if (option.is_string())
        options.push_back(option.get<std::string>());
  if (!chosen.empty() && std::find(options.begin(), options.end(), chosen) == options.end())
    options.push_back(chosen);
  std::string html = "<div class=\"field\">" + label_of(f);
  if (f.prefilled.locked)
    html += "<input type=\"hidden\"" + attribute("name", f.parameter) + attribute("value", chosen) +
            ">";
  html += "<select id=\"" + f.element_id + "\"" +
          (f.prefilled.locked ? std::string(" disabled") : attribute("name", f.parameter)) + ">";
  html +=
      std::string("<option value=\"\"") + (chosen.empty() ? " selected" : "") + ">Choose…</option>";
  for (const auto& option : options)
    html += "<option" + attribute("value", option) + (option == chosen ? " selected" : "") + ">" +
            escape_html(option) + "</option>";
  return html + "</select>" + (f.prefilled.locked ? LOCKED_NOTE : "") + "</div>";
}

std::string text_area(const PageField& f) {
  // A newline right after the opening tag is dropped by the browser: one is given to it, so
  // that a value starting with its own newline keeps it.
  return "<div class=\"field\">" + label_of(f) + "<textarea id=\"" + f.element_id + "\"" +
         attribute("name", f.parameter) + (f.prefilled.locked ? " readonly" : "") + ">\n" +
         escape_html(f.prefilled.value.value_or("")) + "</textarea>" +
         (f.prefilled.locked ? LOCKED_NOTE : "") + "</div>";
}

// Text boxes and date inputs: the value last, and "readonly" after it when locked.
std::string input(const PageField& f, const char* type) {
  return "<div class=\"field\">" + label_of(f) + "<input" +
         (type != nullptr ? std::string(" type=\"") + type + "\"" : "") + " id=\"" + f.element_id +
         "\"" + attribute("name", f.parameter) +
         attribute("value", f.prefilled.value.value_or("")) +
         (f.prefilled.locked ? " readonly" : "") + ">" + (f.prefilled.locked ? LOCKED_NOTE : "") +
         "</div>";
}

// Shown for what it is, disabled: the file or signature is given on the service's own page.
std::string service_field(const PageField& f) {
  const bool upload = f.type == "upload";
  return "<div class=\"field service\">" + label_of(f) + "<input type=\"" +
         (upload ? "file" : "text") + "\" id=\"" + f.element_id + "\" disabled" +
         (upload ? "" : " placeholder=\"Signature\"") + "><small>" +
         (upload ? "A file is uploaded on the service; it cannot be given here."
                 : "Signed on the service; it cannot be given here.") +
         "</small></div>";
}

std::string content(const PageField& f) {
  // Headings are a content kind of their own where a form has them; every other is a block.
  if (f.type.find("heading") != std::string::npos)
    return "<h2 class=\"content\">" + escape_html(f.name) + "</h2>";
  return "<p class=\"content\">" + escape_html(f.name) + "</p>";
}

std::string draw(const PageField& f) {
  if (filled_on_service(f.type))
    return service_field(f);
  if (f.type == "boolean")
    return check_box(f);
  if (f.type == "option")
    return option_list(f);
  if (f.type == "textarea")
    return text_area(f);
  if (f.type == "date" &&
      (!f.prefilled.value || f.prefilled.value->empty() || is_date_text(*f.prefilled.value)))
    return input(f, "date");
  return input(f, nullptr);
}

} // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

Reply html_page(const std::string& title, const std::string& body, int status) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/html; charset=utf-8";
  reply.body = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
               escape_html(title) + "</title><style>" + PAGE_STYLE + "</style></head><body>" +
               body + "</body></html>\n";
  return reply;
}

Reply prefilled_form_page(const std::string& form_id, const std::string& form_name,
                          const ordered_json& fields, const std::string& raw_query,
                          const std::function<PrefilledValue(const ordered_json&)>& value_of) {
  // Names compared as the library compares them, letter case aside: fields that share one are
  // told apart by their place among them and their ID.
  std::map<std::string, std::size_t> named;
  for (const auto& field : fields)
    if (field.is_object() && field.value("type", "") != "readonly")
      ++named[unicode::to_lower_ascii(field.value("name", ""))];
  std::map<std::string, std::size_t> seen;
  std::string drawn;
  std::size_t position = 0;
  for (const auto& field : fields) {
    if (!field.is_object())
      continue;
    ++position;
    const std::string type = field.value("type", "");
    const std::string name = field.value("name", "");
    if (is_content(field, type)) {
      drawn += content({field, type, name, {}, {}, {}, {}});
      continue;
    }
    PageField page_field{field, type, name, {}, "field-" + std::to_string(position), {}, {}};
    if (const auto parameter = field.find("prefill_parameter");
        parameter != field.end() && parameter->is_string())
      page_field.parameter = parameter->get<std::string>();
    const std::string key = unicode::to_lower_ascii(name);
    if (const std::size_t count = named[key]; count > 1)
      page_field.which = "(" + std::to_string(++seen[key]) + " of " + std::to_string(count) +
                         ", ID " + id_text(field.value("id", ordered_json())) + ")";
    if (!filled_on_service(type))
      page_field.prefilled = value_of(field);
    drawn += draw(page_field);
  }
  return html_page(form_name,
                   "<h1>" + escape_html(form_name) +
                       "</h1><p class=\"note\">Ravenquill sandbox: this pre-filled form's link is "
                       "signed, and its signature checks out.</p><form method=\"post\" "
                       "action=\"/form/" +
                       escape_html(form_id) + "?" + escape_html(raw_query) + "\">" + drawn +
                       "<button type=\"submit\">Submit</button></form>");
}

} // namespace ravenquill::sandbox
