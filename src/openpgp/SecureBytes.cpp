/*
 * Holds secret bytes in a vector and overwrites a block before it is freed or cut short.
 * Constructors and copy assignment build on append, which calls reserve when room runs out, so the
 * vector is not left to reallocate by itself. wipe_all is the shared step before storage is
 * replaced or destroyed.
 */
#include "openpgp/SecureBytes.h"

#include "core/Wipe.h"

#include <algorithm>
#include <cstring>

namespace openpgp {

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes)
{
    append(bytes);
}

SecureBytes::SecureBytes(std::string_view text)
{
    append({ reinterpret_cast<const std::uint8_t*>(text.data()), text.size() });
}

SecureBytes::SecureBytes(const SecureBytes& other)
{
    append(other.span());
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes = {};
}

SecureBytes& SecureBytes::operator=(const SecureBytes& other)
{
    if (this != &other) {
        clear();
        append(other.span());
    }
    return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    if (this != &other) {
        wipe_all();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes = {};
    }
    return *this;
}

SecureBytes::~SecureBytes()
{
    wipe_all();
}

void SecureBytes::wipe_all()
{
    core::secure_wipe(m_bytes);
}

void SecureBytes::reserve(std::size_t capacity)
{
    if (capacity <= m_bytes.capacity())
        return;
    // The vector's own growth would free the old block with its contents intact, so a second block
    // is filled and the old one wiped before the swap.
    std::vector<std::uint8_t> grown;
    grown.reserve(capacity);
    grown.assign(m_bytes.begin(), m_bytes.end());
    wipe_all();
    m_bytes = std::move(grown);
}

void SecureBytes::append(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    std::size_t needed = m_bytes.size() + bytes.size();
    if (needed > m_bytes.capacity())
        reserve(std::max(needed, m_bytes.capacity() * 2));
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

void SecureBytes::splice(std::span<const std::uint8_t> prefix, std::size_t keep_from, std::size_t keep_to)
{
    keep_to = std::min(keep_to, m_bytes.size());
    keep_from = std::min(keep_from, keep_to);
    std::size_t kept = keep_to - keep_from;
    std::size_t total = prefix.size() + kept;
    reserve(total);
    if (total > m_bytes.size())
        m_bytes.resize(total);
    // The kept bytes move first because the prefix may land on them. With 10 bytes, a 3-byte
    // prefix and range [4, 8), bytes 4 to 7 move to 3 to 6, the prefix fills 0 to 2, and bytes 7
    // to 9 are wiped.
    if (kept > 0)
        std::memmove(m_bytes.data() + prefix.size(), m_bytes.data() + keep_from, kept);
    if (!prefix.empty())
        std::memcpy(m_bytes.data(), prefix.data(), prefix.size());
    if (total < m_bytes.size()) {
        core::secure_wipe(m_bytes.data() + total, m_bytes.size() - total);
        m_bytes.resize(total);
    }
}

void SecureBytes::clear()
{
    wipe_all();
}

} // namespace openpgp
