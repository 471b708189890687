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

} // namespace mime::charset
