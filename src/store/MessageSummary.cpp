// Plaintext layout of a summary (all lengths and counts as unsigned LEB128):
//   layout byte 1; Message-ID and subject, each an optional text; the sender, an optional
//   address; the To, Cc and Bcc lists of addresses; one byte of flag bits (seen 1, answered 2,
//   flagged 4, deleted 8, draft 16) and the list of keywords.
// An optional value is a byte 0 (absent) or 1 followed by the value; a text is its length and its
// UTF-8 bytes; an address is its optional display name, local part, domain and canonical display.
#include "store/MessageSummary.h"

#include "core/Utf8.h"
#include "crypto/Aead.h"
#include "crypto/DomainKey.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <vector>

namespace store {
namespace {

// Packs the listing fields of a message into one sealed blob and unpacks them again.
// seal_message_summary writes the plaintext through Writer, after room for a format byte and a
// nonce, and encrypts it in that same buffer; open_message_summary decrypts a copy and walks it
// with Reader. The two sides must name the fields in the same order, since nothing in the bytes
// identifies them. Both authenticate the row id, so a blob opens only for the row it was sealed
// for.
constexpr std::uint8_t k_format = 1;
constexpr std::uint8_t k_layout = 1;

class Writer {
public:
    void byte(std::uint8_t value) { m_out.push_back(static_cast<char>(value)); }
    void count(std::uint64_t value)
    {
        // Seven bits go out at a time, lowest first, with the top bit set while more follow. 300
        // becomes 0xAC 0x02. The loop body runs once even for 0, which takes one zero byte.
        do {
            std::uint8_t low = value & 0x7f;
            value >>= 7;
            byte(value != 0 ? static_cast<std::uint8_t>(low | 0x80) : low);
        } while (value != 0);
    }
    void text(std::string_view value)
    {
        count(value.size());
        m_out.append(value);
    }
    void optional_text(const std::optional<std::string>& value)
    {
        byte(value ? 1 : 0);
        if (value)
            text(*value);
    }
    void address(const core::MailboxAddress& value)
    {
        optional_text(value.display_name);
        text(value.local_part);
        text(value.domain);
        text(value.canonical_display);
    }
    void addresses(const std::vector<core::MailboxAddress>& list)
    {
        count(list.size());
        for (const auto& value : list)
            address(value);
    }
    std::string& out() { return m_out; }

private:
    std::string m_out;
};

// A cursor over the plaintext whose methods return false on malformed input. m_at never passes the
// end of m_in, which keeps the subtractions of remaining bytes from wrapping. After a false the
// position is unspecified, so reading must stop.
class Reader {
public:
    explicit Reader(std::string_view in)
        : m_in(in)
    {
    }
    bool byte(std::uint8_t& value)
    {
        if (m_at >= m_in.size())
            return false;
        value = static_cast<std::uint8_t>(m_in[m_at++]);
        return true;
    }
    bool count(std::uint64_t& value)
    {
        value = 0;
        // Shifts run from 0 to 63, so at most ten bytes are accepted and the shift stays within
        // the 64-bit type. 0xAC 0x02 gives 44 + (2 << 7) = 300.
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (!byte(b))
                return false;
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0)
                return true;
        }
        return false;
    }
    bool text(std::string& value)
    {
        std::uint64_t size = 0;
        // The size is compared with the bytes left, not added to m_at, because a huge size could
        // overflow that sum.
        if (!count(size) || size > m_in.size() - m_at)
            return false;
        std::string_view piece = m_in.substr(m_at, static_cast<std::size_t>(size));
        if (!core::utf8_valid(piece))
            return false;
        value.assign(piece);
        m_at += piece.size();
        return true;
    }
    bool optional_text(std::optional<std::string>& value)
    {
        std::uint8_t present = 0;
        // Only 0 and 1 are valid markers; another value means the reader is out of step with the
        // data.
        if (!byte(present) || present > 1)
            return false;
        if (present == 0) {
            value.reset();
            return true;
        }
        value.emplace();
        return text(*value);
    }
    bool address(core::MailboxAddress& value)
    {
        return optional_text(value.display_name) && text(value.local_part) && text(value.domain)
            && text(value.canonical_display);
    }
    bool addresses(std::vector<core::MailboxAddress>& list)
    {
        return elements(list, [this](core::MailboxAddress& value) { return address(value); });
    }
    bool texts(std::vector<std::string>& list)
    {
        return elements(list, [this](std::string& value) { return text(value); });
    }
    // Each element takes at least one byte, which bounds the count before anything is reserved.
    template<typename T, typename Read> bool elements(std::vector<T>& list, Read read)
    {
        std::uint64_t size = 0;
        if (!count(size) || size > m_in.size() - m_at)
            return false;
        // Clearing before the resize gives every element a fresh start, so nothing from a reused
        // list shows through.
        list.clear();
        list.resize(static_cast<std::size_t>(size));
        for (auto& value : list)
            if (!read(value))
                return false;
        return true;
    }
    bool at_end() const { return m_at == m_in.size(); }

private:
    std::string_view m_in;
    std::size_t m_at = 0;
};

