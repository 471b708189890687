// One librnp context kept for an engine with the certificates it has used loaded, so repeated
// operations pay neither a context set-up nor a key import and key-material check again. A
// certificate is loaded once per distinct packet set; new secret packets for a loaded key (an
// unlocked identity) start the context afresh. A copy of a KeyContext starts empty, so copied
// engines never share librnp state. A context must be released before librnp's own statics are
// torn down at exit: an engine with a live context is not to be a static made before librnp's
// first use. One context may be used from several threads at once (a shared, const engine): each
// operation holds the context's lock through a Lease from prepare until it is done with the
// librnp handles, so operations on one context run one after another.
#pragma once

#include "openpgp/Cert.h"

#include <cstdint>
#include <memory>
#include <mutex>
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

    /// The context's lock and its librnp handle; the handle is valid, and no other operation uses
    /// the context, while the lease lives.
    class [[nodiscard]] Lease {
    public:
        Lease() = default;
        Lease(std::unique_lock<std::mutex> lock, rnp_ffi_st* ffi)
            : m_lock(std::move(lock))
            , m_ffi(ffi)
        {
        }
        /// Null when preparing failed.
        rnp_ffi_st* get() const { return m_ffi; }
        explicit operator bool() const { return m_ffi != nullptr; }

    private:
        std::unique_lock<std::mutex> m_lock;
        rnp_ffi_st* m_ffi = nullptr;
    };

    /// The context with these certificates loaded and its clock at `now` (Unix seconds), under the
    /// context's lock; a null handle when librnp refuses a certificate or cannot make a context.
    /// Not to be called again on this context while a lease from it lives on the same thread.
    Lease prepare(std::span<const Cert* const> certs, std::int64_t now);
    Lease prepare(const Cert& cert, std::int64_t now);

private:
    struct State;
    rnp_ffi_st* prepare_locked(std::span<const Cert* const> certs, std::int64_t now);

    std::mutex m_mutex;
    std::unique_ptr<State> m_state;
};

} // namespace openpgp
