#include "mime/Texts.h"

#include <array>

namespace mime {

namespace {

constexpr std::array<core::KeyedText, 16> k_texts { {
    { "from",
        "The sender's address or name can't be used in a message: it holds a line break or is not a valid "
        "address. Check the account's address and name." },
    { "sender", "The sending address can't be used in a message. Check the account's address." },
    { "to",
        "A recipient in To can't be used: the address is not valid, the name holds a line break, or there are "
        "more than 512. Check the To field." },
    { "cc",
        "A recipient in Cc can't be used: the address is not valid, the name holds a line break, or there are "
        "more than 512. Check the Cc field." },
    { "bcc",
        "A recipient in Bcc can't be used: the address is not valid, the name holds a line break, or there are "
        "more than 512. Check the Bcc field." },
    { "reply-to", "A Reply-To address can't be used: it is not valid or holds a line break. Check it." },
    { "subject", "The subject can't contain line breaks and can be at most 4096 bytes long. Shorten or fix it." },
    { "message-id", "This message's identifier can't be written into the message." },
    { "in-reply-to", "The identifier of the message being answered can't be written into the reply." },
    { "references", "The identifiers of the earlier messages of this conversation can't be written into it." },
    { "part-count", "This message has too many attachments. Send some of them in another message." },
    { "attachment-content-type", "An attachment's file type can't be written into the message. Attach it again." },
    { "inline-content-type", "An inline image's file type can't be written into the message. Insert it again." },
    { "inline-content-id", "An inline image's reference can't be written into the message. Insert it again." },
    { "custom-header-name", "An extra header field has a name that can't be used. Remove or rename it." },
    { "custom-header-value", "An extra header field's value holds a line break or is too long. Fix it." },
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

} // namespace mime
