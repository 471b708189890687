// A large byte buffer on pages of its own: it grows by remapping its pages (never by copying
// them, so growing never holds two copies), and every byte it held is wiped before the pages go
// back. The backup's plaintext, ciphertext and file text live in one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace backup {

class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    /// Room for at least `capacity` bytes; false when the memory cannot be had (nothing changes).
    [[nodiscard]] bool reserve(std::size_t capacity) noexcept;
    /// Appends, growing the room by half again as needed; false when it cannot grow.
    [[nodiscard]] bool append(std::string_view bytes) noexcept;
    /// Sets the size within the room (new bytes are zero, or what a shorter size left).
    [[nodiscard]] bool resize(std::size_t size) noexcept;
    /// Wipes the bytes from `size` on and gives their whole pages back; the size becomes `size`.
    void shrink(std::size_t size) noexcept;

    std::uint8_t* data() noexcept { return m_data; }
    const std::uint8_t* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t capacity() const noexcept { return m_capacity; }
    std::span<std::uint8_t> bytes() noexcept { return { m_data, m_size }; }
    std::string_view view() const noexcept { return { reinterpret_cast<const char*>(m_data), m_size }; }

private:
    void release() noexcept;

    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    /// Bytes that may have held data since the pages were last wiped.
    std::size_t m_dirty = 0;
};

} // namespace backup
