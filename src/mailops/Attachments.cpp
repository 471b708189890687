// Attachment fetch (module mail_ops): download, one layer of PGP/MIME opened, the listing, the
// second walk over GMime's tree with the walker parse_message uses, and the agreement check.
#include "mailops/Attachments.h"
#include "mailops/Texts.h"

#include "core/Try.h"
#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "mime/Filename.h"
#include "mime/Framing.h"
#include "mime/GMimeSupport.h"
#include "mime/PartWalk.h"
#include "mime/Text.h"
#include "pgpmime/Entity.h"
#include "pgpmime/Open.h"

namespace mailops {

namespace {

using mime::walk::Kind;

core::MailError fetch_error(core::ErrorCode code, std::string message, std::string diagnostic)
{
    return core::mail_error_with_diagnostic(
        core::mail_error_with_message(core::mail_error_new(code), std::move(message)), std::move(diagnostic));
}

// Shared by the failures of find_part: a failed prescan, no message from the parser, a failed
// walk, or no part at the index.
core::MailError part_not_found()
{
    return fetch_error(core::ErrorCode::AttachmentIntegrityFailed,
        "That attachment could not be read back from the message.", "attachment.part_not_found");
}

bool is_pgp_mime(pgpmime::PgpMimeKind kind)
{
    return kind == pgpmime::PgpMimeKind::Encrypted || kind == pgpmime::PgpMimeKind::Signed;
}

// The content type, file name and bytes of one part found by the walk.
struct PartRecord {
    std::string mime_type;
    std::string filename;
    std::string bytes;
    /// The size the listing gives: the part's own bytes (text is handed out as UTF-8).
    std::uint64_t listed_size = 0;
};

// Writes the object back into bytes. The array belongs to the memory stream, which is released on
// return, so the content is copied into out.
void serialise_into(GMimeObject* object, std::string& out)
{
    mime::gm::Ref<GMimeStream> memory(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(object, nullptr, memory.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
    out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Builds the values that attachment_from_message compares with the listing. Type, name and size
// must be derived by the listing's rules; a change on one side alone would make intact attachments
// fail that comparison.
PartRecord attachment_part_record(GMimeObject* object, Kind kind)
{
    namespace walk = mime::walk;
    namespace text = mime::text;
    const walk::PartHeaders h = walk::read_part_headers(object);
    PartRecord record;
    const bool is_text = kind == Kind::Text || kind == Kind::Html;
    // The fallback used when the declared type is missing or rejected below. HTML parts fall back
    // to text/plain as well.
    record.mime_type = kind == Kind::Message ? "message/rfc822" : is_text ? "text/plain" : "application/octet-stream";
    if (h.content_type) {
        std::string type = mime::gm::copy(g_mime_content_type_get_media_type(h.content_type));
        // Without a subtype no slash is added. A text part declared as just "text" then fails the
        // "text/" test below and keeps text/plain.
        if (const char* sub = g_mime_content_type_get_media_subtype(h.content_type); sub && *sub) {
            type += '/';
            type += sub;
        }
        type = text::ascii_lowered(type);
        // A text part GMime could not type keeps text/plain, as in the listing.
        const bool untyped_text = kind == Kind::Text && !type.starts_with("text/");
        // The declared type replaces the fallback only if it is non-empty, at most 255 bytes, free
        // of white space and valid UTF-8. For example, "Image/PNG" is lowered to "image/png" and
        // accepted, while a type of 256 bytes leaves the fallback in place.
        if (!untyped_text && !type.empty() && type.size() <= 255 && !text::contains_white(type)
            && text::to_valid_utf8(type) == type)
            record.mime_type = std::move(type);
    }
    // The disposition's filename takes precedence over the content type's name. With neither, the
    // sanitizer receives nullopt and decides the name itself.
    std::optional<std::string> name;
    if (h.disposition)
        name = walk::exact_parameter(g_mime_content_disposition_get_parameters(h.disposition), "filename");
    if (!name && h.content_type)
        name = walk::exact_parameter(g_mime_content_type_get_parameters(h.content_type), "name");
    record.filename = mime::sanitize_attachment_filename(name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (kind == Kind::Message) {
        // The embedded message as the listing measured it: GMime writes the parsed message back.
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
            serialise_into(GMIME_OBJECT(inner), record.bytes);
        // If the part holds no parsed message, bytes stays empty and the size is 0.
        record.listed_size = record.bytes.size();
    } else {
        record.bytes = walk::decoded_content(object, is_text);
        record.listed_size = walk::decoded_size(object, is_text);
    }
    return record;
}

// The second parse and walk: the part counted `index` among the listed parts, framed exactly as
// parse_message frames the bytes so the walk sees the same tree.
core::Result<PartRecord> find_part(std::string_view bytes, std::uint32_t index)
{
    auto scanned = mime::prescan_findings(bytes);
    if (!scanned)
        return std::unexpected(part_not_found());
    std::optional<std::string> framed;
    // Repair is tried only on suspect framing, and the original bytes are used when it yields
    // nothing. framed is declared outside the condition because bytes then views its storage.
    if (scanned->framing_suspect && (framed = mime::repair_framing(bytes)))
        bytes = *framed;
    // GMime has to be initialised before the stream and parser are created.
    mime::gm::ensure_init();
    mime::gm::Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    mime::gm::Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
    if (!message)
        return std::unexpected(part_not_found());
    std::optional<PartRecord> found;
    std::uint64_t counted = 0;
    // Counts from zero in walk order, so index 2 picks the third listed part. The walk goes on
    // after the match, and a later failure still discards the found part. The record is filled
    // inside the callback because the part belongs to the message released below.
    auto walked = mime::walk::walk_parts(message, [&](const mime::walk::ListedPart& listed) {
        if (counted++ == index)
            found = attachment_part_record(listed.part, listed.kind);
    });
    mime::gm::release_message(message);
    if (!walked || !found)
        return std::unexpected(part_not_found());
    return std::move(*found);
}

// Header fields of a message or entity; failures of the split and the header parse pass through.
core::Result<std::pair<std::vector<pgpmime::HeaderField>, std::string_view>> split_fields(std::string_view raw)
{
    auto split = TRY(pgpmime::split_header_body(raw));
    auto fields = TRY(pgpmime::parse_header_block(split.first));
    // The body is a view into raw, so the caller must keep raw alive while using it.
    return std::pair { std::move(fields), split.second };
}

} // namespace

mime::ParsedAttachment attachment_clone(const mime::ParsedAttachment& entry)
{
    return entry;
}

core::Result<AttachmentPayload> attachment_from_message(
    std::string_view raw, std::uint32_t index, const openpgp::PgpEngine* engine)
{
    // Declared at function level because the opened text is read from it in the steps after this
    // block.
    std::optional<pgpmime::OpenedEntity> opened;
    // Without an engine nothing is opened. A PGP/MIME message then reaches the nested-protection
    // check below still wrapped and is refused there.
    if (engine) {
        // Checked before the headers are read, so an engine without an identity is refused even
        // for an unprotected message.
        if (!engine->identity)
            return std::unexpected(mailops::refusal(core::ErrorCode::PolicyViolation, "no identity is installed; cannot open mail"));
        const openpgp::PeerCerts peers = openpgp::peer_certs_with_trust(*engine);
        auto [fields, body] = TRY(split_fields(raw));
        // The engine's kept context is not shared between fetches: each opening gets its own, so
        // fetches may run side by side over one engine.
        switch (pgpmime::detect_pgp_mime(fields)) {
        case pgpmime::PgpMimeKind::Encrypted:
            opened = TRY(pgpmime::open_pgp_encrypted(fields, body, *engine->identity, peers));
            break;
        // Opening a signed entity takes the peer certificates but not the account's own identity,
        // which the encrypted case needs as well.
        case pgpmime::PgpMimeKind::Signed:
            opened = TRY(pgpmime::open_pgp_signed(fields, body, peers));
            break;
        case pgpmime::PgpMimeKind::None:
            break;
        }
    }
    const std::string_view bytes = opened ? opened->readable() : raw;

    // Looks at the headers again after the opening. A signed or encrypted entity found at this
    // point is a second layer, or a first one left closed for lack of an engine, and the fetch
    // stops before parsing it.
    auto inner = TRY(split_fields(bytes));
    if (is_pgp_mime(pgpmime::detect_pgp_mime(inner.first)))
        return std::unexpected(fetch_error(core::ErrorCode::PolicyViolation,
            "This file is inside nested encryption that LumenPost cannot unpack.", "attachment.inside_pgp_mime"));

    auto parsed = TRY(mime::parse_message(bytes));
    // Indexes start at zero: with two attachments, 0 and 1 pass and 2 is refused. This also guards
    // the element access below.
    if (index >= parsed.attachments.size())
        return std::unexpected(fetch_error(core::ErrorCode::MailboxStateInvalid,
            "That attachment is no longer part of this message.", "attachment.index_out_of_range"));
    const mime::ParsedAttachment entry = attachment_clone(parsed.attachments[index]);

    auto record = TRY(find_part(bytes, index));
    // The listing and the second walk are separate passes joined only by the index. If they
    // counted differently, the user would get another part's bytes under this entry's name, so one
    // difference in type, name or size is enough to refuse; a listed size of 1200 against 1201
    // fails.
    if (record.mime_type != entry.mime_type || record.filename != entry.filename
        || record.listed_size != entry.size_bytes)
        return std::unexpected(fetch_error(core::ErrorCode::AttachmentIntegrityFailed,
            "This attachment does not match what the message listed. It was not saved.",
            "attachment.listing_mismatch"));
    return AttachmentPayload { entry.filename, entry.mime_type,
        std::vector<std::uint8_t>(record.bytes.begin(), record.bytes.end()), entry.inline_, entry.content_id };
}

asio::awaitable<core::Result<AttachmentPayload>> fetch_attachment(ImapTarget target, std::string mailbox,
    std::uint32_t expected_uid_validity, std::uint32_t uid, std::uint32_t index, const openpgp::PgpEngine* engine)
{
    // A failed open leaves no session to log out of, so it returns directly. Later failures are
    // stored in result instead, so that control still reaches the logout.
    auto opened = co_await open_imap_session(std::move(target));
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    imap::ImapSession session = std::move(*opened);
    // A starting value only; each branch below replaces it.
    core::Result<AttachmentPayload> result = std::unexpected(part_not_found());
    auto selected = co_await imap::imap_select(session, std::move(mailbox));
    if (!selected) {
        // A UID identifies a message only together with its folder's UIDVALIDITY. If the caller
        // listed under 7 and the server now reports 9, the same UID may mean another message, so
        // nothing is downloaded. An expected value of 0 is refused whatever the server reports.
        result = std::unexpected(std::move(selected.error()));
    } else if (expected_uid_validity == 0 || selected->uid_validity != expected_uid_validity) {
        result = std::unexpected(
            mailops::refusal(core::ErrorCode::MailboxStateInvalid, "attachment.uid_validity_mismatch"));
    } else {
        // raw owns the downloaded text, and attachment_from_message works on it without
        // suspending. The engine pointer is held across the awaits before that, so the engine must
        // outlive this coroutine.
        auto raw = co_await imap::imap_fetch_body(session, uid);
        if (!raw)
            result = std::unexpected(std::move(raw.error()));
        else
            result = attachment_from_message(*raw, index, engine);
    }
    auto dropped = co_await imap::imap_logout(session);
    (void)dropped;
    co_return result;
}

} // namespace mailops
