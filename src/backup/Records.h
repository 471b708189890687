// The folder and contact records of a backup payload: their compact JSON writers (members in
// table order, null for an absent value) and their strict readers (members in any order or
// positional, unknown members skipped, repeats refused).
#pragma once

#include "core/Json.h"
#include "core/Values.h"
#include "store/Mailboxes.h"

#include <nlohmann/json.hpp>

namespace backup {

nlohmann::ordered_json mailbox_to_value(const store::Mailbox& mailbox);
core::json::ReadResult<store::Mailbox> read_mailbox(const core::json::Value& value);

nlohmann::ordered_json contact_to_value(const core::Contact& contact);
core::json::ReadResult<core::Contact> read_contact(const core::json::Value& value);

} // namespace backup
