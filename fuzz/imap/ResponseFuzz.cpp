// Feeds arbitrary server bytes to the response reader in uneven pieces and converts whatever it
// parses the way a command would; nothing may crash, hang or read out of bounds. The reader frames
// responses before parsing them, so its first response must be the one the parser finds in the
// whole input.
#include "imap/Response.h"
#include "imap/Store.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const imap::ResponseLimits limits { .max_line = 1u << 16, .max_literal = 1u << 16 };
    imap::ResponseReader reader(limits);
    imap::CommandResponses collected;
    std::optional<imap::ParseOutcome> first;
    bool failed = false;
    std::size_t step = 1;
    std::size_t at = 0;
    while (at < input.size() && !failed) {
        std::size_t n = std::min(step, input.size() - at);
        reader.append(input.substr(at, n));
        at += n;
        step = step * 3 % 61 + 1;
        while (auto out = reader.next()) {
            if (!first)
                first = *out;
            if (out->kind != imap::ParseOutcome::Kind::Complete) {
                failed = true;
                break;
            }
            imap::collect_untagged(collected, std::move(out->response));
        }
    }
    auto whole = imap::parse_response(input, limits);
    if (whole.kind == imap::ParseOutcome::Kind::Complete) {
        if (!first || first->kind != imap::ParseOutcome::Kind::Complete || !(first->response == whole.response)
            || first->consumed != whole.consumed)
            __builtin_trap();
    }
    for (const auto& record : collected.fetches) {
        for (const auto& section : record.sections)
            (void)imap::cut_header_block(section.data);
        (void)imap::flags_to_imap_list(record.flags);
    }
    return 0;
}
