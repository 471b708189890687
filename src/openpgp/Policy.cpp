#include "openpgp/Policy.h"
#include "openpgp/Texts.h"

#include <optional>

namespace openpgp {

namespace {

struct RecipientView {
    const MailboxAddress* address;
    std::optional<KeyCandidate> chosen;
    TrustState stored_trust = TrustState::Unknown;
    /// A key is on record but cannot encrypt now (revoked, expired, no encryption subkey).
    bool unusable = false;
};

// Only a key that can encrypt at this moment is planned: sealing would refuse any other. The
// account's own addresses and aliases are planned to its own certificate (recorded_key_for).
std::vector<RecipientView> recipient_views(const PgpEngine& engine, const std::vector<MailboxAddress>& recipients)
{
    std::vector<RecipientView> views;
    views.reserve(recipients.size());
    std::int64_t now = unix_now();
    for (const MailboxAddress& address : recipients) {
        RecipientView view { &address, std::nullopt, TrustState::Unknown, false };
        if (auto recorded = recorded_key_for(engine, address)) {
            std::vector<KeyCandidate> candidates { { recorded->fingerprint, recorded->source, recorded->trust } };
            view.chosen = choose_best_key_entry(candidates, engine.use_autocrypt_keys, engine.use_wkd_keys);
            view.stored_trust = recorded->trust;
            if (view.chosen && !select_encryption_key(engine.context, *recorded->certificate, now)) {
                view.chosen.reset();
                view.unusable = true;
            }
        }
        views.push_back(std::move(view));
    }
    return views;
}

bool plannable(TrustState trust)
{
    return trust == TrustState::Unknown || trust == TrustState::Known || trust == TrustState::UnverifiedKey
        || trust == TrustState::VerifiedKey || trust == TrustState::Trusted;
}

bool policy_human_verified(TrustState trust)
{
    return trust == TrustState::VerifiedKey || trust == TrustState::Trusted;
}

SendDecision when_possible(const std::vector<RecipientView>& views)
{
    std::vector<PlannedRecipient> planned;
    std::vector<MailboxAddress> missing;
    bool key_changed = false;
    bool unusable = false;
    for (const RecipientView& view : views) {
        if (view.chosen && view.chosen->trust == TrustState::KeyChanged)
            key_changed = true;
        unusable = unusable || view.unusable;
        if (view.chosen && plannable(view.chosen->trust))
            planned.push_back({ *view.address, *view.chosen });
        else
            missing.push_back(*view.address);
    }
    if (key_changed)
        return AskUser { std::move(planned), std::move(missing),
            { "A recipient's key has changed since you last wrote to them. Review the new fingerprint before "
              "sending." } };
    if (!missing.empty()) {
        std::vector<std::string> warnings { "Some recipients have no usable key. Sending now would put the message "
                                            "body in the clear for everyone on it." };
        if (unusable)
            warnings.emplace_back("A key on record for a recipient cannot encrypt now: it is revoked, expired or "
                                  "made only for signing.");
        return AskUser { std::move(planned), std::move(missing), std::move(warnings) };
    }
    return EncryptUnsigned { std::move(planned) };
}

core::Result<SendDecision> required(const std::vector<RecipientView>& views)
{
    std::vector<PlannedRecipient> planned;
    bool unplanned = false;
    bool key_changed = false;
    bool unusable = false;
    for (const RecipientView& view : views) {
        if (view.chosen && policy_human_verified(view.chosen->trust)) {
            planned.push_back({ *view.address, *view.chosen });
            continue;
        }
        unplanned = true;
        unusable = unusable || (view.unusable && policy_human_verified(view.stored_trust));
        if (view.chosen && view.chosen->trust == TrustState::KeyChanged)
            key_changed = true;
    }
    if (key_changed)
        return std::unexpected(core::mail_error(core::ErrorCode::RecipientKeyChanged,
            "a recipient's key changed and needs review; a Required send cannot proceed"));
    if (unusable)
        return std::unexpected(openpgp::refusal(core::ErrorCode::EncryptionKeyMissing,
            "a recipient's verified key cannot encrypt now (revoked, expired or signing-only); a Required send never "
            "falls back to cleartext"));
    if (unplanned)
        return std::unexpected(openpgp::refusal(core::ErrorCode::EncryptionRequired, "at least one recipient has no human-verified key; a Required send never falls back to cleartext"));
    return EncryptSigned { std::move(planned) };
}

std::vector<std::string> clear_warnings(const std::vector<RecipientView>& views, bool signed_message)
{
    std::vector<std::string> warnings;
    warnings.emplace_back(signed_message
            ? "This message is signed but not encrypted. Its contents are readable by both mail providers."
            : "This message is not encrypted. Its contents are readable by both mail providers.");
    std::size_t usable = 0;
    for (const RecipientView& view : views) {
        if (view.chosen && view.chosen->trust != TrustState::Distrusted && view.chosen->trust != TrustState::Blocked
            && view.chosen->trust != TrustState::KeyChanged)
            ++usable;
    }
    if (usable > 0)
        warnings.push_back(std::to_string(usable) + " of " + std::to_string(views.size())
            + " recipients could have received this encrypted.");
    return warnings;
}

std::string_view source_text(KeySource source)
{
    switch (source) {
    case KeySource::ManuallyVerified:
        return "verified by you";
    case KeySource::PreviouslyVerified:
        return "verified previously";
    case KeySource::PenumbrixIdentity:
        return "Penumbrix Identity";
    case KeySource::Autocrypt:
        return "learned from the sender's mail (unverified)";
    case KeySource::Wkd:
        return "fetched from the recipient's domain (unverified)";
    case KeySource::ManualImport:
        return "imported by you (unverified)";
    }
    return "";
}

} // namespace

core::Result<SendDecision> decide_send(
    const PgpEngine& engine, SendMode mode, const std::vector<MailboxAddress>& recipients)
{
    if (recipients.empty())
        return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "refusing to decide a send with no recipients"));
    std::vector<RecipientView> views = recipient_views(engine, recipients);
    for (const RecipientView& view : views) {
        if (view.stored_trust == TrustState::Blocked || (view.chosen && view.chosen->trust == TrustState::Blocked))
            return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "a recipient is blocked; the send was stopped"));
    }
    switch (mode) {
    case SendMode::WhenPossible:
        return when_possible(views);
    case SendMode::Required:
        return required(views);
    case SendMode::SignOnly:
        return SignedClear { clear_warnings(views, true) };
    case SendMode::Clear:
        break;
    }
    return UnsignedClear { clear_warnings(views, false) };
}

std::vector<std::string> unverified_key_lines(const std::vector<PlannedRecipient>& planned)
{
    std::vector<std::string> lines;
    for (const PlannedRecipient& recipient : planned) {
        if (policy_human_verified(recipient.key.trust))
            continue;
        if (lines.empty())
            lines.emplace_back("Encrypting to at least one unverified key. Compare fingerprints out of band before "
                               "treating this as private.");
        const std::string& fingerprint = recipient.key.fingerprint;
        std::string tail = fingerprint.size() > 16 ? fingerprint.substr(fingerprint.size() - 16) : fingerprint;
        lines.push_back(recipient.address.canonical_display + " \u2014 key " + tail + " was "
            + std::string(source_text(recipient.key.source)) + ", not verified by you");
    }
    return lines;
}

} // namespace openpgp
