// IMAP message fetch by UID (RFC 3501 §6.4.5, §6.4.8; MODSEQ and CHANGEDSINCE per RFC 7162):
// metadata of a UID range, several small messages in one command, and one whole message fetched in pipelined partial pieces of at most
// 512 KiB whose origins and sizes are checked.
#pragma once

#include "core/Error.h"
#include "imap/Session.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

struct FetchedMetadata {
    std::uint32_t uid = 0;
    std::uint32_t size = 0;
    std::optional<std::int64_t> internal_date;
    Flags flags;
    std::string header;
    std::optional<std::uint64_t> modseq;
    /// The message's part tree, when the server sent its BODYSTRUCTURE.
    std::optional<BodyPart> structure;

    bool operator==(const FetchedMetadata&) const = default;
};

inline constexpr std::uint32_t k_body_chunk_bytes = 512u << 10;
/// Chunk requests sent ahead of their answers. The answers wait in the socket, not in our memory:
/// the reader holds one answer and what arrived of the next.
inline constexpr std::size_t k_body_chunks_in_flight = 6;

/// UID FETCH first:last (first:* without a last UID) of UID, flags, size, date, part structure and header.
/// With changed_since and CONDSTORE, only messages whose mod-sequence is above it.
asio::awaitable<core::Result<std::vector<FetchedMetadata>>> imap_fetch_metadata(ImapSession& session,
    std::uint32_t first_uid, std::optional<std::uint32_t> last_uid,
    std::optional<std::uint64_t> changed_since = std::nullopt);

/// The same items for exactly the given UIDs, sent as one UID set ("19,42"): the messages between
/// them are not fetched. No CHANGEDSINCE.
asio::awaitable<core::Result<std::vector<FetchedMetadata>>> imap_fetch_metadata_uids(
    ImapSession& session, std::vector<std::uint32_t> uids);

/// The whole message, after a size probe, in chunks of at most 512 KiB, pipelined.
asio::awaitable<core::Result<std::string>> imap_fetch_body(ImapSession& session, std::uint32_t uid);

/// Messages no larger than this may be fetched several in one command.
inline constexpr std::uint32_t k_batch_body_max_bytes = k_body_chunk_bytes;

/// Several small whole messages in one UID FETCH of their set (UID BODY.PEEK[]); `announced` is
/// the sum of their RFC822.SIZE, which bounds what the answer may read (twice it plus room for the
/// response lines). The bodies answered whole, by UID: a UID answered with NIL, in pieces or not at
/// all is missing, for the caller to fetch alone with imap_fetch_body.
asio::awaitable<core::Result<std::map<std::uint32_t, std::string>>> imap_fetch_bodies(
    ImapSession& session, std::vector<std::uint32_t> uids, std::size_t announced);

/// One UID FETCH of the given items; the record whose UID is the one asked for.
asio::awaitable<core::Result<FetchRecord>> imap_fetch_uid_items(
    ImapSession& session, std::uint32_t uid, std::string_view items, std::string_view phase);

} // namespace imap
