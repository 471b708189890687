#include "store/Schema.h"

#include "store/Search.h"

namespace store {

// Sealed columns (*_sealed) hold SealedBlob JSON bytes as BLOBs; *_fp columns hold keyed
// fingerprints. Nothing sensitive is a key of an index; every foreign key cascades on delete.
const std::string_view k_schema_v1 = R"sql(PRAGMA foreign_keys = ON;

CREATE TABLE accounts (
    id TEXT PRIMARY KEY NOT NULL,
    display_name_sealed BLOB NOT NULL,
    email_address_sealed BLOB NOT NULL,
    provider_type TEXT NOT NULL,
    imap_config_sealed BLOB NOT NULL,
    smtp_config_sealed BLOB NOT NULL,
    oauth_config_sealed BLOB,
    credential_reference TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    default_sender INTEGER NOT NULL DEFAULT 0,
    sync_policy TEXT NOT NULL,
    attachment_policy TEXT NOT NULL,
    remote_content_policy TEXT NOT NULL,
    draft_policy TEXT NOT NULL,
    encryption_policy TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_successful_sync_at INTEGER,
    last_error_code TEXT,
    security_state TEXT NOT NULL DEFAULT 'Ok'
);

CREATE TABLE mailboxes (
    id TEXT PRIMARY KEY NOT NULL,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_identifier_sealed BLOB NOT NULL,
    remote_identifier_fp TEXT NOT NULL,
    display_name_sealed BLOB NOT NULL,
    special_use TEXT NOT NULL,
    delimiter TEXT,
    attributes_sealed BLOB,
    uid_validity INTEGER,
    highest_mod_sequence INTEGER,
    last_uid INTEGER,
    sync_state TEXT NOT NULL DEFAULT 'NeverSynced',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (account_id, remote_identifier_fp)
);
CREATE INDEX idx_mailboxes_account ON mailboxes(account_id);

CREATE TABLE messages (
    id TEXT PRIMARY KEY NOT NULL,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
    remote_uid INTEGER,
    message_id_header_sealed BLOB,
    message_id_fp TEXT,
    thread_id TEXT NOT NULL,
    subject_sealed BLOB,
    sender_sealed BLOB,
    recipients_sealed BLOB,
    reply_to_sealed BLOB,
    references_sealed BLOB,
    in_reply_to_sealed BLOB,
    date_received INTEGER NOT NULL,
    date_sent INTEGER,
    flags_sealed BLOB NOT NULL,
    flag_seen INTEGER NOT NULL DEFAULT 0,
    flag_flagged INTEGER NOT NULL DEFAULT 0,
    flag_deleted INTEGER NOT NULL DEFAULT 0,
    flag_draft INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    body_state TEXT NOT NULL DEFAULT 'HeadersOnly',
    body_sealed BLOB,
    body_content_key_wrapped BLOB,
    raw_headers_sealed BLOB,
    security_summary_sealed BLOB,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    remote_revision INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    UNIQUE (mailbox_id, remote_uid)
);
CREATE INDEX idx_messages_mailbox_date ON messages(mailbox_id, date_received DESC);
CREATE INDEX idx_messages_thread ON messages(thread_id, date_received);
CREATE INDEX idx_messages_account_unread ON messages(account_id, flag_seen) WHERE deleted_at IS NULL;
CREATE INDEX idx_messages_message_id_fp ON messages(message_id_fp);

CREATE TABLE attachments (
    id TEXT PRIMARY KEY NOT NULL,
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    content_id_sealed BLOB,
    filename_sealed BLOB NOT NULL,
    mime_type_sealed BLOB NOT NULL,
    disposition TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    remote_part_identifier_sealed BLOB,
    download_state TEXT NOT NULL DEFAULT 'NotDownloaded',
    encrypted_blob_reference TEXT,
    content_key_wrapped BLOB,
    ciphertext_hash TEXT,
    created_at INTEGER NOT NULL,
    deleted_at INTEGER
);
CREATE INDEX idx_attachments_message ON attachments(message_id);

CREATE TABLE contacts (
    id TEXT PRIMARY KEY NOT NULL,
    display_name_sealed BLOB NOT NULL,
    addresses_sealed BLOB NOT NULL,
    notes_sealed BLOB,
    public_keys_sealed BLOB,
    penumbrix_identity_reference TEXT,
    trust_state TEXT NOT NULL DEFAULT 'Unknown',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    blocked_at INTEGER
);

CREATE TABLE contact_address_index (
    address_fp TEXT PRIMARY KEY NOT NULL,
    contact_id TEXT NOT NULL REFERENCES contacts(id) ON DELETE CASCADE
);

CREATE TABLE contact_key_history (
    id TEXT PRIMARY KEY NOT NULL,
    contact_id TEXT NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
    fingerprint TEXT NOT NULL,
    discovery_source TEXT NOT NULL,
    trust_state TEXT NOT NULL,
    first_seen_at INTEGER NOT NULL,
    retired_at INTEGER,
    key_data_sealed BLOB
);
CREATE INDEX idx_key_history_contact ON contact_key_history(contact_id, first_seen_at);

CREATE TABLE openpgp_keys (
    id TEXT PRIMARY KEY NOT NULL,
    fingerprint TEXT NOT NULL UNIQUE,
    is_private INTEGER NOT NULL DEFAULT 0,
    trust_state TEXT NOT NULL DEFAULT 'Unknown',
    discovery_source TEXT NOT NULL,
    key_data_sealed BLOB NOT NULL,
    user_ids_sealed BLOB,
    created_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER
);

CREATE TABLE autocrypt_peers (
    address_fp TEXT PRIMARY KEY NOT NULL,
    key_data_sealed BLOB NOT NULL,
    prefer_encrypt TEXT NOT NULL DEFAULT 'nopreference',
    last_seen_at INTEGER NOT NULL,
    autocrypt_timestamp INTEGER NOT NULL
);

CREATE TABLE outbox (
    id TEXT PRIMARY KEY NOT NULL,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    message_id TEXT NOT NULL,
    status TEXT NOT NULL,
    raw_message_sealed BLOB,
    recipients_sealed BLOB NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER,
    last_error_sealed BLOB,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_outbox_sendable ON outbox(status, next_attempt_at);

CREATE TABLE change_queue (
    id TEXT PRIMARY KEY NOT NULL,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    change_sealed BLOB NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    last_error_sealed BLOB
);
CREATE INDEX idx_change_queue_account ON change_queue(account_id, created_at);

CREATE TABLE conversation_state (
    conversation_id TEXT PRIMARY KEY NOT NULL,
    state_sealed BLOB NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE remote_content_allowances (
    id TEXT PRIMARY KEY NOT NULL,
    scope TEXT NOT NULL,
    subject_fp TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (scope, subject_fp)
);

CREATE TABLE audit_events (
    id TEXT PRIMARY KEY NOT NULL,
    kind TEXT NOT NULL,
    at INTEGER NOT NULL,
    context_sealed BLOB NOT NULL,
    chain_hash TEXT NOT NULL,
    previous_hash TEXT
);
CREATE INDEX idx_audit_at ON audit_events(at DESC);

CREATE VIRTUAL TABLE message_search USING fts5(
    message_id UNINDEXED,
    account_id UNINDEXED,
    mailbox_id UNINDEXED,
    subject,
    sender,
    recipients,
    body,
    attachment_names,
    tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TRIGGER messages_search_delete AFTER DELETE ON messages FOR EACH ROW BEGIN
    DELETE FROM message_search WHERE message_id = old.id;
END;

CREATE TABLE settings (
    key TEXT PRIMARY KEY NOT NULL,
    value_sealed BLOB NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE vault_envelopes (
    id TEXT PRIMARY KEY NOT NULL,
    vault_id TEXT NOT NULL,
    envelope_type TEXT NOT NULL,
    envelope_json BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (vault_id, envelope_type)
);

CREATE TABLE schema_version (
    version INTEGER PRIMARY KEY NOT NULL,
    applied_at INTEGER NOT NULL
);

INSERT INTO schema_version (version, applied_at) VALUES (1, 0);)sql";

// A message's search row lives at the rowid of its messages row, so the trigger deletes by rowid
// (one look-up) instead of matching the unindexed message_id column (a scan of the whole index
// for every deleted message). Rows written elsewhere are first moved to their message's rowid;
// rows of no message are dropped. (The full-text table is not written while a statement reads it,
// so what is read goes through temporary tables first.)
const std::string_view k_migration_0002 = R"sql(DROP TRIGGER messages_search_delete;

CREATE TEMP TABLE search_rekey AS
    SELECT m.rowid AS target, s.message_id, s.account_id, s.mailbox_id, s.subject, s.sender, s.recipients, s.body,
        s.attachment_names
    FROM message_search s JOIN messages m ON m.id = s.message_id
    WHERE s.rowid <> m.rowid;

CREATE TEMP TABLE search_drop AS
    SELECT s.rowid AS rid FROM message_search s LEFT JOIN messages m ON m.rowid = s.rowid
    WHERE m.id IS NOT s.message_id;

DELETE FROM message_search WHERE rowid IN (SELECT rid FROM search_drop);

CREATE TEMP TABLE search_kept AS SELECT rowid AS rid FROM message_search;

INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, sender, recipients, body,
        attachment_names)
    SELECT target, message_id, account_id, mailbox_id, subject, sender, recipients, body, attachment_names
    FROM search_rekey WHERE target NOT IN (SELECT rid FROM search_kept) GROUP BY target;

DROP TABLE temp.search_rekey;
DROP TABLE temp.search_drop;
DROP TABLE temp.search_kept;

CREATE TRIGGER messages_search_delete AFTER DELETE ON messages FOR EACH ROW BEGIN
    DELETE FROM message_search WHERE rowid = old.rowid;
END;)sql";

// The local search reads a folder's live messages newest first, ties by id: this partial index
// holds every column it reads, so the walk does not touch the message rows themselves (whose
// sealed columns run over several pages).
const std::string_view k_migration_0003 = R"sql(CREATE INDEX idx_messages_live_date
    ON messages(mailbox_id, account_id, date_received DESC, id, deleted_at) WHERE deleted_at IS NULL;)sql";

// A message's summary fields sealed together as one value, one row per message, so a listing or a
// search hit opens one value. Keyed by the message id (not a rowid, which a VACUUM may renumber),
// gone with its message by the cascade. Rows stored before this table are filled in afterwards
// (MessageStore::fill_summaries); the marker row says that some may still lack one.
const std::string_view k_migration_0004 = R"sql(CREATE TABLE message_summaries (
    message_id TEXT PRIMARY KEY NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    summary_sealed BLOB NOT NULL
) WITHOUT ROWID;

