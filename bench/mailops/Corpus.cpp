/*
 * Builds complete RFC 5322-style messages out of small word tables and one random engine.
 * Syllables make words, words make sentences, and next() wraps sentences and invented people in
 * headers, then in plain, alternative or mixed MIME bodies. Each helper draws from the shared
 * m_rng, so adding, removing or moving a single draw changes everything generated after it. The
 * message counter, not chance, decides the date, HTML form, Cc line and reply headers.
 */
#include "Corpus.h"

#include <array>
#include <ctime>
#include <string_view>

namespace bench_corpus {

namespace {

// Entries near the front are picked most often, so the order shapes the vocabulary. They must stay
// lower-case ASCII, because sentence() capitalises by a fixed character offset.
constexpr std::array<std::string_view, 40> k_syllables { "ka", "lo", "mer", "ti", "san", "dor", "vel", "ra", "no",
    "quin", "be", "lu", "fa", "gro", "shi", "ten", "op", "ar", "mi", "zel", "pra", "ho", "ne", "dra", "cu", "sto",
    "ri", "an", "el", "ver", "mon", "ta", "gi", "port", "ex", "ion", "ment", "pro", "con", "ly" };
constexpr std::array<std::string_view, 16> k_first { "Anna", "Ben", "Chloe", "David", "Elena", "Farid", "Grace",
    "Hugo", "Ines", "Jonas", "Kira", "Liam", "Maya", "Noah", "Olga", "Pavel" };
constexpr std::array<std::string_view, 16> k_last { "Meyer", "Okafor", "Lindqvist", "Rossi", "Tanaka", "Novak",
    "Garcia", "Dubois", "Kowalski", "Silva", "Larsen", "Haddad", "Brennan", "Ivanova", "Moreau", "Schulz" };
// These names are reserved for examples, so no generated address belongs to a real mailbox.
constexpr std::array<std::string_view, 6> k_domains { "example.org", "example.com", "example.net", "mail.example",
    "corp.example", "lists.example" };

const char* k_base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

Corpus::Corpus(std::uint64_t seed)
    : m_rng(seed)
{
}

std::string Corpus::word()
{
    // Zipf-like: low indices far more often, so common and rare words both exist.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The product of two fractions leans towards zero: draws of 0.5 and 0.5 give 0.25 * 40 = index
    // 10, "be". Index 0 comes up in about 12% of picks, against 2.5% for an even choice.
    auto pick = [&]() { return static_cast<std::size_t>(u(m_rng) * u(m_rng) * k_syllables.size()); };
    std::string w(k_syllables[pick()]);
    int more = static_cast<int>(m_rng() % 3);
    for (int i = 0; i < more; ++i)
        w += k_syllables[pick()];
    return w;
}

std::string Corpus::sentence(int words)
{
    std::string s;
    for (int i = 0; i < words; ++i) {
        // No separator before the first word; later ones get a space, or a hyphen about once in
        // 29.
        if (i)
            s += (m_rng() % 29 == 0) ? '-' : ' ';
        s += word();
    }
    // Zero words leave nothing to capitalise and the result is just a full stop.
    if (!s.empty())
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s + ".";
}

std::string Corpus::person()
{
    std::string first(k_first[m_rng() % k_first.size()]);
    std::string last(k_last[m_rng() % k_last.size()]);
    std::string domain(k_domains[m_rng() % k_domains.size()]);
    // The local part is the display name folded to lower case, so header name and address agree.
    std::string local = first + "." + last;
    for (auto& c : local)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return first + " " + last + " <" + local + "@" + domain + ">";
}

std::string Corpus::next()
{
    // Counting first makes the first message number 1, which the modulo choices below rely on.
    ++m_count;
    // Sizes 2..200 KiB, most below 20 KiB: a small text most of the time, an attachment sometimes.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double r = u(m_rng);
    // The fourth power pulls sizes down: r = 0.5 gives 2048 + 0.0625 * 202752 = 14720 bytes. The
    // 24 KiB attachment limit is passed once r exceeds about 0.577, so roughly 42% of messages
    // carry one.
    const std::size_t target = static_cast<std::size_t>(2048 + r * r * r * r * (200.0 * 1024 - 2048));
    const bool attach = target > 24 * 1024;
    const bool html = m_count % 4 == 0;
    // Dates follow the counter at 97-second steps and never the wall clock, which would make runs
    // differ.
    const std::int64_t date = 1'700'000'000 + static_cast<std::int64_t>(m_count) * 97;

    char date_text[64];
    std::time_t t = static_cast<std::time_t>(date);
    std::tm parts {};
    gmtime_r(&t, &parts);
    std::strftime(date_text, sizeof date_text, "%a, %d %b %Y %H:%M:%S +0000", &parts);

    std::string subject = sentence(3 + static_cast<int>(m_rng() % 6));
    // Drops the full stop that sentence() always appends.
    subject.pop_back();
    std::string h;
    h += "Return-Path: <bounce@lists.example>\r\n";
    h += "Received: from mx.example.org (mx.example.org [192.0.2.7]) by mail.example with ESMTPS id " + std::to_string(m_rng() % 1000000000) + "; " + date_text + "\r\n";
    h += "From: " + person() + "\r\n";
    h += "To: " + person() + ", " + person() + "\r\n";
    if (m_count % 3 == 0)
        h += "Cc: " + person() + "\r\n";
    h += "Subject: " + (m_count % 5 == 0 ? "Re: " : std::string()) + subject + "\r\n";
    h += std::string("Date: ") + date_text + "\r\n";
    h += "Message-ID: <" + std::to_string(m_count) + "." + std::to_string(m_rng() % 100000) + "@bench.example>\r\n";
    // The bound keeps the unsigned subtraction from wrapping: message 15 is the first reply and
    // names a number from 5 to 14.
    if (m_count % 5 == 0 && m_count > 10) {
        std::string parent = "<" + std::to_string(m_count - 1 - m_rng() % 10) + ".thread@bench.example>";
        h += "In-Reply-To: " + parent + "\r\nReferences: " + parent + "\r\n";
    }
    h += "MIME-Version: 1.0\r\n";

    std::string text;
    // The min() stops the unsigned difference at zero when the headers outgrow the target. An HTML
    // message carries this text twice, so without an attachment it ends up well above its target.
    const std::size_t text_target = attach ? 2048 : target - std::min<std::size_t>(target, h.size() + 200);
    while (text.size() < text_target) {
        text += sentence(8 + static_cast<int>(m_rng() % 12));
        text += (m_rng() % 4 == 0) ? "\r\n\r\n" : " ";
        if (text.size() % 70 > 60)
            text += "\r\n";
    }
    // A boundary must start on its own line, so the text has to end in CRLF.
    text += "\r\n";
    std::string body;
    // Generated text holds no digits and base64 no hyphens, so neither boundary can occur inside a
    // part.
    std::string outer = "b1." + std::to_string(m_count);
    std::string inner = "b2." + std::to_string(m_count);
    std::string alternative = text;
    if (html) {
        alternative = "--" + inner + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "--" + inner
            + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n--"
            + inner + "--\r\n";
    }
    const std::string text_type
        = html ? "multipart/alternative; boundary=\"" + inner + "\"" : std::string("text/plain; charset=utf-8");
    if (!attach) {
        h += "Content-Type: " + text_type + "\r\n";
        return h + "\r\n" + alternative;
    }
    h += "Content-Type: multipart/mixed; boundary=\"" + outer + "\"\r\n";
    body += "--" + outer + "\r\nContent-Type: " + text_type + "\r\n\r\n" + alternative;
    body += "--" + outer + "\r\nContent-Type: application/pdf; name=\"report-" + std::to_string(m_count)
        + ".pdf\"\r\nContent-Disposition: attachment; filename=\"report-" + std::to_string(m_count)
        + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string line;
    // Headers count towards the target; the last line may pass it by up to 77 bytes, before the
    // closing boundary is added.
    while (body.size() + h.size() < target) {
        line.clear();
        // 76 characters are 19 full base64 groups, so each line decodes to 57 bytes and no padding
        // is needed.
        for (int i = 0; i < 76; ++i)
            line += k_base64[m_rng() % 64];
        body += line + "\r\n";
    }
    body += "--" + outer + "--\r\n";
    return h + "\r\n" + body;
}

} // namespace bench_corpus
