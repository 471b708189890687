// RFC 5322 date-time reading (section 3.3, obsolete forms of section 4.3 included) with the range
// checks a stored date needs.
#include "mime/Parse.h"

#include "mime/Text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace mime {
namespace {

class Reader {
public:
    explicit Reader(std::string_view s)
        : m_s(s)
    {
    }
    // Skips white space and (nested) comments.
    void skip_cfws()
    {
        while (m_pos < m_s.size()) {
            const char c = m_s[m_pos];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++m_pos;
            } else if (c == '(') {
                int depth = 0;
                while (m_pos < m_s.size()) {
                    const char d = m_s[m_pos++];
                    if (d == '\\' && m_pos < m_s.size())
                        ++m_pos;
                    else if (d == '(')
                        ++depth;
                    else if (d == ')' && --depth == 0)
                        break;
                }
            } else {
                break;
            }
        }
    }
    std::optional<std::uint32_t> number(std::size_t min_digits, std::size_t max_digits, std::size_t* digits = nullptr)
    {
        skip_cfws();
        std::size_t n = 0;
        std::uint32_t value = 0;
        while (m_pos < m_s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(m_s[m_pos]))) {
            value = value * 10 + static_cast<std::uint32_t>(m_s[m_pos++] - '0');
            ++n;
        }
        if (n < min_digits || (m_pos < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_pos]))))
            return std::nullopt;
        if (digits)
            *digits = n;
        return value;
    }
    std::string_view word()
    {
        skip_cfws();
        const std::size_t begin = m_pos;
        while (m_pos < m_s.size() && std::isalpha(static_cast<unsigned char>(m_s[m_pos])))
            ++m_pos;
        return m_s.substr(begin, m_pos - begin);
    }
    bool accept(char c)
    {
        skip_cfws();
        if (m_pos < m_s.size() && m_s[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    std::optional<char> peek()
    {
        skip_cfws();
        return m_pos < m_s.size() ? std::optional<char>(m_s[m_pos]) : std::nullopt;
    }
    std::size_t position() const { return m_pos; }
    void set_position(std::size_t p) { m_pos = p; }

private:
    std::string_view m_s;
    std::size_t m_pos = 0;
};

constexpr std::array<std::string_view, 12> k_months
    = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };

bool is_leap(std::int32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int32_t year, unsigned month)
{
    static constexpr std::array<unsigned, 12> days = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The month of a name: its first three letters, or the full name (Python reads both).
unsigned month_of(std::string_view word)
{
    static constexpr std::array<std::string_view, 12> full = { "january", "february", "march", "april", "may", "june",
        "july", "august", "september", "october", "november", "december" };
    const std::string name = text::ascii_lowered(word);
    for (unsigned i = 0; i < 12; ++i)
        if (name == k_months[i] || name == full[i])
            return i + 1;
    return 0;
}

bool is_day_name(std::string_view word)
{
    static constexpr std::array<std::string_view, 7> days = { "mon", "tue", "wed", "thu", "fri", "sat", "sun" };
    static constexpr std::array<std::string_view, 7> full
        = { "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday" };
    const std::string name = text::ascii_lowered(word);
    return std::ranges::find(days, name) != days.end() || std::ranges::find(full, name) != full.end();
}

// The zone: +hhmm, +hh:mm, or a name. RFC 5322 §4.3: an unknown name (CEST) and a missing zone
// mean -0000, an offset of 0 with no claim about local time; nothing only for a malformed offset.
std::optional<std::int32_t> zone_offset(Reader& r)
{
    const auto c = r.peek();
    if (!c)
        return 0;
    if (*c == '+' || *c == '-') {
        r.accept(*c);
        std::size_t digits = 0;
        auto hhmm = r.number(1, 4, &digits);
        if (hhmm && digits <= 2 && r.accept(':')) {
            const auto mm = r.number(2, 2);
            if (!mm)
                return std::nullopt;
            hhmm = *hhmm * 100 + *mm;
        } else if (!hhmm || digits != 4) {
            return std::nullopt;
        }
        const std::int32_t total = static_cast<std::int32_t>((*hhmm / 100) * 3600 + (*hhmm % 100) * 60);
        return *c == '-' ? -total : total;
    }
    const auto name = text::ascii_lowered(r.word());
    struct Zone {
        std::string_view name;
        std::int32_t hours;
    };
    static constexpr std::array<Zone, 12> zones = { { { "ut", 0 }, { "utc", 0 }, { "gmt", 0 }, { "z", 0 },
        { "est", -5 }, { "edt", -4 }, { "cst", -6 }, { "cdt", -5 }, { "mst", -7 }, { "mdt", -6 }, { "pst", -8 },
        { "pdt", -7 } } };
    for (const auto& zone : zones)
        if (name == zone.name)
            return zone.hours * 3600;
    return 0; // military and unknown zones, RFC 5322 §4.3
}

// Day and month in either order: "3 May", "May 3," (the weekday already read).
bool read_day_and_month(Reader& r, std::optional<std::uint32_t>& day, unsigned& month)
{
    day = r.number(1, 2);
    if (day) {
        month = month_of(r.word());
        return month != 0;
    }
    month = month_of(r.word());
    if (month == 0)
        return false;
    day = r.number(1, 2);
    r.accept(',');
    return day.has_value();
}

// h:mm[:ss] or h.mm[.ss], and a 12-hour AM or PM after it.
bool read_time(Reader& r, std::uint32_t& hour, std::uint32_t& minute, std::uint32_t& second)
{
    const auto h = r.number(1, 2);
    if (!h)
        return false;
    const char separator = r.accept(':') ? ':' : r.accept('.') ? '.' : '\0';
    if (separator == '\0')
        return false;
    const auto m = r.number(1, 2);
    if (!m)
        return false;
    std::uint32_t s = 0;
    if (r.accept(separator)) {
        const auto sec = r.number(1, 2);
        if (!sec)
            return false;
        s = *sec;
    }
    hour = *h;
    minute = *m;
    second = s;
    const auto before = r.position();
    const auto meridiem = text::ascii_lowered(r.word());
    if ((meridiem == "am" || meridiem == "pm") && hour >= 1 && hour <= 12)
        hour = hour % 12 + (meridiem == "pm" ? 12 : 0);
    else
        r.set_position(before);
    return true;
}

} // namespace

std::optional<MessageDate> parse_message_date(std::string_view input)
{
    Reader r(input);
    // An optional day of week, with or without its comma.
    const auto start = r.position();
    if (is_day_name(r.word()))
        r.accept(',');
    else
        r.set_position(start);
    std::optional<std::uint32_t> day;
    unsigned month = 0;
    if (!read_day_and_month(r, day, month))
        return std::nullopt;
    std::size_t year_digits = 0;
    const auto year_raw = r.number(2, 9, &year_digits);
    if (!year_raw)
        return std::nullopt;
    std::int64_t year = *year_raw;
    if (year_digits == 2)
        year += year < 50 ? 2000 : 1900;
    else if (year_digits == 3)
        year += 1900;
    std::uint32_t hour = 0, minute = 0, second = 0;
    if (!read_time(r, hour, minute, second))
        return std::nullopt;
    const auto offset = zone_offset(r);
    if (!offset)
        return std::nullopt;
    if (year > 9999 || *day < 1 || *day > days_in_month(static_cast<std::int32_t>(year), month) || hour > 23
        || minute > 59 || second > 59 || *offset > 93599 || *offset < -93599)
        return std::nullopt;
    MessageDate date;
    date.year = static_cast<std::int32_t>(year);
    date.month = static_cast<std::uint8_t>(month);
    date.day = static_cast<std::uint8_t>(*day);
    date.hour = static_cast<std::uint8_t>(hour);
    date.minute = static_cast<std::uint8_t>(minute);
    date.second = static_cast<std::uint8_t>(second);
    date.utc_offset_seconds = *offset;
    return date;
}

std::int64_t MessageDate::to_unix() const
{
    // Days from the civil date (proleptic Gregorian), then the time of day, then the offset.
    std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second - utc_offset_seconds;
}

} // namespace mime
