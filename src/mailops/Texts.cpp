/*
 * Holds the sentences shown to a user when a mail operation is refused, each paired with the key
 * the refusing code raises. One constant table backs both functions: refusal passes it with the
 * key to core::keyed_error, and refusal_texts exposes the same pairs to other callers.
 */
#include "mailops/Texts.h"

#include <array>

namespace mailops {

namespace {

// Keys are matched as text, and some are whole phrases rather than dotted names, so rewording one
// here breaks its pairing. The size must grow with each added row, because too many initializers
// do not compile.
constexpr std::array<core::KeyedText, 10> k_texts { {
    { "destination mailbox is empty",
        "Choose a folder to move the message to." },
    { "bulk.zero_uid",
        "One of the chosen messages has no number on the server yet. Refresh the folder and select the messages again." },
    { "attachment.uid_validity_mismatch",
        "This folder changed on the server since it was listed. Refresh the folder and open the message again." },
    { "expected uidvalidity missing; refresh before acting",
        "This folder has not been listed from the server yet. Refresh the folder and try again." },
    { "uidvalidity changed since the message list was fetched; refresh before acting",
        "The server renumbered the messages of this folder since it was listed. Refresh the folder and try again." },
    { "no identity is installed; cannot open mail",
        "This account's OpenPGP key is not available, so protected mail can't be opened. Unlock LumenPost or restore the account's key." },
    { "compose.invalid_sender_address",
        "This account's sending address is not a valid e-mail address. Correct it in the account's settings." },
    { "change.kind_not_replayable",
        "This saved change can't be carried out on the server any more, so it was dropped." },
    { "change.destination_folder_unknown",
        "The folder this message was to be moved to is no longer known. Refresh the folder list and move it again." },
    { "change.target_not_resolvable",
        "The message this saved change was for is no longer known. Refresh the folder and make the change again." },
} };

} // namespace

// The span points into static storage, so callers may keep it.
std::span<const core::KeyedText> refusal_texts()
{
    return k_texts;
}

core::MailError refusal(core::ErrorCode code, std::string_view key)
{
    return core::keyed_error(code, key, k_texts);
}

} // namespace mailops
