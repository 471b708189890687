// Charset labels and decoders as mail readers and browsers apply them: the WHATWG Encoding
// Standard's label table, decoded with ICU. Internal to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mime::charset {

/// The WHATWG encoding name a label stands for (ASCII case and surrounding blanks ignored;
/// "iso-8859-1" and "us-ascii" name windows-1252); nothing for an unknown label. iconv spellings
/// that browsers do not list ("latin-1", "utf8", "cp936", "euc-cn", ...) are read as the same
/// encodings.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

/// The bytes decoded to UTF-8 by the label's encoding; every byte sequence the encoding does not
/// map gives U+FFFD, none is dropped. Nothing for an unknown label.
[[nodiscard]] std::optional<std::string> decode(std::string_view bytes, std::string_view label);

/// The header value with every RFC 2047 encoded word whose charset the label table knows
/// replaced by a UTF-8 one of the same text, so that the header decoder (GMime's) converts no
/// charset itself. Adjacent words of one encoding (only blanks between them) are decoded
/// together, so a character split across two words is kept. "=?label*lang?" is read as label.
/// Nothing when no word changed.
[[nodiscard]] std::optional<std::string> with_utf8_words(std::string_view value);

/// A Content-Type or Content-Disposition value with each RFC 2231 parameter whose charset the
/// label table knows (name*=charset'lang'%XX, continuations name*0*=, name*1= ... joined first)
/// rewritten as one name*=UTF-8''%XX parameter, and encoded words as with_utf8_words. Nothing
/// when nothing changed.
[[nodiscard]] std::optional<std::string> with_utf8_parameters(std::string_view value);

} // namespace mime::charset
