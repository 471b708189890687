// One librnp context kept for an engine with the certificates it has used loaded, so repeated
// operations pay neither a context set-up nor a key import and key-material check again. A
// certificate is loaded once per distinct packet set; new secret packets for a loaded key (an
// unlocked identity) start the context afresh. A copy of a KeyContext starts empty, so copied
// engines never share librnp state. A context must be released before librnp's own statics are
// torn down at exit: an engine with a live context is not to be a static made before librnp's
// first use.
#pragma once

#include "openpgp/Cert.h"

#include <cstdint>
#include <memory>
#include <span>

struct rnp_ffi_st;

namespace openpgp {

class KeyContext {
public:
    KeyContext();
    ~KeyContext();
    KeyContext(const KeyContext&);
    KeyContext& operator=(const KeyContext&);
    KeyContext(KeyContext&&) noexcept;
    KeyContext& operator=(KeyContext&&) noexcept;

    /// Contexts hold no value of their own: engines compare equal whatever their caches hold.
    bool operator==(const KeyContext&) const { return true; }

    /// The context with these certificates loaded and its clock at `now` (Unix seconds); null when
    /// librnp refuses a certificate or cannot make a context.
    rnp_ffi_st* prepare(std::span<const Cert* const> certs, std::int64_t now);
    rnp_ffi_st* prepare(const Cert& cert, std::int64_t now);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace openpgp
