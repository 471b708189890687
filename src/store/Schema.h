// The schema of "mail.db": version 1 (seventeen tables, the full-text table message_search, the
// trigger that removes a deleted message's search row, ten indexes) and the migrations after it.
#pragma once

#include "store/Sql.h"

#include <span>
#include <string_view>

namespace store {

/// The whole schema as one batch of statements (run by the 0 → 1 migration).
extern const std::string_view k_schema_v1;

/// One step of the schema: the batch that brings a database at `version - 1` to `version`.
struct Migration {
    int version = 0;
    std::string_view text;
    /// Run after the text, for a step whose statements depend on what the file holds.
    SqlResult<void> (*code)(DbLock&) = nullptr;
};

/// Every step in order, from the empty database (version 0) to the current version.
std::span<const Migration> schema_migrations();

} // namespace store
