#include "backup/FileReader.h"

#include "core/Base64.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Wipe.h"
#include "crypto/Hashes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <unistd.h>

namespace backup {

namespace json = core::json;

namespace {

bool reader_is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

core::MailError reader_read_failed(std::string cause)
{
    core::log_error(k_log_target, "backup.read_failed", { { "error", std::move(cause) } });
    return core::mail_error_with_message(core::storage_failure("backup.read_failed"), "That file could not be read.");
}

// Reads exactly `size` bytes at `at` into `out`; the errno text, or "the file is shorter than it was".
std::optional<std::string> read_exactly(int fd, std::string& out, std::size_t size, std::uint64_t at)
{
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string(std::strerror(errno));
        if (n == 0)
            return std::string("the file is shorter than it was");
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// ---- base64 handed over in pieces ----

// Decodes base64 text given in pieces of any length, as strictly as the whole decoder: the last
// group (the only one that may hold padding) is kept back until `finish`.
class Base64Stream {
public:
    using Out = std::function<void(std::span<const std::uint8_t>)>;
    explicit Base64Stream(Out out)
        : m_out(std::move(out))
    {
    }

    bool feed(std::string_view text)
    {
        while (m_ok && !text.empty()) {
            if (m_held.size() == 4) {
                decode_middle(m_held);
                m_held.clear();
            }
            if (!m_held.empty() || text.size() <= 4) {
                const std::size_t take = std::min(text.size(), 4 - m_held.size());
                m_held.append(text.substr(0, take));
                text.remove_prefix(take);
                continue;
            }
            // Whole groups but the last straight from the text.
            const std::size_t keep = (text.size() - 1) % 4 + 1;
            std::string_view middle = text.substr(0, text.size() - keep);
            while (m_ok && !middle.empty()) {
                const std::size_t take = std::min<std::size_t>(middle.size(), k_file_piece);
                decode_middle(middle.substr(0, take));
                middle.remove_prefix(take);
            }
            m_held.assign(text.substr(text.size() - keep));
            text = {};
        }
        return m_ok;
    }

    bool finish()
    {
        if (!m_ok || m_held.empty())
            return m_ok;
        const auto size = core::base64_decoded_size(m_held);
        if (!size) {
            m_ok = false;
            return false;
        }
        std::uint8_t bytes[3] {};
        m_ok = core::base64_decode_into(m_held, bytes);
        if (m_ok)
            m_out(std::span<const std::uint8_t>(bytes, *size));
        m_held.clear();
        return m_ok;
    }

    bool ok() const { return m_ok; }

private:
    void decode_middle(std::string_view groups)
    {
        // Padding belongs to the last group alone.
        if (std::memchr(groups.data(), '=', groups.size()) != nullptr) {
            m_ok = false;
            return;
        }
        m_bytes.resize(groups.size() / 4 * 3);
        m_ok = core::base64_decode_into(groups, m_bytes.data());
        if (m_ok)
            m_out(m_bytes);
    }

    Out m_out;
    std::string m_held;
    std::vector<std::uint8_t> m_bytes;
    bool m_ok = true;
};

// ---- a JSON text's top level, handed over in pieces ----

// Follows the top level of a JSON text given in pieces, far enough to know where each member's
// value (or array element) starts and ends: quotation marks, escapes and brackets are matched,
// nothing else is judged. The text of everything but the chosen member's contents is kept (the
// strict reader reads it afterwards, so its verdict stands); the contents of the chosen member
// (by name, or by place in the array form), when its value opens with `opener`, go to the sink
// instead: only its first occurrence, later ones are dropped and leave their empty value for
// the reader to refuse as a repeat.
class TopLevelWalk {
public:
    using Sink = std::function<void(std::string_view contents, std::uint64_t offset)>;

    TopLevelWalk(std::string_view name, std::size_t index, char opener, bool keep_rest, Sink sink)
        : m_name(name)
        , m_index(index)
        , m_opener(opener)
        , m_keep_rest(keep_rest)
        , m_sink(std::move(sink))
    {
    }

    void feed(std::string_view piece)
    {
        std::size_t i = 0;
        while (i < piece.size() && m_state != State::Failed)
            i = step(piece, i);
        m_offset += piece.size();
    }

    /// The whole document was followed to its closing bracket.
    bool closed() const { return m_state == State::End; }
    /// Occurrences of the chosen member whose value opened with the opener.
    std::size_t found() const { return m_found; }
    /// The first occurrence's contents hold an escape.
    bool escaped() const { return m_escaped; }
    std::uint64_t contents_begin() const { return m_begin; }
    std::uint64_t contents_end() const { return m_end; }
    PageBuffer& rest() { return m_rest; }
    bool rest_ok() const { return m_rest_ok; }

private:
    enum class State : std::uint8_t { Start, Key, KeyText, Colon, Value, Scalar, Nested, Target, After, End, Failed };

    void put(std::string_view bytes)
    {
        if (m_keep_rest && !bytes.empty() && !m_rest.append(bytes)) {
            m_rest_ok = false;
            m_state = State::Failed;
        }
    }
    void put(char c) { put(std::string_view(&c, 1)); }

    // Steps over string contents, brackets and escapes from i; answers where it stopped and sets
    // `done` when the value being followed ended (just before the answer).
    std::size_t track(std::string_view p, std::size_t i, bool& done)
    {
        done = false;
        while (i < p.size()) {
            if (m_in_string) {
                if (m_escape) {
                    m_escape = false;
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < p.size() && p[j] != '"' && p[j] != '\\')
                    ++j;
                if (j == p.size())
                    return j;
                if (p[j] == '\\') {
                    m_escape = true;
                    m_saw_escape = true;
                    i = j + 1;
                    continue;
                }
                m_in_string = false;
                i = j + 1;
                if (m_depth == 0) {
                    done = true;
                    return i;
                }
                continue;
            }
            const char c = p[i++];
            if (c == '"') {
                m_in_string = true;
            } else if (c == '{' || c == '[') {
                ++m_depth;
            } else if (c == '}' || c == ']') {
                if (--m_depth == 0) {
                    done = true;
                    return i;
                }
            }
        }
        return i;
    }

    bool key_matches() const
    {
        if (m_key_too_long)
            return false;
        if (!m_key_escaped)
            return m_key == m_name;
        auto key = json::parse("\"" + m_key + "\"");
        return key && key->is_string() && key->as_string() == m_name;
    }

    std::size_t step(std::string_view p, std::size_t i)
    {
        const char c = p[i];
        switch (m_state) {
        case State::Start:
            if (c == '{' || c == '[') {
                m_object = c == '{';
                m_first = true;
                m_state = m_object ? State::Key : State::Value;
            } else if (!reader_is_white(c)) {
                m_state = State::Failed;
                return i;
            }
            put(c);
            return i + 1;
        case State::Key:
            if (c == '"') {
                m_key.clear();
                m_key_escaped = m_key_too_long = m_escape = false;
                m_state = State::KeyText;
            } else if (c == '}' && m_first) {
                m_state = State::End;
            } else if (!reader_is_white(c)) {
                m_state = State::Failed;
                return i;
            }
            put(c);
            return i + 1;
        case State::KeyText:
            put(c);
            if (m_escape) {
                m_escape = false;
            } else if (c == '\\') {
                m_escape = m_key_escaped = true;
            } else if (c == '"') {
                m_match = key_matches();
                m_state = State::Colon;
                return i + 1;
            }
            // A name can be written at most six bytes a character (\uXXXX).
            if (m_key.size() < 6 * m_name.size())
                m_key.push_back(c);
            else
                m_key_too_long = true;
            return i + 1;
        case State::Colon:
            if (c == ':')
                m_state = State::Value;
            else if (!reader_is_white(c)) {
                m_state = State::Failed;
                return i;
            }
            put(c);
            return i + 1;
        case State::Value: {
            if (reader_is_white(c)) {
                put(c);
                return i + 1;
            }
            if (!m_object && m_first && c == ']') {
                put(c);
                m_state = State::End;
                return i + 1;
            }
            const bool wanted = m_object ? m_match : m_position == m_index;
            m_first = false;
            put(c);
            m_in_string = c == '"';
            m_escape = false;
            m_depth = (c == '{' || c == '[') ? 1 : 0;
            if (wanted && c == m_opener) {
                ++m_found;
                m_routing = m_found == 1;
                m_saw_escape = false;
                if (m_routing)
                    m_begin = m_offset + i + 1;
                m_state = State::Target;
            } else {
                m_state = (m_in_string || m_depth > 0) ? State::Nested : State::Scalar;
            }
            return i + 1;
        }
        case State::Scalar:
            if (reader_is_white(c) || c == ',' || c == '}' || c == ']') {
                m_state = State::After;
                return i;
            }
            put(c);
            return i + 1;
        case State::Nested: {
            bool done = false;
            const std::size_t stop = track(p, i, done);
            put(p.substr(i, stop - i));
            if (done)
                m_state = State::After;
            return stop;
        }
        case State::Target: {
            bool done = false;
            const std::size_t stop = track(p, i, done);
            // The closing quotation mark or bracket stays with the rest.
            const std::size_t contents_stop = done ? stop - 1 : stop;
            if (m_routing && contents_stop > i && m_sink)
                m_sink(p.substr(i, contents_stop - i), m_offset + i);
            if (done) {
                if (m_routing) {
                    m_end = m_offset + contents_stop;
                    m_escaped = m_saw_escape;
                }
                put(p[stop - 1]);
                m_state = State::After;
            }
            return stop;
        }
        case State::After:
            if (c == ',') {
                ++m_position;
                m_first = false;
                m_state = m_object ? State::Key : State::Value;
            } else if (c == (m_object ? '}' : ']')) {
                m_state = State::End;
            } else if (!reader_is_white(c)) {
                m_state = State::Failed;
                return i;
            }
            put(c);
            return i + 1;
        case State::End:
            // Whatever follows the document is the reader's to refuse.
            put(p.substr(i));
            return p.size();
        case State::Failed:
            return p.size();
        }
        return p.size();
    }

    std::string_view m_name;
    std::size_t m_index;
    char m_opener;
    bool m_keep_rest;
    Sink m_sink;
    PageBuffer m_rest;
    bool m_rest_ok = true;
    State m_state = State::Start;
    std::uint64_t m_offset = 0;
    bool m_object = true;
    bool m_first = true;
    std::size_t m_position = 0;
    std::string m_key;
    bool m_key_escaped = false;
    bool m_key_too_long = false;
    bool m_match = false;
    bool m_in_string = false;
    bool m_escape = false;
    bool m_saw_escape = false;
    std::size_t m_depth = 0;
    std::size_t m_found = 0;
    bool m_routing = false;
    bool m_escaped = false;
    std::uint64_t m_begin = 0;
    std::uint64_t m_end = 0;
};

// Splits the contents of a JSON array, given in pieces, into the texts of its elements (white
// space around them dropped); an empty element (two commas, a comma at the end) is a syntax error.
class ElementSplitter {
public:
    using Element = std::function<void(std::string& text, std::uint64_t offset)>;
    explicit ElementSplitter(Element element)
        : m_element(std::move(element))
    {
    }
    ElementSplitter(const ElementSplitter&) = delete;
    ElementSplitter& operator=(const ElementSplitter&) = delete;
    ~ElementSplitter() { core::secure_wipe(m_text); }

    void feed(std::string_view p, std::uint64_t offset)
    {
        std::size_t i = 0;
        while (i < p.size() && !m_error) {
            if (m_in_string) {
                std::size_t j = i;
                if (m_escape) {
                    m_escape = false;
                    ++j;
                }
                while (j < p.size() && p[j] != '"' && p[j] != '\\')
                    ++j;
                if (j < p.size()) {
                    if (p[j] == '\\')
                        m_escape = true;
                    else
                        m_in_string = false;
                    ++j;
                }
                m_text.append(p.substr(i, j - i));
                i = j;
                continue;
            }
            const char c = p[i];
            if (m_depth == 0 && c == ',') {
                if (m_text.empty()) {
                    m_error = json::ReadError { json::ReadErrorKind::Syntax, offset + i, {} };
                    return;
                }
                m_element(m_text, m_at);
                core::secure_wipe(m_text);
                m_text.clear();
                m_after_comma = true;
                m_comma_at = offset + i;
                ++i;
                continue;
            }
            if (m_depth == 0 && reader_is_white(c) && m_text.empty()) {
                ++i;
                continue;
            }
            if (m_text.empty())
                m_at = offset + i;
            if (c == '"')
                m_in_string = true;
            else if (c == '{' || c == '[')
                ++m_depth;
            else if ((c == '}' || c == ']') && m_depth > 0)
                --m_depth;
            m_text.push_back(c);
            ++i;
        }
    }

    void finish()
    {
        if (m_error)
            return;
        if (!m_text.empty()) {
            m_element(m_text, m_at);
            core::secure_wipe(m_text);
            m_text.clear();
        } else if (m_after_comma) {
            m_error = json::ReadError { json::ReadErrorKind::Syntax, m_comma_at, {} };
        }
    }

    const std::optional<json::ReadError>& error() const { return m_error; }

private:
    Element m_element;
    std::string m_text;
    std::uint64_t m_at = 0;
    std::uint64_t m_comma_at = 0;
    bool m_in_string = false;
    bool m_escape = false;
    bool m_after_comma = false;
    std::size_t m_depth = 0;
    std::optional<json::ReadError> m_error;
};

// ---- the payload, from the file to the plaintext ----

// Where the sealed payload stands: the payload string's contents in the file, the length of the
// sealed value's text they decode to, the bytes of that text before the ciphertext's base64, and
// the ciphertext's length (the tag follows it).
struct Layout {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t inner_size = 0;
    std::uint64_t inner_head = 0;
    std::uint64_t ciphertext = 0;
};

enum class PassFault : std::uint8_t { None, ReadFailed, OuterBroken, CiphertextBroken };

// One pass over the payload: the file's text read piece by piece, its two layers of base64
// undone, the ciphertext's tag computed and the ciphertext decrypted and handed on, its digest
// taken on the way.
class PayloadPass {
public:
    using Plain = std::function<void(std::string_view plaintext, std::uint64_t offset)>;

    PayloadPass(int fd, const Layout& layout, const crypto::Key32& key, std::span<const std::uint8_t, 24> nonce,
        std::string_view aad, Plain plain)
        : m_fd(fd)
        , m_layout(layout)
        , m_stream(key, nonce)
        , m_plain(std::move(plain))
        , m_outer([this](std::span<const std::uint8_t> bytes) { inner(bytes); })
        , m_ct([this](std::span<const std::uint8_t> bytes) { sealed(bytes); })
        , m_at(layout.begin)
    {
        m_stream.tag_begin(crypto::as_bytes(aad));
    }
    PayloadPass(const PayloadPass&) = delete;
    PayloadPass& operator=(const PayloadPass&) = delete;
    ~PayloadPass() { core::secure_wipe(m_buffer); }

    /// Handles the next piece of the file; false once the payload is done or a fault stopped it.
    bool step()
    {
        if (m_done)
            return false;
        if (m_at >= m_layout.end) {
            finish();
            return false;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(k_file_piece, m_layout.end - m_at));
        if (auto failed = read_exactly(m_fd, m_piece, want, m_at)) {
            m_read_error = std::move(*failed);
            return stop(PassFault::ReadFailed);
        }
        m_at += want;
        if (!m_outer.feed(m_piece))
            return stop(PassFault::OuterBroken);
        if (!m_ct.ok())
            return stop(PassFault::CiphertextBroken);
        return true;
    }

    PassFault fault() const { return m_fault; }
    const std::string& read_error() const { return m_read_error; }
    /// After the pass: the tag that followed the ciphertext is the one computed over it.
    bool authentic() const { return m_authentic; }
    std::string digest_hex() { return crypto::to_hex(crypto::ByteView(m_hash.finalize())); }

private:
    bool stop(PassFault fault)
    {
        m_fault = fault;
        m_done = true;
        return false;
    }

    void finish()
    {
        m_done = true;
        if (!m_outer.finish() || m_inner_at != m_layout.inner_size) {
            m_fault = PassFault::OuterBroken;
            return;
        }
        if (!m_ct.finish()) {
            m_fault = PassFault::CiphertextBroken;
            return;
        }
        if (m_sealed_at != m_layout.ciphertext + crypto::k_tag_size)
            return;
        const auto tag = m_stream.tag_finish();
        std::uint8_t differ = 0;
        for (std::size_t i = 0; i < tag.size(); ++i)
            differ |= static_cast<std::uint8_t>(tag[i] ^ m_tag[i]);
        m_authentic = differ == 0;
    }

    // The sealed value's text: the ciphertext's base64 lies between its head and its last two bytes.
    void inner(std::span<const std::uint8_t> bytes)
    {
        const std::uint64_t from = m_inner_at;
        m_inner_at += bytes.size();
        const std::uint64_t ct_begin = m_layout.inner_head;
        const std::uint64_t ct_end = m_layout.inner_size >= 2 ? m_layout.inner_size - 2 : 0;
        const std::uint64_t lo = std::max(from, ct_begin);
        const std::uint64_t hi = std::min(m_inner_at, ct_end);
        if (lo < hi)
            m_ct.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()) + (lo - from), hi - lo));
    }

