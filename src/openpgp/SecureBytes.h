// A byte buffer whose whole allocated capacity is overwritten with zeros whenever it releases or
// moves its storage; used for plaintext, secret key packets and passphrases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace openpgp {

class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::span<const std::uint8_t> bytes);
    explicit SecureBytes(std::string_view text);
    SecureBytes(const SecureBytes& other);
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    ~SecureBytes();

    /// Appends, growing by doubling; the old storage is wiped before it is released.
    void append(std::span<const std::uint8_t> bytes);
    void reserve(std::size_t capacity);
    /// Rewrites the buffer in place as the prefix followed by its own bytes [keep_from, keep_to):
    /// no second copy of the contents, and storage given up is wiped.
    void splice(std::span<const std::uint8_t> prefix, std::size_t keep_from, std::size_t keep_to);
    /// Wipes every allocated byte and empties the buffer.
    void clear();

    const std::uint8_t* data() const { return m_bytes.data(); }
    std::uint8_t* data() { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::span<const std::uint8_t> span() const { return m_bytes; }
    std::string_view view() const { return { reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size() }; }

    bool operator==(const SecureBytes& other) const { return m_bytes == other.m_bytes; }

private:
    void wipe_all();
    std::vector<std::uint8_t> m_bytes;
};

} // namespace openpgp
