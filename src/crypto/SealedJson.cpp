// The JSON text form of sealed values and key envelopes, read with the strict record reader:
// canonical padded base64 (libsodium's ORIGINAL variant, no characters ignored, unused bits zero).
// Reader errors name the fault, the member and the position, never any part of the input.

#include "crypto/Aead.h"
#include "crypto/Envelope.h"

#include "core/Base64.h"
#include "core/CompactJson.h"
#include "core/Json.h"

namespace crypto {
namespace json = core::json;
namespace {

json::ReadError read_error(json::ReadErrorKind kind, const json::Value& value)
{
    return json::ReadError { kind, value.offset(), {} };
}

// "<fault> at byte N (member m) at line L column C": the position is derived from the offset alone.
std::string describe(const json::ReadError& error, std::string_view text, std::string_view type_name)
{
    std::string out = json::read_error_text(error);
    if (error.kind == json::ReadErrorKind::WrongType && error.member.empty()) {
        out += ", expected ";
        out += type_name;
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(error.offset, text.size());
    for (std::size_t i = 0; i < end; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    out += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start + 1);
    return out;
}

const json::Record<SealedBlob>& sealed_blob_record()
{
    static const json::Record<SealedBlob> record {
        json::member("v", &SealedBlob::v, json::integer<std::uint8_t>()),
        json::member("n", &SealedBlob::n, read_base64_bytes),
        json::member("ct", &SealedBlob::ct, read_base64_bytes),
    };
    return record;
}

constexpr std::array<std::string_view, 5> k_envelope_type_reader_names = {
    "passphrase", "os_credential", "recovery", "device", "emergency"
};

std::expected<EnvelopeType, json::ReadError> read_envelope_type(const json::Value& value)
{
    if (!value.is_string())
        return std::unexpected(read_error(json::ReadErrorKind::WrongType, value));
    auto type = envelope_type_from_name(value.as_string());
    if (!type)
        return std::unexpected(read_error(json::ReadErrorKind::UnknownVariant, value));
    return *type;
}

std::expected<EnvelopeType, json::ReadError> read_envelope_type_or_unit(const json::Value& value)
{
    if (value.is_string())
        return read_envelope_type(value);
    auto head = json::read_variant_head(value, k_envelope_type_reader_names, false);
    if (!head)
        return std::unexpected(head.error());
    if (!head->second->is_null())
        return std::unexpected(read_error(json::ReadErrorKind::WrongType, *head->second));
    return static_cast<EnvelopeType>(head->first);
}

const json::Record<KdfParams>& kdf_params_record()
{
    static const json::Record<KdfParams> kdf_record {
        json::member("algorithm", &KdfParams::algorithm),
        json::member("version", &KdfParams::version),
        json::member("m_cost_kib", &KdfParams::m_cost_kib),
        json::member("t_cost", &KdfParams::t_cost),
        json::member("parallelism", &KdfParams::parallelism),
    };
    return kdf_record;
}

const json::Record<KeyEnvelope>& key_envelope_record()
{
    const auto& kdf_record = kdf_params_record();
    static const json::Record<KeyEnvelope> record {
        json::member("id", &KeyEnvelope::id, json::uuid()),
        json::member("envelope_type", &KeyEnvelope::envelope_type, read_envelope_type),
        json::member("version", &KeyEnvelope::version),
        json::optional_member("kdf", &KeyEnvelope::kdf, json::nullable(kdf_record)),
        json::member("salt", &KeyEnvelope::salt, read_base64_bytes),
        json::member("sealed", &KeyEnvelope::sealed, read_sealed_blob),
        json::member("created_at", &KeyEnvelope::created_at),
    };
    return record;
}

// The backup file's reader also takes a type as {"name": null}.
const json::Record<KeyEnvelope>& backup_key_envelope_record()
{
    const auto& kdf_record = kdf_params_record();
    static const json::Record<KeyEnvelope> record {
        json::member("id", &KeyEnvelope::id, json::uuid()),
        json::member("envelope_type", &KeyEnvelope::envelope_type, read_envelope_type_or_unit),
        json::member("version", &KeyEnvelope::version),
        json::optional_member("kdf", &KeyEnvelope::kdf, json::nullable(kdf_record)),
        json::member("salt", &KeyEnvelope::salt, read_base64_bytes),
        json::member("sealed", &KeyEnvelope::sealed, read_sealed_blob),
        json::member("created_at", &KeyEnvelope::created_at),
    };
    return record;
}

} // namespace

std::expected<KeyEnvelope, json::ReadError> read_backup_key_envelope(const json::Value& value)
{
    return backup_key_envelope_record()(value);
}

std::expected<Bytes, json::ReadError> read_base64_bytes(const json::Value& value)
{
    if (!value.is_string())
        return std::unexpected(read_error(json::ReadErrorKind::WrongType, value));
    auto bytes = core::base64_decode(value.as_string());
    if (!bytes)
        return std::unexpected(read_error(json::ReadErrorKind::InvalidValue, value));
    return std::move(*bytes);
}

std::string sealed_blob_to_json(const SealedBlob& blob)
{
    std::string out;
    out.reserve(128);
    out += R"({"v":)";
    out += std::to_string(blob.v);
    out += R"(,"n":")";
    out += core::base64_encode(blob.n);
    out += R"(","ct":")";
    out += core::base64_encode(blob.ct);
    out += R"("})";
    return out;
}