    void sealed(std::span<const std::uint8_t> bytes)
    {
        const std::uint64_t from = m_sealed_at;
        m_sealed_at += bytes.size();
        const std::uint64_t cipher = m_layout.ciphertext;
        if (from < cipher) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), cipher - from));
            const auto text = bytes.first(n);
            m_stream.tag_update(text);
            m_buffer.assign(reinterpret_cast<const char*>(text.data()), n);
            m_stream.apply(std::span(reinterpret_cast<std::uint8_t*>(m_buffer.data()), n));
            m_hash.update(crypto::as_bytes(std::string_view(m_buffer)));
            m_plain(m_buffer, from);
            core::secure_wipe(m_buffer);
        }
        for (std::uint64_t at = std::max(from, cipher); at < m_sealed_at; ++at)
            if (at - cipher < m_tag.size())
                m_tag[static_cast<std::size_t>(at - cipher)] = bytes[static_cast<std::size_t>(at - from)];
    }

    int m_fd;
    Layout m_layout;
    crypto::XChaChaStream m_stream;
    crypto::Blake3Hasher m_hash;
    Plain m_plain;
    Base64Stream m_outer;
    Base64Stream m_ct;
    std::uint64_t m_at;
    std::uint64_t m_inner_at = 0;
    std::uint64_t m_sealed_at = 0;
    std::array<std::uint8_t, crypto::k_tag_size> m_tag {};
    std::string m_piece;
    std::string m_buffer;
    std::string m_read_error;
    PassFault m_fault = PassFault::None;
    bool m_done = false;
    bool m_authentic = false;
};