// Summaries are opened many to a listing: each thread keeps one AAD buffer, valid until its next use.
crypto::ByteView summary_aad(const Uuid& row_id)
{
    // Sealing and opening both build their associated data here; changing the two labels would
    // make stored summaries fail to open.
    thread_local crypto::FieldAad aad("message", "summary");
    return aad.of(row_id);
}

core::MailError unreadable(std::string_view why)
{
    return message_crypto_error(why);
}

} // namespace

core::Result<std::string> seal_message_summary(const crypto::Key32& key, const Uuid& row_id, const Message& m)
{
    Writer w;
    w.byte(k_format);
    // The nonce is known only after sealing, so zero bytes hold its place. The plaintext starts
    // behind them, at offset 1 + k_nonce_size.
    w.out().append(crypto::k_nonce_size, '\0');
    const std::size_t start = w.out().size();
    w.byte(k_layout);
    w.optional_text(m.message_id_header);
    w.optional_text(m.subject);
    w.byte(m.sender ? 1 : 0);
    if (m.sender)
        w.address(*m.sender);
    w.addresses(m.to);
    w.addresses(m.cc);
    w.addresses(m.bcc);
    w.byte(static_cast<std::uint8_t>((m.flags.seen ? 1 : 0) | (m.flags.answered ? 2 : 0) | (m.flags.flagged ? 4 : 0)
        | (m.flags.deleted ? 8 : 0) | (m.flags.draft ? 16 : 0)));
    w.count(m.flags.keywords.size());
    for (const auto& keyword : m.flags.keywords)
        w.text(keyword);
    std::string& out = w.out();
    // Measured before the tag space is added, since the seal call needs the plaintext length and a
    // span that also has room for the tag.
    const std::size_t plain = out.size() - start;
    out.append(crypto::k_tag_size, '\0');
    // Taken after the last append, because growing the string can move its storage and leave the
    // pointer dangling.
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    auto nonce = crypto::xchacha_seal_in_place(
        key, summary_aad(row_id), std::span<std::uint8_t>(bytes + start, plain + crypto::k_tag_size), plain);
    if (!nonce)
        return std::unexpected(unreadable(crypto::crypto_error_display(nonce.error())));
    std::copy(nonce->begin(), nonce->end(), bytes + 1);
    // out is a reference into the Writer, so without the move the string would be copied.
    return std::move(out);
}

core::Result<void> open_message_summary(
    const crypto::Key32& key, const Uuid& row_id, std::string_view stored, Message& into)
{
    constexpr std::size_t head = 1 + crypto::k_nonce_size;
    // The length is checked first, which makes reading the format byte and cutting out the nonce
    // valid. An empty plaintext would pass here and fail at the layout byte.
    if (stored.size() < head + crypto::k_tag_size || static_cast<std::uint8_t>(stored[0]) != k_format)
        return std::unexpected(unreadable("summary: not a sealed summary"));
    // Opened in a copy: on the stack for a summary of usual size, else on the heap.
    const std::string_view ciphertext = stored.substr(head);
    // Left uninitialised: only the ciphertext's bytes are filled and used. Exactly 2048 bytes
    // still fit; 2049 go to the heap.
    std::array<char, 2048> on_stack;
    std::string on_heap;
    char* copy = on_stack.data();
    if (ciphertext.size() > on_stack.size()) {
        on_heap.assign(ciphertext);
        copy = on_heap.data();
    } else {
        std::copy(ciphertext.begin(), ciphertext.end(), copy);
    }
    auto opened = crypto::xchacha_open_in_place(key, summary_aad(row_id),
        crypto::as_bytes(stored.substr(1, crypto::k_nonce_size)),
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copy), ciphertext.size()));
    if (!opened)
        return std::unexpected(unreadable(crypto::crypto_error_display(opened.error())));
    // Reads only the decrypted length, without the tag. The reader points into the local copy, but
    // the strings it fills own their bytes.
    Reader r(std::string_view(copy, *opened));
    std::uint8_t layout = 0;
    std::uint8_t has_sender = 0;
    std::uint8_t flags = 0;
    // Each step runs only if the one before succeeded. Fields are written to into as they are
    // read, so after an error it may be partly filled and must not be used.
    bool ok = r.byte(layout) && layout == k_layout && r.optional_text(into.message_id_header)
        && r.optional_text(into.subject) && r.byte(has_sender) && has_sender <= 1;
    if (ok && has_sender == 1) {
        into.sender.emplace();
        ok = r.address(*into.sender);
    } else if (ok) {
        // Removes a sender left over from an earlier use of the same Message.
        into.sender.reset();
    }
    // The five flag bits add up to at most 31, so 32 or more is refused, as are bytes left over
    // after the keywords.
    ok = ok && r.addresses(into.to) && r.addresses(into.cc) && r.addresses(into.bcc) && r.byte(flags)
        && flags < 32 && r.texts(into.flags.keywords) && r.at_end();
    if (!ok)
        return std::unexpected(unreadable("summary: layout not readable"));
    into.flags.seen = (flags & 1) != 0;
    into.flags.answered = (flags & 2) != 0;
    into.flags.flagged = (flags & 4) != 0;
    into.flags.deleted = (flags & 8) != 0;
    into.flags.draft = (flags & 16) != 0;
    return {};
}

} // namespace store
