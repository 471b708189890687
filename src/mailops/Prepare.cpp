// Module mail_ops, preparation: sender and recipients checked, attachment files read under a size
// cap, the message built, the send policy applied and the message sealed. The engine state is
// saved only after everything else succeeded.
#include "mailops/Outgoing.h"
#include "mailops/Texts.h"

#include "accounts/Identities.h"
#include "core/Ascii.h"
#include "core/Log.h"
#include "core/RegularFile.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "mime/Address.h"
#include "mime/Filename.h"
#include "pgpmime/Seal.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mailops {

namespace {

constexpr std::string_view k_prepare_target = "penumbrix_mail_desktop::mail_ops";
constexpr std::string_view k_unsupported_default
    = "This message contains incomplete or unsupported content. Sending is blocked to prevent data loss.";

// The same refusal serves To, Cc and Bcc; it carries neither the field nor the rejected text.
core::MailError invalid_recipient()
{
    return core::policy_violation_error("One of the recipient addresses is not valid.", "compose.invalid_recipient");
}

// The system's reason for the error number goes to the log only; the returned error carries a
// general text instead. Both a failed open and a failed read end here.
core::MailError attachment_read_failed(int error_number)
{
    core::log_error(k_prepare_target, "compose.attachment_read_failed",
        { { "error", std::error_code(error_number, std::system_category()).message() } });
    return core::mail_error_with_message(core::mail_error(core::ErrorCode::StorageFailure, "compose.attachment_read_failed"),
        "That attachment could not be read. Check the file and try again.");
}

// A FIFO, device, socket or folder named as an attachment is refused before anything is read.
core::MailError attachment_open_failed(const core::RegularFileError& error)
{
    // Only a failed open has a system error number worth translating. The other faults mean the
    // path names something that is not a regular file, which gets its own code and text.
    if (error.fault == core::RegularFileFault::Open)
        return attachment_read_failed(error.error);
    core::log_error(k_prepare_target, "compose.attachment_not_a_file", { { "error", error.text() } });
    return core::mail_error_with_message(
        core::mail_error(core::ErrorCode::StorageFailure, "compose.attachment_not_a_file"),
        "Only regular files can be attached. Choose a file and try again.");
}

core::MailError attachment_too_large()
{
    return core::mail_error(core::ErrorCode::AttachmentTooLarge, "compose.attachment_too_large");
}

// Splits at line feeds, commas and semicolons that stand outside a quoted string and outside
// angle brackets, so "Last, First" <a@b> stays one piece.
std::vector<std::string_view> split_address_list(std::string_view text)
{
    std::vector<std::string_view> pieces;
    bool quoted = false;
    bool escaped = false;
    int angle = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Inside quotes only the closing quote matters. A backslash protects the next character,
        // so \" does not end the string. If the quote is never closed, the rest of the text stays
        // in one piece.
        if (quoted) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
            continue;
        }
        // A '>' without an open '<' leaves the depth at zero, because a negative depth would stop
        // the `angle == 0` test from ever matching and no later separator would split.
        if (c == '"')
            quoted = true;
        else if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        else if (angle == 0 && (c == '\n' || c == ',' || c == ';')) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The text after the last separator has nothing to end it in the loop, so it is added here.
    // Empty input therefore yields one empty piece, not an empty list.
    pieces.push_back(text.substr(start));
    return pieces;
}

// One piece: a bare address (optionally in angle brackets), or exactly one "Name <address>" entry
// as the MIME address reader splits it.
std::optional<core::MailboxAddress> parse_recipient(std::string_view piece)
{
    // The strict address form is tried first, and a match has no name. Only a piece that fails it
    // and contains '<' goes on to the header reader, so plain words without brackets are refused
    // at once.
    if (auto bare = mime::parse_mailbox_address(piece))
        return core::mailbox_address_new(std::nullopt, std::move(bare->first), std::move(bare->second));
    if (piece.find('<') == std::string_view::npos)
        return std::nullopt;
    auto value = mime::parse_address_header(piece);
    if (!value)
        return std::nullopt;
    // The reader can return something other than a list of entries, or several entries, or an
    // entry without an address. Each of these is refused, so one piece never becomes more than one
    // recipient.
    auto* entries = std::get_if<std::vector<mime::AddressEntry>>(&*value);
    if (!entries || entries->size() != 1 || !entries->front().address)
        return std::nullopt;
    // The address found by the header reader must pass the same strict parser as a bare one, which
    // also splits it into the two parts the result is built from.
    auto parts = mime::parse_mailbox_address(*entries->front().address);
    if (!parts)
        return std::nullopt;
    std::optional<std::string> name = non_blank_or_none(entries->front().name);
    if (name)
        name = std::string(core::trim_unicode_white_space(*name));
    return core::mailbox_address_new(std::move(name), std::move(parts->first), std::move(parts->second));
}