// The answer to a pass that stopped on a fault. A fault of the outer layer after the first pass
// found it whole means the file changed underneath: it is not the file that was authenticated.
core::MailError pass_error(const PayloadPass& pass)
{
    switch (pass.fault()) {
    case PassFault::ReadFailed:
        return reader_read_failed(pass.read_error());
    case PassFault::CiphertextBroken:
        return backup_crypto_error(crypto::CryptoError::invalid_format("sealed blob parse: ct is not base64"));
    case PassFault::OuterBroken:
    case PassFault::None:
        break;
    }
    return not_authentic_error();
}

// What the passes after the first need to decrypt the payload again.
struct Opening {
    int fd = -1;
    Layout layout;
    crypto::Key32 key;
    std::array<std::uint8_t, 24> nonce {};
    std::string aad;
    std::string content_hash;
};

// The messages, decrypted and read again from the file one at a time; the seal and the digest
// are checked again before the end is reported.
class StreamedMessages final : public MessageSource {
public:
    StreamedMessages(Opening opening, PayloadReader reader, PageBuffer rest)
        : m_opening(std::move(opening))
        , m_reader(std::move(reader))
        , m_rest(std::move(rest))
        , m_splitter([this](std::string& text, std::uint64_t offset) {
            m_queue.emplace_back(offset, std::move(text));
            text = std::string();
        })
        , m_walk("messages", 2, '[', false,
              [this](std::string_view contents, std::uint64_t offset) { m_splitter.feed(contents, offset); })
        , m_pass(m_opening.fd, m_opening.layout, m_opening.key, m_opening.nonce, m_opening.aad,
              [this](std::string_view plain, std::uint64_t) { m_walk.feed(plain); })
    {
    }
    ~StreamedMessages() override
    {
        for (auto& [offset, text] : m_queue)
            core::secure_wipe(text);
        if (m_opening.fd >= 0)
            ::close(m_opening.fd);
    }

