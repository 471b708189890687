/*
 * Keeps one librnp context between operations and loads certificates into it on demand. A prepare
 * call takes the mutex, reuses or rebuilds the state, loads the packet sets it lacks, and returns
 * the handle together with the lock. The record of loaded packets lives and dies with the librnp
 * handle, so the two cannot disagree.
 */
#include "openpgp/Context.h"

#include "openpgp/Rnp.h"

#include <algorithm>
#include <map>
#include <vector>

namespace openpgp {

struct KeyContext::State {
    detail::Ffi ffi;
    // Every packet set loaded, by primary fingerprint.
    std::map<std::string, std::vector<SecureBytes>> loaded;
};

KeyContext::KeyContext() = default;
KeyContext::~KeyContext() = default;
KeyContext::KeyContext(const KeyContext&) { }
KeyContext& KeyContext::operator=(const KeyContext& other)
{
    if (this != &other) {
        std::lock_guard lock(m_mutex);
        m_state.reset();
    }
    return *this;
}
KeyContext::KeyContext(KeyContext&& other) noexcept
{
    // Only the source needs locking, as no other thread can reach an object still under
    // construction.
    std::lock_guard lock(other.m_mutex);
    m_state = std::move(other.m_state);
}
KeyContext& KeyContext::operator=(KeyContext&& other) noexcept
{
    if (this != &other) {
        // Taking both mutexes in one step keeps two opposite moves from deadlocking.
        std::scoped_lock lock(m_mutex, other.m_mutex);
        m_state = std::move(other.m_state);
    }
    return *this;
}

KeyContext::Lease KeyContext::prepare(const Cert& cert, std::int64_t now)
{
    const Cert* one[] = { &cert };
    return prepare(one, now);
}

KeyContext::Lease KeyContext::prepare(std::span<const Cert* const> certs, std::int64_t now)
{
    std::unique_lock lock(m_mutex);
    rnp_ffi_st* ffi = prepare_locked(certs, now);
    // The lock moves into the lease even when the handle is null, so a failed lease also blocks
    // others until destroyed.
    return Lease(std::move(lock), ffi);
}

rnp_ffi_st* KeyContext::prepare_locked(std::span<const Cert* const> certs, std::int64_t now)
{
    // Fresh secret packets for a key already held (locked, then unlocked) cannot be merged into
    // it: the context starts again.
    bool fresh = !m_state || !m_state->ffi;
    for (const Cert* cert : certs) {
        if (fresh || !cert->has_secret())
            continue;
        auto known = m_state->loaded.find(cert->fingerprint());
        if (known == m_state->loaded.end())
            continue;
        std::span<const std::uint8_t> packets = cert->packets();
        bool same = std::any_of(known->second.begin(), known->second.end(), [&](const SecureBytes& held) {
            return std::equal(held.span().begin(), held.span().end(), packets.begin(), packets.end());
        });
        // Example: A was loaded locked and now comes unlocked; the bytes differ, so the context is
        // rebuilt with this call's certificates only, and an earlier B is loaded again at its next
        // use.
        if (!same)
            fresh = true;
    }
    if (fresh) {
        m_state = std::make_unique<State>();
        m_state->ffi = detail::make_policy_ffi(now);
        if (!m_state->ffi)
            return nullptr;
    } else {
        if (now > 0)
            rnp_set_timestamp(m_state->ffi.get(), static_cast<std::uint64_t>(now));
        detail::decline_passwords(m_state->ffi.get());
    }
    for (const Cert* cert : certs) {
        std::vector<SecureBytes>& sets = m_state->loaded[cert->fingerprint()];
        std::span<const std::uint8_t> packets = cert->packets();
        bool held = std::any_of(sets.begin(), sets.end(), [&](const SecureBytes& known) {
            return std::equal(known.span().begin(), known.span().end(), packets.begin(), packets.end());
        });
        if (held)
            continue;
        if (!detail::load_packets(m_state->ffi.get(), packets)) {
            // Dropping the whole state makes the next call start afresh instead of reusing a
            // context after a failed load.
            m_state.reset();
            return nullptr;
        }
        sets.emplace_back(packets);
    }
    return m_state->ffi.get();
}

} // namespace openpgp