// Gives the last path component, or none if it is empty, a dot name or not valid UTF-8.
// "/tmp/plan.pdf" gives "plan.pdf", while "/tmp/" gives none. With none, the attachment is still
// read, but its name comes from the sanitizer alone and its type is the general binary one.
std::optional<std::string> final_component(const std::string& path)
{
    std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "." || name == ".." || !core::utf8_valid(name))
        return std::nullopt;
    return name;
}

// Reads the whole file into memory through one open descriptor, so the size check and the reads
// concern the same file even if the path is replaced meanwhile. The size from `fstat` is only a
// first estimate; the number of bytes really read decides.
core::Result<mime::OutgoingPart> read_attachment(const std::string& path)
{
    auto file = core::open_regular_file(path, core::RegularFileMode::Read);
    if (!file)
        return std::unexpected(attachment_open_failed(file.error()));
    const int fd = file->fd();
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0
        || static_cast<std::uint64_t>(info.st_size) > k_max_attachment_bytes)
        return std::unexpected(attachment_too_large());
    mime::OutgoingPart part;
    // The spare byte lets an unchanged file reach its end without growing the buffer: a file of
    // 100 bytes gets 101, the first reads fill 100, and the next one returns 0. It also leaves
    // room to notice a file of the maximum size that has grown by one byte.
    part.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    // At most one byte past the limit is ever read, also from a file that grows meanwhile.
    while (filled <= k_max_attachment_bytes) {
        // The buffer must grow before the read, since a read of length zero returns 0 and would be
        // taken for the end of the file. A full buffer of 101 bytes grows to 101 * 2 + 4096 =
        // 4298, and growth stops at one byte over the limit.
        if (filled == part.bytes.size())
            part.bytes.resize(std::min<std::size_t>(part.bytes.size() * 2 + 4096, k_max_attachment_bytes + 1));
        ssize_t got = ::read(fd, part.bytes.data() + filled, part.bytes.size() - filled);
        // A read interrupted by a signal has transferred nothing, so it is repeated with `filled`
        // unchanged. Other errors drop the partial content.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(attachment_read_failed(errno));
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // A file of exactly the limit passes. The loop reaches a higher count only when the file grew
    // after `fstat`, and it is then refused, not cut short.
    if (filled > k_max_attachment_bytes)
        return std::unexpected(attachment_too_large());
    // Removes the unused tail, which would otherwise be sent as zero bytes at the end of the
    // attachment.
    part.bytes.resize(filled);
    auto component = final_component(path);
    part.name = mime::sanitize_attachment_filename(
        component ? std::optional<std::string_view>(*component) : std::optional<std::string_view>());
    part.content_type = content_type_for_filename(component.value_or(""));
    return part;
}

} // namespace

// There is no default label, so a compiler that checks enum switches can point out a preference
// added later. `Clear` leaves the switch and uses the final return.
openpgp::SendMode send_mode_for(EncryptionPreference preference)
{
    switch (preference) {
    case EncryptionPreference::WhenPossible:
        return openpgp::SendMode::WhenPossible;
    case EncryptionPreference::Required:
        return openpgp::SendMode::Required;
    case EncryptionPreference::SignOnly:
        return openpgp::SendMode::SignOnly;
    case EncryptionPreference::Clear:
        break;
    }
    return openpgp::SendMode::Clear;
}

// All or nothing: the first bad piece refuses the whole text. Blank pieces are skipped, so
// trailing separators and empty lines do no harm, and a blank text gives an empty list, not an
// error. Whether a list may be empty is for the caller to decide, as `prepare_outgoing_message`
// does for To.
core::Result<std::vector<core::MailboxAddress>> validate_recipients(std::string_view text)
{
    std::vector<core::MailboxAddress> list;
    for (std::string_view raw : split_address_list(text)) {
        std::string_view piece = core::trim_unicode_white_space(raw);
        if (piece.empty())
            continue;
        auto address = parse_recipient(piece);
        if (!address)
            return std::unexpected(invalid_recipient());
        list.push_back(std::move(*address));
    }
    return list;
}

