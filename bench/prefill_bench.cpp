// One spreadsheet row as the generator makes it: a new pre-filled form, ten lookups by column
// name on a cached form, ten pre-fills and one URL; against the floor of one bare HMAC.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "forms/normalized_parameters.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/loopback_server.hpp"
#include "ravenquill_text/codec.hpp"

namespace {

using namespace ravenquill;

// These names serve both as the form's field names and as the lookup keys in the benchmarks, so
// each lookup finds its field. Index 3, Phone, is the column the benchmarks treat differently.
const std::vector<std::string> kColumns = {"First name", "Last name", "Email",   "Phone",
                                           "Street",     "City",      "Country", "Company",
                                           "Job title",  "Notes"};

// What both benchmarks share. The server is declared first, so it is built before the other
// members and destroyed after them.
struct Setup {
  sandbox::LoopbackServer server;
  std::shared_ptr<APIAuthenticator> auth =
      std::make_shared<APIAuthenticator>("RQA-123456", "bench-api-key");
  std::string prefill_key = "bench-pre-fill-key-0123456789";

  // Order matters: the reply must be scripted and the base address configured before the warming
  // lookup, which fetches the fields.
  Setup() {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < kColumns.size(); ++i)
      fields.push_back({{"id", "f" + std::to_string(i)},
                        {"type", "text"},
                        {"name", kColumns[i]},
                        {"index", i},
                        {"prefill_parameter", "p" + std::to_string(i)}});
    server.script("GET", "/api/v1/forms/benchform/fields", sandbox::Reply::json(fields));
    configure({server.base_url(), "bench.test"});
    PreFilledForm warm(auth, "benchform", prefill_key);
    warm.fields_by_name(kColumns[0]); // loads the form structure once
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so the server start
// and first fetch stay out of the figures.
Setup& setup() {
  static Setup instance;
  return instance;
}

// The ë takes two bytes in UTF-8, so encoding beyond plain ASCII is part of the measured work.
std::string row_value(std::size_t column) {
  return "Value " + std::to_string(column) + " of Zoë's row";
}

// The values are made before the loop; building the form, looking up, pre-filling and making the
// URL are what is timed.
void BM_OneRow(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::string> values;
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    values.push_back(row_value(i));
  for (auto _ : state) {
    PreFilledForm form(s.auth, "benchform", s.prefill_key);
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      const FieldList fields = form.fields_by_name(kColumns[i]);
      if (!fields.empty())
        form.pre_fill(*fields.front(), values[i], i == 3);
    }
    benchmark::DoNotOptimize(form.get_url());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRow);

// Fills the form with the same values and the same flag on column 3 as BM_OneRow, but does so, and
// normalises the text, outside the loop. The gap between the two results is then what a row costs
// beyond hashing.
void BM_BareHmacOfTheNormalisedText(benchmark::State& state) {
  Setup& s = setup();
  PreFilledForm form(s.auth, "benchform", s.prefill_key);
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    form.pre_fill(*form.fields_by_name(kColumns[i]).front(), row_value(i), i == 3);
  const std::string text =
      ravenquill::detail::normalized_parameters(form.parameters(), {{"form_id", "benchform"}});
  for (auto _ : state)
    benchmark::DoNotOptimize(codec::hmac(codec::HashAlgorithm::sha256, s.prefill_key, text));
  // One item is one row's signature, so the items per second compare directly with those of
  // BM_OneRow.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHmacOfTheNormalisedText);

} // namespace

BENCHMARK_MAIN();
