// The part walk over GMime's tree, shared by message parsing and the attachment fetch so that both
// number and list parts alike: document order (pre-order, first child first), dotted 1-based part
// paths, under the part, depth, header and child limits. Also the part helpers both need: header
// access where the last occurrence counts, part kinds and decoded content. Internal to the package.
#pragma once

#include "core/Error.h"
#include "mime/GMimeSupport.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mime::walk {

/// The last field of that name (ASCII case ignored) in a header list.
GMimeHeader* last_header(GMimeHeaderList* list, std::string_view name);
/// The raw value with folding line ends removed.
std::optional<std::string> unfolded_raw(GMimeHeader* header);

// Borrowed from the part: valid while the tree lives. A field whose parameters carry charsets
// is parsed again with them read by the label table (charset::with_utf8_parameters); that value
// is owned here.
struct PartHeaders {
    GMimeContentType* content_type = nullptr; // from the last Content-Type field
    GMimeContentDisposition* disposition = nullptr; // from the last Content-Disposition field
    std::optional<std::string> content_id_raw; // last Content-ID
    gm::Ref<GMimeContentType> own_content_type;
    gm::Ref<GMimeContentDisposition> own_disposition;
};
PartHeaders read_part_headers(GMimeObject* object);
/// A parameter matched by its exact name, as valid UTF-8.
std::optional<std::string> exact_parameter(GMimeParamList* params, std::string_view name);
std::string disposition_type(const PartHeaders& h);
/// A text part offered as a file: disposition "attachment", a "filename" or a "name" parameter.
bool is_attachment_like_text(const PartHeaders& h);
bool has_filename(const PartHeaders& h);

enum class Kind { Text, Html, Binary, InlineBinary, Message, Multipart, Other };
Kind kind_of(GMimeObject* object);

/// A leaf part declared base64 whose content is not base64.
bool has_broken_base64(GMimeObject* object);
/// The part's content with its transfer encoding undone; for text, converted to valid UTF-8.
/// Text declared base64 that is not (has_broken_base64) is taken as sent.
std::string decoded_content(GMimeObject* object, bool as_text);
/// The length of the part's bytes: the content with its transfer encoding undone, before any
/// charset conversion (text with broken base64: as sent).
std::uint64_t decoded_size(GMimeObject* object, bool as_text);
std::uint64_t serialised_size(GMimeObject* object);

/// One part the walk lists: leaf parts other than body text, and encapsulated messages.
struct ListedPart {
    const std::string& path;
    GMimeObject* part;
    Kind kind;
};

struct WalkCounts {
    std::uint64_t part_count = 0; // entries taken, skipped ones included
    std::uint64_t max_depth = 0;
};

/// Walks the tree from the top message; on_listed sees the listed parts in document order.
[[nodiscard]] core::Result<WalkCounts> walk_parts(
    GMimeMessage* top, const std::function<void(const ListedPart&)>& on_listed);

} // namespace mime::walk
