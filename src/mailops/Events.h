// Events of the core towards the front end, and the sink the window shell wires to the web view.
#pragma once

#include <string_view>

namespace mailops {

inline constexpr std::string_view k_outbox_changed_event = "lumenpost://outbox-changed";
/// A queued offline change that the replay gave up on (its last attempt failed).
inline constexpr std::string_view k_change_failed_event = "lumenpost://change-failed";

/// Application-wide events towards the front end; the window shell wires it to the web view.
class EventSink {
public:
    virtual ~EventSink() = default;
    /// Emits the named event with a JSON payload to every window; failures are the sink's own.
    virtual void emit(std::string_view name, std::string_view json_payload) = 0;
};

} // namespace mailops