    core::Result<std::optional<store::Message>> next() override
    {
        while (m_queue.empty() && !m_finished) {
            if (m_pass.step())
                continue;
            m_finished = true;
            if (m_pass.fault() != PassFault::None)
                return std::unexpected(pass_error(m_pass));
            if (!m_pass.authentic() || m_pass.digest_hex() != m_opening.content_hash)
                return std::unexpected(not_authentic_error());
            m_splitter.finish();
        }
        if (m_splitter.error())
            return std::unexpected(payload_unreadable_error(*m_splitter.error()));
        if (m_queue.empty())
            return std::optional<store::Message> {};
        auto [offset, text] = std::move(m_queue.front());
        m_queue.pop_front();
        auto message = m_reader.read_message(text, static_cast<std::size_t>(offset));
        core::secure_wipe(text);
        if (!message)
            return std::unexpected(payload_unreadable_error(message.error()));
        return std::optional<store::Message> { std::move(*message) };
    }

private:
    Opening m_opening;
    PayloadReader m_reader;
    PageBuffer m_rest;
    std::deque<std::pair<std::uint64_t, std::string>> m_queue;
    ElementSplitter m_splitter;
    TopLevelWalk m_walk;
    PayloadPass m_pass;
    bool m_finished = false;
};

// The sealed value's text up to the ciphertext's base64, in exactly the written layout
// {"v":N,"n":"…","ct":" (which the first bytes of the decoded payload show): its length, or none.
std::optional<std::size_t> written_head_length(std::string_view head)
{
    constexpr std::string_view k_ct = R"(","ct":")";
    const std::size_t at = head.find(k_ct);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t length = at + k_ct.size();
    std::string sealed(head.substr(0, length));
    sealed += "\"}";
    if (!crypto::sealed_blob_written_form(sealed))
        return std::nullopt;
    return length;
}

} // namespace

