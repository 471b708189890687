/*
 * Writes the protection of a message as a JSON member by appending text directly to the caller's
 * string. Enum values become names by their position in two tables. The two helpers begin with a
 * comma, so the scheme has to be written first, by hand, and later members can follow in a plain
 * sequence.
 */
#include "commands/Protection.h"

#include "core/Json.h"

#include <array>
#include <string_view>

namespace commands {

namespace {

// Both tables are indexed by the numeric value of the openpgp enums, so their order must follow
// the enumerators. A new enumerator needs a name here, or at() throws std::out_of_range for it.
constexpr std::array<std::string_view, 3> k_schemes { "None", "OpenPgp", "PenumbrixSecureEnvelope" };
constexpr std::array<std::string_view, 5> k_signatures { "Absent", "Valid", "ValidUnverifiedKey", "Invalid", "UnknownKey" };

// The name is written without escaping, so pass only fixed names that need none.
void append_bool(std::string& out, std::string_view name, bool value)
{
    out += ",\"";
    out += name;
    out += "\":";
    out += value ? "true" : "false";
}

// A present value is quoted and escaped by json_string; an absent one becomes a bare null, which
// differs from an empty string.
void append_optional(std::string& out, std::string_view name, const std::optional<std::string>& value)
{
    out += ",\"";
    out += name;
    out += "\":";
    out += value ? core::json::json_string(*value) : "null";
}

} // namespace

void json_protection_summary(std::string& out, bool first_member, const openpgp::ProtectionSummary& summary)
{
    if (!first_member)
        out += ',';
    out += "\"encryption\":{\"scheme\":\"";
    out += k_schemes.at(static_cast<std::size_t>(summary.scheme));
    out += '"';
    append_bool(out, "body_encrypted", summary.body_encrypted);
    append_bool(out, "subject_encrypted", summary.subject_encrypted);
    append_bool(out, "attachments_encrypted", summary.attachments_encrypted);
    out += ",\"signature\":\"";
    out += k_signatures.at(static_cast<std::size_t>(summary.signature));
    out += '"';
    append_optional(out, "signing_key_fingerprint", summary.signing_key_fingerprint);
    append_optional(out, "algorithm_detail", summary.algorithm_detail);
    // The creation time is written as a bare number, or null when the summary has none.
    out += ",\"signature_created\":";
    out += summary.signature_created ? std::to_string(*summary.signature_created) : std::string("null");
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < summary.warnings.size(); ++i) {
        if (i > 0)
            out += ',';
        out += core::json::json_string(summary.warnings[i]);
    }
    out += "]}";
}

} // namespace commands
