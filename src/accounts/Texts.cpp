/*
 * Pairs the keys that account and OpenPGP refusals carry with sentences written for the user, and
 * offers the one table both as a view and as the source from which an error is built.
 */
#include "accounts/Texts.h"

#include <array>

namespace accounts {

namespace {

// The count is part of the type: a seventh pair needs 7 here or the build fails. PgpStore.h names
// some of these keys as error texts, so change both together.
constexpr std::array<core::KeyedText, 6> k_texts { {
    { "no key on record for this contact",
        "There is no key on record for this address. Import a key for it first, then verify or distrust it." },
    { "pgp.invalid_mailbox_address",
        "This is not a valid e-mail address. Check the address and try again." },
    { "store.accounts.remove_not_found",
        "This account no longer exists." },
    { "the fingerprint does not match the key on record",
        "This fingerprint does not match the key on record for this address. Compare it with the one the person gave you before verifying." },
    { "fingerprint is not hexadecimal or is out of range",
        "A fingerprint is written in hexadecimal digits (0-9 and A-F), 40 of them for current keys. Check it and try again." },
    { "empty passphrase rejected: secret key export must be protected",
        "Choose a passphrase to protect the exported secret key; it can't be empty." },
} };

} // namespace

std::span<const core::KeyedText> refusal_texts()
{
    return k_texts;
}

core::MailError refusal(core::ErrorCode code, std::string_view key)
{
    return core::keyed_error(code, key, k_texts);
}

} // namespace accounts