std::string content_type_for_filename(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    // A name that starts with its only dot, such as ".profile", has no extension. The name ".."
    // needs its own test because its last dot is at position 1. A name ending in a dot, such as
    // "notes.", passes here with an empty extension, which matches nothing in the table.
    if (dot == std::string_view::npos || dot == 0 || name == "..")
        return "application/octet-stream";
    std::string_view raw = name.substr(dot + 1);
    if (!core::utf8_valid(raw))
        return "application/octet-stream";
    // Table entries must be in lower case, because the extension is lowered before the exact
    // comparison: "Scan.PDF" becomes "pdf". Only the last extension counts, so "backup.tar.gz" is
    // looked up as "gz".
    std::string ext = core::ascii_lowered(raw);
    static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> k_table {
        { { "pdf" }, "application/pdf" },
        { { "png" }, "image/png" },
        { { "jpg", "jpeg" }, "image/jpeg" },
        { { "gif" }, "image/gif" },
        { { "webp" }, "image/webp" },
        { { "svg" }, "image/svg+xml" },
        { { "txt", "log", "md" }, "text/plain" },
        { { "csv" }, "text/csv" },
        { { "xml" }, "application/xml" },
        { { "json" }, "application/json" },
        { { "zip" }, "application/zip" },
        { { "gz", "tgz" }, "application/gzip" },
        { { "doc" }, "application/msword" },
        { { "docx" }, "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { { "xls" }, "application/vnd.ms-excel" },
        { { "xlsx" }, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
        { { "ppt" }, "application/vnd.ms-powerpoint" },
        { { "pptx" }, "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
        { { "asc", "pgp", "gpg" }, "application/pgp-keys" },
    };
    for (const auto& [extensions, type] : k_table)
        for (std::string_view candidate : extensions)
            if (ext == candidate)
                return std::string(type);
    return "application/octet-stream";
}

// The count is checked before a file is opened. The files are then read one after another, and the
// first failure discards those already read, so the caller never gets a partial list.
core::Result<std::vector<mime::OutgoingPart>> attachments_from_paths(const std::vector<std::string>& paths)
{
    if (paths.size() > k_max_attachment_paths)
        return std::unexpected(
            core::policy_violation_error("Too many attachments were selected.", "compose.attachment_count_exceeded"));
    std::vector<mime::OutgoingPart> parts;
    parts.reserve(paths.size());
    for (const auto& path : paths)
        parts.push_back(TRY(read_attachment(path)));
    return parts;
}

// Describes the protection the decision stands for, before the message is sealed. For the
// encrypted cases the notices are fixed texts that appear only in this summary; for the others
// they are the decision's own warnings, which `prepare_outgoing_message` also puts in the
// message's warning list.
openpgp::ProtectionSummary summary_for_decision(const openpgp::SendDecision& decision)
{
    openpgp::ProtectionSummary summary;
    if (std::holds_alternative<openpgp::EncryptSigned>(decision)) {
        summary.scheme = openpgp::ProtectionScheme::OpenPgp;
        summary.body_encrypted = summary.attachments_encrypted = true;
        summary.signature = openpgp::SignatureState::Valid;
        summary.warnings = { "OpenPGP protects the message body and attachments, but the Subject and routing headers "
                             "remain visible to the mail provider." };
    } else if (std::holds_alternative<openpgp::EncryptUnsigned>(decision)) {
        summary.scheme = openpgp::ProtectionScheme::OpenPgp;
        summary.body_encrypted = summary.attachments_encrypted = true;
        summary.warnings = { "OpenPGP encryption was used without a signature. The body is confidential, but "
                             "authorship is not verified.",
            "OpenPGP leaves the Subject and routing headers visible to the mail provider." };
    } else if (std::holds_alternative<openpgp::SignedClear>(decision)) {
        // A signed message in the clear sets the scheme and the signature but leaves both
        // encryption flags as they are, since its content stays readable.
        summary.scheme = openpgp::ProtectionScheme::OpenPgp;
        summary.signature = openpgp::SignatureState::Valid;
        summary.warnings = decision_warnings(decision);
    } else {
        summary.warnings = decision_warnings(decision);
    }
    return summary;
}

// The encrypted decisions carry no warnings here and give an empty list; their notices come from
// `summary_for_decision`.
std::vector<std::string> decision_warnings(const openpgp::SendDecision& decision)
{
    if (auto* signed_clear = std::get_if<openpgp::SignedClear>(&decision))
        return signed_clear->warnings;
    if (auto* clear = std::get_if<openpgp::UnsignedClear>(&decision))
        return clear->warnings;
    if (auto* ask = std::get_if<openpgp::AskUser>(&decision))
        return ask->warnings;
    return {};
}

// Works in the order identity and engine, content checks, files, policy, sealing, saving. Each
// `TRY` returns the first error to the caller. Nothing is sent here; the result holds the sealed
// bytes and the envelope for `send_one_message`.
core::Result<PreparedMessage> prepare_outgoing_message(const store::PrefsStore& prefs, accounts::PgpKeyStore& keys,
    const accounts::AccountView& account, const ComposeInput& input, const accounts::GatePass* pass)
{
    accounts::Sender sender = TRY(accounts::resolve_sending_identity(prefs, account,
        input.from_address ? std::optional<std::string_view>(*input.from_address) : std::nullopt));
    accounts::AccountEngine engine = TRY(accounts::pgp_identity_ensure(keys, account, pass));

    // Stops before recipients are parsed or files are read. The reason given by the caller is
    // preferred, and the default text fills in when there is none.
    if (input.has_unsupported_content)
        return std::unexpected(core::mail_error_with_message_capped(
            core::mail_error(core::ErrorCode::PolicyViolation, "compose.unsupported_content"),
            input.unsupported_content_reason.value_or(std::string(k_unsupported_default))));

    // The sender must split into its two address parts to build From. A failure is reported as an
    // account configuration error, because the address comes from the resolved identity and not
    // from the recipient fields.
    auto sender_parts = mime::parse_address(sender.address);
    if (!sender_parts)
        return std::unexpected(
            mailops::refusal(core::ErrorCode::AccountConfigurationInvalid, "compose.invalid_sender_address"));

    mime::OutgoingMessage message;
    message.from = core::mailbox_address_new(
        non_blank_or_none(sender.display_name), std::move(sender_parts->first), std::move(sender_parts->second));
    message.to = TRY(validate_recipients(input.to));
    // At least one To address is required, even when Cc or Bcc has some.
    if (message.to.empty())
        return std::unexpected(core::policy_violation_error("Add at least one recipient.", "compose.no_recipients"));
    message.cc = TRY(validate_recipients(input.cc));
    message.bcc = TRY(validate_recipients(input.bcc));
    message.subject = input.subject;
    // The plain text is left out only when it is empty and HTML exists. With both empty or
    // missing, the empty text is still set, so the message has a body.
    if (!(input.body_text.empty() && input.body_html))
        message.body_text = input.body_text;
    message.body_html = input.body_html;

    message.attachments = TRY(attachments_from_paths(input.attachment_paths));
    for (const auto& existing : input.existing_attachments) {
        // A content ID alone is enough to make a part inline, since HTML may refer to it. An
        // inline part without one uses its filename as the identifier. The rest follow the newly
        // chosen files in the attachment list.
        if (existing.inline_ || existing.content_id)
            message.inline_parts.push_back(
                { existing.content_id.value_or(existing.filename), existing.mime_type, existing.bytes });
        else
            message.attachments.push_back({ existing.filename, existing.mime_type, existing.bytes });
    }

    // To, Cc and Bcc are joined so that the policy decides for everyone who will receive the
    // message. The envelope is built from the same list, so nobody is addressed whom the policy
    // did not see.
    std::vector<core::MailboxAddress> recipients;
    recipients.reserve(message.to.size() + message.cc.size() + message.bcc.size());
    for (const auto* list : { &message.to, &message.cc, &message.bcc })
        recipients.insert(recipients.end(), list->begin(), list->end());
    openpgp::SendDecision decision
        = TRY(openpgp::decide_send(engine.engine, send_mode_for(input.encryption), recipients));

    PreparedMessage prepared;
    prepared.encryption = summary_for_decision(decision);
    prepared.warnings = decision_warnings(decision);
    // Sealing takes the same engine and decision as the policy step, so the bytes and the summary
    // above rest on one decision.
    prepared.message_bytes = TRY(pgpmime::seal_message(engine.engine, message, decision));
    prepared.envelope_recipients.reserve(recipients.size());
    // The envelope takes bare addresses; display names belong in the message headers only.
    for (const auto& recipient : recipients)
        prepared.envelope_recipients.push_back(core::mailbox_address_bare(recipient));
    // The envelope uses the account's own address even when From shows another identity.
    prepared.envelope_sender = account.email_address;
    // A zero UID or UIDVALIDITY cannot identify a message in IMAP, so such a draft is dropped and
    // the message is sent without a draft to replace.
    if (input.previous_draft && input.previous_draft->uid_validity != 0 && input.previous_draft->uid != 0)
        prepared.previous_draft
            = DraftIdentity { input.previous_draft->mailbox, input.previous_draft->uid_validity, input.previous_draft->uid };

    // A failed save also fails the preparation, so the caller gets no message whose engine state
    // was not stored.
    TRY(accounts::pgp_identity_save(keys, account.id, engine, accounts::PgpAuditAction::EngineStateSaved));
    return prepared;
}

} // namespace mailops
