// Module mail_ops, outgoing side: turning a composed message into the bytes that leave
// (sender and recipient checks, attachment files, the send policy, sealing) and sending one
// prepared message (SMTP submission, draft clean-up, Sent copy). Preparation does no network work;
// sending reports every failure after the server took the data as a warning, never as an error.
#pragma once

#include "accounts/Accounts.h"
#include "accounts/PgpStore.h"
#include "core/Address.h"
#include "core/Error.h"
#include "mailops/AttachmentPayload.h"
#include "mailops/MailOps.h"
#include "mime/Build.h"
#include "openpgp/Policy.h"
#include "openpgp/Protection.h"
#include "policy/Transport.h"
#include "smtp/Transport.h"
#include "store/Prefs.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailops {

enum class EncryptionPreference : std::uint8_t { WhenPossible, Required, SignOnly, Clear };

struct DraftIdentityWire {
    std::string mailbox;
    std::uint32_t uid_validity = 0;
    std::uint32_t uid = 0;
};

/// What the user composed, as the command layer decodes it.
struct ComposeInput {
    std::string account_id;
    std::optional<std::string> from_address;
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body_text;
    std::optional<std::string> body_html;
    std::vector<std::string> attachment_paths;
    std::vector<AttachmentPayload> existing_attachments;
    std::optional<DraftIdentityWire> previous_draft;
    EncryptionPreference encryption = EncryptionPreference::WhenPossible;
    bool has_unsupported_content = false;
    std::optional<std::string> unsupported_content_reason;
    /// The user was shown the recipients that look like addresses they know and sends anyway.
    bool look_alikes_confirmed = false;
};

/// The saved draft that a sent message replaces.
struct DraftIdentity {
    std::string mailbox;
    std::uint32_t uid_validity = 0;
    std::uint32_t uid = 0;

    bool operator==(const DraftIdentity&) const = default;
};

struct PreparedMessage {
    std::string message_bytes;
    std::string envelope_sender;
    std::vector<std::string> envelope_recipients;
    openpgp::ProtectionSummary encryption;
    std::vector<std::string> warnings;
    std::optional<DraftIdentity> previous_draft;
    /// An earlier attempt already delivered the message to some recipients (a retry for the
    /// deferred ones): its Sent copy is saved and its draft removed, so neither happens again.
    bool delivered_before = false;
};

inline constexpr std::size_t k_max_attachment_paths = 512;
inline constexpr std::uint64_t k_max_attachment_bytes = 134'217'728;

/// The policy mode each preference asks for.
openpgp::SendMode send_mode_for(EncryptionPreference preference);
/// One free-text address list: pieces split at line feeds, commas and semicolons outside quoted
/// strings and angle brackets; each a bare address, one in angle brackets, or "Name <address>".
/// Names are kept. Anything else is PolicyViolation "compose.invalid_recipient".
[[nodiscard]] core::Result<std::vector<core::MailboxAddress>> validate_recipients(std::string_view text);
/// One part per path in order (at most 512 paths, each at most 128 MiB), or the first failure.
[[nodiscard]] core::Result<std::vector<mime::OutgoingPart>> attachments_from_paths(
    const std::vector<std::string>& paths);
/// The content type for a file name, by its extension.
std::string content_type_for_filename(std::string_view name);
openpgp::ProtectionSummary summary_for_decision(const openpgp::SendDecision& decision);
std::vector<std::string> decision_warnings(const openpgp::SendDecision& decision);

/// Checks, builds, protects and seals the message; saves the account's engine state at the end.
/// `pass` is the command's pass through the app-lock gate: the lock closing meanwhile does not fail it.
[[nodiscard]] core::Result<PreparedMessage> prepare_outgoing_message(const store::PrefsStore& prefs,
    accounts::PgpKeyStore& keys, const accounts::AccountView& account, const ComposeInput& input,
    const accounts::GatePass* pass = nullptr);

/// The SMTP endpoint of an account and its password (wiped when the target is destroyed).
struct SmtpTarget {
    std::string host;
    std::string username;
    core::SecretString secret;
    std::uint16_t port = 465;
    policy::TlsMode tls = policy::TlsMode::Implicit;
    /// Trust anchors for the handshake; the built-in roots unless a test gives its own CA.
    policy::TlsContextFactory tls_factory;

    SmtpTarget() = default;
    SmtpTarget(std::string host_, std::string username_, core::SecretString secret_, std::uint16_t port_,
        policy::TlsMode tls_);
};

struct RecipientReport {
    std::string recipient;
    bool accepted = false;
    std::optional<std::uint16_t> code;
    std::optional<std::string> detail;

    bool operator==(const RecipientReport&) const = default;
};

struct SendReport {
    bool data_accepted = false;
    bool sent_copy_saved = false;
    std::vector<RecipientReport> recipients;
    openpgp::ProtectionSummary encryption;
    std::vector<std::string> warnings;
    /// The reply that refused DATA or the message, when one did (not part of the JSON form).
    std::optional<smtp::SmtpDataRefusal> data_refusal;
    /// The Sent copy reached an answer that trying again would not change: saved, or the server
    /// advertises no Sent folder (not part of the JSON form).
    bool sent_copy_final = false;
};

inline constexpr std::string_view k_no_sent_folder_warning = "Mail was accepted, but no Sent mailbox was advertised.";

/// Called with the report as soon as the server answered the submission (before QUIT and before
/// any IMAP step); not called when the submission failed.
using SubmittedHook = std::function<void(const SendReport&)>;

/// Called just before the terminating "." of DATA; a failure stops the submission before the dot.
using HandoverHook = std::function<core::Result<void>()>;

/// The SMTP client's settings for the target; fails with the endpoint check's error.
[[nodiscard]] core::Result<smtp::SmtpClientConfig> smtp_config_from_target(const SmtpTarget& target);

/// The Sent folder as a run of several sends found it, so the folder list is read once per run:
/// empty until the first Sent copy looks it up; then the folder's name, or none when the server
/// advertised no Sent folder. A refused APPEND forgets it, so the next send looks again.
struct SentFolderMemo {
    std::optional<std::optional<std::string>> name;
};

/// Arguments are taken by value: the coroutine outlives the caller's temporaries.
/// Submits, then (once the data was accepted) removes the replaced draft and appends the Sent copy.
/// With a memo, the Sent folder it holds is used without listing the folders again; without one,
/// the Sent folder the login's last listing found (FolderRoles.h).
asio::awaitable<core::Result<SendReport>> send_one_message(PreparedMessage message, SmtpTarget smtp, ImapTarget imap,
    HandoverHook before_final_dot = {}, SentFolderMemo* sent_folder = nullptr, SubmittedHook submitted = {});
/// Whether a Sent copy is made for the first time, or again after a run that may have appended it
/// and stopped before noting so (the Sent folder is then searched for its Message-ID first).
enum class SentCopyAttempt : std::uint8_t { First, Again };

/// The steps after the server took a message: the replaced draft removed, the Sent copy appended.
/// Their failures become warnings of the report; `sent_copy_final` says whether to try again.
/// A session opened beforehand for the Sent copy is used (and logged out) in place of a new one.
asio::awaitable<void> finish_after_acceptance(const PreparedMessage& message, ImapTarget imap, SendReport& report,
    SentFolderMemo* sent_folder, SentCopyAttempt attempt = SentCopyAttempt::First,
    std::optional<core::Result<imap::ImapSession>> sent_session = std::nullopt);

/// Connects, authenticates and quits; a failed QUIT fails the probe.
asio::awaitable<core::Result<void>> probe_smtp_login(SmtpTarget target);

} // namespace mailops
