// Header framing as Python's email package reads it, for the malformed blocks GMime reads
// otherwise. Internal to the package.
#pragma once

#include "core/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace mime {

/// The message with its header blocks framed the way Python's email package (feedparser) reads
/// them, or nothing when nothing needs changing:
/// (1) continuation lines before the first field of a block are dropped;
/// (2) a line in a header block that is neither a field nor a continuation ends the block: an
///     empty line is put before it, so it starts the body (a first line of that kind means the
///     message has no header block at all);
/// (3) an mbox "From " line at the very top stays as GMime reads it;
/// (4) a message whose first line ends in a lone CR (old Mac mail) has every lone CR made a LF.
/// Header blocks are the top block, each part's block after a boundary delimiter of an enclosing
/// multipart, and an encapsulated message's block.
[[nodiscard]] std::optional<std::string> repair_framing(std::string_view raw);

/// What a line is to the multipart with this boundary: "--" and the boundary, then "--" for the
/// close delimiter, then only blanks (RFC 2046 §5.1.1, read as GMime and Python read it).
enum class Delimiter { None, Part, Close };
[[nodiscard]] Delimiter delimiter_of(std::string_view line, std::string_view boundary);

/// The first line end of the message is a lone CR.
[[nodiscard]] bool has_mac_line_ends(std::string_view raw);

struct PreScanFindings {
    bool framing_suspect = false; // a header block holds a line repair_framing may change
};

/// prescan_message, also telling whether repair_framing needs to run.
[[nodiscard]] core::Result<PreScanFindings> prescan_findings(std::string_view raw);

} // namespace mime
