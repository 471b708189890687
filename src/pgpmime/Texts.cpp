#include "pgpmime/Texts.h"

#include <array>

namespace pgpmime {

namespace {

constexpr std::array<core::KeyedText, 7> k_texts { {
    { "no identity is installed; cannot send",
        "This account's OpenPGP key is not available, so the message can't be signed or encrypted. Unlock LumenPost or restore the account's key." },
    { "no identity is installed; cannot open mail",
        "This account's OpenPGP key is not available, so protected mail can't be opened. Unlock LumenPost or restore the account's key." },
    { "the send decision is unresolved; ask the user before sealing",
        "A recipient has no encryption key. Choose to send this message without encryption, or import their key first." },
    { "gossip keys are not learned; a third party cannot seed a contact's key",
        "Keys passed on by someone else are not learned; only a sender's own key is." },
    { "refusing to encrypt to an empty recipient set",
        "An encrypted message needs at least one recipient. Add a recipient." },
    { "recipient count exceeds the per-message bound",
        "An encrypted message has too many recipients. Send it to fewer people at a time." },
    { "plaintext exceeds the maximum message size",
        "This message is too large to encrypt (more than 64 MiB). Remove some attachments." },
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

} // namespace pgpmime