nlohmann::ordered_json sealed_blob_to_value(const SealedBlob& blob)
{
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["v"] = blob.v;
    value["n"] = core::base64_encode(blob.n);
    value["ct"] = core::base64_encode(blob.ct);
    return value;
}

std::expected<SealedBlob, json::ReadError> read_sealed_blob(const json::Value& value)
{
    return sealed_blob_record()(value);
}

std::optional<SealedBlobText> sealed_blob_written_form(std::string_view text) noexcept
{
    core::CompactJsonText in(text);
    if (!in.take(R"({"v":)"))
        return std::nullopt;
    auto version = in.small_number();
    if (!version || *version > 255 || !in.take(R"(,"n":)"))
        return std::nullopt;
    auto n = in.string();
    auto ct = n && in.take(R"(,"ct":)") ? in.string() : std::nullopt;
    if (!ct || !in.take("}") || !in.at_end())
        return std::nullopt;
    return SealedBlobText { static_cast<std::uint8_t>(*version), *n, *ct };
}

CryptoResult<SealedBlob> sealed_blob_from_json(std::string_view text)
{
    // The layout every sealed value is written in is read directly; any other text (and any fault)
    // goes to the general reader, which gives the same value or the error.
    if (auto form = sealed_blob_written_form(text)) {
        auto n = core::base64_decode(form->n);
        auto ct = n ? core::base64_decode(form->ct) : std::nullopt;
        if (n && ct)
            return SealedBlob { form->v, std::move(*n), std::move(*ct) };
    }
    auto blob = json::read(text, sealed_blob_record());
    if (!blob)
        return std::unexpected(
            CryptoError::invalid_format("sealed blob parse: " + describe(blob.error(), text, "struct SealedBlob")));
    return std::move(*blob);
}

CryptoResult<SealedBlob> sealed_blob_from_json(ByteView text)
{
    return sealed_blob_from_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

nlohmann::ordered_json key_envelope_to_value(const KeyEnvelope& envelope)
{
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = core::uuid_format(envelope.id);
    value["envelope_type"] = envelope_type_name(envelope.envelope_type);
    value["version"] = envelope.version;
    if (envelope.kdf) {
        nlohmann::ordered_json kdf = nlohmann::ordered_json::object();
        kdf["algorithm"] = envelope.kdf->algorithm;
        kdf["version"] = envelope.kdf->version;
        kdf["m_cost_kib"] = envelope.kdf->m_cost_kib;
        kdf["t_cost"] = envelope.kdf->t_cost;
        kdf["parallelism"] = envelope.kdf->parallelism;
        value["kdf"] = std::move(kdf);
    } else {
        value["kdf"] = nullptr;
    }
    value["salt"] = core::base64_encode(envelope.salt);
    value["sealed"] = sealed_blob_to_value(envelope.sealed);
    value["created_at"] = envelope.created_at;
    return value;
}

std::string key_envelope_to_json(const KeyEnvelope& envelope)
{
    return key_envelope_to_value(envelope).dump();
}

std::expected<KeyEnvelope, json::ReadError> read_key_envelope(const json::Value& value)
{
    return key_envelope_record()(value);
}

CryptoResult<KeyEnvelope> key_envelope_from_json(std::string_view text)
{
    auto envelope = json::read(text, key_envelope_record());
    if (!envelope)
        return std::unexpected(CryptoError::invalid_format(
            "key envelope parse: " + describe(envelope.error(), text, "struct KeyEnvelope")));
    return std::move(*envelope);
}

} // namespace crypto
