/*
 * Turns a refusal key into a mail error by handing a fixed table of key and sentence pairs to the
 * core lookup. The table is built at compile time and shared read-only by both functions, so
 * neither needs any set-up or call order.
 */
#include "openpgp/Texts.h"

#include <array>

namespace openpgp {

namespace {

// The first string of a pair is the key that callers pass to refusal, the second is the sentence
// written for the user. Some keys are short tokens and others whole diagnostics, so rewording a
// key here means changing it wherever it is raised. The array size has to follow the number of
// pairs: too small fails to compile, too large leaves entries with no text at the end.
constexpr std::array<core::KeyedText, 14> k_texts { {
    { "certificate is revoked; it may not be used for new messages",
        "This key has been revoked by its owner and can't be used for new messages. Ask them for their current key." },
    { "a secret key is locked under a different passphrase; unlock it before export",
        "The secret key is protected by another passphrase. Unlock it with that passphrase first, then export it." },
    { "nothing to export: no secret key material present",
        "There is no secret key to export for this account." },
    { "only copies of one certificate are merged",
        "These are two different keys, so they can't be merged into one." },
    { "no identity is installed; cannot send",
        "This account's OpenPGP key is not available, so the message can't be signed or encrypted. Unlock LumenPost or restore the account's key." },
    { "autocrypt-addr",
        "This account's address can't be written into an Autocrypt header, so no key is offered with the message." },
    { "autocrypt-header-too-long",
        "This account's key is too large to offer in an Autocrypt header." },
    { "refusing to decide a send with no recipients",
        "Add at least one recipient." },
    { "a recipient is blocked; the send was stopped",
        "A recipient's key is blocked, so the message was not sent. Remove that recipient, or unblock the key in Contacts and keys." },
    { "the message uses an algorithm or packet the security policy rejects",
        "This message uses encryption or a signature that is too old or weak to trust, so it was not opened." },
    { "at least one recipient has no human-verified key; a Required send never falls back to cleartext",
        "This message must be encrypted, but a recipient has no verified key. Verify that recipient's key, or remove them." },
    { "a recipient's verified key cannot encrypt now (revoked, expired or signing-only); a Required send never falls back to cleartext",
        "A recipient's verified key can no longer encrypt: it is revoked, expired or only for signing. Ask them for a current key." },
    { "no encryption-capable subkey that is alive, unrevoked and policy-acceptable",
        "This key has no part that can encrypt now: it is expired, revoked or only for signing. Ask its owner for a current key." },
    { "certificate unusable",
        "This key can't be used: it is expired, revoked or damaged. Ask its owner for a current key." },
} };

} // namespace

// The span points at static storage, so it stays valid for the life of the program.
std::span<const core::KeyedText> refusal_texts()
{
    return k_texts;
}

// The caller picks the error code separately, as the table ties no code to a key.
core::MailError refusal(core::ErrorCode code, std::string_view key)
{
    return core::keyed_error(code, key, k_texts);
}

} // namespace openpgp
