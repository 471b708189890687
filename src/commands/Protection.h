// The member "encryption" of the results that describe a message's protection.
#pragma once

#include "openpgp/Protection.h"

#include <string>

namespace commands {

/// Appends `"encryption":{…}` (preceded by a comma unless it is the object's first member): the
/// eight members scheme, body_encrypted, subject_encrypted, attachments_encrypted, signature,
/// signing_key_fingerprint, algorithm_detail and warnings, each always written.
void json_protection_summary(std::string& out, bool first_member, const openpgp::ProtectionSummary& summary);

} // namespace commands
