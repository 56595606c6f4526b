/*
 * Turns ISO date-and-time text into a DateTime and back. parse walks the text from left to right
 * with one cursor, which digits and take move forward, and hands bad input to refuse_isoformat.
 * The result holds an instant, an optional offset and a mark for a written Z; local_time adds the
 * offset back, and date and to_string build on it.
 */
#include "ravenquill_api/datetime.hpp"

#include <cstdio>
#include <stdexcept>

namespace ravenquill {
namespace {

using namespace std::chrono;

// Reads `count` digits at `at`, advancing it; -1 when they are not all digits.
int digits(std::string_view text, std::size_t& at, std::size_t count) {
  // Testing the length first keeps the loop inside the text. parse goes on after a -1 and checks
  // several results together, so later calls may start from a cursor that stopped early.
  if (at + count > text.size())
    return -1;
  int value = 0;
  for (std::size_t end = at + count; at < end; ++at) {
    const char c = text[at];
    if (c < '0' || c > '9')
      return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool take(std::string_view text, std::size_t& at, char expected) {
  if (at < text.size() && text[at] == expected) {
    ++at;
    return true;
  }
  return false;
}

[[noreturn]] void refuse_isoformat(std::string_view text) {
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
}

} // namespace

DateTime::DateTime(Instant instant, std::optional<minutes> utc_offset)
    : instant_(instant), offset_(utc_offset) {}

DateTime DateTime::utc(Instant instant) {
  // The zero offset alone would print as +00:00; the mark is what makes to_string write Z.
  DateTime moment(instant, minutes{0});
  moment.zulu_ = true;
  return moment;
}

DateTime DateTime::parse(std::string_view text) {
  std::size_t at = 0;
  const int y = digits(text, at, 4);
  const bool dash1 = take(text, at, '-');
  const int mo = digits(text, at, 2);
  const bool dash2 = take(text, at, '-');
  const int d = digits(text, at, 2);
  // The signs must be tested before the casts below, as -1 would become a huge unsigned number.
  // Year 0 is refused too; days such as 2023-02-29 are left to date.ok().
  if (y < 1 || !dash1 || mo < 1 || !dash2 || d < 1)
    refuse_isoformat(text);
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok())
    refuse_isoformat(text);
  if (!take(text, at, 'T') && !take(text, at, ' '))
    refuse_isoformat(text);
  const int h = digits(text, at, 2);
  const bool colon1 = take(text, at, ':');
  const int mi = digits(text, at, 2);
  const bool colon2 = take(text, at, ':');
  const int s = digits(text, at, 2);
  if (h < 0 || h > 23 || !colon1 || mi < 0 || mi > 59 || !colon2 || s < 0 || s > 59)
    refuse_isoformat(text);
  microseconds fraction{0};
  if (take(text, at, '.') || take(text, at, ',')) {
    int places = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++places > 6)
        refuse_isoformat(text);
      fraction = fraction * 10 + microseconds(text[at++] - '0');
    }
    if (places == 0)
      refuse_isoformat(text);
    // Scales to microseconds: ".5" reads as 5 with one place, then five multiplications make
    // 500000.
    for (; places < 6; ++places)
      fraction *= 10;
  }
  const auto wall = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction;

  // Without a suffix the wall time is stored as if it were UTC, with no offset.
  if (at == text.size())
    return DateTime(wall);
  if (take(text, at, 'Z')) {
    if (at != text.size())
      refuse_isoformat(text);
    return utc(wall);
  }
  const char sign = text[at++];
  if (sign != '+' && sign != '-')
    refuse_isoformat(text);
  const int oh = digits(text, at, 2);
  int om = 0;
  // "+02", "+0200" and "+02:00" are accepted. A colon with nothing after it makes digits return -1
  // and is refused.
  if (at < text.size()) {
    take(text, at, ':');
    om = digits(text, at, 2);
  }
  if (oh < 0 || oh > 23 || om < 0 || om > 59 || at != text.size())
    refuse_isoformat(text);
  // The offset is subtracted to reach UTC: 23:30+02:00 is the instant 21:30.
  const minutes offset = (sign == '-' ? -1 : 1) * (hours(oh) + minutes(om));
  return DateTime(wall - offset, offset);
}

DateTime::LocalTime DateTime::local_time() const noexcept {
  return LocalTime((instant_ + offset_.value_or(minutes{0})).time_since_epoch());
}

year_month_day DateTime::date() const noexcept {
  // floor rounds down rather than towards zero, so times before 1970 land on the right day.
  return year_month_day(floor<days>(local_time()).time_since_epoch() + sys_days{});
}

std::string DateTime::to_string() const {
  const LocalTime wall = local_time();
  const auto midnight = floor<days>(wall);
  const year_month_day ymd{sys_days(midnight.time_since_epoch())};
  const hh_mm_ss clock{wall - midnight};
  char text[64];
  int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  if (const auto micros = clock.subseconds().count(); micros != 0)
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                            ".%06lld", static_cast<long long>(micros));
  std::string out(text, static_cast<std::size_t>(length));
  if (zulu_) {
    out += 'Z';
  } else if (offset_) {
    // The sign is taken off before dividing: -90 minutes gives '-', 90 / 60 = 1 and 90 % 60 = 30,
    // so "-01:30".
    const auto total = offset_->count();
    (void)std::snprintf(text, sizeof text, "%c%02lld:%02lld", total < 0 ? '-' : '+',
                        static_cast<long long>((total < 0 ? -total : total) / 60),
                        static_cast<long long>((total < 0 ? -total : total) % 60));
    out += text;
  }
  return out;
}

} // namespace ravenquill