core::Result<std::optional<OpenedBackup>> open_backup_stream(int fd, std::uint64_t size, std::string_view passphrase)
{
    using None = std::optional<OpenedBackup>;
    const std::size_t budget = tree_budget_for(size);

    // First pass: the archive around the payload's text, and that text's base64.
    constexpr std::size_t k_head_kept = 256;
    std::string inner_head;
    std::string inner_tail;
    std::uint64_t inner_size = 0;
    Base64Stream outer([&](std::span<const std::uint8_t> bytes) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (inner_head.size() < k_head_kept)
            inner_head.append(text.substr(0, k_head_kept - inner_head.size()));
        inner_tail.append(text.substr(text.size() - std::min<std::size_t>(text.size(), 8)));
        if (inner_tail.size() > 8)
            inner_tail.erase(0, inner_tail.size() - 8);
        inner_size += bytes.size();
    });
    TopLevelWalk walk("payload", 2, '"', true, [&](std::string_view contents, std::uint64_t) { outer.feed(contents); });
    std::string piece;
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(k_file_piece, size - at));
        if (auto failed = read_exactly(fd, piece, want, at))
            return std::unexpected(reader_read_failed(*failed));
        walk.feed(piece);
        at += want;
    }
    if (!walk.rest_ok())
        return std::unexpected(reader_read_failed(std::strerror(ENOMEM)));
    if (!walk.closed() || walk.found() != 1 || walk.escaped())
        return None {};
    auto read = read_backup_archive(walk.rest().view(), budget);
    if (!read)
        return std::unexpected(not_an_archive_error(read.error()));
    if (!outer.finish())
        return std::unexpected(not_an_archive_error(json::ReadError {
            json::ReadErrorKind::InvalidValue, static_cast<std::size_t>(walk.contents_begin() - 1), "payload" }));

    const auto head_length = written_head_length(inner_head);
    if (!head_length || inner_size < *head_length + 2 || !inner_tail.ends_with("\"}"))
        return None {};
    if (read->manifest.format != k_format)
        return std::unexpected(integrity_error("This file is not a LumenPost backup.", "store.backup.wrong_format"));
    if (read->manifest.version > k_version)
        return std::unexpected(integrity_error(
            "This backup was written by a newer LumenPost. Update the app to restore it.", "store.backup.from_the_future"));
    auto data_key = crypto::key_envelope_open(read->envelope, k_vault_id, passphrase);
    if (!data_key)
        return std::unexpected(integrity_error(
            "The passphrase did not open this backup, or the file is damaged.", "store.backup.passphrase_or_damaged"));
    auto blob = crypto::sealed_blob_from_json(inner_head.substr(0, *head_length) + "\"}");
    if (!blob)
        return std::unexpected(backup_crypto_error(blob.error()));
    const std::uint64_t ct_chars = inner_size - *head_length - 2;
    if (ct_chars % 4 != 0)
        return std::unexpected(backup_crypto_error(crypto::CryptoError::invalid_format("sealed blob parse: ct is not base64")));
    std::uint64_t sealed_size = ct_chars / 4 * 3;
    if (ct_chars > 0) {
        // The ciphertext's last two base64 characters stand just before the closing `"}`.
        const std::string_view last = std::string_view(inner_tail).substr(inner_tail.size() - 4, 2);
        sealed_size -= (last[1] == '=' ? 1 : 0) + (last[0] == '=' ? 1 : 0);
    }

    Opening opening;
    opening.layout = Layout { walk.contents_begin(), walk.contents_end(), inner_size, *head_length,
        sealed_size >= crypto::k_tag_size ? sealed_size - crypto::k_tag_size : 0 };
    opening.key = std::move(*data_key);
    opening.aad = TRY(encode_manifest(read->manifest));
    opening.content_hash = read->manifest.content_hash;
    const bool nonce_fits = blob->n.size() == opening.nonce.size();
    if (nonce_fits)
        std::copy(blob->n.begin(), blob->n.end(), opening.nonce.begin());

    // Second pass: authenticated and decrypted, its digest taken, every record but the messages kept.
    TopLevelWalk payload("messages", 2, '[', true, nullptr);
    {
        PayloadPass pass(fd, opening.layout, opening.key, opening.nonce, opening.aad,
            [&](std::string_view plain, std::uint64_t) { payload.feed(plain); });
        while (pass.step()) {
        }
        if (pass.fault() != PassFault::None)
            return std::unexpected(pass_error(pass));
        if (!nonce_fits || sealed_size < crypto::k_tag_size || !pass.authentic())
            return std::unexpected(not_authentic_error());
        if (pass.digest_hex() != opening.content_hash)
            return std::unexpected(content_hash_error());
    }
    if (!payload.rest_ok())
        return std::unexpected(payload_encode_error("no memory for the payload text"));
    if (!payload.closed())
        return None {};
    auto reader = PayloadReader::open(payload.rest().view(), budget);
    if (!reader)
        return std::unexpected(payload_unreadable_error(reader.error()));
    BackupPayload rest = std::move(reader->rest());

    // The messages' pass reads through a descriptor of its own.
    opening.fd = ::dup(fd);
    if (opening.fd < 0)
        return std::unexpected(reader_read_failed(std::strerror(errno)));
    BackupManifest manifest = std::move(read->manifest);
    return None { OpenedBackup(std::move(manifest), std::move(rest),
        std::make_unique<StreamedMessages>(std::move(opening), std::move(*reader), std::move(payload.rest()))) };
}

} // namespace backup
