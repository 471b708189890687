/*
 * Turns failure keys into sentences a person can read, in two ways. Keys that are fixed are looked
 * up whole in one table, through refusal, which also builds the error. Keys made of a phase and a
 * reason are not stored as such: phase_text picks the reason's sentence by suffix and error code,
 * then puts the phase's words into its gap, so 24 phases and 10 reasons need 34 entries instead of
 * 240 sentences. The tables are constant, so there is no state and no order of calls to keep.
 */
#include "imap/Texts.h"

#include <array>

namespace imap {

namespace {

using core::ErrorCode;

// Each key is the whole diagnostic, "imap." included, and must match the string given to refusal
// letter for letter. Not each key in use is listed: Transport.cpp also passes
// "imap.session_closed" and "imap.greeting.not_a_greeting", which have no entry here. The count in
// the type has to follow the entries: too small a number does not compile, but too large a one
// does and pads the table with empty keys.
constexpr std::array<core::KeyedText, 36> k_texts { {
    { "imap.no_mailbox_selected",
        "No folder was open on the server for this action. Open the folder again and retry." },
    { "imap.write_on_read_only_selection",
        "The server has this folder open as read-only, so its messages can't be changed. Try again later or "
        "check the folder's permissions with your provider." },
    { "imap.uid_space_reset",
        "The server renumbered the messages in this folder while it was open. Refresh the folder and try again." },
    { "imap.uid.zero", "This message has no valid number on the server. Refresh the folder and try again." },
    { "imap.uid_range.zero", "A range of messages can't start at number 0. Refresh the folder and try again." },
    { "imap.uid_range.inverted",
        "A range of messages must run from the lower number to the higher one. Refresh the folder and try again." },
    { "imap.uid_set.empty", "No messages were chosen. Select at least one message." },
    { "imap.uid_set.zero",
        "One of the chosen messages has no valid number on the server. Refresh the folder and select them again." },
    { "imap.mailbox_name.empty", "A folder name can't be empty. Type a name for the folder." },
    { "imap.mailbox_name.too_long", "A folder name can be at most 1024 bytes long. Choose a shorter name." },
    { "imap.mailbox_name.invalid_utf8", "This folder name is not valid text. Choose another name." },
    { "imap.mailbox_name.control_character",
        "A folder name can't contain line breaks, tabs or other control characters. Remove them and try again." },
    { "imap.mailbox_name.requires_utf8_accept",
        "This server only takes folder names in plain ASCII letters, digits and punctuation. Choose a name "
        "without accented or other non-ASCII letters." },
    { "imap.search_text.empty", "Type something to search for." },
    { "imap.search_header.field", "That header name can't be searched for." },
    { "imap.search_text.too_long", "A search can be at most 1024 bytes long. Shorten it and search again." },
    { "imap.search_text.control_character",
        "A search can't contain tabs or other control characters. Remove them and search again." },
    { "imap.flag_keyword.is_a_system_flag",
        "A tag can't start with a backslash: such names are the server's own flags. Choose another tag name." },
    { "imap.flag_keyword.length_invalid", "A tag must be 1 to 64 characters long. Choose another tag name." },
    { "imap.flag_keyword.not_an_atom",
        "A tag can only hold ASCII letters, digits and punctuation, without spaces or any of ( ) { % * \" \\ ]. "
        "Choose another tag name." },
    { "imap.select.no_uidvalidity",
        "The server did not say how it numbers the messages of this folder, so they can't be listed safely. Try "
        "again later." },
    { "imap.append.empty_message", "An empty message can't be saved to the server." },
    { "imap.append.no_continuation", "The server did not take the message when asked to save it. Try again later." },
    { "imap.fetch_body.partial_origin_missing",
        "The server sent a piece of the message without saying where it belongs. Try again; if it keeps "
        "happening, the server is at fault." },
    { "imap.fetch_body.chunk_answered_twice",
        "The server sent the same piece of the message twice. Try again; if it keeps happening, the server is at "
        "fault." },
    { "imap.fetch_body.partial_origin_mismatch",
        "The server sent a piece of the message from a place that was not asked for. Try again; if it keeps "
        "happening, the server is at fault." },
    { "imap.fetch_body.cut_short",
        "The server stopped sending the message before its end. It will be fetched again on the next sync." },
    { "imap.fetch_body.partial_size_invalid",
        "The server sent a piece of the message larger than asked for. Try again; if it keeps happening, the "
        "server is at fault." },
    { "imap.fetch_body.no_body_returned",
        "The server answered without the message's content. Refresh the folder and try again." },
    { "imap.fetch_body.size_not_returned",
        "The server did not say how large the message is. It may have been moved or deleted by another program; "
        "refresh the folder and try again." },
    { "imap.fetch_body.empty_message", "The server holds this message as an empty message." },
    { "imap.tls.server_name_invalid",
        "The incoming server name is not a valid name for a TLS certificate. Check the server name in the "
        "account's settings." },
    { "imap.greeting.preauth_unsupported",
        "The incoming server signed in by itself before asking for a password, which LumenPost does not accept. "
        "Check the server address and port in the account's settings." },
    { "imap.login.argument_rejected",
        "A user name or password can't contain line breaks. Check what was typed or pasted and try again." },
    { "imap.login.line_overflow", "The user name and password are too long to send to the server." },
    { "imap.capability.refused",
        "The incoming server refused to say what it supports. Check the server address and port in the "
        "account's settings." },
} };

// The words follow "to" or "asked to" in the sentences of k_reasons, so each entry is a bare verb
// phrase, with no capital, no "to" and no full stop. A phase missing here still gets a sentence,
// with the general words phase_text starts from. The phase must be spelled as the commands pass
// it, without "imap." or dots.
constexpr std::array<PhaseWords, 24> k_phases { {
    { "greeting", "start a session" },
    { "capability", "say what it supports" },
    { "starttls", "switch the connection to encryption" },
    { "login", "sign in" },
    { "authenticate", "sign in with the provider's token" },
    { "enable", "turn on its UTF-8 support" },
    { "id", "exchange program names" },
    { "list", "list the folders" },
    { "select", "open this folder" },
    { "status", "count the messages of this folder" },
    { "fetch_metadata", "list the messages of this folder" },
    { "fetch_uids", "say which messages this folder holds" },
    { "fetch_body_size", "give the message's size" },
    { "fetch_body_chunk", "send the message" },
    { "fetch_bodies", "send these messages" },
    { "store_flags", "change the message's flags" },
    { "store_flag_change", "change a flag of the message" },
    { "copy", "copy the message" },
    { "move", "move the message" },
    { "move_mark_deleted", "mark the moved message as deleted" },
    { "uid_expunge", "delete the message" },
    { "append", "save the message in this folder" },
    { "search", "search this folder" },
    { "logout", "end the session" },
} };

// An entry answers only for its own error code, so a suffix used with another code has no sentence
// here. STARTTLS shows this: its ".refused" comes with TlsDowngradeRefused while the entry is for
// MailboxStateInvalid, so phase_text returns nothing for that pair. Each pattern needs one "{}":
// phase_text fills the first and would leave a second standing. A count above the number of
// entries would add patterns with no gap at all.
constexpr std::array<ReasonText, 10> k_reasons { {
    { ".refused", ErrorCode::MailboxStateInvalid, "The server refused to {}. Refresh the folder and try again." },
    { ".rejected_as_malformed", ErrorCode::MailboxStateInvalid,
        "The server did not understand the request to {}. Try again; if it keeps happening, the server does not "
        "support it." },
    { ".response_unparseable", ErrorCode::MailboxStateInvalid,
        "The server's answer to the request to {} could not be read. Try again; if it keeps happening, the server "
        "is at fault." },
    { ".response_too_large", ErrorCode::MailboxStateInvalid,
        "The server's answer to the request to {} was too large to read safely." },
    { ".too_many_responses", ErrorCode::MailboxStateInvalid,
        "The server sent far more than asked for when asked to {}, so the request was stopped." },
    { ".unexpected_response", ErrorCode::MailboxStateInvalid,
        "The server gave an unexpected answer when asked to {}. Try again later." },
    { ".argument_rejected", ErrorCode::PolicyViolation,
        "The request to {} holds text that can't be sent to the server. Remove unusual characters and try again." },
    { ".append_not_accepted", ErrorCode::MailboxStateInvalid,
        "The server did not accept the message when asked to {}. Try again later." },
    { ".uid_not_returned", ErrorCode::MailboxStateInvalid,
        "The server did not answer for the message when asked to {}. It may have been moved or deleted by another "
        "program; refresh the folder and try again." },
    { ".connection_lost", ErrorCode::ImapUnavailable,
        "The incoming mail server closed the connection when asked to {}. Try again." },
} };

} // namespace

// The span points into a table that lives as long as the program, as do the two further down, so a
// caller may keep it without copying.
std::span<const core::KeyedText> refusal_texts()
{
    return k_texts;
}

// The code is the caller's choice and is not stored in the table, so the same key could be raised
// under different codes with the same text. The key decides only the diagnostic and the wording.
core::MailError refusal(core::ErrorCode code, std::string_view key)
{
    return core::keyed_error(code, key, k_texts);
}

std::span<const PhaseWords> phase_words()
{
    return k_phases;
}

std::span<const ReasonText> reason_texts()
{
    return k_reasons;
}

// For MailboxStateInvalid, "select" and ".refused" the result is "The server refused to open this
// folder. Refresh the folder and try again." The suffix is passed with its leading dot, as the
// table holds it.
std::optional<std::string> phase_text(core::ErrorCode code, std::string_view phase, std::string_view suffix)
{
    const ReasonText* reason = nullptr;
    // Suffix and code must both match. The loop runs on after a match, so with two equal entries
    // the later would win; the suffixes are distinct today, and a second entry for a suffix should
    // differ in its code.
    for (const auto& r : k_reasons)
        if (r.suffix == suffix && r.code == code)
            reason = &r;
    if (reason == nullptr)
        return std::nullopt;
    // An unknown phase is no failure, unlike an unknown reason: the sentence is still true with
    // these words, only less exact, as in "The server refused to carry out this step."
    std::string_view words = "carry out this step";
    for (const auto& p : k_phases)
        if (p.phase == phase)
            words = p.words;
    std::string out(reason->pattern);
    // Replaces the two characters of "{}" with the phase's words. For a pattern without the gap,
    // find gives npos and replace throws std::out_of_range, so a new reason must carry it.
    out.replace(out.find("{}"), 2, words);
    return out;
}

} // namespace imap
