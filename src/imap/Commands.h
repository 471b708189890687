// The IMAP folder commands (LIST, SELECT, LOGOUT; RFC 3501 §6.3.1, §6.3.8, §6.1.3) and the message
// commands by UID (UID STORE, UID MOVE per RFC 6851 or UID COPY plus a \Deleted mark, UID EXPUNGE
// per RFC 4315, APPEND with a synchronising literal). Each checks the session first, then its
// arguments, and sends nothing when a check fails.
#pragma once

#include "core/Error.h"
#include "imap/Session.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

asio::awaitable<core::Result<std::vector<ListedMailbox>>> imap_list_mailboxes(ImapSession& session);
/// SELECT; the selection is cleared before the command goes out and set only by its success. A
/// mailbox the server says (NONEXISTENT) or lists as not there fails with imap_mailbox_gone_error.
asio::awaitable<core::Result<MailboxStatus>> imap_select(ImapSession& session, std::string name);
/// Marks the session closed, then sends LOGOUT; a closed session returns at once.
asio::awaitable<core::Result<void>> imap_logout(ImapSession& session);

/// Replaces the message's whole flag set.
asio::awaitable<core::Result<void>> imap_store_flags(ImapSession& session, std::uint32_t uid, Flags flags);
/// Which way a single-flag store changes the named flags.
enum class FlagChange : std::uint8_t { Add, Remove };
/// UID STORE n +FLAGS.SILENT (...) or -FLAGS.SILENT (...) of the flags set in `flags`: only those
/// change, every other flag and keyword of the message stays. Sends nothing when none is set.
asio::awaitable<core::Result<void>> imap_store_flag_change(
    ImapSession& session, std::uint32_t uid, FlagChange change, Flags flags);
/// The same without .SILENT: true when the answer held a FETCH of the UID (a server sends one
/// for a message whose flags changed; Dovecot sends none when nothing changed). Sends nothing
/// (false) when no flag is set.
asio::awaitable<core::Result<bool>> imap_store_flag_change_echoed(
    ImapSession& session, std::uint32_t uid, FlagChange change, Flags flags);
/// UID FETCH n (UID): fails with imap_message_gone_error(phase) when no FETCH of the UID comes back.
asio::awaitable<core::Result<void>> imap_confirm_uid(ImapSession& session, std::uint32_t uid, std::string_view phase);
/// The echoed flag change, then, when its answer shows no FETCH of the UID, the UID probe: fails
/// with imap_message_gone_error("store_flag_change") for a UID the server does not have. Sends
/// nothing (and succeeds) when no flag is set.
asio::awaitable<core::Result<void>> imap_store_flag_change_confirmed(
    ImapSession& session, std::uint32_t uid, FlagChange change, Flags flags);
/// The UID in the destination when the server reported COPYUID. A destination the server says
/// does not exist fails with imap_mailbox_gone_error; a UID the server shows it does not have
/// (no COPYUID and no EXPUNGE to a MOVE, no COPYUID to a COPY under UIDPLUS, no trace of it to the
/// \Deleted mark) with imap_message_gone_error.
asio::awaitable<core::Result<std::optional<std::uint32_t>>> imap_move_message(
    ImapSession& session, std::uint32_t uid, std::string destination);
/// Sends nothing (and succeeds) for an empty list or without UIDPLUS.
asio::awaitable<core::Result<void>> imap_uid_expunge(ImapSession& session, std::vector<std::uint32_t> uids);

/// UID SEARCH TEXT of the trimmed, checked query (RFC 3501 §6.4.4): a quoted string when the text
/// is ASCII or the session accepts UTF-8; otherwise "CHARSET UTF-8 TEXT" with the text as a
/// literal, since quoted strings are 7-bit. The hit UIDs in the server's order, zeros dropped.
asio::awaitable<core::Result<std::vector<std::uint32_t>>> imap_uid_search(ImapSession& session, std::string query);
/// UID SEARCH HEADER field "value" (RFC 3501 §6.4.4: messages whose header field contains the
/// text), the value checked and sent as the TEXT search sends its query. The field is an atom of
/// letters, digits and hyphens.
asio::awaitable<core::Result<std::vector<std::uint32_t>>> imap_uid_search_header(
    ImapSession& session, std::string field, std::string value);

struct AppendOutcome {
    std::optional<std::uint32_t> uid_validity;
    std::optional<std::uint32_t> uid;
};
/// The UID from an APPENDUID code, when the server sent one.
asio::awaitable<core::Result<std::optional<std::uint32_t>>> imap_append(
    ImapSession& session, std::string mailbox, Flags flags, std::string_view message);
/// The same, also giving the UIDVALIDITY of the APPENDUID code.
asio::awaitable<core::Result<AppendOutcome>> imap_append_outcome(
    ImapSession& session, std::string mailbox, Flags flags, std::string_view message);

} // namespace imap
