// The IMAP client's records: connection settings and credential, the authenticated session with
// its selection state, the server's capabilities, and what one command returned.
#pragma once

#include "core/Values.h"
#include "imap/Response.h"
#include "policy/Hostname.h"
#include "policy/Transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace imap {

using Duration = policy::Duration;

struct ImapConfig {
    std::string host;
    std::string username;
    /// Limit of each connection stage and of every ordinary command.
    Duration connect_timeout = std::chrono::seconds(30);
    /// Limit of each body fetch command (size probe, chunk) and of metadata fetches.
    Duration command_timeout = std::chrono::seconds(120);
    std::uint16_t port = 993;
    policy::TlsMode tls = policy::TlsMode::Implicit;
};

struct PasswordCredential {
    std::string password;
};
struct OAuth2Credential {
    std::string token;
};
using ImapCredential = std::variant<PasswordCredential, OAuth2Credential>;

using Flags = core::Flags;

struct ServerCapabilities {
    std::set<std::string> all;
    bool idle = false;
    bool condstore = false;
    bool qresync = false;
    bool uidplus = false;
    bool move = false;
    bool special_use = false;
    bool namespace_ = false;
    /// Advertised by the server; the session turns it on only after ENABLE succeeded.
    bool utf8_accept = false;
    bool sort = false;
    bool thread = false;
    bool starttls = false;

    bool operator==(const ServerCapabilities&) const = default;
};

struct SelectedMailbox {
    std::string name;
    std::uint32_t uid_validity = 0;
    bool uid_space_reset = false;
    bool read_only = false;

    bool operator==(const SelectedMailbox&) const = default;
};

enum class SpecialUse : std::uint8_t { Inbox, Sent, Drafts, Archive, Trash, Junk, AllMail, Custom };

struct ListedMailbox {
    std::string name;
    std::vector<std::string> attributes;
    std::optional<char> delimiter;
    SpecialUse special_use = SpecialUse::Custom;

    bool operator==(const ListedMailbox&) const = default;
};

struct FetchedSection {
    SectionSpec section;
    std::optional<std::uint32_t> origin;
    std::string data;

    bool operator==(const FetchedSection&) const = default;
};

struct FetchRecord {
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> size;
    std::optional<std::int64_t> internal_date;
    std::optional<std::uint64_t> modseq;
    Flags flags;
    std::vector<FetchedSection> sections;
    std::optional<BodyPart> structure;

    bool operator==(const FetchRecord&) const = default;
};

struct CommandResponses {
    std::optional<std::uint64_t> highest_modseq;
    std::vector<ListedMailbox> list_entries;
    std::vector<FetchRecord> fetches;
    std::vector<std::uint32_t> search_numbers;
    std::optional<std::uint32_t> uid_validity;
    std::optional<std::uint32_t> uid_next;
    std::optional<std::uint32_t> assigned_uid;
    std::uint32_t exists = 0;
    /// EXPUNGE and VANISHED responses received (RFC 3501 §7.4.1, RFC 7162 §3.2.10).
    std::uint32_t expunged = 0;
    bool read_only = false;
    /// Capabilities named by ENABLED responses.
    std::vector<std::string> enabled;
    /// Names of untagged CAPABILITY responses (at most 256 kept).
    std::vector<std::string> capability_names;

    bool operator==(const CommandResponses&) const = default;
};

struct MailboxStatus {
    std::optional<std::uint64_t> highest_modseq;
    std::uint32_t uid_validity = 0;
    std::uint32_t uid_next = 0;
    std::uint32_t exists = 0;
    /// The server opened the mailbox read-only (also kept in the selection).
    bool read_only = false;

    bool operator==(const MailboxStatus&) const = default;
};

/// The stream of one connection with its read buffer and command tag counter.
struct Connection {
    std::unique_ptr<policy::ByteStream> stream;
    ResponseReader reader;
    /// Commands tagged so far; the next tag is "A" and (counter + 1), at least four digits.
    std::uint64_t tag_counter = 0;
    /// Bytes the running command may still read.
    std::size_t read_budget = SIZE_MAX;
};

/// An authenticated session, used by one task at a time.
struct ImapSession {
    Connection connection;
    std::optional<SelectedMailbox> selected;
    Duration connect_timeout = std::chrono::seconds(30);
    Duration command_timeout = std::chrono::seconds(120);
    ServerCapabilities capabilities;
    std::map<std::string, std::uint32_t> uid_validities;
    /// Set by LOGOUT, and when a command left the stream out of step (time-out, I/O failure,
    /// abandonment, unreadable response): no later command runs on the session.
    bool closed = false;
};

} // namespace imap
