// The checks that tie an opened message's sender to what the reader is shown: every From mailbox
// must belong to the signing certificate, a message with several From fields is flagged, and a
// display name that holds an e-mail address (also inside an encoded word or a comment) or a
// bidirectional control is warned about. The signer's user ID is named in the summary.
#pragma once

#include "mime/Parse.h"
#include "openpgp/Engine.h"
#include "openpgp/Protection.h"
#include "pgpmime/Entity.h"

#include <string_view>
#include <vector>

namespace pgpmime {

/// True when the text holds an at sign with a character other than white space on both sides.
[[nodiscard]] bool holds_address(std::string_view text);
/// True when the text holds a bidirectional control (U+061C, U+200E/F, U+202A..E, U+2066..9).
[[nodiscard]] bool holds_bidi_control(std::string_view text);

/// True when the address key (openpgp::peer_key_text) is the account's own address or an alias.
[[nodiscard]] bool is_own_address(const openpgp::PgpEngine& engine, const std::string& key);

/// Adds the sender warnings to the summary and, for a good signature, withholds Valid unless the
/// signing key is the one on record for every From mailbox (the peer registry's entry, or the
/// account's own key for its own address and aliases), that entry is verified, and the message has
/// one From field.
void check_senders(const openpgp::PgpEngine& engine, const std::vector<HeaderField>& fields,
    const mime::ParsedMessage& message, openpgp::ProtectionSummary& summary);

} // namespace pgpmime
