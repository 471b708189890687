// One attachment with its content: what compose input carries, what the outgoing preparation
// reads and what the attachment fetch returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mailops {

struct AttachmentPayload {
    std::string filename;
    std::string mime_type;
    std::vector<std::uint8_t> bytes;
    bool inline_ = false; ///< "inline" on the wire
    std::optional<std::string> content_id;

    bool operator==(const AttachmentPayload&) const = default;
};

} // namespace mailops