CREATE TABLE message_summaries_pending (marker INTEGER PRIMARY KEY NOT NULL);
INSERT INTO message_summaries_pending (marker) SELECT 1 WHERE EXISTS (SELECT 1 FROM messages);)sql";

// A full-text table per account (see search_table_name): removing an account drops its table
// instead of deleting its rows from an index every account shares. The rows move in the code step.
const std::string_view k_migration_0005 = "";

// Every column that refers to another table leads an index of its own table, so deleting what
// refers to one row (an account's messages and outbox entries on its removal, a contact's
// addresses) reads only those rows and not the whole table.
const std::string_view k_migration_0006 = R"sql(CREATE INDEX idx_messages_account ON messages(account_id);
CREATE INDEX idx_outbox_account ON outbox(account_id);
CREATE INDEX idx_contact_address_contact ON contact_address_index(contact_id);)sql";

// What a listing or a search hit reads of a message in one small row at the message's own rowid:
// the plain columns and the sealed summary, so a hit is one look-up by rowid in a table of short
// rows, not a read of the message row (whose sealed columns run over several pages) and a second
// look-up by the id text. Written with its message (MessageStore::write_row), gone with it by the
// cascade. Rows of messages without a summary are filled in afterwards
// (MessageStore::fill_summaries), as the marker row says.
const std::string_view k_migration_0007 = R"sql(CREATE TABLE message_listing (
    message_rowid INTEGER PRIMARY KEY NOT NULL,
    id TEXT NOT NULL UNIQUE REFERENCES messages(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    mailbox_id TEXT NOT NULL,
    remote_uid INTEGER,
    thread_id TEXT NOT NULL,
    date_received INTEGER NOT NULL,
    date_sent INTEGER,
    size_bytes INTEGER NOT NULL,
    body_state TEXT NOT NULL,
    has_attachments INTEGER NOT NULL,
    deleted_at INTEGER,
    summary_sealed BLOB NOT NULL
);
INSERT INTO message_listing (message_rowid, id, account_id, mailbox_id, remote_uid, thread_id, date_received,
        date_sent, size_bytes, body_state, has_attachments, deleted_at, summary_sealed)
    SELECT m.rowid, m.id, m.account_id, m.mailbox_id, m.remote_uid, m.thread_id, m.date_received, m.date_sent,
        m.size_bytes, m.body_state, m.has_attachments, m.deleted_at, s.summary_sealed
    FROM messages m JOIN message_summaries s ON s.message_id = m.id ORDER BY m.rowid;
INSERT OR IGNORE INTO message_summaries_pending (marker) SELECT 1 WHERE EXISTS (SELECT 1 FROM messages m
    WHERE NOT EXISTS (SELECT 1 FROM message_listing l WHERE l.message_rowid = m.rowid));
DROP TABLE message_summaries;)sql";

// Each account's full-text table gets a table of the sender's words alone beside it (see
// search_sender_table_name), filled in the code step from the table's own sender column.
const std::string_view k_migration_0008 = "";

const Migration k_migrations[] = {
    { 1, k_schema_v1 },
    { 2, k_migration_0002 },
    { 3, k_migration_0003 },
    { 4, k_migration_0004 },
    { 5, k_migration_0005, search_split_by_account },
    { 6, k_migration_0006 },
    { 7, k_migration_0007 },
    { 8, k_migration_0008, search_add_sender_tables },
};

std::span<const Migration> schema_migrations()
{
    return k_migrations;
}

} // namespace store
