// The IMAP client's shared vocabulary: session guards, argument checks and encoders, capability
// conversion, the failure builders with their "imap." keys, and the pure conversion of parsed
// responses into what a command collects (RFC 3501 §6.4.4 LIST, §7.4.2 FETCH; RFC 6154).
#pragma once

#include "core/Error.h"
#include "imap/Response.h"
#include "imap/Session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace imap {

/// Bytes that are overwritten with zeros when released (credentials, command lines holding them).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t reserve);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    /// Appends without ever reallocating (a reallocation would leave a copy behind): fails when
    /// the reserved room is exhausted.
    [[nodiscard]] bool append(std::string_view bytes);
    /// Room for n more bytes at the end (nullptr when the reserve is exhausted); they count as written.
    char* extend(std::size_t n);
    /// Drops bytes from the end (after extend wrote fewer than it asked for).
    void shrink(std::size_t new_size);
    std::string_view view() const { return { m_data, m_size }; }
    std::size_t size() const { return m_size; }
    void wipe() noexcept;

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// ----- guards -----

[[nodiscard]] core::Result<void> ensure_session_open(const ImapSession& session);
[[nodiscard]] core::Result<void> ensure_mailbox_selected(const ImapSession& session);
[[nodiscard]] core::Result<void> ensure_writable_selection(const ImapSession& session);

// ----- argument checks and encoders -----

[[nodiscard]] core::Result<std::string> uid_to_string(std::uint32_t uid);
/// An owned copy of the name, or the first failed check (empty, too long, control, non-ASCII).
[[nodiscard]] core::Result<std::string> validate_mailbox_name(std::string_view name, bool utf8_accept);
/// Removes the entries whose names SELECT would refuse (NUL or other controls, non-ASCII without
/// UTF8=ACCEPT, ...), logging each by its refusal key; the caller never sees a folder it cannot open.
void drop_unselectable_mailboxes(std::vector<ListedMailbox>& entries, bool utf8_accept);
/// Backslashes doubled, double quotes escaped, the whole in double quotes.
std::string quote_imap_string(std::string_view text);
/// Every run of line breaks (CR, LF, NEL, U+2028, U+2029) made one blank: a pasted text searches
/// as the words it shows.
std::string search_text_line_breaks_as_blanks(std::string_view text);
/// The one form of a search text on every road (server and local index): line breaks made blanks,
/// trimmed, then refused when empty, over 1024 bytes or holding another control character (a tab
/// included).
[[nodiscard]] core::Result<std::string> check_search_text(std::string_view text);
/// check_search_text, quoted.
[[nodiscard]] core::Result<std::string> quote_search_text(std::string_view text);
/// "19,42": ascending, without duplicates; empty or a zero UID is refused ("imap.uid_set.empty",
/// "imap.uid_range.zero").
[[nodiscard]] core::Result<std::string> uid_set_text(std::vector<std::uint32_t> uids);
/// The flag list text of a STORE or APPEND, without parentheses.
[[nodiscard]] core::Result<std::string> flags_to_imap_list(const Flags& flags);

struct Xoauth2Response {
    SecretBytes bytes;
    bool sent = false;
};
/// "user=" user 0x01 "auth=Bearer " token 0x01 0x01 (RFC 7628 style XOAUTH2).
Xoauth2Response xoauth2_initial_response(std::string_view user, std::string_view token);

/// One text per parsed capability item: "IMAP4REV1", "AUTH=" + mechanism, or the atom.
std::vector<std::string> capability_names(const std::vector<CapabilityItem>& items);
/// At most 256 names examined; trimmed, upper-cased, flags set, duplicates dropped.
ServerCapabilities capabilities_from_list(std::vector<std::string> names);

// ----- failures -----

/// A failure of the protocol layer, before it is given a phase.
struct LibraryError {
    enum class Kind : std::uint8_t {
        Io,
        Bad,
        No,
        ConnectionLost,
        Unparseable,
        ArgumentRejected,
        AppendNotAccepted,
        /// A response, literal or command total beyond the client's memory bounds.
        TooLarge,
    };
    Kind kind {};
    std::error_code io;
    /// The text of a NO completion (read for a refused login, never kept in the error).
    std::string text;

    static LibraryError of(Kind kind, std::error_code io = {}, std::string text = {})
    {
        LibraryError e;
        e.kind = kind;
        e.io = io;
        e.text = std::move(text);
        return e;
    }
};

core::MailError imap_io_error(std::string_view phase, const std::error_code& error);
core::MailError imap_io_kind_error(std::string_view phase, std::string_view kind);
core::MailError imap_connection_lost_error(std::string_view phase);
inline constexpr std::string_view k_timeout_message = "The mail server did not answer in time.";
/// NetworkUnavailable "imap.<phase>.timeout" with k_timeout_message.
core::MailError imap_timeout_error(std::string_view phase);
core::MailError imap_key_error(core::ErrorCode code, std::string_view phase, std::string_view suffix);
inline constexpr std::string_view k_message_gone_message = "This message is no longer on the server.";
inline constexpr std::string_view k_mailbox_gone_message = "This folder no longer exists on the server.";
/// MailboxStateInvalid "imap.<phase>.uid_not_on_server" with k_message_gone_message: the server
/// showed that the UID acted on names no message of the selected mailbox.
core::MailError imap_message_gone_error(std::string_view phase);
/// MailboxStateInvalid "imap.<phase>.mailbox_nonexistent" with k_mailbox_gone_message.
core::MailError imap_mailbox_gone_error(std::string_view phase);
/// True for an error built by imap_message_gone_error.
bool is_message_gone_error(const core::MailError& error);
/// True for an error built by imap_mailbox_gone_error.
bool is_mailbox_gone_error(const core::MailError& error);
core::MailError map_imap_error(LibraryError error, std::string_view phase, core::ErrorCode no_code);
/// The code a refused login gets from the server's text (app password, IMAP disabled, ...).
core::ErrorCode refine_login_refusal(std::string_view text);

// ----- responses -----

ListedMailbox listed_mailbox_from(ListData data);
FetchRecord fetch_record_from(FetchData data);
/// "dd-Mon-yyyy hh:mm:ss +zzzz" (day may be space-padded) as Unix seconds, UTC.
std::optional<std::int64_t> parse_internal_date(std::string_view text);
/// Applies UIDVALIDITY, UIDNEXT, HIGHESTMODSEQ, READ-ONLY/READ-WRITE, APPENDUID and COPYUID.
void apply_response_code(CommandResponses& out, const ResponseCode& code);
/// NONEXISTENT (RFC 5530 §3) or TRYCREATE (RFC 3501 §6.4.7): the named mailbox is not there.
bool names_missing_mailbox(const ResponseCode& code);
/// A FETCH of the UID is among the records; a record without a UID counts too, since it could be
/// that message's (only the absence of every answer is evidence).
bool fetches_answer_uid(const std::vector<FetchRecord>& fetches, std::uint32_t uid);
/// Adds an untagged response to what a command collects; completions and the rest are ignored.
void collect_untagged(CommandResponses& out, Response&& response);
/// The header block: up to the first CR LF CR LF (or LF LF) within the first 1 MiB.
std::string cut_header_block(std::string_view bytes);

inline constexpr std::size_t k_header_window = 1u << 20;
/// capabilities_from_list looks at no more names than this, so no more are ever kept.
inline constexpr std::size_t k_max_capability_names = 256;
inline constexpr std::size_t k_max_message_bytes = 64u << 20;

} // namespace imap
